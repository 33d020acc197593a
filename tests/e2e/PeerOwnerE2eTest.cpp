// A local user who listens on a port of this system before its program
// does. Kesto (root) connects to a block's port, or a sub-board's kesto to
// the NPU's link port, and must give the squatter nothing, log the refusal,
// and connect to the real peer once the squatter has left; the NPU's kesto
// whose link port is held tries its listener again until it opens. And a
// local user who connects to a listener of this system: a link or a block
// login of another user is closed before anything it sent is read.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "E2eSquatter.h"
#include "KestoBoards.h"
#include "QuorbBoard.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "program/IpcMsg.h"
#include "quorb/QuorbServers.h"

using namespace kestoe2e;
using e2e::AsNobody;
using e2e::Squatter;
using e2e::squatterMissing;
using e2e::squatterSeconds;

namespace {

// A peer played by another user: n connections to each SRC/HOST:PORT
// given, one after the other, each from the address SRC (a source address
// any local user may bind) sending the bytes (hex) at once; for each it
// prints "got N" when N bytes came back and "closed" when the other side
// ended it (or "open" when it was still open after wait seconds), then
// "done".
const char* const kSendAs = R"(
import select, socket, sys, time
data, n, wait = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
for target in sys.argv[4:]:
    src, at = target.split("/", 1)
    host, port = at.rsplit(":", 1)
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((src, 0))
        closed, got = False, 0
        try:
            # A listener that closes its queued connections unread may reset
            # the next one before its connect returns: closed all the same.
            s.connect((host, int(port)))
            s.sendall(data)
        except OSError:
            closed = True
        end = time.time() + wait
        while not closed and time.time() < end:
            r, _, _ = select.select([s], [], [], 0.1)
            if not r:
                continue
            try:
                d = s.recv(4096)
            except OSError:
                d = b""
            if not d:
                closed = True
            got += len(d)
        if got:
            print("got", got, flush=True)
        print("closed" if closed else "open", flush=True)
        s.close()
print("done", flush=True)
)";

// Words in network order, as a link frame's header has them.
std::string beWords(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) {
    uint32_t n = htonl(w);
    s.append(reinterpret_cast<const char*>(&n), 4);
  }
  return s;
}

std::string hexId(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}


// Kesto up, and ATOLV's start-up notification sent (its links are set up
// from then on).
bool startUp(const Root& r, Kesto& k, std::unique_ptr<RawBlock>& tolv) {
  if (!k.up()) return false;
  tolv = std::make_unique<RawBlock>(r.port("AKESTO"), r.ent("ATOLV"));
  return tolv->ok() && logHas(r, "[ceEntityStateChanged] ATOLV Connected") && tolv->send(OAMS_nfStartup, "");
}

// Quorb started as the README starts it: no setting and no auth_mult file,
// so the built-in default multiplier is in use.
void startWithTheBuiltInMultiplier(e2e::QuorbBoard& b) {
  b.root.unsetEnv("GW_AUTH_MULT");
  b.start();
  ASSERT_TRUE(b.logs("built-in default in use")) << b.log();
}

