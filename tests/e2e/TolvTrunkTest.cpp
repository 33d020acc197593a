// The tolv program with a trunk card in slot 1 of a shared simulated board:
// once the configuration block starts the slot, the card is initialised
// through the trunk driver and the SLAC model; a ring on a port is reported
// to the call-control block, and a seizure is answered once loop current
// flows.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::Root;

constexpr int kWaitMs = 20000;

bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

// A report of tolv to the call-control block with the line id `id`.
bool reported(const Root& root, const char* id) {
  const std::regex r(std::string("7e80[0-9a-f]{4}000c0000[0-9a-f]{2}30") + id);
  return e2e::waitFor([&] { return std::regex_search(root.read("ACALLB.rec"), r); }, kWaitMs);
}

TEST(TolvTrunk, CardStartRingAndSeizureOnTheSlacModel) {
  Root root;
  const std::string board = root.file("board.sim");
  auto sim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--file", board});
    return root.run(std::string(GW_BINARY_DIR) + "/tools/gw_board_sim", args, "sim", kWaitMs);
  };
  root.setEnv("GW_CLI_PORT", std::to_string(gwtest::freePort()));
  root.setEnv("GW_SIM_BOARD", board);
  root.start(e2e::tolvPath(), {"0"}, "tolv");
  ASSERT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  root.startPeer("ACFGB");
  root.startPeer("ADSPB");
  root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  root.startPeer("APMB", {"startup", "ATOLV", "0"});
  ASSERT_TRUE(logs(root, "Waiting for Link Check Ack Message.")) << root.tolvLog();
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 7e800000000c000030226100");
  ASSERT_TRUE(logs(root, "Trk1000msTimer Attach OK.")) << root.tolvLog();

  ASSERT_EQ(sim({"card", "1", "0xF9"}), 0);
  ASSERT_TRUE(logs(root, "Card In S:01 ID:F9")) << root.tolvLog();
  // CARD_START (start) for slot 1: the first port of slot 1 is line port 4.
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 7e800004000c000030226200");
  ASSERT_TRUE(logs(root, "SLOT1 TRK4 init success.")) << root.tolvLog();
  EXPECT_TRUE(logs(root, "S:1 Init Success.")) << root.tolvLog();
  EXPECT_EQ(gwtest::countOf(root.tolvLog(), "Slot:1 Port:"), 0);  // the fault scan finds nothing

  // A ring on port 2 of the slot is reported (RING_DETECT).
  ASSERT_EQ(sim({"ring", "1", "2", "on"}), 0);
  EXPECT_TRUE(reported(root, "05")) << root.read("ACALLB.rec");
  ASSERT_EQ(sim({"ring", "1", "2", "off"}), 0);

  // A seizure of port 0 is acknowledged once the line gives loop current.
  ASSERT_EQ(sim({"loop", "1", "0", "on"}), 0);
  root.command("ACALLB", "sendhex ATOLV 0 0x06060001 7e800004000c000030222300");
  EXPECT_TRUE(reported(root, "0b")) << root.read("ACALLB.rec") << root.tolvLog();
}

}  // namespace
