// The tolv program's start-up chain with the fake local blocks on loopback
// and a shared simulated board: it waits for all its blocks, then for the
// configuration block's link check answer, then sends its boot-up report,
// starts its service timers and opens the console, where a card inserted
// later is reported by the 50 ms timer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::Root;

constexpr int kWaitMs = 20000;

bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

int count(const Root& root, const std::string& text) { return gwtest::countOf(root.tolvLog(), text); }

// What the client reads until `text` shows up (within ms, scaled).
std::string readUntil(int fd, const std::string& text, int ms) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A board message of the given id as the fake configuration block records
// it: length, blank field, destination ACFGB (0x20), source tolv (0x30), id.
std::string toCfgb(const char* lenHex, const char* idHex) {
  return std::string(lenHex) + "0000" + "2030" + idHex;
}

TEST(TolvBringUp, ChainWaitsForBlocksAndLinkThenStartsServicesAndConsole) {
  Root root;
  const uint16_t cli = gwtest::freePort();
  const std::string board = root.file("board.sim");
  root.setEnv("GW_CLI_PORT", std::to_string(cli));
  root.setEnv("GW_SIM_BOARD", board);
  root.start(e2e::tolvPath(), {"0"}, "tolv");
  ASSERT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  root.startPeer("ACFGB");
  root.startPeer("ADSPB");
  root.startPeer("APMB", {"startup", "ATOLV", "0"});

  // The call-control block is not there yet: the chain waits for it.
  ASSERT_TRUE(logs(root, "Wait for connecting with ohter blocks.")) << root.tolvLog();
  EXPECT_EQ(count(root, "cbWaitBlkConnected Attach OK. tmID("), 1);
  EXPECT_EQ(count(root, "TOLVBase1000msTimer Attach OK. skPTmSet OK. tmID("), 1);
  EXPECT_EQ(count(root, "cbMsgTxSrv Attach OK"), 0);

  // Once it connects, the queues drain and the link check goes out every
  // second until the configuration block answers it.
  root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  ASSERT_TRUE(logs(root, "cbWaitLinkWithCFGB Attach OK. skPTmSet OK. tmID(")) << root.tolvLog();
  EXPECT_EQ(count(root, "cbMsgTxSrv Attach OK. skPTmSet OK. tmID("), 1);
  EXPECT_EQ(count(root, "cbDspMsgTxSrv Attach OK. skPTmSet OK. tmID("), 1);
  ASSERT_TRUE(logs(root, "Waiting for Link Check Ack Message.")) << root.tolvLog();
  EXPECT_TRUE(e2e::waitFor([&] { return root.read("ACFGB.rec").find(toCfgb("000c", "41")) != std::string::npos; },
                           kWaitMs))
      << root.read("ACFGB.rec");
  EXPECT_EQ(count(root, "TOLVBase50msTimer Attach"), 0);
  EXPECT_EQ(gwtest::connectTo(cli), -1);

  // LINK_CHK_ACK: the boot-up report, the service timers, the console.
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 7e800000000c000030226100");
  ASSERT_TRUE(logs(root, "TOLVBase50msTimer Attach OK. skPTmSet OK. tmID(")) << root.tolvLog();
  for (const char* t : {"Sli1000msTimer Attach OK.", "Trk1000msTimer Attach OK.", "dsp_10ms_timer Attach Ok.",
                        "CLI waiting connection request"})
    EXPECT_TRUE(logs(root, t)) << t << "\n" << root.tolvLog();
  EXPECT_TRUE(e2e::waitFor([&] { return root.read("ACFGB.rec").find(toCfgb("0020", "42")) != std::string::npos; },
                           kWaitMs))
      << root.read("ACFGB.rec");
  const int checks = gwtest::countOf(root.read("ACFGB.rec"), toCfgb("000c", "41"));

  int fd = gwtest::connectTo(cli);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(logs(root, "CLI Server : 127.0.0.1 client connected")) << root.tolvLog();
  // A card put into slot 1 is accepted after its debounce and reported on
  // the console and to the configuration block.
  EXPECT_EQ(root.run(std::string(GW_BINARY_DIR) + "/tools/gw_board_sim", {"--file", board, "card", "1", "0xF8"},
                     "sim", kWaitMs),
            0);
  std::string seen = readUntil(fd, "Card In S:01 ID:F8\n", kWaitMs);
  EXPECT_NE(seen.find("Card In S:01 ID:F8\n"), std::string::npos) << seen;
  EXPECT_TRUE(e2e::waitFor([&] { return root.read("ACFGB.rec").find(toCfgb("0010", "43") + "0001f8") != std::string::npos; },
                           kWaitMs))
      << root.read("ACFGB.rec");
  ::close(fd);
  // The link wait ended with the answer.
  EXPECT_EQ(gwtest::countOf(root.read("ACFGB.rec"), toCfgb("000c", "41")), checks);
}

}  // namespace
