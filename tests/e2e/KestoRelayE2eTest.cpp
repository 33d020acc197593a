// Relays across the boards on loopback: the block peer's relay-echo mode,
// and an NPU kesto with an ECU kesto, the link peer as the CMU and fake
// blocks on both boards: one relay goes to the NPU and comes back through
// the echo (translated on the way), another is passed on towards the CMU,
// and both work again after the ECU's kesto is killed and started anew.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "E2eSecrets.h"
#include "KestoBoards.h"
#include "log/ULogLimit.h"
#include "messaging/CmUtilOam.h"
#include "program/IpcMsg.h"

using namespace kestoe2e;
using e2esecret::hexText;
using e2esecret::passwordFound;
using e2esecret::programFiles;
using e2esecret::runOn;

namespace {

std::string relayBody(uint32_t src, uint32_t dst, uint32_t seq, uint32_t msgId, uint32_t link,
                      const std::string& carried) {
  KestoMsgHead h{src, dst, seq, static_cast<uint32_t>(carried.size()), msgId, link};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + carried;
}

// Sends a version request to the kesto of r from the fake block and waits
// for its answer (one more "Sucess Dest" line naming the block): messages
// of one connection are dealt with in order, so everything the block sent
// before has been too.
bool versionAnswered(const Root& r, const FakeBlock& from, uint32_t ent) {
  char answered[80];
  std::snprintf(answered, sizeof answered, "Sucess Dest %x", ent);
  const int before = gwtest::countOf(r.log(), answered);
  if (!from.command("sendhex AKESTO 0 " + hex8(OAMS_rqSwVer))) return false;
  if (waitFor([&] { return gwtest::countOf(r.log(), answered) > before; }, 8000)) return true;
  ADD_FAILURE() << "no answer to " << from.name << "'s version request\n" << r.log();
  return false;
}

TEST(KestoRelayE2e, BlockPeerAnswersARelayWithARelay) {
  Root r;
  struct Case {
    const char* name;
    std::vector<std::string> cmds;
    uint32_t link;  // link_num of the answer
  };
  const Case cases[] = {
      {"link kept", {"relayecho"}, 5},
      {"link given", {"relayecho", "9"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBlock cfgb(r, "ACFGB", c.cmds);
    ASSERT_TRUE(listening(r.port("ACFGB"), 20000));
    RawBlock kesto(r.port("ACFGB"), r.ent("AKESTO"));
    ASSERT_TRUE(kesto.ok());
    const uint32_t from = 0x03070100, to = r.ent("ACFGB");
    ASSERT_TRUE(kesto.send(IPCS_rqMsgRelay, relayBody(from, to, 7, 0x0700abcd, 5, "abc"), to));
    CeMsgHead h;
    std::string body;
    ASSERT_TRUE(kesto.readId(IPCS_rqMsgRelay, &h, &body, 20000));
    EXPECT_EQ(h.src, to);
    EXPECT_EQ(h.dest, r.ent("AKESTO"));
    EXPECT_EQ(body, relayBody(to, from, 0, 0x0700abcd, c.link, "abc"));
    // A relay whose length disagrees with its header is not answered; the
    // record shows both.
    ASSERT_TRUE(kesto.send(IPCS_rqMsgRelay, relayBody(from, to, 8, 0x0700abce, 5, "abc").substr(0, 26), to));
    EXPECT_FALSE(kesto.readId(IPCS_rqMsgRelay, &h, &body, 500));
    EXPECT_TRUE(cfgb.recordedWithin("0x0102000f " + hex8(r.ent("AKESTO")) + " 26 "));
    EXPECT_EQ(gwtest::countOf(cfgb.recorded(), "0x0102000f"), 2);
    cfgb.proc.stop();
    ::unlink(cfgb.rec().c_str());
  }
}

// The link status a fake block has recorded: IPCS_nfIpcStatus from its
// board's kesto, with status, link and peer address.
std::string statusLine(const Root& r, uint32_t status, uint32_t link, const std::string& ip) {
  return hex8(IPCS_nfIpcStatus) + " " + hex8(r.ent("AKESTO")) + " 108 " + leHex(status) + leHex(link) + toHex(ip);
}

TEST(KestoRelayE2e, TwoBoardsRelayBothWaysPassOnAndRecover) {
  TwoBoards b;
  const Root& npu = b.npu;
  const Root& ecu = b.ecu;
  Proc cmu;
  b.startCmu(cmu);
  // The NPU's configuration block answers every relay; kesto asks for it.
  FakeBlock cfgb(npu, "ACFGB", {"relayecho"});
  ASSERT_TRUE(listening(npu.port("ACFGB"), 20000));
  Kesto kn(npu, b.npuEnv()), ke(ecu);
  ASSERT_TRUE(kn.up()) << gwtest::readFile(npu.file("/out.txt"));
  ASSERT_TRUE(ke.up()) << gwtest::readFile(ecu.file("/out.txt"));
  // The line blocks start their kestos, as the process manager would.
  FakeBlock ntolv(npu, "ATOLV", {"startup", "AKESTO", "0"});
  FakeBlock etolv(ecu, "ATOLV", {"startup", "AKESTO", "0"});
  const std::string linkUp = statusLine(npu, 1, kEcuNumber, "127.0.0.6");
  ASSERT_TRUE(ntolv.recordedWithin(linkUp, 12000)) << npu.log();
  ASSERT_TRUE(etolv.recordedWithin(statusLine(ecu, 1, 0, "127.0.0.5"), 12000)) << ecu.log();
  ASSERT_TRUE(ntolv.recordedWithin(statusLine(npu, 1, 12, kCmuSys), 8000)) << b.cmuOut();
  // The NPU's kesto delivers to ACFGB only once it has connected to it.
  ASSERT_TRUE(logHas(npu, "[ceEntityStateChanged] ACFGB Connected")) << npu.log();

  const uint32_t tolvEnt = ecu.ent("ATOLV"), cfgbEnt = npu.ent("ACFGB");
  // One exchange: the ECU's line block relays to the gateway's CFGB; the
  // NPU delivers it to ACFGB (translated), whose answer comes back to the
  // line block with src and dst swapped and the link's next seq.
  auto exchange = [&](const std::string& carried, int round) {
    SCOPED_TRACE(round);
    const std::string msgId = hex8(0x0700ab00 + round);
    ASSERT_TRUE(etolv.command("relay AKESTO 0 " + hex8(ecu.ent("CFGB")) + " " + msgId + " " +
                              std::to_string(kEcuNumber) + " " + toHex(carried)));
    const std::string len = std::to_string(24 + carried.size());
    EXPECT_TRUE(cfgb.recordedWithin("0x0102000f " + hex8(npu.ent("AKESTO")) + " " + len + " " + leHex(tolvEnt) +
                                    leHex(cfgbEnt)))
        << cfgb.recorded() << npu.log();
    const std::string tail = leHex(static_cast<uint32_t>(carried.size())) + leHex(0x0700ab00 + round) +
                             leHex(kEcuNumber) + toHex(carried) + "\n";
    EXPECT_TRUE(cfgb.recordedWithin(tail));
    EXPECT_TRUE(etolv.recordedWithin("0x0102000f " + hex8(ecu.ent("AKESTO")) + " " + len + " " + leHex(cfgbEnt) +
                                     leHex(tolvEnt)))
        << etolv.recorded() << ecu.log();
    EXPECT_EQ(gwtest::countOf(etolv.recorded(), tail), 1) << etolv.recorded();
    EXPECT_TRUE(logHas(npu, "[kestoUtilProcKestLinkRxMsg] Changed Entity ID! [ATOLV:" + hex8(tolvEnt) + "(" +
                                std::to_string(kEcuNumber) + ")] => [CFGB:" + hex8(ecu.ent("CFGB")) +
                                " -> ACFGB:" + hex8(cfgbEnt) + "]"))
        << npu.log();
    // Block number 514 is passed on along the NPU's link to the CMU.
    const uint32_t cmub = 200u << 24 | 0x0202u << 8;
    ASSERT_TRUE(etolv.command("relay AKESTO 0 " + hex8(cmub) + " " + hex8(0x0700ac00 + round) + " " +
                              std::to_string(kEcuNumber) + " 6869"));
    EXPECT_TRUE(waitFor([&] {
      return b.cmuOut().find("RX src=" + hex8(tolvEnt) + " dst=" + hex8(cmub)) != std::string::npos &&
             b.cmuOut().find("len=2 msg_id=" + hex8(0x0700ac00 + round) + " link_num=2") != std::string::npos;
    }, 6000)) << b.cmuOut();
  };
  exchange("abc", 1);
  exchange(std::string(1500, 'z'), 2);  // above the dump limit

  // The ECU's kesto dies: the NPU's blocks hear of link 2 going down; a new
  // kesto brings it up again and the relays work as before.
  ke.proc.signal(SIGKILL);
  EXPECT_TRUE(ntolv.recordedWithin(statusLine(npu, 0, kEcuNumber, "127.0.0.6"), 10000)) << npu.log();
  ke.start();
  ASSERT_TRUE(ke.up());
  ASSERT_TRUE(etolv.command("startup AKESTO 0"));
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(ntolv.recorded(), linkUp) == 2; }, 15000))
      << ntolv.recorded() << npu.log();
  EXPECT_TRUE(waitFor([&] { return gwtest::countOf(etolv.recorded(), statusLine(ecu, 1, 0, "127.0.0.5")) == 2; },
                      8000))
      << etolv.recorded();
  exchange("back", 3);
  EXPECT_TRUE(kn.proc.running());
}

