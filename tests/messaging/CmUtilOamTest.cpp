// The ready-made OAM handlers on the wire with a peer block, and the
// start-up fail file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "CeTestEnv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogState.h"
#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"
#include "messaging/CmUtilOam.h"

namespace {

// The ids the peer may send, each bound to the cmUtil handler that answers it.
// registerMsgHandler() is handed no count, so the row with the null name has to stay last.
CeMsgHandlerEntry gOamTable[] = {
    {"OAMS_rqHeartbeat", OAMS_rqHeartbeat, 1, cmUtilProcHeartbeat},
    {"OAMS_rqLogLevel", OAMS_rqLogLevel, 1, cmUtilProcRqLogLevel},
    {"OAMS_ctChgLogLev", OAMS_ctChgLogLev, 1, cmUtilProcChgLogLev},
    {"OAMS_rqSwVer", OAMS_rqSwVer, 1, cmUtilProcSwVer},
    {nullptr, 0, 1, nullptr},
};

const uint32_t kTolv0 = entOf(kSys1, kBlkTolv, 0);
const uint32_t kCallb0 = entOf(kSys1, kBlkCallb, 0);

// Reads a word sent in network order; the tests use it for header words 0 and 1, the body length
// and the message id. memcpy allows any alignment of off. Nothing checks the range, so callers
// assert the size of the string first.
uint32_t be32(const std::string& s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return ntohl(v);
}
// Reads a word without swapping it. Request and reply bodies carry their words in the host's
// order, and the zero header words look the same in either order.
uint32_t raw32(const std::string& s, size_t off) {
  uint32_t v;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}
// Builds a request body from words in host order, the counterpart of raw32(): two words give 8
// bytes.
std::string rawWords(std::vector<uint32_t> w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4);
}

// Runs a real entity as ATOLV 0 and plays the peer block over a TCP socket in the same process. A
// test calls connectPeer(), writes frames with send() and collects answers with reply(); the
// entity does its part while the ceRun helpers turn the loop. What a handler logs goes to a file
// below the test root and is read back through log().
class CmUtilOamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceTestWorld();
    root = new CeTestRoot();
    logPath = root->path() + "/oam.log";
    // The log state is saved before captureLog() changes it, so that TearDown() puts back what was
    // set before the test.
    savedLog.save();
    gwtest::captureLog(logPath, LOG_CRIT | LOG_MAJ | LOG_INFO);
    ent = new CeEntity(kTolv0, kSys1, 128000, 3, 40080, 2048);
    ent->registerMsgHandler(gOamTable);
  }
  void TearDown() override {
    // The peer socket goes first, then the listener, then the entity, and the loop runs briefly
    // after that. The log is restored before the root is deleted, because the captured log file
    // lies inside that directory.
    if (fd >= 0) close(fd);
    if (server) ceConnDelete(server);
    delete ent;
    ceRunFor(5);
    savedLog.restore();
    delete root;
  }
  std::string log() { return gwtest::readFile(logPath); }

  // A peer block ACALLB 0 connected and authenticated to the entity.
  void connectPeer() {
    server = ent->serverInitialize("127.0.0.1", 0, 0, 2);
    ASSERT_NE(server, nullptr);
    // The listener is asked for port 0, so the port to connect to is read back from the server
    // object.
    fd = ceConnectTo(server->portNum);
    ASSERT_GE(fd, 0);
    std::string auth = ceAuthBytes(kCallb0);
    ASSERT_EQ(write(fd, auth.data(), auth.size()), (ssize_t)auth.size());
    // Writing the authentication bytes is not enough: the entity finds the peer by its id only
    // after the loop has handled them, and a request is sent after that point.
    ASSERT_TRUE(ceRunUntil([&] { return ent->findConn(kCallb0) != nullptr; }, 2000));
  }
  void send(const std::string& frame) { ASSERT_EQ(write(fd, frame.data(), frame.size()), (ssize_t)frame.size()); }
  // Runs the loop until n bytes wait on the peer socket, then reads them.
  std::string reply(size_t n) {
    // MSG_PEEK leaves the bytes in the socket for ceReadN() below. The peek sees at most 2048
    // bytes, so a larger n would wait out the whole 2000 ms; the largest reply asked for here is
    // 48 + 1000 = 1048 bytes.
    ceRunUntil(
        [&] {
          char tmp[2048];
          ssize_t r = recv(fd, tmp, sizeof(tmp), MSG_PEEK | MSG_DONTWAIT);
          return r >= (ssize_t)n;
        },
        2000);
    return ceReadN(fd, n, 100);
  }
  bool nothingMore(int ms) {
    ceRunFor(ms);
    char tmp[16];
    // With nothing waiting, recv() gives -1. An orderly close by the entity gives 0 and so counts
    // as something, which means a true result also rules out that the entity hung up.
    return recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT) < 0;
  }

  CeTestRoot* root = nullptr;
  CeEntity* ent = nullptr;
  CeConn* server = nullptr;
  int fd = -1;
  std::string logPath;
  gwtest::SavedLog savedLog;
};