TEST(PeerOwnerE2e, ASquatterOfAnotherUserOnABlocksPortIsGivenNothing) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  Root r;
  const uint16_t port = r.port("ACFGB");
  Squatter squatter(port, r.file("/squatter.txt"), squatterSeconds());
  ASSERT_TRUE(waitFor([&] { return squatter.out().find("listening uid 65534") != std::string::npos; }, 20000))
      << squatter.out();

  Kesto k(r);
  ASSERT_TRUE(k.up()) << gwtest::readFile(r.file("/out.txt"));
  RawBlock tolv(r.port("AKESTO"), r.ent("ATOLV"));
  ASSERT_TRUE(tolv.ok());
  ASSERT_TRUE(logHas(r, "[ceEntityStateChanged] ATOLV Connected"));
  ASSERT_TRUE(tolv.send(OAMS_nfStartup, ""));

  // Kesto asks for ACFGB: the squatter's socket is closed unwritten, and
  // again on the retry; one line tells it.
  const std::string line = "[CeConn::peerOwner] entity(" + hexId(r.ent("ACFGB")) + ") port(" +
                           std::to_string(port) + "): the socket there belongs to uid 65534,";
  EXPECT_TRUE(logHas(r, line)) << r.log();
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(squatter.out(), "closed") >= 2; }, 20000)) << squatter.out();
  EXPECT_EQ(squatter.out().find("got "), std::string::npos) << squatter.out();
  std::string log = r.log();
  // (The test's probe of kesto's block port, a connection closed before it
  // was accepted, has a line of the listener's own.)
  EXPECT_EQ(gwtest::countOf(log, "[CeConn::peerOwner] entity("), 1) << log;
  EXPECT_EQ(log.find("ACFGB Connected"), std::string::npos) << log;

  // The squatter leaves and the real block listens: kesto connects to it,
  // and tells how many connects it refused before.
  squatter.stop();
  FakeBlock cfgb(r, "ACFGB");
  EXPECT_TRUE(logHas(r, "[ceEntityStateChanged] ACFGB Connected")) << r.log();
  EXPECT_TRUE(logHas(r, "connects refused for the owner of the socket there")) << r.log();
  EXPECT_EQ(gwtest::countOf(squatter.out(), "got "), 0);
}

// A sub-board's kesto links to the NPU's link port on this host: a
// squatter there gets a connection that is closed unwritten (so no frame of
// the board reaches it, and none of its frames reach the board's blocks),
// and the link comes up once the real NPU listens.
TEST(PeerOwnerE2e, ASubBoardDoesNotLinkToASquatterOnTheNpusLinkPort) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  Root r;  // a VPU (6) on 127.0.0.5, the NPU on 127.0.0.6
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const uint16_t port = static_cast<uint16_t>(r.port("NKESTO") + 1);
  Squatter squatter(port, r.file("/squatter.txt"), squatterSeconds(), kPeerSys);
  ASSERT_TRUE(waitFor([&] { return squatter.out().find("listening uid 65534") != std::string::npos; }, 20000))
      << squatter.out();

  Kesto k(r);
  std::unique_ptr<RawBlock> tolv;
  ASSERT_TRUE(startUp(r, k, tolv)) << r.log();
  const std::string line = std::string("[SkTCPConn::peerOwner] host(") + kPeerSys + ") port(" +
                           std::to_string(port) + "): the socket there belongs to uid 65534,";
  EXPECT_TRUE(logHas(r, line)) << r.log();
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(squatter.out(), "closed") >= 2; }, 20000)) << squatter.out();
  EXPECT_EQ(squatter.out().find("got "), std::string::npos) << squatter.out();
  std::string log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "[SkTCPConn::peerOwner]"), 1) << log;
  EXPECT_EQ(log.find("IPC_LINK_STS_UP"), std::string::npos) << log;

  // The squatter leaves and the NPU listens: the link comes up, and the
  // refusals before are counted once.
  squatter.stop();
  Proc npu;
  npu.start({linkPeerPath(), "listen", kPeerSys, std::to_string(port), "--reply", "--heartbeat", "--src",
             hex8(r.ent("NKESTO")), "--dst", hex8(r.ent("AKESTO")), "--link", "11", "--for",
             std::to_string(squatterSeconds())},
            {}, r.file("/npu.txt"));
  EXPECT_TRUE(logHas(r, "[link_num=0] IPC_LINK_STS_UP")) << r.log();
  EXPECT_TRUE(logHas(r, "connects refused for the owner of the socket there")) << r.log();
  EXPECT_EQ(gwtest::countOf(squatter.out(), "got "), 0);
}