// Both boards' kestos, then the NPU's line block and the ECU's utility
// block started on them (as the process manager would), each told that the
// link between the boards is up.
struct LinkedBoards {
  const TwoBoards& b;
  Kesto kn, ke;
  std::unique_ptr<FakeBlock> ntolv, equorb;
  explicit LinkedBoards(const TwoBoards& boards) : b(boards), kn(b.npu, b.npuEnv()), ke(b.ecu) {}
  ::testing::AssertionResult start() {
    if (!kn.up()) return ::testing::AssertionFailure() << gwtest::readFile(b.npu.file("/out.txt"));
    if (!ke.up()) return ::testing::AssertionFailure() << gwtest::readFile(b.ecu.file("/out.txt"));
    ntolv.reset(new FakeBlock(b.npu, "ATOLV", {"startup", "AKESTO", "0"}));
    equorb.reset(new FakeBlock(b.ecu, "AQUORB", {"startup", "AKESTO", "0"}));
    if (!ntolv->recordedWithin(statusLine(b.npu, 1, kEcuNumber, "127.0.0.6"), 12000))
      return ::testing::AssertionFailure() << "the NPU's ATOLV heard no link up\n" << b.npu.log();
    if (!equorb->recordedWithin(statusLine(b.ecu, 1, 0, "127.0.0.5"), 12000))
      return ::testing::AssertionFailure() << "the ECU's AQUORB heard no link up\n" << b.ecu.log();
    return ::testing::AssertionSuccess();
  }
};