// Header words 2..11 of a runtime reply are all 0.
void expectBareHeader(const std::string& r) {
  // Starts at word 2 because words 0 and 1 hold the body length and the id, which callers check
  // themselves. The reply must already be known to hold a full header.
  for (size_t w = 2; w < kCeMsgHeadWords; w++) EXPECT_EQ(raw32(r, 4 * w), 0u) << "header word " << w;
}

}  // namespace

TEST_F(CmUtilOamTest, HeartbeatIsEchoedWithZeroBody) {
  connectPeer();
  // Body sizes 0, 8, 3 and 1000 cover the empty body, whole words, a length that is no multiple of
  // 4 and a longer block.
  struct Case {
    std::string body;
  } cases[] = {{""}, {std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8)}, {std::string(3, 'x')},
               {std::string(1000, '\xAB')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    // The last three arguments are nonzero on purpose: expectBareHeader() then shows that the echo
    // does not carry the request's header values back.
    send(ceFrame(OAMS_rqHeartbeat, c.body, kCallb0, kTolv0, 77, 88, 0xdeadbeef));
    std::string r = reply(kCeMsgHeadLen + c.body.size());
    ASSERT_EQ(r.size(), kCeMsgHeadLen + c.body.size());
    EXPECT_EQ(be32(r, 0), c.body.size());
    EXPECT_EQ(be32(r, 4), OAMS_rqHeartbeat);
    expectBareHeader(r);
    // The echo keeps the length of the request's body but not its content: 8 bytes from 0x11 to
    // 0x88 come back as 8 zero bytes.
    EXPECT_EQ(r.substr(kCeMsgHeadLen), std::string(c.body.size(), '\0'));
  }
  EXPECT_TRUE(nothingMore(20));
}

TEST_F(CmUtilOamTest, LogLevelReplyCarriesRequestWordsAndLevel) {
  connectPeer();
  // The reply repeats the first two words of the request and puts the log mask third. A word the
  // request lacks comes back as 0, and a third one is ignored: {5, 6, 7} returns 5, 6 and then the
  // mask, not 7.
  struct Case {
    std::string body;
    uint32_t w0, w1;
  } cases[] = {
      {rawWords({7, 9}), 7, 9},
      {rawWords({0x01020304}), 0x01020304, 0},
      {"", 0, 0},
      {rawWords({5, 6, 7}), 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.size());
    send(ceFrame(OAMS_rqLogLevel, c.body, kCallb0, kTolv0));
    std::string r = reply(kCeMsgHeadLen + kCmLogLevelReplyLen);
    ASSERT_EQ(r.size(), kCeMsgHeadLen + kCmLogLevelReplyLen);
    EXPECT_EQ(be32(r, 0), kCmLogLevelReplyLen);
    EXPECT_EQ(be32(r, 4), OAMS_rsLogLevel);
    expectBareHeader(r);
    EXPECT_EQ(raw32(r, kCeMsgHeadLen), c.w0);
    EXPECT_EQ(raw32(r, kCeMsgHeadLen + 4), c.w1);
    EXPECT_EQ(raw32(r, kCeMsgHeadLen + 8), logLev.load());
  }
  char line[128];
  // The text has to match the handler's line byte for byte, including the spelling "Sucess".
  std::snprintf(line, sizeof(line), "[cmUtilProcRqLogLevel] Send (%d) Sucess Dest %x", (int)logLev.load(), kCallb0);
  EXPECT_NE(log().find(line), std::string::npos);
}