// The NPU's link port held by another user when kesto opens its listener:
// the failure names the holder (in the log and the fail file), the
// listener is tried again until it opens, once the holder has gone, and a
// sub-board then links up.
TEST(PeerOwnerE2e, TheNpusLinkListenerIsTriedAgainUntilTheHolderLeaves) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  Root r(npuMap());  // the NPU (1) on 127.0.0.5, an ECU (3) on 127.0.0.6
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  const std::string at = std::string(kOwnSys) + ":" + std::to_string(port);
  // It holds the port a few seconds past kesto's first try: the tries
  // between fail too.
  const int holdSeconds = (gwtest::scaledMs(4000) + 999) / 1000;
  Squatter squatter(port, r.file("/squatter.txt"), squatterSeconds(), kOwnSys, holdSeconds);
  ASSERT_TRUE(waitFor([&] { return squatter.out().find("listening uid 65534") != std::string::npos; }, 20000))
      << squatter.out();

  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  std::unique_ptr<RawBlock> tolv;
  ASSERT_TRUE(startUp(r, k, tolv)) << r.log();
  const std::string held = "link listener (" + at +
                           ") not opened: no board can connect (Address already in use, held by uid 65534); "
                           "tried again every 2 s";
  ASSERT_TRUE(logHas(r, "[kestoTcpInit] " + held)) << r.log();
  EXPECT_NE(r.log().find("ERROR : TCP server socket bind [Address already in use]. " + std::string(kOwnSys) + "/" +
                         std::to_string(port) + ", held by uid 65534"),
            std::string::npos)
      << r.log();
  EXPECT_TRUE(waitFor([&] { return r.failFile().find("[AKESTO.exe] " + held) != std::string::npos; }, 5000))
      << r.failFile();
  EXPECT_TRUE(waitFor([&] {
    return gwtest::readFile(r.file("/out.txt")).find("kesto: the link listener did not open: " + at + " not bound") !=
           std::string::npos;
  }, 5000)) << gwtest::readFile(r.file("/out.txt"));

  squatter.leaveSoon();
  const std::string opened = "link listener (" + at + ") open after ";
  ASSERT_TRUE(logHas(r, opened)) << r.log();
  // Open now: no fail-file text says otherwise.
  EXPECT_EQ(r.failFile().find("not opened"), std::string::npos) << r.failFile();
  LinkClient ecu(kPeerSys, kOwnSys, port);
  ASSERT_TRUE(ecu.ok());
  ASSERT_TRUE(ecu.send(r.ent("EKESTO"), r.ent("AKESTO"), 1, IPCS_rqIpcLinkInit, 5));
  uint32_t w[6];
  ASSERT_TRUE(ecu.read(IPCS_rsIpcLinkInit, w));
  EXPECT_EQ(w[5], 5u);
  EXPECT_TRUE(logHas(r, "[link_num=5] IPC_LINK_STS_UP")) << r.log();
  // One line each: the failure, the transport's bind line and the opening
  // (the retries between are quiet); a try between the first and the last.
  const std::string log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "[kestoTcpInit] link listener ("), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, "ERROR : TCP server socket bind"), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, opened), 1) << log;
  const size_t n = log.find(opened);
  EXPECT_GE(std::atoi(log.c_str() + n + opened.size()), 3) << log;
  EXPECT_NE(squatter.out().find("left"), std::string::npos) << squatter.out();
}