// A block relays in its own name only: the NPU's line block writing the
// configuration block's id (gateway-level or local) as src reaches nothing
// on the ECU, where the utility process would install software for it; the
// configuration block itself gets through in either form.
TEST(KestoRelayE2e, ARelayInAnotherBlocksNameReachesNothing) {
  TwoBoards b;
  const Root& npu = b.npu;
  const Root& ecu = b.ecu;
  FakeBlock cfgb(npu, "ACFGB");
  ASSERT_TRUE(listening(npu.port("ACFGB"), 5000));
  LinkedBoards l(b);
  ASSERT_TRUE(l.start());
  const FakeBlock &ntolv = *l.ntolv, &equorb = *l.equorb;
  Kesto& kn = l.kn;
  ASSERT_TRUE(logHas(npu, "[ceEntityStateChanged] ACFGB Connected", 6000)) << npu.log();

  const uint32_t upgrade = 0x01000016;  // OAMS_rqSubBoardUpgrade
  const uint32_t acfgb = npu.ent("ACFGB");
  struct Case {
    const char* name;
    const FakeBlock* from;
    const char* fromName;
    uint32_t src;
    const char* srcName;
    bool reaches;
  };
  // The refused relays first: had one got through, it would come before
  // the accepted ones on the link.
  // Each refused relay is within its connection's burst of lines, so each
  // has its line, the second of a connection as well as the first.
  const Case cases[] = {
      {"line block as CFGB", &ntolv, "ATOLV", npu.ent("CFGB"), "CFGB", false},
      {"line block as ACFGB", &ntolv, "ATOLV", acfgb, "ACFGB", false},
      {"ACFGB as the ECU's ACFGB", &cfgb, "ACFGB", (acfgb & 0x00FFFFFFu) | 3u << 24, "ACFGB", false},
      {"ACFGB as its instance 1", &cfgb, "ACFGB", acfgb | 1u, "ACFGB", false},
      {"ACFGB as CFGB", &cfgb, "ACFGB", npu.ent("CFGB"), "CFGB", true},
      {"ACFGB as itself", &cfgb, "ACFGB", acfgb, "ACFGB", true},
  };
  int n = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string carried = "install " + std::to_string(++n);
    ASSERT_TRUE(c.from->command("sendhex AKESTO 0 " + hex8(IPCS_rqMsgRelay) + " " +
                                toHex(relayBody(c.src, ecu.ent("AQUORB"), 0, upgrade, kEcuNumber, carried))));
    if (c.reaches) {
      EXPECT_TRUE(equorb.recordedWithin(toHex(carried) + "\n", 6000)) << ecu.log() << npu.log();
      continue;
    }
    ++refused;
    const std::string line = "[cb_rqIPCMsgRelay] src [" + std::string(c.srcName) + ":" + hex8(c.src) +
                             "] is not the sending block [" + c.fromName + ":" + hex8(npu.ent(c.fromName)) +
                             "] : msg_id=0x01000016 dropped";
    EXPECT_TRUE(logHas(npu, line, 6000)) << npu.log();
  }
  const std::string got = equorb.recorded();
  for (int i = 1; i <= refused; i++) EXPECT_EQ(got.find(toHex("install " + std::to_string(i))), std::string::npos) << got;
  EXPECT_EQ(gwtest::countOf(got, leHex(upgrade)), 2) << got;
  EXPECT_TRUE(kn.proc.running());
}