TEST_F(CmUtilOamTest, ChangeLogLevelAppliesKnownWordsAndSendsNothing) {
  connectPeer();
  // The rows build on each other, since the mask is not reset between them: the third takes away
  // DEB3 and DEB2, which the first two added, and brings INFO back. Together they cover blank,
  // comma and tab as separators, a word without a known name and an empty text.
  struct Case {
    const char* text;
    uint32_t set, cleared;
  } cases[] = {
      {"+DEB3 -INFO", LOG_DEB3, LOG_INFO},
      {"+DEB2 NOSUCHWORD", LOG_DEB2, 0},
      {"-DEB3,-DEB2\t+INFO", LOG_INFO, LOG_DEB3 | LOG_DEB2},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t before = logLev.load();
    send(ceFrame(OAMS_ctChgLogLev, c.text, kCallb0, kTolv0));
    // The command is logged without the mask test, so the log shows when it ran.
    size_t seen = log().size();
    ceRunUntil([&] { return log().size() > seen; }, 2000);
    uint32_t after = logLev.load();
    EXPECT_EQ(after & c.set, c.set);
    EXPECT_EQ(after & c.cleared, 0u);
    // Bits that the command does not name must be the same as before, which catches a handler that
    // replaces the mask instead of editing it.
    EXPECT_EQ(after & ~(c.set | c.cleared), before & ~(c.set | c.cleared));
    EXPECT_TRUE(nothingMore(20));
  }
}

TEST_F(CmUtilOamTest, SoftwareVersionReply) {
  connectPeer();
  send(ceFrame(OAMS_rqSwVer, rawWords({0xA1B2C3D4, 42}), kCallb0, kTolv0));
  std::string r = reply(kCeMsgHeadLen + kCmSwVerReplyLen);
  ASSERT_EQ(r.size(), kCeMsgHeadLen + kCmSwVerReplyLen);
  EXPECT_EQ(be32(r, 0), kCmSwVerReplyLen);
  EXPECT_EQ(be32(r, 4), OAMS_rsSwVer);
  expectBareHeader(r);
  // The body is the two request words, then two text fields of kCmSwVerTextLen bytes each: the
  // version at offset 8 and the build stamp right behind it.
  std::string body = r.substr(kCeMsgHeadLen);
  EXPECT_EQ(raw32(body, 0), 0xA1B2C3D4u);
  EXPECT_EQ(raw32(body, 4), 42u);
  std::string ver = body.substr(8, kCmSwVerTextLen);
  std::string stamp = body.substr(8 + kCmSwVerTextLen, kCmSwVerTextLen);
  // The version field holds five characters, the last a blank, and zero bytes up to its full
  // width.
  EXPECT_EQ(ver, std::string("@(#) ") + std::string(kCmSwVerTextLen - 5, '\0'));
  // The date has 11 characters and the time 8, so a stamp has 19. This file and the library are
  // compiled at different moments, so the stamp made here serves for its length alone; the text is
  // compared with cmUtilSwBuildStamp().
  std::string expStamp = std::string(__DATE__) + __TIME__;  // same form: date then time, no blank
  EXPECT_EQ(stamp.c_str(), std::string(cmUtilSwBuildStamp()));
  EXPECT_EQ(std::strlen(stamp.c_str()), expStamp.size());
  EXPECT_EQ(stamp.substr(expStamp.size()), std::string(kCmSwVerTextLen - expStamp.size(), '\0'));
}

