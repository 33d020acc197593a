// The slot and time-slot tables of the line process, its line message head
// and the checks of its senders that need no connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "control/TolvMain.h"

namespace {

// The tables are process globals, so SetUp puts the time-slot maps and the slot control back
// before each test; a value left by one test would otherwise reach the next. The log goes to a
// file in the test's own folder, where logText() reads it back, and TearDown restores it while
// that folder still exists.
class TolvTables : public ::testing::Test {
 protected:
  void SetUp() override {
    TsMapsSetDefaults();
    SlotCtlSetDefaults();
    log_.redirect(dir_.file("log.txt"), 0xffffff00u | ulog::FILE);
  }
  void TearDown() override { log_.restore(); }
  std::string logText() const { return gwtest::readFile(dir_.file("log.txt")); }
  gwtest::TempDir dir_{"tolv_tables_"};
  gwtest::SavedLog log_;
};

TEST_F(TolvTables, TimeSlotMapDefaults) {
  // Four ports to a slot and eight time slots to a slot: port n sits at 8 * (n / 4) + n % 4, so
  // port 5 gives 8 + 1 = 9.
  const std::vector<int> port = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
  for (int n = 0; n < kPortTsMapLen; n++) EXPECT_EQ(PortTsMap[n], port[n]) << n;
  // The message map starts like the port map, then goes its own way: 16-31 run from 0x30 (31 gives
  // 0x30 + 15 = 0x3F), the samples at 32 and 63 are 0, and 64-127 run from 0x20 (127 gives 0x20 +
  // 63 = 0x5F).
  struct {
    int n, ts;
  } msg[] = {{0, 0}, {5, 9}, {15, 27}, {16, 0x30}, {31, 0x3F}, {32, 0}, {63, 0}, {64, 0x20}, {127, 0x5F}};
  for (const auto& c : msg) EXPECT_EQ(MsgPortTsMap[c.n], c.ts) << c.n;
  // An index just outside the map, below or above, gives 0.
  EXPECT_EQ(PortTsMapDefault(-1), 0);
  EXPECT_EQ(MsgPortTsMapDefault(128), 0);
}

TEST_F(TolvTables, FourPortCardTakesEvenTimeSlotsOfItsSlot) {
  // Slot 1 owns ports 4-7 and starts at time slot 8, so its ports move from 8, 9, 10, 11 to 8, 10,
  // 12, 14 in both maps.
  TsMapsSetFourPortCard(1);
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(PortTsMap[4 + p], 8 + 2 * p);
    EXPECT_EQ(MsgPortTsMap[4 + p], 8 + 2 * p);
  }
  // The last port of slot 0 and the first of slot 2 must stay as they were.
  EXPECT_EQ(PortTsMap[3], 3);
  EXPECT_EQ(PortTsMap[8], 16);
  TsMapsSlotDefaults(1);
  for (int p = 0; p < 4; p++) EXPECT_EQ(PortTsMap[4 + p], 8 + p);
  TsMapsSetFourPortCard(4);  // no such slot
  TsMapsSetFourPortCard(-1);
  // Index 16 is where a slot 4 would begin (4 * 4), so its default shows that the refused call
  // wrote nothing there.
  EXPECT_EQ(MsgPortTsMap[16], 0x30);
}

TEST_F(TolvTables, SlotDefaultsAndStateNames) {
  SlotCtl[2].slotState = SLOT_SERVICE;
  SlotCtl[2].retryCount = 3;
  SlotCtl[2].port[1] = {LED_REQ_BLINK, 500};
  SlotCtlSetDefaults();
  for (const TolvSlotCtl& s : SlotCtl) {
    EXPECT_EQ(s.slotState, SLOT_BLOCK);
    EXPECT_EQ(s.retryCount, 0u);
    for (const TolvPortLed& l : s.port) EXPECT_EQ(l.ledReq + l.ledTimerMs, 0u);
  }
  // The names stand in the order of the state values 0-8; 9 is the first value without a name.
  const char* names[] = {"BLOCK",         "INIT TRIGGER", "INIT_SUCCESS", "INIT FAIL", "RECOVERY REQ",
                         "RECOVERY_SUCCESS", "RECOVERY FAIL", "POWER RESET", "SERVICE"};
  for (uint32_t s = 0; s < 9; s++) EXPECT_STREQ(SlotStateName(s), names[s]);
  EXPECT_STREQ(SlotStateName(9), "UNKNOWN");
  SlotCardType[0] = CARD_4SLU;
  // The card types are a table apart from SlotCtl and have a reset of their own.
  SlotCardTypeSetDefaults();
  for (uint8_t t : SlotCardType) EXPECT_EQ(t, CARD_NONE);
}

TEST_F(TolvTables, ValueDefaults) {
  // These are moved off their defaults first, so that the checks below prove a reset and not just
  // the starting values.
  CountryCode = 39;
  PcmLaw = 1;
  SliHookParam.hookOnTime = 7;
  LinkChkAckFlag = 1;
  TolvValuesSetDefaults();
  EXPECT_EQ(CountryCode, 82);
  EXPECT_EQ(PcmLaw, 0u);
  EXPECT_EQ(LinkChkAckFlag, 0);
  EXPECT_EQ(LinePortCount, 16u);
  EXPECT_EQ(SliHookParam.hookOnTime, 1000u);
  EXPECT_EQ(SliHookParam.hookOffTime, 500u);
  EXPECT_EQ(SliHookParam.hookFlashMin, 300u);
  EXPECT_EQ(SliHookParam.hookFlashMax, 800u);
  EXPECT_EQ(RingCadenceUnit, 25u);
}

