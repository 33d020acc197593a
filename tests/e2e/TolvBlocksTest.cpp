// The tolv program with the fake local blocks on loopback: the connections
// of its block table (asked for, accepted, loopback), the version reply, a
// lost connection asked for again, and a repeated start-up notification.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::entOf;
using e2e::hexOf;
using e2e::Root;

constexpr int kWaitMs = 20000;

// Tolv's log holds `text` at least n times within the wait.
bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

int count(const Root& root, const std::string& text) { return gwtest::countOf(root.tolvLog(), text); }

// Tolv asked the entity for a connection to that entity id.
std::string requested(uint32_t ent) {
  char b[64];
  std::snprintf(b, sizeof(b), "INFO:requestConnection remoteEntId=%x ", ent);
  return b;
}

pid_t startTolv(Root& root) {
  pid_t pid = root.start(e2e::tolvPath(), {"0"}, "tolv");
  EXPECT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  return pid;
}

TEST(TolvBlocks, BlockTableConnectionsVersionReplyAndRestart) {
  Root root;
  pid_t tolv = startTolv(root);
  // ACFGB and ADSPB wait to be asked for; ACALLB connects by itself.
  pid_t cfgb = root.startPeer("ACFGB");
  root.startPeer("ADSPB");
  pid_t callb = root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  ASSERT_TRUE(logs(root, "[ceEntityStateChanged] ACALLB(0) Connected")) << root.tolvLog();
  // The process manager connects and sends the start-up notification.
  root.startPeer("APMB", {"startup", "ATOLV", "0"});
  for (const char* blk : {"ATOLV", "ACFGB", "ADSPB", "APMB"})
    EXPECT_TRUE(logs(root, std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << blk;
  std::string log = root.tolvLog();
  struct {
    const char* choice;
    const char* blk;
  } roles[] = {{"LoopBack", "ATOLV"}, {"Client", "ACFGB"}, {"Client", "ADSPB"}, {"GServer", "ACALLB"},
               {"GServer", "APMB"}};
  for (const auto& r : roles) {
    std::string line = std::string("[state=CeCONNECTED][choice=") + r.choice + "]";
    size_t at = log.find(line);
    bool found = false;
    for (; at != std::string::npos && !found; at = log.find(line, at + 1))
      found = log.substr(at, log.find('\n', at) - at).find(std::string("[R_blk=") + r.blk + "(0)]") !=
              std::string::npos;
    EXPECT_TRUE(found) << r.choice << " " << r.blk;
  }
  // Only the lower blocks of the own system that are not connected yet
  // are asked for; the process manager never is.
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkCfgb))), 1);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkDspb))), 1);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkCallb))), 0);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkPmb))), 0);
  EXPECT_EQ(count(root, "Request Connection Error"), 0);

  // The version reply on the connection the request came on.
  root.command("ACFGB", "sendhex ATOLV 0 0x01000006 a1b2c3d42a000000");
  std::string reply;
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        reply = root.read("ACFGB.rec");
        return reply.find("0x02000006") != std::string::npos;
      },
      kWaitMs))
      << root.tolvLog();
  std::string body = "a1b2c3d42a000000" + hexOf(std::string("@(#) 2.4.0.5") + std::string(256 - 12, '\0'));
  // A reply of the runtime's kind: bodyLen, msgId and body; src is 0.
  EXPECT_NE(reply.find("0x02000006 0x00000000 520 " + body), std::string::npos) << reply;
  EXPECT_TRUE(logs(root, "[procSwVer] Send (@(#) 2.4.0.5)("));
  EXPECT_EQ(count(root, "[procSwVer] Send Fail"), 0);

  // An unknown message is logged and dropped; signals run their callbacks.
  root.command("ACFGB", "sendhex ATOLV 0 0x06099999 0102");
  EXPECT_TRUE(logs(root, "<AtolvMain::ceEntityHandleUnknownMsg()> Unknown Msg received [msgID = 0x6099999]"));
  ::kill(tolv, SIGUSR1);
  ::kill(tolv, SIGUSR2);
  EXPECT_TRUE(logs(root, "Start cbSigUsr1()"));
  EXPECT_TRUE(logs(root, "Start cbSigUsr2()"));

  // One fake block sends to another: ACFGB asks for ACALLB and sends it a
  // message, which ACALLB records.
  root.command("ACFGB", "request ACALLB 0");
  root.command("ACFGB", "sendhex ACALLB 0 0x06020001 7e80000300140000");
  char line[80];
  std::snprintf(line, sizeof(line), "0x06020001 0x%08x 8 7e80000300140000", entOf(e2e::kBlkCfgb));
  EXPECT_TRUE(e2e::waitFor([&] { return root.read("ACALLB.rec").find(line) != std::string::npos; }, kWaitMs))
      << root.read("ACALLB.rec");

  // A lost requested connection is asked for again at once and comes back
  // with its block.
  root.stop(cfgb);
  EXPECT_TRUE(logs(root, "[ceEntityStateChanged] ACFGB(0) Conn DESTROYED "));
  EXPECT_TRUE(logs(root, "[ceEntityStateChanged] Retry Request Connection"));
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkCfgb))), 2);
  root.startPeer("ACFGB");
  EXPECT_TRUE(logs(root, "[ceEntityStateChanged] ACFGB(0) Connected", 2)) << root.tolvLog();

  // A lost accepted connection only clears its entry.
  root.stop(callb);
  EXPECT_TRUE(logs(root, "[ceEntityStateChanged] ACALLB(0) Conn DESTROYED "));
  EXPECT_EQ(count(root, "[ceEntityStateChanged] Retry Request Connection"), 1);
  root.startPeer("ACALLB");

  // A second start-up notification asks only for what is missing.
  root.command("APMB", "sendhex ATOLV 0 0x03000002");
  EXPECT_TRUE(logs(root, "[ceEntityStateChanged] ACALLB(0) Connected", 2)) << root.tolvLog();
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkCallb))), 1);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkCfgb))), 2);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkDspb))), 1);
  EXPECT_EQ(count(root, requested(entOf(e2e::kBlkTolv))), 1);
  EXPECT_EQ(count(root, "Start ModuleInit()"), 1);
  EXPECT_EQ(count(root, "Request Connection Error"), 0);
}