TEST_F(CmUtilOamTest, RequestFromUnknownPeerOnlyLogs) {
  connectPeer();
  CeConn* c = ent->findConn(kCallb0);
  ASSERT_NE(c, nullptr);
  // Another entity has no connection to the requester: each reply is dropped.
  CeEntity other(kTolv0, kSys1, 128000, 3, 40080, 2048);
  CeMsg msg;
  msg.head.bodyLen = 0;
  msg.head.msgId = OAMS_rqHeartbeat;
  struct Case {
    CeMsgHandlerFn fn;
    const char* text;
  } cases[] = {
      {cmUtilProcHeartbeat, "[cmUtilProcHeartbeat] Send Fail Dest %x"},
      {cmUtilProcRqLogLevel, "[cmUtilProcRqLogLevel] Send Fail Dest %x"},
      {cmUtilProcSwVer, "[cmUtilProcSwVer] Send Fail Dest %x"},
  };
  for (const Case& k : cases) {
    // The handler is called directly with a connection that belongs to ent but with the other
    // entity as sender. It takes the destination id from the connection, as the logged kCallb0
    // shows, and then fails to send because that entity has no such peer.
    k.fn(&msg, &other, c);
    char line[128];
    std::snprintf(line, sizeof(line), k.text, kCallb0);
    EXPECT_NE(log().find(line), std::string::npos) << line;
  }
  // Nothing was sent, so no success line claims otherwise.
  EXPECT_EQ(log().find("Sucess"), std::string::npos);
  EXPECT_TRUE(nothingMore(20));
}