// The fan-out reboots every other board, so Kesto takes it only from the
// board's process manager and configuration block, known by the
// connection, and sends it in that connection's name. A stand-in
// authenticated as the NPU's call-control block reaches nothing: with the
// configuration block's id as src its request is dropped before any
// handler, with src 0 (which names nobody and passes that check) or its own
// id it is refused by the fan-out, each with a line naming it (far below
// the connection's burst, so nothing is counted at its end).
// The process manager's request with src 0 is fanned out under its own id.
TEST(KestoRelayE2e, OnlyTheBoardsOamBlocksFanOutAndInTheirOwnName) {
  TwoBoards b;
  const Root& npu = b.npu;
  LinkedBoards l(b);
  ASSERT_TRUE(l.start());
  Kesto& kn = l.kn;

  const uint32_t callb = npu.ent("ACALLB"), pmb = npu.ent("APMB"), cfgb = npu.ent("CFGB"), kesto = npu.ent("AKESTO");
  const uint32_t reboot = 0x0100000b;  // OAMS_rqRequestReboot
  const std::string port = std::to_string(npu.port("AKESTO"));
  // The stand-in's requests, then a version request: they come in order
  // on one connection, so once the version reply is logged every request
  // has been dealt with.
  Proc raw;
  ASSERT_TRUE(raw.start({blockPeerPath(), "connect", port, "127.0.0.1", "auth", hex8(callb), "send", hex8(reboot),
                         "forged", hex8(cfgb), hex8(kesto), "send", hex8(reboot), "nobody", hex8(0), hex8(kesto),
                         "send", hex8(reboot), "own", hex8(callb), hex8(kesto), "send", hex8(OAMS_rqSwVer), "ver",
                         "sleep", std::to_string(gwtest::scaledMs(15000))},
                        npu.env(), npu.file("/raw.out")));
  char answered[80];
  std::snprintf(answered, sizeof answered, "Sucess Dest %x", callb);
  ASSERT_TRUE(logHas(npu, answered, 8000)) << npu.log() << gwtest::readFile(npu.file("/raw.out"));
  raw.stop();
  Proc pm;
  ASSERT_TRUE(pm.start({blockPeerPath(), "connect", port, "127.0.0.1", "auth", hex8(pmb), "send", hex8(reboot),
                        "nobody", hex8(0), hex8(kesto), "sleep", std::to_string(gwtest::scaledMs(15000))},
                       npu.env(), npu.file("/pm.out")));
  const std::string fanned = "[sendToSubBoard] OAMS_rqRequestReboot [APMB:" + hex8(pmb) + "] -> [EPMB:";
  ASSERT_TRUE(logHas(npu, fanned, 8000)) << npu.log() << gwtest::readFile(npu.file("/pm.out"));

  const std::string log = npu.log();
  // One fan-out: the link to the ECU is the only one up besides the CMU's.
  EXPECT_EQ(gwtest::countOf(log, "[sendToSubBoard] OAMS_rqRequestReboot ["), 1) << log;
  char dropped[160];
  std::snprintf(dropped, sizeof dropped, "[CeConn::srcIsPeer] msgId(%x) src(%x) is not the connection's entity(%x)",
                reboot, cfgb, callb);
  EXPECT_EQ(gwtest::countOf(log, dropped), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, "[CeConn::srcIsPeer]"), 1) << log;
  const std::string refused = "[sendToSubBoard] OAMS_rqRequestReboot from [ACALLB:" + hex8(callb) +
                              "] refused: not the board's APMB or ACFGB";
  EXPECT_EQ(gwtest::countOf(log, refused), 2) << log;
  EXPECT_EQ(gwtest::countOf(log, "refused: not the board's APMB or ACFGB"), 2) << log;
  EXPECT_EQ(gwtest::countOf(log, "log lines suppressed"), 0) << log;
  EXPECT_TRUE(kn.proc.running());
}

// A block that floods kesto with bad relays (shorter than their header, in
// another block's name, for a link above 13) on its one connection gets the
// connection's burst of lines for each of the three different faults, a
// kind each; the others are only counted, and each kind's count is logged
// once when the connection ends. Kesto goes on serving.
TEST(KestoRelayE2e, AFloodOfBadRelaysGivesABurstAndACountAtTheEnd) {
  Root r(npuMap());
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  ASSERT_TRUE(k.up());
  std::unique_ptr<FakeBlock> tolv(new FakeBlock(r, "ATOLV", {"request", "AKESTO", "0"}));
  const uint32_t me = r.ent("ATOLV"), dst = r.ent("AQUORB"), upgrade = 0x01000016;
  const std::string relay = "sendhex AKESTO 0 " + hex8(IPCS_rqMsgRelay) + " ";
  const std::string shortFrame = toHex(relayBody(me, dst, 0, upgrade, kEcuNumber, "").substr(0, 20));
  const std::string forged = toHex(relayBody(r.ent("ACFGB"), dst, 0, upgrade, kEcuNumber, "install"));
  const std::string link14 = toHex(relayBody(me, dst, 0, upgrade, 14, "install"));
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; i++)
    for (const std::string* f : {&shortFrame, &forged, &link14}) ASSERT_TRUE(tolv->command(relay + *f));
  ASSERT_TRUE(versionAnswered(r, *tolv, me));
  const int burst = static_cast<int>(kULogLimitBurst);
  std::string log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "[cb_rqIPCMsgRelay]"), 3 * burst) << log;
  EXPECT_EQ(gwtest::countOf(log, "[cb_rqIPCMsgRelay] length error (bodyLen=20, len=0) : msg_id=0x0102000f dropped"),
            burst)
      << log;
  EXPECT_EQ(gwtest::countOf(log, "[cb_rqIPCMsgRelay] src [ACFGB:"), burst) << log;
  EXPECT_EQ(gwtest::countOf(log, "[cb_rqIPCMsgRelay] link_num(14) error"), burst) << log;
  // The block's end ends the connection: the count of each kind.
  tolv.reset();
  char counted[120];
  std::snprintf(counted, sizeof counted, "CeConn entity(%x) fd(", me);
  ASSERT_TRUE(waitFor([&] { return gwtest::countOf(r.log(), counted) == 3; }, 8000)) << r.log();
  log = r.log();
  EXPECT_EQ(gwtest::countOf(log, "log lines suppressed"), 3) << log;
  for (const char* kind : {"length", "src", "link_num"}) {
    const std::string tail = std::string("): kesto relay refusals: ") + kind + ": " + std::to_string(kEach - burst) +
                             " log lines suppressed until its end";
    EXPECT_EQ(gwtest::countOf(log, tail), 1) << kind << "\n" << log;
  }
  EXPECT_EQ(gwtest::countOf(log, "[cb_rqIPCMsgRelay]"), 3 * burst) << log;
  EXPECT_TRUE(k.proc.running());
}