// Another user on the NPU's host binds the sub-board's own address and
// connects to the NPU's link port as that sub-board's kesto: each
// connection is closed before its link-init request is read (no link bound,
// no reply, the blocks told nothing), one line names the port, the peer and
// uid 65534, the rest are counted (a link taken starts nothing afresh);
// the sub-board's own kesto (root here, the program's user) then links
// from the same address.
TEST(PeerOwnerE2e, ALinkConnectionOfAnotherUserFromASubBoardsAddressIsRefused) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  Root r(npuMap());  // the NPU (1) on 127.0.0.5, an ECU (3) on 127.0.0.6
  r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  std::unique_ptr<RawBlock> tolv;
  ASSERT_TRUE(startUp(r, k, tolv)) << r.log();
  ASSERT_TRUE(logHas(r, "[kestoTcpInit] Bind OK (" + std::string(kOwnSys) + ":" + std::to_string(port) + ")"))
      << r.log();

  const int wait = (gwtest::scaledMs(3000) + 999) / 1000;
  // Link-init requests (src, dst, seq 1, link), as a sub-board's kesto sends them.
  const std::string init = beWords({r.ent("EKESTO"), r.ent("AKESTO"), 1, 0, IPCS_rqIpcLinkInit,
                                    static_cast<uint32_t>(kEcuNumber)});
  AsNobody claim(kSendAs,
                 {e2e::hexOf(init), "3", std::to_string(wait),
                  std::string(kPeerSys) + "/" + kOwnSys + ":" + std::to_string(port)},
                 r.file("/claim.txt"));
  ASSERT_TRUE(waitFor([&] { return claim.out().find("done") != std::string::npos; }, 30000)) << claim.out();
  EXPECT_EQ(gwtest::countOf(claim.out(), "closed"), 3) << claim.out();
  EXPECT_EQ(claim.out().find("got "), std::string::npos) << claim.out();
  const std::string who = "[SkTCPConn::peerOwner] accepted on host(" + std::string(kOwnSys) + ") port(" +
                          std::to_string(port) + "): ";
  std::string log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "[SkTCPConn::peerOwner]"), 1) << log;
  EXPECT_NE(log.find(who + "a connection from " + kPeerSys + "/"), std::string::npos) << log;
  EXPECT_NE(log.find("whose socket belongs to uid 65534, not to root or this user: closed before anything it sent "
                     "was read"),
            std::string::npos)
      << log;
  // Nothing of the connections reached kesto's link code.
  EXPECT_EQ(log.find("IPCS_rqIpcLinkInit"), std::string::npos) << log;
  EXPECT_EQ(log.find("skTCPStateCONNECTED - kestoUtilFindLinkInfo() fail"), std::string::npos) << log;
  EXPECT_EQ(log.find("IPC_LINK_STS_UP"), std::string::npos) << log;

  // The sub-board's kesto of the program's user links from that address.
  LinkClient ecu(kPeerSys, kOwnSys, port);
  ASSERT_TRUE(ecu.ok());
  ASSERT_TRUE(ecu.send(r.ent("EKESTO"), r.ent("AKESTO"), 1, IPCS_rqIpcLinkInit, kEcuNumber));
  uint32_t w[6];
  ASSERT_TRUE(ecu.read(IPCS_rsIpcLinkInit, w));
  EXPECT_EQ(w[5], static_cast<uint32_t>(kEcuNumber));
  EXPECT_TRUE(logHas(r, "[link_num=" + std::to_string(kEcuNumber) + "] IPC_LINK_STS_UP")) << r.log();
  // The link taken starts nothing afresh: no further line of the refusals
  // within the minute (their count comes when it has run out).
  EXPECT_EQ(gwtest::countOf(r.log(), "[SkTCPConn::peerOwner]"), 1) << r.log();
}


