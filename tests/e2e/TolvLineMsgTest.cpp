// The tolv program's line messages with the fake local blocks on loopback:
// the length and port rules, ALI_PARAM, the trace, refused senders, the
// relay hand-off from the IPC process, and a request answered through the
// sender to the configuration block.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"
#include "messaging/CmUtil.h"

namespace {

using e2e::entOf;
using e2e::Root;

constexpr int kWaitMs = 20000;

bool logs(const Root& root, const std::string& text, int n = 1) {
  return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
}

std::string fmt(const char* f, uint32_t v) {
  char b[160];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A line message as hex: head (port, total length, id, type) and payload.
std::string lineHex(unsigned id, unsigned port, unsigned len, unsigned type = 0, const std::string& payload = "",
                    size_t bodyLen = 0) {
  char head[32];
  std::snprintf(head, sizeof head, "7e80%04x%04x00003022%02x%02x", port, len, id, type);
  std::string h = std::string(head) + payload;
  size_t want = 2 * (bodyLen ? bodyLen : len);
  if (h.size() < want) h += std::string(want - h.size(), '0');
  return h.substr(0, want);
}

struct Case {
  const char* what;
  const char* from;  // fake block that sends
  uint32_t msgId;
  std::string body;  // hex
  std::string line;  // a line tolv logs for it
};

TEST(TolvLineMsg, ChecksDispatchRefusedSendersAndTheRelay) {
  Root root;
  root.start(e2e::tolvPath(), {"0"}, "tolv");
  ASSERT_TRUE(logs(root, "[state=CeLISTENING][choice=Server]", 2)) << root.tolvLog();
  root.startPeer("ACFGB");
  root.startPeer("ADSPB");
  root.startPeer("ACALLB", {"request", "ATOLV", "0"});
  root.startPeer("AKESTO", {"request", "ATOLV", "0"});
  root.startPeer("APMB", {"startup", "ATOLV", "0"});
  for (const char* blk : {"ACFGB", "ACALLB", "ADSPB", "APMB"})
    ASSERT_TRUE(logs(root, std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) << blk;
  ASSERT_TRUE(logs(root, "[R_blk=AKESTO(0)]")) << root.tolvLog();

  // ALI_PARAM: start port 0x0A01, country index 4.
  std::string ali = lineHex(0x63, 0, 60, 0, "0a010004");
  std::string trace200;
  for (int i = 12; i < 200; i++) trace200 += fmt("%02x", static_cast<uint32_t>(i));
  const uint32_t relay = 0x0102000f, lineMsg = 0x06060001, dspReply = 0x06060002;
  const std::string relayHead(48, '0');
  const Case cases[] = {
      {"port 16", "ACFGB", lineMsg, lineHex(0x61, 16, 12), "port Number 0x0010 is wrong!"},
      {"body below a head", "ACALLB", lineMsg, lineHex(0x61, 0, 12, 0, "", 8),
       "Msg too short for its head. bodyLen(8)"},
      {"length above the body", "ACFGB", lineMsg, lineHex(0x61, 0, 40, 0, "", 12),
       "Msg 0x61 length(40) exceeds bodyLen(12)"},
      {"short ALI_PARAM", "ACFGB", lineMsg, lineHex(0x63, 0, 59), "Msg 0x63 type 0 too short. length(59) layout(60)"},
      {"ALI_PARAM", "ACFGB", lineMsg, ali, "Country Code   : 39"},
      {"RING_PARA", "ACFGB", lineMsg, lineHex(0x64, 0, 132, 0, "03e80bb8"), "[RingParamMsgSrv] Ring Param Msg Received"},
      {"SLI_PORT_PARAM for slot 7", "ACFGB", lineMsg, lineHex(0x67, 0, 20, 0, "0701000003040100"),
       "[SliPortParamMsgSrv] Slot 7 entries 1 length 20 out of range. Msg dropped."},
      {"trace of 200 bytes", "ACALLB", lineMsg, lineHex(0x30, 1, 200, 0, trace200),
       "[MSG RX:] 7E 80 00 01 00 C8 00 00 30 22 30 00 0C"},
      {"line message from the DSP block", "ADSPB", lineMsg, lineHex(0x61, 0, 12),
       fmt("[cb_rqTOLVMsgRx] Msg 0x06060001 from 0x%08X refused: not a permitted sender", entOf(e2e::kBlkDspb))},
      {"line message from the process manager", "APMB", lineMsg, lineHex(0x61, 0, 12),
       fmt("[cb_rqTOLVMsgRx] Msg 0x06060001 from 0x%08X refused", entOf(e2e::kBlkPmb))},
      {"DSP reply from the configuration block", "ACFGB", dspReply, std::string(520, '0'),
       fmt("[cb_APISMsgRx] Msg 0x06060002 from 0x%08X refused", entOf(e2e::kBlkCfgb))},
      {"relay from the call-control block", "ACALLB", relay, relayHead + lineHex(0x60, 0, 12),
       fmt("[cb_rqIPCMsgRelay] Msg 0x0102000F from 0x%08X refused", entOf(e2e::kBlkCallb))},
      {"short relay", "AKESTO", relay, relayHead + "7e800000000c", "relay body too short. bodyLen(30)"},
      {"relay of a message longer than it carries", "AKESTO", relay, relayHead + lineHex(0x61, 0, 13, 0, "", 12),
       "Msg 0x61 length(13) exceeds bodyLen(12)"},
  };
  // Every refused message has its line, also the second and later
  // different faults of one connection: far fewer than a connection's burst.
  for (const Case& c : cases) {
    int before = gwtest::countOf(root.tolvLog(), c.line);
    root.command(c.from, fmt("sendhex ATOLV 0 0x%08x ", c.msgId) + c.body);
    EXPECT_TRUE(logs(root, c.line, before + 1)) << c.what << "\n" << root.tolvLog();
  }
  std::string log = root.tolvLog();
  EXPECT_NE(log.find("Start Port No. : 0x0A01"), std::string::npos);
  // The trace stops after 99 bytes: byte 98 (0x62) is the last one shown.
  size_t at = log.find("[MSG RX:] 7E 80 00 01 00 C8");
  ASSERT_NE(at, std::string::npos);
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_EQ(line.substr(line.size() - 6), " 61 62") << line;

  // A slot status request, directly and relayed by the IPC process: each
  // is answered to the configuration block with the board's port in the
  // gateway-wide numbering.
  root.command("ACALLB", "sendhex ATOLV 0 0x06060001 " + lineHex(0x60, 0, 12));
  root.command("AKESTO", "sendhex ATOLV 0 0x0102000f " + relayHead + lineHex(0x60, 0, 12));
  uint16_t gw = cmUtilGetDestPort(cmUtilGetLinkType(static_cast<int>(e2e::kSys)), 0);
  char reply[96];
  std::snprintf(reply, sizeof reply, "0x06010001 0x%08x 24 7e80%04x00180000203040", entOf(e2e::kBlkTolv), gw);
  EXPECT_TRUE(e2e::waitFor([&] { return gwtest::countOf(root.read("ACFGB.rec"), reply) >= 2; }, kWaitMs))
      << reply << "\n" << root.read("ACFGB.rec");
  EXPECT_EQ(gwtest::countOf(root.tolvLog(), "[MSG TX:CfgMsgSlotStatusResp]  7E 80"), 2);
  // Nothing refused went anywhere: beside the two replies only the link
  // checks and cabinet reports of the start-up chain reached ACFGB.
  std::string rec = root.read("ACFGB.rec");
  EXPECT_EQ(gwtest::countOf(rec, "0x06010001") - gwtest::countOf(rec, "000c0000203041") -
                gwtest::countOf(rec, "00140000203049"),
            2)
      << rec;
}

}  // namespace