TEST(TolvBlocks, VersionReplyThatCannotBeSentLogsOnlyItsFailure) {
  Root root;
  pid_t tolv = startTolv(root);
  // A block logs in; then its request and a reset arrive together while
  // tolv is stopped: the reply finds the socket reset. (The login comes
  // first: a connection already gone when it is accepted has no owner to
  // ask about, and is closed unread.)
  const uint32_t ent = entOf(e2e::kBlkTest);
  int fd = gwtest::connectTo(root.port("ATOLV"));
  ASSERT_GE(fd, 0);
  const std::string login = e2e::loginRecord(ent, e2e::kSys);
  ASSERT_EQ(::write(fd, login.data(), login.size()), static_cast<ssize_t>(login.size()));
  ASSERT_TRUE(logs(root, "[state=CeCONNECTED][choice=GServer]")) << root.tolvLog();
  ASSERT_EQ(::kill(tolv, SIGSTOP), 0);
  const std::string request = e2e::blockFrame(0x01000006, ent, 0, "abcdefgh");
  const bool sent = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  struct linger reset = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  ::kill(tolv, SIGCONT);
  ASSERT_TRUE(sent);
  char fail[64], ok[64];
  std::snprintf(fail, sizeof(fail), "[procSwVer] Send Fail Dest %x", ent);
  std::snprintf(ok, sizeof(ok), "Sucess Dest %x", ent);
  EXPECT_TRUE(logs(root, fail)) << root.tolvLog();
  EXPECT_EQ(count(root, ok), 0);
}

}  // namespace