TEST_F(TolvTables, LineMessageHeadIsBigEndian) {
  // Port in bytes 2-3, length in bytes 4-5 (0x0014 = 20), message id in byte 10.
  uint8_t raw[kTfiMsgHeadLen] = {0x7E, 0x80, 0x00, 0x05, 0x00, 0x14, 0, 0, 0x20, 0x30, 0x61, 0x01};
  TfiMsgHead h;
  // The raw copy below is valid only while the struct has no padding and matches the wire head
  // byte for byte.
  static_assert(sizeof(h) == sizeof(raw), "head size");
  std::memcpy(&h, raw, sizeof(raw));
  EXPECT_EQ(tfiPort(h), 5);
  EXPECT_EQ(tfiLen(h), 20);
  EXPECT_EQ(h.msgId, 0x61);
  // Both bytes of each value differ, so a swapped order would show.
  tfiSetPort(&h, 0x0A03);
  tfiSetLen(&h, 0x0102);
  EXPECT_EQ(h.portNo[0], 0x0A);
  EXPECT_EQ(h.portNo[1], 0x03);
  EXPECT_EQ(h.msgLen[0], 0x01);
  EXPECT_EQ(h.msgLen[1], 0x02);
}

TEST_F(TolvTables, NestedTimerCallbacksAreReported) {
  TimerRunCount = 0;
  TolvTimerEnter(nullptr);
  // The second enter comes before the first is left, which is what gets reported, under the name
  // given here; two leaves bring the count back to 0.
  TolvTimerEnter("cb_rqIPCMsgRelay");
  TolvTimerLeave();
  TolvTimerLeave();
  EXPECT_EQ(TimerRunCount, 0);
  std::string log = logText();
  EXPECT_EQ(gwtest::countOf(log, "Timer called during doing another timer."), 1);
  EXPECT_NE(log.find("(cb_rqIPCMsgRelay) Timer called during doing another timer."), std::string::npos);
}

TEST_F(TolvTables, SendersRefuseWithoutAConnection) {
  blkTableClearConns(BlkTable, kTolvBlkCount);
  // The rows follow the order of the checks: block index, null body with a length, negative
  // length, connection. No block is connected, yet only the last row gets as far as the connection
  // line: a null body is accepted when the length is 0.
  struct {
    uint32_t index;
    const void* body;
    int len;
    const char* line;
  } cases[] = {
      {5, "x", 1, "[sendMsgtoBlk] Block ID is ERROR!!"},
      {0xFFFFFFFFu, "x", 1, "[sendMsgtoBlk] Block ID is ERROR!!"},
      {1, nullptr, 4, "[sendMsgtoBlk] msg is null"},
      {2, "x", -1, "[sendMsgtoBlk] Message Length(-1) is ERROR"},
      {3, nullptr, 0, "[sendMsgtoBlk] Blk Conn(3)is NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendMsgtoBlk(c.index, c.body, c.len, CFGB_rqMsg), 0) << c.line;
    EXPECT_NE(logText().find(c.line), std::string::npos) << c.line;
  }
  EXPECT_EQ(AllBlocksConnected(), 0);
  EXPECT_EQ(SendLongTimeProcToPlsmb(1), 0);
  EXPECT_NE(logText().find("[SendLongTimeProcToPlsmb] PLSMB Conn is NULL"), std::string::npos);
  EXPECT_EQ(sendMsgtoExt(nullptr, "x", 1, CFGB_rqMsg, 5), 0);
  EXPECT_NE(logText().find("[sendMsgtoExt] connection is null"), std::string::npos);
}

// A plain TEST without the fixture: no set-up call runs first, so the rows must come from the
// table's own initialisation.
TEST(TolvHandlerTable, EveryRowIsThereFromTheStart) {
  struct {
    const char* name;
    uint32_t id;
  } rows[] = {{"OAMS_rqHeartbeat", 0x01000001},    {"OAMS_nfStartup", 0x03000002}, {"OAMS_rqLogLevel", 0x01000007},
              {"OAMS_ctChgLogLev", 0x04000005},    {"OAMS_rqSwVer", 0x01000006},   {"IPCS_rqMsgRelay", 0x0102000f},
              {"TOLV_rqMsg_FromAPISB", 0x06060002}, {"TOLV_rqMsg", 0x06060001}};
  int i = 0;
  for (const auto& r : rows) {
    EXPECT_STREQ(TolvMsgHandlerTable[i].msgName, r.name);
    EXPECT_EQ(TolvMsgHandlerTable[i].msgId, r.id);
    EXPECT_EQ(TolvMsgHandlerTable[i].direct, 1u);
    EXPECT_NE(TolvMsgHandlerTable[i].handler, nullptr);
    i++;
  }
  // The row after the last handler ends the table with a null name, though its direct field is
  // still 1.
  EXPECT_EQ(TolvMsgHandlerTable[i].msgName, nullptr);
  EXPECT_EQ(TolvMsgHandlerTable[i].direct, 1u);
  EXPECT_STREQ(TolvBlockNames[TOLV_BLK_APMB], "APMB");
}

}  // namespace