// Another local user logs in to quorb's two block listeners (on
// "localhost" and on the system's own address) as ACFGB, with a valid
// record of the built-in default multiplier, and asks for an upgrade and a
// log backup: each connection is closed before anything it sent is read
// (no block connected, no handler run, no command run, nothing sent back),
// one line per listener names the port, the peer and uid 65534; the real
// blocks, of the program's user, then connect and are served, with no
// further line of the refusals within the minute.
TEST(PeerOwnerE2e, ABlockLoginOfAnotherUserIsClosedBeforeItIsRead) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  e2e::QuorbBoard b;
  ASSERT_NO_FATAL_FAILURE(startWithTheBuiltInMultiplier(b));
  const uint16_t port = b.root.port("AQUORB");
  const uint32_t cfgb = b.root.ent(e2e::kBlkCfgb), quorb = b.root.ent(e2e::kBlkQuorb);
  e2e::Body upgrade(444), backup(312);
  upgrade.word(0, 6).text(4, "127.0.0.1").word(24, gwtest::freePort()).word(28, 1).text(316, "/pkg/jvx-sys-9.9.9.9.tgz");
  backup.text(0, "127.0.0.1").word(20, gwtest::freePort()).word(24, 3).text(56, "fu").text(184, "/up/log_");
  const std::string bytes = e2e::loginRecord(cfgb, e2e::kSys, kCeAuthDefaultMult) +
                            e2e::blockFrame(0x01000015, cfgb, quorb, upgrade.bytes()) +
                            e2e::blockFrame(0x01000019, cfgb, quorb, backup.bytes());
  const std::string at = ":" + std::to_string(port);
  const std::string own = e2e::kSysName;
  const int wait = (gwtest::scaledMs(3000) + 999) / 1000;
  AsNobody login(kSendAs, {e2e::hexOf(bytes), "3", std::to_string(wait), "127.0.0.1/127.0.0.1" + at, own + "/" + own + at},
                 b.root.file("login.txt"));
  ASSERT_TRUE(e2e::waitFor([&] { return login.out().find("done") != std::string::npos; }, 60000)) << login.out();
  EXPECT_EQ(gwtest::countOf(login.out(), "closed"), 6) << login.out();
  EXPECT_EQ(login.out().find("got "), std::string::npos) << login.out();
  std::string log = b.log();
  EXPECT_EQ(gwtest::countOf(log, "[CeConn::peerOwner]"), 2) << log;
  const std::string local = "[CeConn::peerOwner] accepted on host(localhost) port(" + std::to_string(port) + "): ";
  const std::string ownWho = "[CeConn::peerOwner] accepted on host(" + own + ") port(" + std::to_string(port) + "): ";
  EXPECT_NE(log.find(local + "a connection from 127.0.0.1/"), std::string::npos) << log;
  EXPECT_NE(log.find(ownWho + "a connection from " + own + "/"), std::string::npos) << log;
  EXPECT_EQ(gwtest::countOf(log, "whose socket belongs to uid 65534, not to root or this user: closed before "
                                 "anything it sent was read"),
            2)
      << log;
  EXPECT_EQ(log.find("ACFGB(0) Connected"), std::string::npos) << log;
  EXPECT_EQ(log.find("[cb_rqGwUpgrade]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[cb_rqLogBackup]"), std::string::npos) << log;
  EXPECT_EQ(b.standIns(), "");

  // The real blocks connect (APMB to the "localhost" listener) and ACFGB is
  // served.
  b.root.startPeer("ACFGB");
  b.root.startPeer("AKESTO");
  b.root.startPeer("APMB", {"startup", "AQUORB", "0"});
  for (const char* blk : {"ACFGB", "AKESTO", "APMB"})
    ASSERT_TRUE(b.logs(std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << b.log();
  EXPECT_EQ(gwtest::countOf(b.log(), "[CeConn::peerOwner]"), 2) << b.log();
  b.root.command("ACFGB", "sendhex AQUORB 0 0x01000006 0000000000000000");
  EXPECT_TRUE(b.waitRecorded("ACFGB", "0x02000006")) << b.log();
  EXPECT_EQ(b.standIns(), "");
}

// An ftp client of another user that asks root's ftp server to connect for
// it: its control connection bound to SRC (a board's own address, which the
// server's check of a PORT address against its client's then passes), it
// logs in to HOST:PORT as USER with PASSWORD, stores the bytes (hex) in
// passive mode, then sends PORT and EPRT naming TARGET_HOST:TARGET_PORT,
// each followed, when the server takes it, by a RETR of the stored file that
// would write those bytes to the target. Prints each reply, then "done".
const char* const kFtpBounce = R"(
import ftplib, io, sys
src, host, port, user, password, data, thost, tport = sys.argv[1:9]
tport = int(tport)
f = ftplib.FTP()
f.connect(host, int(port), timeout=20, source_address=(src, 0))
f.login(user, password)
f.storbinary("STOR bounce.bin", io.BytesIO(bytes.fromhex(data)))
print("stored", flush=True)
for cmd in ("PORT %s,%d,%d" % (thost.replace(".", ","), tport >> 8, tport & 255), "EPRT |1|%s|%d|" % (thost, tport)):
    try:
        print("reply", f.sendcmd(cmd), flush=True)
        try:
            print("retr", f.sendcmd("RETR bounce.bin"), f.voidresp(), flush=True)
        except ftplib.all_errors as e:
            print("retr", e, flush=True)
    except ftplib.all_errors as e:
        print("reply", e, flush=True)
for cmd in ("SITE CHMOD 777 .", "DELE bounce.bin", "RNFR bounce.bin", "MKD made", "RMD made"):
    try:
        print("changed", cmd, f.sendcmd(cmd), flush=True)
    except ftplib.all_errors as e:
        print("refused", cmd, e, flush=True)
f.quit()
print("done", flush=True)
)";