// The test mode on the built program: a trusted /tmp/PLOVEX.ini is read
// again every second; a delay holds back both the received link-init
// request and the reply; rates of 101 drop every sent, then every
// received message.
TEST(KestoRelayE2e, TestModeDelaysAndDropsLinkTraffic) {
  Root r(npuMap());
  r.write("/GW/config/IPC_CONFIG.ini", "[LINK]\nLINK_WARN_TIME 3\nLINK_DEAD_TIME 8\nLINK_INIT_TOUT 3\n");
  auto plovex = [&](const std::string& text) {
    const std::string tmp = r.file("/tmp/PLOVEX.new");
    gwtest::writeFile(tmp, text);
    ::chmod(tmp.c_str(), 0644);
    ::rename(tmp.c_str(), r.file("/tmp/PLOVEX.ini").c_str());
  };
  plovex("[IPC]\nIPC_DELAY 5\n");
  FakeBlock cfgb(r, "ACFGB");
  ASSERT_TRUE(listening(r.port("ACFGB"), 20000));
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  ASSERT_TRUE(k.up());
  FakeBlock tolv(r, "ATOLV", {"startup", "AKESTO", "0"});
  ASSERT_TRUE(logHas(r, "[cb_nfStartup] PLOVEX mode Enable"));
  ASSERT_TRUE(logHas(r, "IPC_DELAY = 5")) << r.log();
  EXPECT_TRUE(logHas(r, "cannot read IPC_TX_ERR : set 0(Default)"));

  const uint16_t port = static_cast<uint16_t>(r.port("AKESTO") + 1);
  const uint32_t own = r.ent("AKESTO"), ekesto = r.ent("EKESTO");
  LinkClient a("127.0.0.6", "127.0.0.5", port);
  ASSERT_TRUE(a.ok());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.send(ekesto, own, 1, IPCS_rqIpcLinkInit, 5));
  uint32_t w[6];
  ASSERT_TRUE(a.read(IPCS_rsIpcLinkInit, w, 20000)) << r.log();
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
            900);
  EXPECT_EQ(w[2], 1u);
  EXPECT_TRUE(logHas(r, "PLOVEXRxMsgTimer Attach OK. skPTmSet OK. tmID("));
  EXPECT_TRUE(logHas(r, "PLOVEXTxManageMsgTimer Attach OK. skPTmSet OK. tmID("));
  KeepAlive alive(a, ekesto, own, 5, 2);

  // Every sent message dropped: the heartbeats stop.
  plovex("[IPC]\nIPC_TX_ERR 101\n");
  ASSERT_TRUE(logHas(r, "IPC_TX_ERR = 101"));
  EXPECT_TRUE(logHas(r, "[kestoUtilSendMsgToKestLink] TX Message dropped", 4000));
  // Every received message dropped: a frame for CFGB no longer reaches ACFGB.
  plovex("[IPC]\nIPC_RX_ERR 101\n");
  ASSERT_TRUE(logHas(r, "IPC_RX_ERR = 101"));
  ASSERT_TRUE(alive.send(0x0700abc1, 2, r.ent("CFGB")));
  EXPECT_TRUE(logHas(r, "[kestoTcpMsgHandler] RX Message dropped"));
  // Back to no rates: the next frame is delivered. The line of the reading
  // that takes the file stood in the log already (from the first file).
  const std::string noRx = "cannot read IPC_RX_ERR : set 0(Default)";
  const int readings = gwtest::countOf(r.log(), noRx);
  plovex("[IPC]\n");
  ASSERT_TRUE(waitFor([&] { return gwtest::countOf(r.log(), noRx) > readings; }, 6000)) << r.log();
  ASSERT_TRUE(alive.send(0x0700abc2, 2, r.ent("CFGB")));
  EXPECT_TRUE(cfgb.recordedWithin(leHex(0x0700abc2)));
  EXPECT_EQ(cfgb.recorded().find(leHex(0x0700abc1)), std::string::npos);
  EXPECT_TRUE(k.proc.running());
}

