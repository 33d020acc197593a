// The receive side of the line messages: the length and port check, the
// dispatcher's table (slot gating, null rows, the trace), LINK_CHK_ACK,
// SLOT_STATUS_REQ's delay, ALI_PARAM, the relay hand-off and the senders
// that may send.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "common/GwSiteFlood.h"
#include "control/DspChannel.h"
#include "log/ULogLimit.h"
#include "messaging/CeConn.h"
#include "platform/GwClock.h"
#include "program/BlkProgram.h"
#include "program/IpcMsg.h"

namespace {

using tolvtest::Bytes;
using tolvtest::lineMsg;
using tolvtest::put16;
using Fixture = tolvtest::LineMsgFixture;

// ---------------------------------------------------------------- the check

struct CheckCase {
  const char* what;
  Bytes msg;
  uint32_t bodyLen;  // 0: the message's size
  uint32_t want;     // checked length, 0 refused
  const char* line;  // expected log text of a refusal
};

Bytes withByte(Bytes m, size_t at, uint8_t v) {
  m[at] = v;
  return m;
}

TEST_F(Fixture, LengthPortAndLayoutCheck) {
  const char* kShort = "too short. length(";
  std::vector<CheckCase> cases = {
      {"link check ack on port 0", lineMsg(0x61, 0, 12), 0, 12, nullptr},
      {"port 15", lineMsg(0x61, 15, 12), 0, 12, nullptr},
      {"port 16", lineMsg(0x61, 16, 12), 0, 0, "port Number 0x0010 is wrong!"},
      {"port 0xFFFF", lineMsg(0x20, 0xFFFF, 14, 1), 0, 0, "port Number 0xFFFF is wrong!"},
      {"body shorter than a head", lineMsg(0x61, 0, 12, 0, 12), 11, 0, "Msg too short for its head. bodyLen(11)"},
      {"total length above the body", lineMsg(0x61, 0, 20, 0, 12), 0, 0, "Msg 0x61 length(20) exceeds bodyLen(12)"},
      {"total length below the head", lineMsg(0x61, 0, 11, 0, 12), 0, 0, kShort},
      {"longer body than message", lineMsg(0x61, 0, 12, 0, 40), 0, 12, nullptr},
      {"unknown id", lineMsg(0x30, 0, 12), 0, 12, nullptr},
      {"ALI_PARAM 59", lineMsg(0x63, 0, 59), 0, 0, kShort},
      {"ALI_PARAM 60", lineMsg(0x63, 0, 60), 0, 60, nullptr},
      {"TSW connect 13", lineMsg(0x20, 0, 13, 1), 0, 0, kShort},
      {"TSW connect 14", lineMsg(0x20, 0, 14, 1), 0, 14, nullptr},
      {"TSW disconnect 13", lineMsg(0x20, 0, 13, 0), 0, 13, nullptr},
      {"TSW other type 12", lineMsg(0x20, 0, 12, 5), 0, 12, nullptr},
      {"TONE start 13", lineMsg(0x21, 0, 13, 1), 0, 0, kShort},
      {"TONE stop 14", lineMsg(0x21, 0, 14, 0), 0, 14, nullptr},
      {"SLI ring stop 13", lineMsg(0x22, 0, 13, 0), 0, 13, nullptr},
      {"SLI ring start 66", withByte(lineMsg(0x22, 0, 66, 0), 12, 1), 0, 0, kShort},
      {"SLI ring start name 12 in 79", withByte(withByte(lineMsg(0x22, 0, 79, 0), 12, 1), 66, 12), 0, 79, nullptr},
      {"SLI ring start name 12 in 78", withByte(withByte(lineMsg(0x22, 0, 78, 0), 12, 1), 66, 12), 0, 0, kShort},
      {"SLI loop open 15", lineMsg(0x22, 0, 15, 1), 0, 0, kShort},
      {"SLI PRS 12", lineMsg(0x22, 0, 12, 3), 0, 12, nullptr},
      {"TRUNK tone detection 13", lineMsg(0x23, 0, 13, 4), 0, 0, kShort},
      {"TRUNK seizure 12", lineMsg(0x23, 0, 12, 0), 0, 12, nullptr},
      {"DTMF_SEND 10 digits in 25", withByte(lineMsg(0x24, 0, 25), 14, 10), 0, 0, kShort},
      {"DTMF_SEND 10 digits in 26", withByte(lineMsg(0x24, 0, 26), 14, 10), 0, 26, nullptr},
      {"DIALPULSE_SEND 4 digits in 15", lineMsg(0x25, 0, 15, 4), 0, 0, kShort},
      {"DIALPULSE_SEND 4 digits in 16", lineMsg(0x25, 0, 16, 4), 0, 16, nullptr},
      {"RING_PARA 131", lineMsg(0x64, 0, 131), 0, 0, kShort},
      {"RING_PARA 132", lineMsg(0x64, 0, 132), 0, 132, nullptr},
      {"TONE_PARA 203", lineMsg(0x65, 0, 203), 0, 0, kShort},
      {"TONE_PARA 204", lineMsg(0x65, 0, 204), 0, 204, nullptr},
      {"TRK_PORT_PARAM 4 entries in 47", withByte(lineMsg(0x66, 0, 47), 13, 4), 0, 0, kShort},
      {"TRK_PORT_PARAM 4 entries in 48", withByte(lineMsg(0x66, 0, 48), 13, 4), 0, 48, nullptr},
      {"SLI_PORT_PARAM 2 entries in 23", withByte(lineMsg(0x67, 0, 23), 13, 2), 0, 0, kShort},
      {"SLI_PORT_PARAM 2 entries in 24", withByte(lineMsg(0x67, 0, 24), 13, 2), 0, 24, nullptr},
      {"SLI_PORT_PARAM no entries in 14", lineMsg(0x67, 0, 14), 0, 14, nullptr},
  };
  for (const CheckCase& c : cases) {
    uint32_t body = c.bodyLen ? c.bodyLen : static_cast<uint32_t>(c.msg.size());
    int before = logCount("[cb_rqTOLVMsg]") + logCount("port Number");
    EXPECT_EQ(TolvLineMsgCheck(c.msg.data(), body), c.want) << c.what;
    if (c.line) {
      EXPECT_NE(logText().find(c.line), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(logCount("[cb_rqTOLVMsg]") + logCount("port Number"), before) << c.what;
    }
  }
  EXPECT_EQ(TolvLineMsgCheck(nullptr, 40), 0u);
}

// ---------------------------------------------------------------- dispatch

struct Call {
  Bytes msg;
  uint32_t len;
};
std::vector<Call> gCalls;
void record(const uint8_t* msg, uint32_t len) { gCalls.push_back(Call{Bytes(msg, msg + len), len}); }

// Puts the recording handler into a row for the test's life.
struct RowSwap {
  TolvRxRow* row;
  TolvRxFn old;
  explicit RowSwap(uint8_t id) : row(TolvRxRowFind(id)), old(row ? row->handler : nullptr) {
    if (row) row->handler = record;
    gCalls.clear();
  }
  ~RowSwap() {
    if (row) row->handler = old;
  }
};

TEST_F(Fixture, LinkCheckAckSetsTheFlagOnlyOnAGoodPort) {
  Bytes bad = lineMsg(0x61, 16, 12);
  cb_rqTOLVMsg(bad.data(), 12);
  EXPECT_EQ(LinkChkAckFlag, 0);
  EXPECT_EQ(logCount("port Number 0x0010 is wrong!"), 1);
  Bytes good = lineMsg(0x61, 0, 12);
  cb_rqTOLVMsg(good.data(), 12);
  EXPECT_EQ(LinkChkAckFlag, 1);
}

TEST_F(Fixture, SliTrunkAndDiagRunOnlyForASlotInService) {
  struct {
    uint8_t id;
    uint16_t port;
    uint32_t state;
    bool runs;
  } cases[] = {
      {0x23, 5, SLOT_INIT_SUCCESS, false}, {0x23, 5, SLOT_SERVICE, true}, {0x22, 15, SLOT_BLOCK, false},
      {0x22, 15, SLOT_SERVICE, true},      {0x26, 0, SLOT_RECOVERY_REQ, false}, {0x26, 0, SLOT_SERVICE, true},
      {0x25, 8, SLOT_BLOCK, true},  // dial pulses are taken in any slot state
  };
  for (const auto& c : cases) {
    RowSwap swap(c.id);
    SlotCtlSetDefaults();
    SlotCtl[c.port / 4].slotState = c.state;
    Bytes m = lineMsg(c.id, c.port, 16, 0, 20);
    cb_rqTOLVMsg(m.data(), 20);
    ASSERT_EQ(gCalls.size(), c.runs ? 1u : 0u) << int(c.id) << " " << c.state;
    if (c.runs) {
      EXPECT_EQ(gCalls[0].len, 16u);  // the handler gets the total length, not the body's
      EXPECT_EQ(gCalls[0].msg, Bytes(m.begin(), m.begin() + 16));
    }
  }
  // A slot's state gates only the messages of its own ports.
  RowSwap swap(0x23);
  SlotCtlSetDefaults();
  SlotCtl[1].slotState = SLOT_SERVICE;
  for (uint16_t port : {3, 4, 7, 8}) {
    Bytes m = lineMsg(0x23, port, 12);
    cb_rqTOLVMsg(m.data(), 12);
  }
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(Fixture, TraceShowsAtMost99BytesAndNeverBeyondTheBody) {
  struct {
    uint16_t len;
    uint32_t body;
    int shown;
  } cases[] = {{200, 200, 99}, {12, 12, 12}, {200, 50, 50}, {60, 80, 60}};
  for (const auto& c : cases) {
    Bytes m = lineMsg(0x30, 0, c.len, 0, c.body);
    for (size_t i = 12; i < m.size(); i++) m[i] = static_cast<uint8_t>(i);
    cb_rqTOLVMsg(m.data(), c.body);
    std::string text = logText();
    size_t at = text.rfind("[MSG RX:]");
    ASSERT_NE(at, std::string::npos);
    std::string line = text.substr(at, text.find('\n', at) - at);
    int bytes = 0;
    for (size_t i = 9; i + 2 < line.size() + 1; i += 3)
      if (line[i] == ' ' && isxdigit(static_cast<unsigned char>(line[i + 1]))) bytes++;
    EXPECT_EQ(bytes, c.shown) << line;
    EXPECT_EQ(line.find(" 7E 80 00 00"), 9u);
  }
}

TEST_F(Fixture, NamesTheIdAndDropsUnknownAndHandlerlessIds) {
  struct {
    uint8_t id;
    const char* name;
  } cases[] = {{0x61, "[MSG RX:LINK_CHK_ACK]"}, {0x6A, "[MSG RX:MIDRX_TOLV_SET_REF_CLK]"}, {0x68, "[MSG RX:]"},
               {0x1F, "[MSG RX:]"}, {0x6E, "[MSG RX:]"}, {0x27, "[MSG RX:]"}};
  // A known id whose row has no handler (taken out here) is traced and dropped.
  TolvRxRow* row = TolvRxRowFind(0x6A);
  ASSERT_NE(row, nullptr);
  TolvRxFn saved = row->handler;
  row->handler = nullptr;
  for (const auto& c : cases) {
    int before = logCount(c.name);
    Bytes m = lineMsg(c.id, 1, 12);
    cb_rqTOLVMsg(m.data(), 12);
    EXPECT_EQ(logCount(c.name), before + 1) << c.name;
  }
  row->handler = saved;
  EXPECT_EQ(logCount("[cb_rqTOLVMsg] no service takes MIDRX_TOLV_SET_REF_CLK (0x6A)"), 1);
  EXPECT_EQ(logCount("no service takes"), 1);
}

TEST_F(Fixture, SlotStatusRequestIsAnsweredAndArmsTheSlotControlDelay) {
  SlotCardType[0] = CARD_4SLU;
  SlotCardType[2] = CARD_4TRU;
  Bytes m = lineMsg(0x60, 0, 12);
  cb_rqTOLVMsg(m.data(), 12);
  EXPECT_EQ(CpuSlotCtlDelayMs, 10000);
  EXPECT_EQ(CpuSlotCtlEnable, 1);
  ASSERT_EQ(tolvtest::SendRecorder::sent.size(), 1u);
  const auto& s = tolvtest::SendRecorder::sent[0];
  EXPECT_EQ(s.index, static_cast<uint32_t>(TOLV_BLK_ACFGB));
  ASSERT_EQ(s.body.size(), 24u);
  EXPECT_EQ(s.body[10], 0x40);
  EXPECT_EQ(Bytes(s.body.begin() + 12, s.body.begin() + 16), (Bytes{0xF8, 0xFF, 0xF9, 0xFF}));
  // A refused request arms nothing.
  CpuSlotCtlDelayMs = 0;
  CpuSlotCtlEnable = 0;
  Bytes bad = lineMsg(0x60, 16, 12);
  cb_rqTOLVMsg(bad.data(), 12);
  EXPECT_EQ(CpuSlotCtlEnable, 0);
}

// ---------------------------------------------------------------- ALI_PARAM

std::vector<std::string> gHooks;
void hookCountry(uint16_t code) { gHooks.push_back("country " + std::to_string(code)); }
void hookPending() { gHooks.push_back("pending"); }
int gCpResult = 0;
int hookCp(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint8_t e, uint8_t f) {
  gHooks.push_back("cp " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                   std::to_string(d) + " " + std::to_string(e) + " " + std::to_string(f));
  return gCpResult;
}

struct HookSwap {
  TolvAliParamHooks old = TolvAliHooks;
  explicit HookSwap(bool on) {
    gHooks.clear();
    gCpResult = 0;
    TolvAliHooks = on ? TolvAliParamHooks{hookCountry, hookPending, hookCp} : TolvAliParamHooks{};
  }
  ~HookSwap() { TolvAliHooks = old; }
};

Bytes aliParam(uint8_t country) {
  Bytes m = lineMsg(0x63, 0, 60);
  put16(m, 12, 0x0A01);
  m[15] = country;
  put16(m, 24, 400);   // hook-off
  put16(m, 26, 900);   // hook-on
  put16(m, 28, 700);   // longest flash
  put16(m, 30, 200);   // shortest flash
  put16(m, 32, 1100);  // message-waiting on
  put16(m, 34, 1200);  // message-waiting off
  m[36] = 1;
  m[37] = 1;           // PCM law
  m[38] = 1;
  m[39] = 1;           // dual filter
  put16(m, 40, 150);
  put16(m, 42, 4500);
  put16(m, 44, 2500);
  put16(m, 46, 600);
  put16(m, 50, 510);
  put16(m, 52, 520);
  put16(m, 54, 260);
  put16(m, 56, 270);
  m[58] = 11;
  m[59] = 12;
  return m;
}

TEST_F(Fixture, AliParamCountryIndexes) {
  HookSwap hooks(false);
  struct {
    uint8_t index;
    uint16_t code;
  } cases[] = {{1, 82}, {2, 1}, {3, 44}, {4, 39}, {5, 49}, {6, 82}, {7, 82}, {8, 61}, {9, 27}, {0, 82}, {10, 82}, {255, 82}};
  for (const auto& c : cases) {
    CountryCode = 0;
    Bytes m = aliParam(c.index);
    cb_rqTOLVMsg(m.data(), 60);
    EXPECT_EQ(CountryCode, c.code) << int(c.index);
  }
}

TEST_F(Fixture, AliParamTakesEveryValueAndCallsTheServicesInOrder) {
  HookSwap hooks(true);
  Bytes m = aliParam(4);
  cb_rqTOLVMsg(m.data(), 60);
  EXPECT_EQ(StartPortNo, 0x0A01);
  EXPECT_EQ(PcmLaw, 1u);
  // The hook-on time from bytes 26-27 and the hook-off time from 24-25;
  // the shortest flash from 30-31 and the longest from 28-29.
  EXPECT_EQ(SliHookParam.hookOnTime, 900u);
  EXPECT_EQ(SliHookParam.hookOffTime, 400u);
  EXPECT_EQ(SliHookParam.hookFlashMin, 200u);
  EXPECT_EQ(SliHookParam.hookFlashMax, 700u);
  EXPECT_EQ(SliMwParam.mwType, 1);
  EXPECT_EQ(SliMwParam.mwOnTime, 1100u);
  EXPECT_EQ(SliMwParam.mwOffTime, 1200u);
  EXPECT_EQ(DspEcEnable, 1);
  EXPECT_EQ(DspEcMode, 1);
  EXPECT_EQ(DspToneDetParam.busyOnTime, 510);
  EXPECT_EQ(DspToneDetParam.busyOffTime, 520);
  EXPECT_EQ(DspToneDetParam.nuCongOnTime, 260);
  EXPECT_EQ(DspToneDetParam.nuOffTime, 270);
  EXPECT_EQ(DspToneDetParam.busyMargin, 11);
  EXPECT_EQ(DspToneDetParam.nuCongMargin, 12);
  EXPECT_EQ(TrkTimerParam.ringDetTime, 150u);
  EXPECT_EQ(TrkTimerParam.noRingTime, 4500u);
  EXPECT_EQ(TrkTimerParam.coDiscDetTime, 2500u);
  EXPECT_EQ(TrkTimerParam.hookFlashTime, 600u);
  EXPECT_EQ(gHooks, (std::vector<std::string>{"country 39", "pending", "cp 510 520 260 270 11 12"}));
  std::string text = logText();
  for (const char* line : {"MIDRX_TOLV_ALI_PARAM msg rcvd", "Start Port No. : 0x0A01", "Country Code   : 39",
                           "mm_cptone_set Complete!", "MIDRX_TOLV_ALI_PARAM msg rcvd finish!"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(Fixture, AliParamEchoCancellerOffKeepsTheMode) {
  HookSwap hooks(false);
  DspEcMode = 0;
  Bytes m = aliParam(1);
  m[38] = 0;
  m[39] = 1;
  cb_rqTOLVMsg(m.data(), 60);
  EXPECT_EQ(DspEcEnable, 0);
  EXPECT_EQ(DspEcMode, 0);
  // Without a DSP service the trunk timers are still taken.
  EXPECT_EQ(TrkTimerParam.ringDetTime, 150u);
}

TEST_F(Fixture, AliParamWithAFailingDspCommandKeepsTheTrunkTimers) {
  HookSwap hooks(true);
  gCpResult = -1;
  Bytes m = aliParam(3);
  cb_rqTOLVMsg(m.data(), 60);
  EXPECT_EQ(CountryCode, 44);
  EXPECT_EQ(DspToneDetParam.busyOnTime, 510);
  EXPECT_EQ(TrkTimerParam.ringDetTime, 100u);
  EXPECT_EQ(TrkTimerParam.hookFlashTime, 500u);
  EXPECT_EQ(logCount("mm_cptone_set ERROR!"), 1);
  EXPECT_EQ(logCount("msg rcvd finish!"), 0);
}

TEST_F(Fixture, ShortAliParamChangesNothing) {
  HookSwap hooks(true);
  Bytes m = aliParam(4);
  put16(m, 4, 59);
  cb_rqTOLVMsg(m.data(), 60);
  EXPECT_EQ(CountryCode, 82);
  EXPECT_EQ(StartPortNo, 0x0A00);
  EXPECT_TRUE(gHooks.empty());
}

// ---------------------------------------------------------------- relay

TEST_F(Fixture, RelayHandsTheCarriedMessageOn) {
  struct {
    const char* what;
    uint32_t bodyLen;
    uint16_t carriedLen;
    bool acked;
  } cases[] = {
      {"header only", 24, 12, false},     {"35 bytes", 35, 12, false},
      {"36 bytes", 36, 12, true},         {"carried longer than the rest", 40, 17, false},
      {"carried shorter than the rest", 60, 12, true},
  };
  for (const auto& c : cases) {
    LinkChkAckFlag = 0;
    Bytes body(c.bodyLen, 0);
    Bytes m = lineMsg(0x61, 0, c.carriedLen, 0, 12);
    for (size_t i = 0; i < 12 && 24 + i < body.size(); i++) body[24 + i] = m[i];
    TolvRelayMsgRx(body.data(), c.bodyLen);
    EXPECT_EQ(LinkChkAckFlag, c.acked ? 1 : 0) << c.what;
  }
  EXPECT_EQ(logCount("[cb_rqIPCMsgRelay] relay body too short. bodyLen(24)"), 1);
  EXPECT_EQ(logCount("[cb_rqIPCMsgRelay] relay body too short. bodyLen(35)"), 1);
  EXPECT_EQ(logCount("Msg 0x61 length(17) exceeds bodyLen(16)"), 1);
  TolvRelayMsgRx(nullptr, 100);
  EXPECT_EQ(logCount("relay body too short. bodyLen(0)"), 1);
}

// ---------------------------------------------------------------- senders

// Tolv's block table holds the entity ids `ents` while it lives, and the
// ones it had before after.
class BlkEntsFor {
 public:
  explicit BlkEntsFor(const uint32_t (&ents)[kTolvBlkCount]) {
    for (int i = 0; i < kTolvBlkCount; i++) {
      saved_[i] = BlkTable[i].info.entId;
      BlkTable[i].info.entId = ents[i];
    }
  }
  ~BlkEntsFor() {
    for (int i = 0; i < kTolvBlkCount; i++) BlkTable[i].info.entId = saved_[i];
  }

 private:
  uint32_t saved_[kTolvBlkCount];
};

TEST_F(Fixture, OnlyTheConfigurationAndCallControlBlocksSendLineMessages) {
  const uint32_t tolv = 0x06070100, cfgb = 0x06020100, callb = 0x06030100, dspb = 0x06040100, pmb = 0x06010100;
  const uint32_t ents[kTolvBlkCount] = {tolv, cfgb, callb, dspb, pmb};
  const BlkEntsFor scope(ents);
  struct {
    uint32_t remote;
    TolvSender from;
    int ok;
  } cases[] = {
      {cfgb, TOLV_FROM_CFG_CALL, 1}, {callb, TOLV_FROM_CFG_CALL, 1}, {dspb, TOLV_FROM_CFG_CALL, 0},
      {pmb, TOLV_FROM_CFG_CALL, 0},  {tolv, TOLV_FROM_CFG_CALL, 0},  {cfgb + 1, TOLV_FROM_CFG_CALL, 0},
      {0, TOLV_FROM_CFG_CALL, 0},    {dspb, TOLV_FROM_DSP, 1},       {cfgb, TOLV_FROM_DSP, 0},
      {callb, TOLV_FROM_IPC, 0},  // no IPC process in the map
  };
  for (const auto& c : cases) EXPECT_EQ(TolvSenderAllowed(c.remote, c.from), c.ok) << std::hex << c.remote;
  // An entry the map has not filled matches nobody.
  BlkTable[TOLV_BLK_ACALLB].info.entId = 0;
  EXPECT_EQ(TolvSenderAllowed(0, TOLV_FROM_CFG_CALL), 0);
  EXPECT_EQ(TolvSenderCheck(nullptr, TOLV_rqMsg, TOLV_FROM_CFG_CALL, "cb_rqTOLVMsgRx"), 0);
  EXPECT_EQ(logCount("[cb_rqTOLVMsgRx] Msg 0x06060001 from 0x00000000 refused: not a permitted sender"), 1);
}

// A permitted sender's malformed messages by the thousand cannot fill the
// log either, and a second, different fault of the connection is not
// hidden: on the connection being dispatched, each malformed message has
// its line and the next different one (other) its own; a flood of it then
// gives the connection's burst of lines, the rest only counted; outside a
// dispatch (no connection) each one has its line.
TEST_F(Fixture, MalformedMessagesOfOneConnectionGiveABurstThenACount) {
  const uint32_t tolv = 0x06070100, cfgb = 0x06020100, callb = 0x06030100, dspb = 0x06040100, pmb = 0x06010100;
  const uint32_t ents[kTolvBlkCount] = {tolv, cfgb, callb, dspb, pmb};
  const BlkEntsFor scope(ents);
  using Handler = void (*)(CeMsg*, CeEntity*, CeConn*);
  // The relay's entry handler belongs to the program's main: its dispatch
  // is the relay hand-off inside the connection's scope.
  static const Handler relayEntry = [](CeMsg* m, CeEntity*, CeConn* c) {
    TolvRxFrom from(c);
    TolvRelayMsgRx(reinterpret_cast<const uint8_t*>(m->body), m->head.bodyLen);
  };
  Bytes relayShort(30, 0);
  struct Case {
    const char* what;
    Handler handler;
    uint32_t from;
    uint32_t msgId;
    Bytes body;
    const char* line;
    size_t other;  // the row sent second on the same connection
  };
  const Case cases[] = {
      {"wrong port", cb_rqTOLVMsgRx, cfgb, TOLV_rqMsg, lineMsg(0x61, 16, 12), "port Number 0x0010 is wrong!", 1},
      {"length above the body", cb_rqTOLVMsgRx, callb, TOLV_rqMsg, lineMsg(0x61, 0, 40, 0, 12),
       "Msg 0x61 length(40) exceeds bodyLen(12)", 0},
      {"body below a head", cb_rqTOLVMsgRx, cfgb, TOLV_rqMsg, lineMsg(0x61, 0, 12, 0, 8),
       "Msg too short for its head. bodyLen(8)", 3},
      {"shorter than its type's layout", cb_rqTOLVMsgRx, cfgb, TOLV_rqMsg, lineMsg(0x63, 0, 59),
       "Msg 0x63 type 0 too short. length(59) layout(60)", 0},
      {"short DSP record", cb_APISMsgRx, dspb, 0x06060002, Bytes(8, 0), "DSP record too short. bodyLen(8)", 5},
      {"short relay", relayEntry, dspb, IPCS_rqMsgRelay, relayShort, "relay body too short. bodyLen(30)", 4},
  };
  auto send = [](const Case& c, CeConn* conn) {
    CeMsg m;
    m.head.msgId = c.msgId;
    m.head.bodyLen = static_cast<uint32_t>(c.body.size());
    m.body = new char[c.body.size() + 1]();
    std::memcpy(m.body, c.body.data(), c.body.size());
    c.handler(&m, nullptr, conn);
  };
  constexpr uint32_t kSent = 50;
  const int burst = static_cast<int>(kULogLimitBurst);
  for (const auto& c : cases) {
    const Case& o = cases[c.other];
    SCOPED_TRACE(std::string(c.what) + ", then " + o.what);
    ASSERT_NE(std::string(c.line), o.line);
    CeConn* conn = new CeConn(nullptr, c.from, "localhost", 0, CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4);
    const int before = logCount(c.line), otherBefore = logCount(o.line);
    send(c, conn);
    send(o, conn);
    EXPECT_EQ(logCount(c.line), before + 1);
    EXPECT_EQ(logCount(o.line), otherBefore + 1);
    // The flood: its kind's whole burst (each row's line a kind of its
    // own), the rest counted.
    for (uint32_t i = 0; i < kSent; i++) send(c, conn);
    EXPECT_EQ(logCount(c.line), before + burst);
    EXPECT_EQ(logCount(o.line), otherBefore + 1);
    // Another kind after the flood on the same connection is still logged.
    send(o, conn);
    EXPECT_EQ(logCount(o.line), otherBefore + 2);
    EXPECT_EQ(conn->refusedMsgs, kSent + 3);
    EXPECT_EQ(conn->logLimit.suppressed(), kSent + 1 - kULogLimitBurst);
    EXPECT_EQ(conn->logLimit.kinds(), 2u);
    conn->state = CeDESTROYED;
    delete conn;
    // Outside a connection's dispatch: a line each.
    const int outside = logCount(c.line);
    for (int i = 0; i < 2; i++) {
      TolvRxFrom none(nullptr);
      if (c.handler == cb_APISMsgRx)
        DspRecordRx(c.body.data(), static_cast<uint32_t>(c.body.size()));
      else if (c.handler == relayEntry)
        TolvRelayMsgRx(c.body.data(), static_cast<uint32_t>(c.body.size()));
      else
        cb_rqTOLVMsg(c.body.data(), static_cast<uint32_t>(c.body.size()));
    }
    EXPECT_EQ(logCount(c.line), outside + 2);
  }
}

// A block that is not a permitted sender and sends by the thousand cannot
// fill the log: per handler, the connection's burst of refusals has its
// lines, the later ones are only counted on the connection (logged when it
// ends, naming the kind), never a line a message; a malformed message
// after them on the same connection, another kind, is still logged.
TEST_F(Fixture, RefusedSendersGiveABurstPerConnectionThenACount) {
  const uint32_t tolv = 0x06070100, cfgb = 0x06020100, callb = 0x06030100, dspb = 0x06040100, pmb = 0x06010100;
  const uint32_t ents[kTolvBlkCount] = {tolv, cfgb, callb, dspb, pmb};
  const BlkEntsFor scope(ents);
  struct {
    const char* handler;
    uint32_t msgId;
    TolvSender from;
    uint32_t remote;  // not permitted for that kind
    const char* line;
  } cases[] = {
      {"cb_rqTOLVMsgRx", TOLV_rqMsg, TOLV_FROM_CFG_CALL, dspb,
       "[cb_rqTOLVMsgRx] Msg 0x06060001 from 0x06040100 refused: not a permitted sender"},
      {"cb_APISMsgRx", 0x06060002, TOLV_FROM_DSP, cfgb,
       "[cb_APISMsgRx] Msg 0x06060002 from 0x06020100 refused: not a permitted sender"},
      {"cb_rqIPCMsgRelay", IPCS_rqMsgRelay, TOLV_FROM_IPC, pmb,
       "[cb_rqIPCMsgRelay] Msg 0x0102000F from 0x06010100 refused: not a permitted sender"},
  };
  constexpr uint32_t kSent = 50;
  const int burst = static_cast<int>(kULogLimitBurst);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    CeConn* conn = new CeConn(nullptr, c.remote, "localhost", 0, CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4);
    int before = logCount("refused: not a permitted sender");
    for (uint32_t i = 0; i < kSent; i++) EXPECT_EQ(TolvSenderCheck(conn, c.msgId, c.from, c.handler), 0);
    EXPECT_EQ(logCount(c.line), burst);
    EXPECT_EQ(logCount("refused: not a permitted sender"), before + burst);
    EXPECT_EQ(conn->refusedMsgs, kSent);
    const int wrongPort = logCount("port Number 0x0010 is wrong!");
    {
      TolvRxFrom from(conn);
      const Bytes bad = lineMsg(0x61, 16, 12);
      cb_rqTOLVMsg(bad.data(), static_cast<uint32_t>(bad.size()));
    }
    EXPECT_EQ(logCount("port Number 0x0010 is wrong!"), wrongPort + 1);
    conn->logLimit.end();
    char counted[160];
    std::snprintf(counted, sizeof counted,
                  "CeConn entity(%x): tolv messages refused: sender: %u log lines suppressed until its end", c.remote,
                  kSent - kULogLimitBurst);
    EXPECT_EQ(logCount(counted), 1) << logText();
    conn->state = CeDESTROYED;
    delete conn;
  }
}

// A block that connects again for every bad message: each connection's
// own limit stays below its burst, but each kind of refusal has its site's
// limit too. A flood gives the site's burst and, when the interval ends
// with no further message, one count; a refusal of another kind inside the
// flood is still written; every line is written or counted.
TEST_F(Fixture, RefusalsOnANewConnectionEachGiveTheSitesBurstAndACount) {
  const uint32_t cfgb = 0x06020100, dspb = 0x06040100;
  const uint32_t ents[kTolvBlkCount] = {0x06070100, cfgb, 0x06030100, dspb, 0x06010100};
  const BlkEntsFor scope(ents);
  auto onNewConn = [](uint32_t remote, const std::function<void(CeConn*)>& fn) {
    CeConn* conn = new CeConn(nullptr, remote, "localhost", 0, CeCLIENT, 0, 0, kBlkBuffLen, 0, 0, kCeIPv4);
    fn(conn);
    conn->state = CeDESTROYED;
    delete conn;
  };
  const gwtest::SiteFloodRow rows[] = {
      {"wrong port", "port Number 0x0010 is wrong!", "MIN tolv line messages refused: port",
       [&] {
         onNewConn(cfgb, [](CeConn* c) {
           TolvRxFrom from(c);
           const Bytes bad = lineMsg(0x61, 16, 12);
           cb_rqTOLVMsg(bad.data(), static_cast<uint32_t>(bad.size()));
         });
       }},
      {"not a permitted sender", "refused: not a permitted sender", "MIN tolv messages refused: sender",
       [&] { onNewConn(dspb, [](CeConn* c) { TolvSenderCheck(c, TOLV_rqMsg, TOLV_FROM_CFG_CALL, "cb_rqTOLVMsgRx"); }); }},
      {"short DSP record", "DSP record too short. bodyLen(8)", "MIN tolv DSP records refused: length",
       [&] {
         onNewConn(dspb, [](CeConn* c) {
           TolvRxFrom from(c);
           const Bytes rec(8, 0);
           DspRecordRx(rec.data(), static_cast<uint32_t>(rec.size()));
         });
       }},
      // The console's FAKE command hands its bytes on outside a dispatch:
      // no connection, the site's limit alone.
      {"outside a dispatch (the console's FAKE)", "Msg too short for its head. bodyLen(2)",
       "MIN tolv line messages refused: short head",
       [] {
         const Bytes bad(2, 0);
         cb_rqTOLVMsg(bad.data(), static_cast<uint32_t>(bad.size()));
       }},
  };
  constexpr int kEach = 150;
  const size_t n = sizeof rows / sizeof rows[0];
  gwManualClockSet(1700000000, 0);
  gwSetClock(gwManualClock);
  gwtest::expectEachSiteGivesItsBurstAndACount(rows, n, kEach, [&] { return logText(); });
  gwSetClock(nullptr);
}

TEST(TolvRxHelpers, IsAllSpaceAndTheHeadBuilder) {
  EXPECT_EQ(IsAllSpace("   ", 3), 1);
  EXPECT_EQ(IsAllSpace(" a ", 3), 0);
  EXPECT_EQ(IsAllSpace("x", 0), 1);
  EXPECT_EQ(IsAllSpace("  x", 2), 1);
  uint8_t b[12];
  std::memset(b, 0xAA, sizeof b);
  MsgHeaderInit(b, 0x0102, 0x0304);
  EXPECT_EQ(tolvtest::hex(Bytes(b, b + 12)), "7E80010203040000AAAAAAAA");
  for (int p = 0; p < 16; p++) EXPECT_EQ(PortSlotTable[p], p / 4);
  EXPECT_EQ(Bytes(SlotFirstPort, SlotFirstPort + 4), (Bytes{0, 4, 8, 12}));
}

}  // namespace