// The demo's ftp server, root's, on this host, and a client of user nobody
// who knows its password: PORT and EPRT naming quorb's block port on the
// board's own address (quorb with the built-in default multiplier, as the
// README starts it) are refused, so root's socket never carries nobody's
// login record and requests to the block listener: no block connects, no
// request is handled, no command runs. Nor can the account change the
// server's folder: a mode, a removal, a rename, a folder made are refused.
TEST(PeerOwnerE2e, AnFtpBounceOfAnotherUserToABlockPortIsRefused) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  e2e::QuorbBoard b;
  ASSERT_NO_FATAL_FAILURE(startWithTheBuiltInMultiplier(b));
  const uint16_t blockPort = b.root.port("AQUORB");
  const uint32_t cfgb = b.root.ent(e2e::kBlkCfgb), quorb = b.root.ent(e2e::kBlkQuorb);
  e2e::Body upgrade(444);
  upgrade.word(0, 6).text(4, "127.0.0.1").word(24, gwtest::freePort()).word(28, 1).text(316, "/pkg/jvx-sys-9.9.9.9.tgz");
  const std::string bytes = e2e::loginRecord(cfgb, e2e::kSys, kCeAuthDefaultMult) +
                            e2e::blockFrame(0x01000015, cfgb, quorb, upgrade.bytes());
  ASSERT_EQ(::chmod(b.root.file("srv").c_str(), 0755), 0);
  quorbtest::ServerProcess ftp;
  const uint16_t ftpPort = gwtest::freePort();
  ASSERT_TRUE(ftp.start(quorbtest::ftpServerArgv("127.0.0.1", ftpPort, b.root.file("srv"), "fu", "f p#w",
                                                 b.root.file("ftpd.pass")),
                        b.root.file("ftpd.log")));
  ASSERT_TRUE(quorbtest::waitTcp(ftpPort, 10000)) << gwtest::readFile(b.root.file("ftpd.log"));
  const std::string own = e2e::kSysName;
  AsNobody client(kFtpBounce,
                  {own, "127.0.0.1", std::to_string(ftpPort), "fu", "f p#w", e2e::hexOf(bytes), own,
                   std::to_string(blockPort)},
                  b.root.file("bounce.txt"));
  ASSERT_TRUE(e2e::waitFor([&] { return client.out().find("done") != std::string::npos; }, 60000)) << client.out();
  const std::string out = client.out();
  EXPECT_NE(out.find("stored"), std::string::npos) << out;
  EXPECT_EQ(gwtest::countOf(out, "reply 502 Active mode"), 2) << out;
  EXPECT_EQ(out.find("retr"), std::string::npos) << out;
  EXPECT_EQ(gwtest::countOf(out, "refused "), 5) << out;
  EXPECT_EQ(out.find("changed "), std::string::npos) << out;
  // Quorb still serves its own blocks: what came to its block port before
  // them would be in the log by the time they are connected.
  b.root.startPeer("ACFGB");
  b.root.startPeer("AKESTO");
  b.root.startPeer("APMB", {"startup", "AQUORB", "0"});
  for (const char* blk : {"ACFGB", "AKESTO", "APMB"})
    ASSERT_TRUE(b.logs(std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << b.log();
  const std::string log = b.log();
  EXPECT_EQ(gwtest::countOf(log, "ACFGB(0) Connected"), 1) << log;
  EXPECT_EQ(log.find("[cb_rqGwUpgrade]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[CeConn::peerOwner]"), std::string::npos) << log;
  EXPECT_EQ(b.standIns(), "");
}

}  // namespace