// Kesto's table of local blocks is keyed by the whole id a login record
// proves (system, block, instance): a login as the ECU's ACFGB from the
// ECU's address, or as ATOLV's instance 1, takes no entry of the local
// ACFGB or ATOLV (instance 0). The link status and the frames for the local
// block reach it while the other is logged in and after it has left, and
// the other gets none of them.
TEST(KestoRelayE2e, ALoginOfAnotherSystemOrInstanceLeavesTheLocalBlockItsFrames) {
  MapOptions o = npuMap();
  o.twoInstances = "ATOLV";
  Root r(o);
  FakeBlock cfgb(r, "ACFGB");
  ASSERT_TRUE(listening(r.port("ACFGB"), 20000));
  Kesto k(r, {"GW_CMU_PORT=" + std::to_string(gwtest::freePort())});
  ASSERT_TRUE(k.up());
  FakeBlock tolv(r, "ATOLV", {"startup", "AKESTO", "0"});
  ASSERT_TRUE(logHas(r, "[ceEntityStateChanged] ATOLV Connected")) << r.log();
  ASSERT_TRUE(logHas(r, "[ceEntityStateChanged] ACFGB Connected")) << r.log();
  const uint32_t own = r.ent("AKESTO"), ekesto = r.ent("EKESTO");
  struct Case {
    const char* name;
    const FakeBlock& local;
    uint32_t other;    // the other login's entity id
    const char* from;  // its address
  } cases[] = {
      {"the ECU's ACFGB from the ECU's address", cfgb, entOf(static_cast<uint32_t>(r.peerSysId()), 0x0201),
       kPeerSys},
      {"ATOLV's instance 1", tolv, r.ent("ATOLV") + 1, "127.0.0.1"},
  };
  auto stateLine = [](const char* state, uint32_t ent) {
    char b[64];
    std::snprintf(b, sizeof b, "[state=%s]", state);
    char e[32];
    std::snprintf(e, sizeof e, "[R_entID=0x%x]", ent);
    return std::make_pair(std::string(b), std::string(e));
  };
  // The line of a state of the other's connection is in the log.
  auto stateLogged = [&](const char* state, uint32_t ent) {
    const auto want = stateLine(state, ent);
    return waitFor([&] {
      const std::string log = r.log();
      for (size_t at = log.find(want.first); at != std::string::npos; at = log.find(want.first, at + 1)) {
        const size_t end = log.find('\n', at);
        if (log.substr(at, end - at).find(want.second) != std::string::npos) return true;
      }
      return false;
    }, 20000);
  };
  std::vector<std::unique_ptr<RawBlock>> others;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    others.emplace_back(new RawBlock(r.port("AKESTO"), c.other, c.from));
    ASSERT_TRUE(others.back()->ok());
    ASSERT_TRUE(stateLogged("CeCONNECTED", c.other)) << r.log();
  }
  // The ECU's link comes up: each local block hears of it, no other login.
  LinkClient a(kPeerSys, kOwnSys, static_cast<uint16_t>(r.port("AKESTO") + 1));
  ASSERT_TRUE(linkInitAnswered(a, ekesto, own, kEcuNumber)) << r.log();
  KeepAlive alive(a, ekesto, own, kEcuNumber, 2);
  for (size_t i = 0; i < others.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(cases[i].local.recordedWithin(statusLine(r, 1, kEcuNumber, kPeerSys))) << r.log();
    CeMsgHead h;
    std::string body;
    EXPECT_FALSE(others[i]->readId(IPCS_nfIpcStatus, &h, &body, 100));
  }
  // A frame for the local block reaches it with the other logged in, and
  // after the other has left.
  uint32_t msgId = 0x0700ab50;
  for (size_t i = 0; i < others.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const uint32_t to = c.local.name == "ACFGB" ? r.ent("ACFGB") : r.ent("ATOLV");
    ASSERT_TRUE(alive.send(++msgId, 3, to));
    EXPECT_TRUE(c.local.recordedWithin(leHex(msgId) + leHex(kEcuNumber))) << c.local.recorded() << r.log();
    CeMsgHead h;
    std::string body;
    EXPECT_FALSE(others[i]->readId(IPCS_rqMsgRelay, &h, &body, 100));
    others[i]->close();
    ASSERT_TRUE(stateLogged("CeDESTROYED", c.other)) << r.log();
    ASSERT_TRUE(alive.send(++msgId, 3, to));
    EXPECT_TRUE(c.local.recordedWithin(leHex(msgId) + leHex(kEcuNumber))) << c.local.recorded() << r.log();
  }
  EXPECT_EQ(r.log().find("Conn is NULL"), std::string::npos) << r.log();
  EXPECT_TRUE(k.proc.running());
}

}  // namespace

namespace {

// A log collector of the network log copy: a UDP socket on 127.0.0.8 whose
// datagrams a thread of its own keeps, until the collector goes.
class NetLogCollector {
 public:
  NetLogCollector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.8", &a.sin_addr);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[70000];
      while (run_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) continue;
        std::lock_guard<std::mutex> g(mu_);
        got_.emplace_back(buf, static_cast<size_t>(r));
      }
    });
  }
  ~NetLogCollector() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> datagrams() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  bool holdsWithin(const std::string& text, int ms) {
    return waitFor([&] {
      for (const std::string& d : datagrams())
        if (d.find(text) != std::string::npos) return true;
      return false;
    }, ms);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> run_{true};
  std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

// The link listener's port: the one after the block port.
uint16_t linkPort(const Root& r) { return static_cast<uint16_t>(r.port("AKESTO") + 1); }

// The NPU kesto of b with its link side started by a line block, as the
// process manager would start it; start() waits for the link listener.
struct NpuLinkSide {
  const Root& npu;
  Kesto kn;
  std::unique_ptr<FakeBlock> ntolv;
  explicit NpuLinkSide(const TwoBoards& b) : npu(b.npu), kn(b.npu, b.npuEnv()) {}
  void start() {
    ASSERT_TRUE(kn.up()) << gwtest::readFile(npu.file("/out.txt"));
    ntolv = std::make_unique<FakeBlock>(npu, "ATOLV", std::vector<std::string>{"startup", "AKESTO", "0"});
    ASSERT_TRUE(logHas(npu, "[kestoTcpInit] Bind OK (127.0.0.5:" + std::to_string(linkPort(npu)) + ")")) << npu.log();
  }
};

// Every level and module of kesto's log on, to its file and to the collector.
void everyTraceOn(const Root& r, uint16_t collectorPort) {
  r.write("/GW/config/QD_LOG_LEVEL.ini",
          "[AKESTO_0]\nloglevel: LOG_INFO LOG_WARN LOG_MIN LOG_MAJ LOG_CRIT LOG_DEB0 LOG_DEB1 LOG_DEB2 LOG_DEB3 "
          "LOG_MSGHD LOG_MSGBD\nprocmask: ALL\ndestmask: FILE NET\ndestaddr: 127.0.0.8:" +
              std::to_string(collectorPort) + "\ndestfile: " + r.file("/GW/log/AKESTO_0.log") + "\n");
}

// The fake blocks' output files.
const std::vector<std::string> kToolOutput = {"ATOLV.out", "AQUORB.out"};

// The log backup and upgrade requests as quorb reads them: each password
// field holds the password, the other fields the user, the server and the file.
const char kBackupPass[] = "Bk$pw:Zq81/+";
const char kHttpPass[] = "Ht&pw%Yx92=";
const char kFtpPass[] = "Fp#pw Wv73?";

// A request of len bytes: each text at its offset, NULs elsewhere.
std::string request(size_t len, const std::vector<std::pair<size_t, std::string>>& texts) {
  std::string b(len, '\0');
  for (const auto& t : texts) b.replace(t.first, t.second.size(), t.second);
  return b;
}

std::string backupRequest() {
  return request(kGenBackupRequestLen,
                 {{0, "127.0.0.9"}, {56, "demouser"}, {kGenBackupPasswordAt, kBackupPass}, {184, "/up/log_"}});
}

std::string upgradeRequest() {
  return request(kGenUpgradeRequestLen, {{4, "127.0.0.9"},
                                         {60, "httpuser"},
                                         {kGenUpgradeHttpPasswordAt, kHttpPass},
                                         {188, "ftpuser1"},
                                         {kGenUpgradeFtpPasswordAt, kFtpPass},
                                         {316, "pkg_2.4.0.6.tar"}});
}

}  // namespace