// Heartbeats a peer block sends at will: one whose echo is longer than the
// connection writes (within the reader's limit, but header and body exceed
// the send buffer) is refused at once with a line of its own, not tried;
// one whose echo just fits is answered, with no line; a block that never
// reads its echoes fills the queue, and every further echo fails. Each
// kind of line gives at most the connection's burst, the count once when
// the connection ends; no line is followed by an empty one.
TEST_F(CmUtilOamTest, HeartbeatFloodsGiveABurstAndACountPerKind) {
  gwtest::captureLog(logPath, LOG_CRIT | LOG_MAJ | LOG_MIN);
  // Clears the limiter's per-site counts, so that lines logged by earlier tests do not use up the
  // burst expected here.
  uLogLimitSitesReset();
  const int kBurst = static_cast<int>(kULogLimitBurst);
  // The header is 48 bytes and the limit 40080. A body of 40033 makes 40081 and is one byte too
  // long, while 40032 fits exactly. In the last row 400 echoes of 39048 bytes make about 15.6 MB,
  // which nobody reads. The first row sends three times the burst, so the limit is certain to be
  // passed.
  struct Row {
    const char* what;
    size_t bodyLen;
    int frames;
    std::vector<std::pair<const char*, int>> atLeast;  // a kind of line, and the fewest it gives
    std::vector<const char*> none;                    // lines the row never gives
    bool echoed = false;                              // the first echo reaches the peer
  } rows[] = {
      {"echo longer than the connection writes", 40080 - kCeMsgHeadLen + 1, 3 * kBurst,
       {{"[cmUtilProcHeartbeat] heartbeat of bodyLen(40033) from ", kBurst}},
       {"bodyLen large", "Send Fail"}},
      {"echo that just fits what the connection writes", 40080 - kCeMsgHeadLen, 3, {},
       {"refused", "bodyLen large", "Send Fail"}, true},
      {"a block that never reads", 39000, 400,
       {{"[CeConn::send] OutgoingMsgs->mSetPayload(", 1}, {"[cmUtilProcHeartbeat] Send Fail Dest ", 1}},
       {"bodyLen large", "refused"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts with an empty log; ENOENT is accepted because the file may not exist yet.
    ASSERT_TRUE(truncate(logPath.c_str(), 0) == 0 || errno == ENOENT);
    connectPeer();
    int small = 4096;
    // A small receive buffer makes unread echoes back up into the entity's queue sooner.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string frame = ceFrame(OAMS_rqHeartbeat, std::string(row.bodyLen, 'z'), kCallb0, kTolv0);
    for (int i = 0; i < row.frames; i++) {
      send(frame);
      // Read whole by the entity before the next.
      ASSERT_TRUE(ceRunUntil([&] {
        int queued = 0;
        // SIOCOUTQ gives the bytes the other end has not acknowledged yet. The entity moves only
        // while the loop turns, so sending without this wait could fill the socket with nobody to
        // drain it.
        return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
      }, 5000)) << i;
    }
    if (row.echoed) {
      // The first echo's header: its body length and the heartbeat's id.
      char head[kCeMsgHeadLen];
      // Peeks at the header alone, because the receive buffer is too small for the whole echo of
      // 40080 bytes.
      ASSERT_TRUE(ceRunUntil(
          [&] { return recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof head); },
          5000));
      const std::string h(head, sizeof head);
      EXPECT_EQ(be32(h, 0), row.bodyLen);
      EXPECT_EQ(be32(h, 4), OAMS_rqHeartbeat);
    }
    std::string text = log();
    for (const auto& k : row.atLeast) {
      // In the first row the lower and upper bounds are both kBurst, so exactly that many lines
      // are expected from 3 * kBurst frames.
      EXPECT_GE(gwtest::countOf(text, k.first), k.second) << k.first << "\n" << text;
      EXPECT_LE(gwtest::countOf(text, k.first), kBurst) << k.first << "\n" << text;
    }
    for (const char* n : row.none) EXPECT_EQ(gwtest::countOf(text, n), 0) << n << "\n" << text;
    EXPECT_NE(ent->findConn(kCallb0), nullptr);  // the connection stays
    // The peer goes: each kind's count, once.
    close(fd);
    // Reset so that neither connectPeer() in the next row nor TearDown() touches a closed
    // descriptor; server is cleared below for the same reason.
    fd = -1;
    ASSERT_TRUE(ceRunUntil([&] { return ent->findConn(kCallb0) == nullptr; }, 5000));
    ceConnDelete(server);
    server = nullptr;
    text = log();
    for (const auto& k : row.atLeast) EXPECT_LE(gwtest::countOf(text, k.first), kBurst) << k.first;
    // At most one closing count for each kind of line the row provokes, so a row that expects no
    // lines must give no count either.
    EXPECT_LE(gwtest::countOf(text, "until its end"), static_cast<int>(row.atLeast.size())) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------- fail file

class FailFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = new CeTestRoot();  // system map loaded as ATOLV
    // mkdir() makes one level only, so GW must already exist below the test root.
    mkdir((root->path() + "/GW/fail").c_str(), 0755);
  }
  void TearDown() override { delete root; }
  std::string failPath(const std::string& blk) { return root->path() + "/GW/fail/" + blk + "_FAIL.log"; }
  CeTestRoot* root = nullptr;
};

TEST_F(FailFileTest, LastReasonOnlyWithExactBytes) {
  // Each call replaces the whole file, so it holds just the latest reason, in the form
  // "[BLOCK.exe] reason" and a newline. A null reason gets a fixed text, and 3000 characters are
  // kept uncut.
  cmUtilInitFailLog("Log Open Fail");
  EXPECT_EQ(gwtest::readFile(failPath("ATOLV")), "[ATOLV.exe] Log Open Fail\n");
  cmUtilInitFailLog("SWC Init Fail");
  EXPECT_EQ(gwtest::readFile(failPath("ATOLV")), "[ATOLV.exe] SWC Init Fail\n");
  cmUtilInitFailLog(nullptr);
  EXPECT_EQ(gwtest::readFile(failPath("ATOLV")), "[ATOLV.exe] Unknown Fail Reason\n");
  std::string longReason(3000, 'r');
  cmUtilInitFailLog(longReason.c_str());
  EXPECT_EQ(gwtest::readFile(failPath("ATOLV")), "[ATOLV.exe] " + longReason + "\n");
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(root->path() + "/GW/fail")) entries += e.is_regular_file();
  // A leftover temporary file from the replacement would make this 2.
  EXPECT_EQ(entries, 1);
}