namespace {

// Another local user logs in to quorb's "localhost" listener again and
// again, before and after a block of the program's user connects there and
// the blocks are served: the listener's refusals give one line a minute, not one a run
// between the connections it takes (a connection taken starts nothing
// afresh), and quorb goes on serving.
TEST(PeerOwnerE2e, RefusalsAroundTakenConnectionsGiveQuorbsListenerOneLineAMinute) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  e2e::QuorbBoard b;
  b.start();
  const uint16_t port = b.root.port("AQUORB");
  const std::string bytes = e2e::loginRecord(b.root.ent(e2e::kBlkCfgb), e2e::kSys, e2e::kAuthMult);
  const int wait = (gwtest::scaledMs(3000) + 999) / 1000;
  constexpr int kEach = 50;
  auto refusedRun = [&](const std::string& out) {
    AsNobody login(kSendAs, {e2e::hexOf(bytes), std::to_string(kEach), std::to_string(wait),
                             "127.0.0.1/127.0.0.1:" + std::to_string(port)},
                   b.root.file(out));
    EXPECT_TRUE(e2e::waitFor([&] { return login.out().find("done") != std::string::npos; }, 120000)) << login.out();
    EXPECT_EQ(gwtest::countOf(login.out(), "closed"), kEach) << login.out();
  };
  refusedRun("run1.txt");
  // APMB connects to the "localhost" listener, which takes it.
  b.root.startPeer("ACFGB");
  b.root.startPeer("AKESTO");
  b.root.startPeer("APMB", {"startup", "AQUORB", "0"});
  for (const char* blk : {"ACFGB", "AKESTO", "APMB"})
    ASSERT_TRUE(b.logs(std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << b.log();
  refusedRun("run2.txt");
  const std::string log = b.log();
  EXPECT_EQ(gwtest::countOf(log, "[CeConn::peerOwner]"), 1) << log;
  b.root.command("ACFGB", "sendhex AQUORB 0 0x01000006 0000000000000000");
  EXPECT_TRUE(b.waitRecorded("ACFGB", "0x02000006")) << b.log();
}

}  // namespace

namespace {

// The lines of a log by kind: a line's level and text with every word
// that holds a digit and is all hex (a number, an address, a count) as
// "#". Only the information level (the runtime's traces) when infoOnly.
std::map<std::string, int> linesByKind(const std::string& log, bool infoOnly) {
  std::map<std::string, int> kinds;
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || (infoOnly && line.compare(sp + 1, 4, "INF ") != 0)) continue;
    std::string kind;
    for (size_t i = sp + 1; i < line.size();) {
      size_t j = i;
      while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) j++;
      if (j == i) {
        kind += line[i++];
        continue;
      }
      const std::string w = line.substr(i, j - i);
      const bool number = w.find_first_of("0123456789") != std::string::npos &&
                          w.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos;
      kind += number ? "#" : w;
      i = j;
    }
    kinds[kind]++;
  }
  return kinds;
}

