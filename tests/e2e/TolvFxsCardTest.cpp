// A 4-port FXS card in the tolv program on a shared simulated board: the
// configuration block's CARD_START brings slot 0 into service through the
// card's driver and its chip models, and a handset lifted on the simulated
// board from another process reaches the call-control block as the
// off-hook report, the digits dialled on it as digit reports, every one in
// order, then put back as the on-hook report.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::Root;

constexpr int kWaitMs = 20000;

bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

// Tolv's 12-byte reports of one line message id to the call-control block
// (the port word carries the board's line port of slot 0, port 1).
int reports(const Root& root, const char* idHex) {
  return gwtest::countOf(root.read("ACALLB.rec"), std::string(" 12 7e800cc1000c00002230") + idHex + "00\n");
}

// The keys of the digit reports to the call-control block, in the order
// received (a DTMF digit's code: 10 for 0, 11 for *, 12 for #).
std::string dialled(const Root& root) {
  const std::string head = " 12 7e800cc1000c0000223003";
  std::string keys;
  std::istringstream in(root.read("ACALLB.rec"));
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find(head);
    if (at == std::string::npos || l.size() < at + head.size() + 2) continue;
    const int code = std::stoi(l.substr(at + head.size(), 2), nullptr, 16);
    keys += code == 10 ? '0' : code == 11 ? '*' : code == 12 ? '#' : static_cast<char>('0' + code);
  }
  return keys;
}

TEST(TolvFxsCard, CardStartBringsTheSlotIntoServiceAndHookChangesReachTheCallBlock) {
  Root root;
  const std::string board = root.file("board.sim");
  const std::string sim = std::string(GW_BINARY_DIR) + "/tools/gw_board_sim";
  root.setEnv("GW_CLI_PORT", std::to_string(gwtest::freePort()));
  root.setEnv("GW_SIM_BOARD", board);
  ASSERT_EQ(root.run(sim, {"--file", board, "card", "0", "0xF8"}, "sim", kWaitMs), 0);
  root.start(e2e::tolvPath(), {"0"}, "tolv");
  ASSERT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  root.startPeer("ACFGB");
  root.startPeer("ADSPB");
  root.startPeer("APMB", {"startup", "ATOLV", "0"});
  root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  ASSERT_TRUE(logs(root, "Waiting for Link Check Ack Message.")) << root.tolvLog();
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 7e800000000c000030226100");
  ASSERT_TRUE(logs(root, "dxt_10ms_timer Attach OK. tmID(")) << root.tolvLog();

  // CARD_START for slot 0: the driver powers and resets the slot, loads both
  // chips and the slot goes into service.
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 7e800000000c000030206200");
  ASSERT_TRUE(logs(root, "S:0 Init Success")) << root.tolvLog();
  EXPECT_TRUE(logs(root, "SLOT:0x00 INITIAL SUCCESS"));
  EXPECT_EQ(gwtest::countOf(root.tolvLog(), "DXT_InitChip Fail"), 0);
  EXPECT_EQ(gwtest::countOf(root.tolvLog(), "Chip SLEEP!!"), 0);

  // The handset of port 1, lifted and put back from another process.
  EXPECT_EQ(reports(root, "00"), 0);
  ASSERT_EQ(root.run(sim, {"--file", board, "hook", "0", "1", "on"}, "sim", kWaitMs), 0);
  EXPECT_TRUE(e2e::waitFor([&] { return reports(root, "00") == 1; }, kWaitMs)) << root.read("ACALLB.rec");
  EXPECT_TRUE(logs(root, "[DXT EVENT] SLOT:00, CHIP:00 Offhook Detected. Ch:00"));

  // Fifteen digits queued at once, as many as the board's queue takes: the
  // chip dials them at a telephone's pace, and every one is reported, in
  // order.
  const std::string keys = "1234567890*#*0#";
  ASSERT_EQ(root.run(sim, {"--file", board, "digits", "0", "1", keys}, "sim", kWaitMs), 0);
  EXPECT_TRUE(e2e::waitFor([&] { return dialled(root).size() >= keys.size(); }, kWaitMs)) << root.read("ACALLB.rec");
  EXPECT_EQ(dialled(root), keys) << root.read("ACALLB.rec");
  EXPECT_EQ(gwtest::countOf(root.tolvLog(), "digit ring full"), 0) << root.tolvLog();
  ASSERT_EQ(root.run(sim, {"--file", board, "hook", "0", "1", "off"}, "sim", kWaitMs), 0);
  EXPECT_TRUE(e2e::waitFor([&] { return reports(root, "01") == 1; }, kWaitMs)) << root.read("ACALLB.rec");
  EXPECT_EQ(reports(root, "00"), 1);
}

}  // namespace