TEST_F(FailFileTest, BeforeTheSystemMapUsesTheProgramsBlockName) {
  uSwcReset();
  // The name becomes part of the path, so one that climbs out is refused: "../x" would put the
  // file in GW instead of GW/fail.
  EXPECT_EQ(cmUtilSetFailBlkName("../x"), 0);
  EXPECT_EQ(cmUtilSetFailBlkName("AKESTO"), 1);
  cmUtilInitFailLog("SWC Init Fail");
  EXPECT_EQ(gwtest::readFile(failPath("AKESTO")), "[AKESTO.exe] SWC Init Fail\n");
  // An empty block name would give a file called just "_FAIL.log".
  EXPECT_FALSE(std::filesystem::exists(failPath("")));
}

TEST_F(FailFileTest, SymlinkIsReplacedNotFollowed) {
  std::string target = root->path() + "/victim";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), failPath("ATOLV").c_str()), 0);
  cmUtilInitFailLog("init Entity Fail");
  EXPECT_EQ(gwtest::readFile(target), "keep");
  struct stat st;
  // lstat() looks at the entry itself, where stat() would follow a link and report the target as a
  // regular file.
  ASSERT_EQ(lstat(failPath("ATOLV").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(gwtest::readFile(failPath("ATOLV")), "[ATOLV.exe] init Entity Fail\n");
}

// A failure that has ended takes its own line away, and nothing else: a
// file with another reason, a longer text or a link stays as it is.
TEST_F(FailFileTest, AnEndedFailureRemovesOnlyItsOwnLine) {
  const char* const reason = "console (127.0.0.1:20002) not opened";
  const std::string target = root->path() + "/victim";
  // Each make() prepares the fail file, and removed is both the expected result and whether the
  // entry disappears. The link's target holds exactly the matching line, so only the check for a
  // link can keep it.
  struct {
    const char* name;
    std::function<void(const std::string&)> make;  // the fail file before
    int removed;
  } cases[] = {
      {"its own line", [&](const std::string&) { cmUtilInitFailLog(reason); }, 1},
      {"another reason", [&](const std::string&) { cmUtilInitFailLog("init Entity Fail"); }, 0},
      {"its line and more", [&](const std::string& p) { std::ofstream(p) << "[ATOLV.exe] " << reason << "\nx\n"; }, 0},
      {"a link to a file with its line",
       [&](const std::string& p) {
         std::ofstream(target) << "[ATOLV.exe] " << reason << "\n";
         ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
       },
       0},
      {"no file", [&](const std::string&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(failPath("ATOLV"));
    std::filesystem::remove(target);
    c.make(failPath("ATOLV"));
    struct stat before {};
    const bool was = lstat(failPath("ATOLV").c_str(), &before) == 0;
    EXPECT_EQ(cmUtilClearFailLog(reason), c.removed);
    struct stat after {};
    // The entry is still there only if it existed and was not removed. For "no file" was is false,
    // so it must stay absent.
    EXPECT_EQ(lstat(failPath("ATOLV").c_str(), &after) == 0, was && !c.removed);
    if (std::filesystem::exists(target)) {
      EXPECT_EQ(gwtest::readFile(target), std::string("[ATOLV.exe] ") + reason + "\n");
    }
  }
  EXPECT_EQ(cmUtilClearFailLog(nullptr), 0);
}

TEST_F(FailFileTest, MissingDirectoryIsLogged) {
  std::filesystem::remove_all(root->path() + "/GW/fail");
  std::string logPath = root->path() + "/fail.log";
  gwtest::SavedLog saved;
  saved.redirect(logPath, LOG_MAJ | ulog::FILE, procMask.load());
  cmUtilInitFailLog("Register Message Handler Fail");
  saved.restore();
  std::string text = gwtest::readFile(logPath);
  EXPECT_NE(text.find("<cmUtilInitFailLog()> Start"), std::string::npos);
  EXPECT_NE(text.find("<cmUtilInitFailLog()> File[" + failPath("ATOLV") + "] Open error"), std::string::npos);
  // The start line and the open error without a finish line show that the function returned right
  // after the failed open.
  EXPECT_EQ(text.find("Finish"), std::string::npos);
}