// The log backup and an upgrade relayed from the NPU to the ECU's utility
// block with every trace of both kestos on (the transport's frame dumps,
// kesto's relay dumps, to the log file and to the network copy): no file
// the programs wrote and no datagram holds a password in any form, and the
// dumps still show the other fields.
TEST(KestoRelayE2e, RelayedRequestsKeepTheirPasswordsOutOfEveryLog) {
  NetLogCollector net;
  ASSERT_NE(net.port(), 0);
  TwoBoards b;
  everyTraceOn(b.npu, net.port());
  everyTraceOn(b.ecu, net.port());
  LinkedBoards l(b);
  ASSERT_TRUE(l.start());
  const struct {
    uint32_t msgId;
    std::string body;
    std::string shown;  // a field the dump still shows
  } requests[] = {
      {kGenSecretMsgLogBackup, backupRequest(), "demouser"},
      {kGenSecretMsgGwUpgrade, upgradeRequest(), "ftpuser1"},
      {kGenSecretMsgSubBoardUpgrade, upgradeRequest(), "pkg_2.4.0.6.tar"},
  };
  const uint32_t to = b.ecu.ent("AQUORB");
  for (const auto& r : requests) {
    ASSERT_TRUE(l.ntolv->command("relay AKESTO 0 " + hex8(to) + " " + hex8(r.msgId) + " " +
                                 std::to_string(kEcuNumber) + " " + toHex(r.body)));
    EXPECT_TRUE(l.equorb->recordedWithin(leHex(r.msgId) + leHex(kEcuNumber) + toHex(r.body) + "\n"))
        << l.equorb->recorded();
  }
  // Each board's last dump: the ECU read the last frame (its transport's
  // dump, then kesto's), the NPU wrote it.
  const std::string last = runOn(hexText(requests[2].shown, false));
  EXPECT_TRUE(waitFor([&] { return runOn(b.ecu.log()).find(last) != std::string::npos; }, 10000)) << b.ecu.log();
  EXPECT_TRUE(waitFor([&] { return runOn(b.npu.log()).find(last) != std::string::npos; }, 10000)) << b.npu.log();
  EXPECT_TRUE(net.holdsWithin("[dumpKestoMsg]", 10000));
  EXPECT_TRUE(net.holdsWithin("readBody:fd(", 10000));

  for (const Root* r : {&b.npu, &b.ecu}) {
    const std::string log = r->log();
    // The transport's dumps and kesto's show every other field, the
    // passwords' bytes as marks.
    for (const auto& req : requests) {
      EXPECT_NE(runOn(log).find(hexText(req.shown, false)), std::string::npos) << req.shown << "\n" << log;
      EXPECT_NE(runOn(log).find(hexText(req.shown, true)), std::string::npos) << req.shown;
    }
    EXPECT_NE(log.find("********"), std::string::npos);
    EXPECT_NE(log.find(" ** ** **"), std::string::npos);
    for (const auto& f : programFiles(r->path(), kToolOutput))
      for (const char* pass : {kBackupPass, kHttpPass, kFtpPass})
        EXPECT_EQ(passwordFound(f.second, pass), "") << f.first << " holds " << pass;
  }
  const std::vector<std::string> grams = net.datagrams();
  EXPECT_GT(grams.size(), 0u);
  std::string all;
  for (const std::string& d : grams) all += d.size() > 80 ? d.substr(80) : d;
  for (const char* pass : {kBackupPass, kHttpPass, kFtpPass})
    EXPECT_EQ(passwordFound(all, pass), "") << "a datagram holds " << pass;
}