// Floods at the levels the sample's log configuration writes (INFO and
// above) of the connections a program does not take: 300 of another
// local user, each closed by the owner check before anything it sent is
// read, at kesto's link listener (link-init claims from a sub-board's
// address) and at quorb's block listener (login records of the default
// multiplier); and 300 of root's that are not trusted yet, logins of a
// wrong record at quorb. Every kind of line gives at most a site's burst
// and a count within the flood's minute (a refused connection writes
// nothing of its own but the listener's one refusal line: its readiness
// is traced under the strangers' site); of root's, every kind of the
// runtime's traces. The programs go on serving.
TEST(PeerOwnerE2e, FloodsOfConnectionsNotTakenGiveEachKindAtMostABurstAndACount) {
  if (const std::string why = squatterMissing(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kConns = 300;
  const int burst = static_cast<int>(kULogLimitSiteBurst);
  const std::string sampleLevels = "LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT";
  const int wait = (gwtest::scaledMs(3000) + 999) / 1000;
  // Quorb at those levels (its start-up lines then say nothing the board's
  // start waits for): up once its block listener takes a connection.
  auto startQuorb = [&](e2e::QuorbBoard& b) {
    gwtest::writeFile(b.root.file("GW/config/QD_LOG_LEVEL.ini"),
                      "[AQUORB_0]\nloglevel: " + sampleLevels +
                          "\ndestmask: FILE\nlogsize: 50000000\ndestfile: /GW/log/AQUORB_0.log\n");
    b.pid = b.root.start(e2e::quorbPath(), {"0"}, "quorb");
    ASSERT_TRUE(listening(b.root.port("AQUORB"), 20000)) << b.log();
  };
  // A run: the log's lines of the flood (the program still serving after
  // it), and whether only the traces are counted.
  struct Row {
    const char* name;
    bool infoOnly;
    std::function<void(std::string* log)> flood;
  } rows[] = {
      {"kesto: link-inits of another user", false,
       [&](std::string* out) {
         Root r(npuMap());  // the NPU (1) on 127.0.0.5, an ECU (3) on 127.0.0.6
         r.write("/GW/config/IPC_CONFIG.ini", kSmallLink);
         r.writeLogLevels(sampleLevels);
         const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
         Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
         std::unique_ptr<RawBlock> tolv;
         ASSERT_TRUE(startUp(r, k, tolv)) << r.log();
         ASSERT_TRUE(logHas(r, "[kestoTcpInit] Bind OK")) << r.log();
         const size_t mark = r.log().size();
         const std::string init = beWords({r.ent("EKESTO"), r.ent("AKESTO"), 1, 0, IPCS_rqIpcLinkInit,
                                           static_cast<uint32_t>(kEcuNumber)});
         AsNobody claim(kSendAs,
                        {e2e::hexOf(init), std::to_string(kConns), std::to_string(wait),
                         std::string(kPeerSys) + "/" + kOwnSys + ":" + std::to_string(port)},
                        r.file("/claim.txt"));
         ASSERT_TRUE(waitFor([&] { return claim.out().find("done") != std::string::npos; }, 120000)) << claim.out();
         EXPECT_EQ(gwtest::countOf(claim.out(), "closed"), kConns) << claim.out();
         // The sub-board's own kesto links after it.
         LinkClient ecu(kPeerSys, kOwnSys, port);
         ASSERT_TRUE(ecu.send(r.ent("EKESTO"), r.ent("AKESTO"), 1, IPCS_rqIpcLinkInit, kEcuNumber));
         uint32_t w[6];
         EXPECT_TRUE(ecu.read(IPCS_rsIpcLinkInit, w)) << r.log();
         *out = r.log().substr(mark);
         EXPECT_EQ(gwtest::countOf(*out, "[SkTCPConn::peerOwner]"), 1) << *out;
       }},
      {"quorb: logins of another user", false,
       [&](std::string* out) {
         e2e::QuorbBoard b;
         const uint16_t port = b.root.port("AQUORB");
         ASSERT_NO_FATAL_FAILURE(startQuorb(b));
         const size_t mark = b.log().size();
         const std::string bytes = e2e::loginRecord(b.root.ent(e2e::kBlkCfgb), e2e::kSys, e2e::kAuthMult);
         AsNobody login(kSendAs,
                        {e2e::hexOf(bytes), std::to_string(kConns), std::to_string(wait),
                         "127.0.0.1/127.0.0.1:" + std::to_string(port)},
                        b.root.file("login.txt"));
         ASSERT_TRUE(e2e::waitFor([&] { return login.out().find("done") != std::string::npos; }, 120000))
             << login.out();
         EXPECT_EQ(gwtest::countOf(login.out(), "closed"), kConns) << login.out();
         *out = b.log().substr(mark);
         EXPECT_EQ(::kill(b.pid, 0), 0);  // still running
         EXPECT_EQ(gwtest::countOf(*out, "[CeConn::peerOwner]"), 1) << *out;
       }},
      {"quorb: root's logins of a wrong record", true,
       [&](std::string* out) {
         e2e::QuorbBoard b;
         const uint16_t port = b.root.port("AQUORB");
         ASSERT_NO_FATAL_FAILURE(startQuorb(b));
         const size_t mark = b.log().size();
         const std::string bad = e2e::loginRecord(b.root.ent(e2e::kBlkCfgb), e2e::kSys, e2e::kAuthMult + 2);
         for (int i = 0; i < kConns; i++) {
           const int fd = gwtest::connectTo(port);
           ASSERT_GE(fd, 0) << i;
           ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size())) << i;
           // Refused and closed by quorb (its end of stream or reset).
           char c;
           EXPECT_LE(::recv(fd, &c, 1, 0), 0) << i;
           ::close(fd);
         }
         *out = b.log().substr(mark);
         EXPECT_EQ(::kill(b.pid, 0), 0);  // still running
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string log;
    ASSERT_NO_FATAL_FAILURE(row.flood(&log));
    for (const auto& [kind, n] : linesByKind(log, row.infoOnly)) EXPECT_LE(n, burst + 1) << kind << "\n" << log;
  }
}

}  // namespace
