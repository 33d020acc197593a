// The tolv program and the fake DSP block on loopback: the call-progress
// parameters of ALI_PARAM go out as a DSP record and the block's response
// comes back; indications sent by the fake block reach the channel service
// (cadence event, caller-ID data with its report to call control), and a
// short record is dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::hexOf;
using e2e::Root;

constexpr int kWaitMs = 20000;

bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

TEST(TolvDsp, RecordsToAndFromTheDspBlock) {
  Root root;
  root.start(e2e::tolvPath(), {"0"}, "tolv");
  ASSERT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  root.startPeer("ACFGB");
  root.startPeer("ADSPB", {"dspreply", "5"});
  root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  root.startPeer("APMB", {"startup", "ATOLV", "0"});
  for (const char* blk : {"ACFGB", "ACALLB", "ADSPB", "APMB"})
    ASSERT_TRUE(logs(root, std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << blk;

  // ALI_PARAM with the busy cadence 500/500 and NU 250/250 at 10 %.
  std::string ali = "7e800000003c00003022630000000000" + std::string(2 * 34, '0') + "01f401f400fa00fa0a0a";
  ASSERT_EQ(ali.size(), 120u);
  root.command("ACFGB", "sendhex ATOLV 0 0x06060001 " + ali);
  // The country parameters as a device record: ch_no 0xFFFF, length 100,
  // byte 3 1, class 6, command, code 0x041C, the windows 450/550.
  EXPECT_TRUE(e2e::waitFor(
      [&] { return root.read("ADSPB.rec").find("0x06050002") != std::string::npos; }, kWaitMs));
  std::string rec = root.read("ADSPB.rec");
  EXPECT_NE(rec.find(" 260 ffff640106001c040100000000000000a00fa00f00000000a00fa00f00000000c2012602c2012602"),
            std::string::npos)
      << rec;
  // The fake block answers with result 5, which tolv reports as an error.
  EXPECT_TRUE(logs(root, " [DSP_MAIN] ReadData: CP_SET_COUNTRY_CODE_PARAMS ERROR!(result = 0x5)")) << root.tolvLog();

  // A busy cadence event on channel 3 at time 0x4e20.
  root.command("ADSPB", "dspind ATOLV 0 3 0x8017 0x34 204e0000");
  EXPECT_TRUE(logs(root, " [DSP_MAIN](03) ReadData(): An Event is detected (Time = 0x4e20, Event = 0x34)"))
      << root.tolvLog();
  // Caller-ID data on channel 5 (serving line port 0): an SDMF message
  // with date and number, reported to call control.
  std::string cid = hexOf(std::string("\x04\x12", 2) + "12250930" + "0212345678");
  root.command("ADSPB", "dspind ATOLV 0 5 0x80AD 0 " + cid);
  EXPECT_TRUE(logs(root, "[API_LIB](05) CndRxMsgProc(): CNDRXMSG OK!(len=18, id=4)")) << root.tolvLog();
  EXPECT_TRUE(e2e::waitFor(
      [&] { return root.read("ACALLB.rec").find(hexOf("12250930")) != std::string::npos; }, kWaitMs))
      << root.read("ACALLB.rec");
  EXPECT_NE(root.read("ACALLB.rec").find(hexOf("0212345678")), std::string::npos);
  // A record cut short is dropped with a line.
  root.command("ADSPB", "sendhex ATOLV 0 0x06060002 0300000002030000");
  EXPECT_TRUE(logs(root, "[cb_APISMsgRx] DSP record too short. bodyLen(8)")) << root.tolvLog();
}

}  // namespace