// A link frame read in pieces cut inside its header and inside the
// password: each piece's dump is masked at its offset in the frame.
TEST(KestoRelayE2e, AFrameReadInPiecesIsMaskedInEachPiece) {
  NetLogCollector net;
  ASSERT_NE(net.port(), 0);
  TwoBoards b;
  everyTraceOn(b.npu, net.port());
  NpuLinkSide side(b);
  ASSERT_NO_FATAL_FAILURE(side.start());
  const uint32_t ekesto = b.npu.ent("EKESTO"), own = b.npu.ent("AKESTO");
  const uint16_t port = linkPort(b.npu);
  LinkClient c("127.0.0.6", "127.0.0.5", port);
  ASSERT_TRUE(linkInitAnswered(c, ekesto, own, kEcuNumber));
  const std::string body = backupRequest();
  const uint32_t h[6] = {htonl(ekesto), htonl(b.npu.ent("AQUORB")), htonl(2), htonl(static_cast<uint32_t>(body.size())),
                         htonl(kGenSecretMsgLogBackup), htonl(kEcuNumber)};
  const std::string frame = std::string(reinterpret_cast<const char*>(h), sizeof h) + body;
  // Cuts in the header, at the password's first byte, inside it and at its end.
  const size_t pw = kGenRelayHeadLen + kGenBackupPasswordAt;
  const size_t cuts[] = {0, 10, kGenRelayHeadLen, pw - 3, pw + 1, pw + 5, pw + 6, pw + kGenBackupPasswordLen,
                         frame.size()};
  for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; i++) {
    ASSERT_TRUE(c.sendRaw(frame.substr(cuts[i], cuts[i + 1] - cuts[i])));
    ASSERT_TRUE(c.readByPeerWithin(10000)) << "piece " << i;
  }
  ASSERT_TRUE(logHas(b.npu, "[dumpKestoMsg]")) << b.npu.log();
  const std::string log = b.npu.log();
  EXPECT_GE(gwtest::countOf(log, "readBody:fd("), 6) << log;
  EXPECT_NE(runOn(log).find(hexText("demouser", false)), std::string::npos) << log;
  EXPECT_EQ(passwordFound(log, kBackupPass), "") << log;
  for (const auto& f : programFiles(b.npu.path(), kToolOutput))
    EXPECT_EQ(passwordFound(f.second, kBackupPass), "") << f.first;
  // The piece that starts one byte into the password: its dump starts with marks.
  EXPECT_NE(log.find("readBody:fd("), std::string::npos);
  EXPECT_NE(runOn(log).find(")****"), std::string::npos) << log;
}

// Connections from a host not in the map, each sending a frame and never
// a link-init: their frame dumps share one site limit (a burst a minute);
// the dumps of a link's connection are written all the same: the answer
// to a board of the map that links to the NPU afterwards, and on a
// sub-board, a frame relayed to it along its own link to the NPU (a
// connection it made itself).
TEST(KestoRelayE2e, DumpsOfConnectionsNotBoundShareASiteLimit) {
  // 100 strangers' frames to the link listener of r at host, from a src
  // of their own: their dumps are at most the site's burst a minute.
  auto strangers = [](const Root& r, const char* host, uint16_t port) {
    const uint32_t src = 0x0909abcd, own = r.ent("AKESTO");
    const size_t mark = r.log().size();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; i++) {
      LinkClient s("127.0.0.9", host, port);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(s.send(src, own, 1, OAMS_rqHeartbeat, kEcuNumber));
      ASSERT_TRUE(s.readByPeerWithin(10000)) << i;
    }
    const long minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - begin).count();
    const int dumped = gwtest::countOf(r.log().substr(mark), ") 0909abcd ");
    EXPECT_GT(dumped, 0);
    EXPECT_LE(dumped, static_cast<int>(kULogLimitSiteBurst) * (1 + static_cast<int>(minutes))) << r.log();
  };
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a board of the map links to the NPU",
       [&] {
         TwoBoards b;
         NpuLinkSide side(b);
         ASSERT_NO_FATAL_FAILURE(side.start());
         ASSERT_NO_FATAL_FAILURE(strangers(b.npu, "127.0.0.5", linkPort(b.npu)));
         // The dump of kesto's answer is written.
         LinkClient c("127.0.0.6", "127.0.0.5", linkPort(b.npu));
         ASSERT_TRUE(linkInitAnswered(c, b.npu.ent("EKESTO"), b.npu.ent("AKESTO"), kEcuNumber));
         EXPECT_TRUE(logHas(b.npu, "write:fd(")) << b.npu.log();
       }},
      {"a frame relayed along the sub-board's own link",
       [&] {
         TwoBoards b;
         LinkedBoards l(b);
         ASSERT_TRUE(l.start());
         ASSERT_NO_FATAL_FAILURE(strangers(b.ecu, b.ecu.ownHost(), linkPort(b.ecu)));
         const std::string carried = "relayed along the ECU's own link";
         const uint32_t to = b.ecu.ent("AQUORB"), msgId = 0x0700abcd;
         ASSERT_TRUE(l.ntolv->command("relay AKESTO 0 " + hex8(to) + " " + hex8(msgId) + " " +
                                      std::to_string(kEcuNumber) + " " + toHex(carried)));
         ASSERT_TRUE(l.equorb->recordedWithin(toHex(carried) + "\n")) << l.equorb->recorded();
         // The ECU's transport read the frame on its link to the NPU: its dump.
         EXPECT_TRUE(waitFor([&] { return runOn(b.ecu.log()).find(hexText(carried, false)) != std::string::npos; },
                             10000))
             << b.ecu.log();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
  }
}
