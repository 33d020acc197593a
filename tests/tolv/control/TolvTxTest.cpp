// The send side of the line messages: direct sends, the per-destination
// queues and the alarm queue with their drains, overflow, the messages that
// are never queued, the DSP queue, and every report builder's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "control/VaMem.h"
#include "messaging/CmUtil.h"
#include "platform/GwBoardBus.h"
#include "platform/GwPath.h"
#include "platform/GwSimBoard.h"
#include "transport/SkPTm.h"

namespace {

using tolvtest::Bytes;
using tolvtest::hex;
using tolvtest::SendRecorder;
using Fixture = tolvtest::LineMsgFixture;

// The drains refuse a null pointer, so they get this zeroed one.
SkPTmInfo gInfo{};
int drainLine() { return cbMsgTxSrv(&gInfo); }
int drainDsp() { return cbDspMsgTxSrv(&gInfo); }

// The ids (byte 10) of what went to one block, in order.
std::vector<int> idsTo(uint32_t index) {
  std::vector<int> ids;
  for (const auto& s : SendRecorder::sent)
    if (s.index == index) ids.push_back(s.body[10]);
  return ids;
}

// A report to ACALLB with a chosen id and type (to tell the messages apart).
void callReport(uint8_t id, uint8_t type = 0) {
  // Byte 8 names the destination block, by which SendMsg picks the connection and the queue; byte
  // 9 names the sender. The type goes into byte 11.
  Bytes m = tolvtest::lineMsg(id, 1, 12, type);
  m[8] = TFI_BLK_CALLB;
  m[9] = TFI_BLK_TOLV;
  SendMsg(m.data(), "test");
}
void cfgReport(uint8_t id, uint16_t len = 12) {
  Bytes m = tolvtest::lineMsg(id, 0, len);
  m[8] = TFI_BLK_CFGB;
  m[9] = TFI_BLK_TOLV;
  SendMsg(m.data(), "test");
}

TEST_F(Fixture, DirectSendWhenNothingWaits) {
  // Set before the send, since the port is translated with the own link type on the way out.
  MyLinkType = 2;
  CallMsgSliHookOff(1, 2);
  ASSERT_EQ(SendRecorder::sent.size(), 1u);
  const auto& s = SendRecorder::sent[0];
  EXPECT_EQ(s.index, static_cast<uint32_t>(TOLV_BLK_ACALLB));
  EXPECT_EQ(s.msgId, CALLB_rqMsg);
  // The port goes out in the gateway-wide numbering of the own board.
  uint16_t gw = cmUtilGetDestPort(2, 6);
  // Slot 1 port 2 is port 1 * 4 + 2 = 6 on the board; the translated number must differ, or the
  // two checks below would also pass without a translation.
  EXPECT_NE(gw, 6);
  EXPECT_EQ(s.body[2], gw >> 8);
  EXPECT_EQ(s.body[3], gw & 0xFF);
  EXPECT_TRUE(MsgTxQueue[TOLV_TX_CALLB].empty());
  EXPECT_EQ(logCount("[MSG TX:CallMsgSliHookOff]  7E 80"), 1);
}

TEST_F(Fixture, EachDestinationKeepsItsOrderAndALostBlockHoldsOnlyItsOwn) {
  // The first report is tried, fails and is queued. The later ones find the queue occupied and
  // join it without a try, which keeps their order and leaves a single failure line in the log.
  SendRecorder::up[TOLV_BLK_ACALLB] = false;
  callReport(0x00);
  callReport(0x01);
  cfgReport(0x46);  // ACFGB is not held back by ACALLB's queue
  callReport(0x02);
  EXPECT_EQ(MsgTxQueue[TOLV_TX_CALLB].count(), 3u);
  EXPECT_EQ(idsTo(TOLV_BLK_ACFGB), (std::vector<int>{0x46}));
  EXPECT_EQ(logCount("[SendMsg] OAMS_rqSwVer Message Send Fail"), 1);  // only the first tried at once
  // ACFGB loses its link too: its messages queue behind each other.
  SendRecorder::up[TOLV_BLK_ACFGB] = false;
  // Same pattern for ACFGB: 0x43 fails and is queued, 0x44 lines up behind it.
  cfgReport(0x43, 16);
  cfgReport(0x44, 16);
  // Only ACFGB comes back: its queue drains, ACALLB's stays.
  SendRecorder::up[TOLV_BLK_ACFGB] = true;
  EXPECT_EQ(drainLine(), 1);
  EXPECT_EQ(idsTo(TOLV_BLK_ACFGB), (std::vector<int>{0x46, 0x43, 0x44}));
  EXPECT_EQ(MsgTxQueue[TOLV_TX_CALLB].count(), 3u);
  // While ACALLB's queue waits, a new message joins its end.
  callReport(0x03);
  SendRecorder::up[TOLV_BLK_ACALLB] = true;
  drainLine();
  EXPECT_EQ(idsTo(TOLV_BLK_ACALLB), (std::vector<int>{0x00, 0x01, 0x02, 0x03}));
  EXPECT_TRUE(MsgTxQueue[TOLV_TX_CALLB].empty());
}

TEST_F(Fixture, AlarmsWaitForTheLinkCheckAckAndKeepTheirOrder) {
  // Without the link check ack an alarm is put into its own queue even though ACFGB is up, so it
  // cannot hold back the ordinary messages to the same block.
  CfgMsgFanErrAlarm();
  EXPECT_EQ(logCount("[SendMsg] Alarm&Fault will be sent after link is set up"), 1);
  cfgReport(0x46);  // other messages to ACFGB go on
  CfgMsgPower1ErrAlarm();
  EXPECT_EQ(idsTo(TOLV_BLK_ACFGB), (std::vector<int>{0x46}));
  EXPECT_EQ(AlarmTxQueue.count(), 2u);
  drainLine();  // no ack yet: nothing moves
  EXPECT_EQ(AlarmTxQueue.count(), 2u);
  // ACFGB is lost, a message queues; then the ack: alarms leave first.
  SendRecorder::up[TOLV_BLK_ACFGB] = false;
  cfgReport(0x47);
  LinkChkAckFlag = 1;
  drainLine();
  EXPECT_EQ(AlarmTxQueue.count(), 2u);
  SendRecorder::up[TOLV_BLK_ACFGB] = true;
  drainLine();
  // Drops the 0x46 that went out at the start, so that the list holds only what the drain sent.
  SendRecorder::sent.erase(SendRecorder::sent.begin());
  std::vector<std::string> texts;
  // An alarm (id 0x45) carries its text from byte 16 on, ended by a NUL, so the text can stand for
  // the message; the ordinary message gets a fixed label.
  for (const auto& s : SendRecorder::sent)
    texts.push_back(s.body[10] == 0x45 ? std::string(reinterpret_cast<const char*>(s.body.data() + 16)) : "0x47");
  EXPECT_EQ(texts, (std::vector<std::string>{"FAN ERROR", "POWER1 ERROR DETECT", "0x47"}));
  // After the ack, an alarm end never overtakes its alarm.
  SendRecorder::sent.clear();
  // The alarm fails and waits. Its end is raised with the link up again and could go at once, but
  // then ACFGB would hear the end first and be left with an alarm that never clears.
  SendRecorder::up[TOLV_BLK_ACFGB] = false;
  CfgMsgHighTempAlarm();
  SendRecorder::up[TOLV_BLK_ACFGB] = true;
  CfgMsgHighTempAlarmEnd();  // the alarm still waits: queued behind it
  EXPECT_TRUE(SendRecorder::sent.empty());
  drainLine();
  ASSERT_EQ(SendRecorder::sent.size(), 2u);
  // Byte 12 is 1 for an alarm raised and 0 for its end.
  EXPECT_EQ(SendRecorder::sent[0].body[12], 1);
  EXPECT_EQ(SendRecorder::sent[1].body[12], 0);
  // With everything sent, an alarm goes at once.
  CfgMsgFanErrAlarmEnd();
  EXPECT_EQ(SendRecorder::sent.size(), 3u);
}

// A full queue drops the newcomer, not the oldest entry, and is not emptied; what was accepted
// first still leaves first.
TEST_F(Fixture, FullQueuesRefuseTheNewMessageAndKeepTheOldOnes) {
  SendRecorder::up[TOLV_BLK_ACALLB] = false;
  SendRecorder::up[TOLV_BLK_ACFGB] = false;
  SendRecorder::up[TOLV_BLK_ADSPB] = false;
  // A queue declared with length N takes N - 1 entries. The line and the alarm queue log the same
  // overflow text, so each row compares with the count taken before it ran.
  struct {
    const char* what;
    std::function<void(int)> add;
    std::function<uint32_t()> count;
    uint32_t capacity;
    const char* line;
  } cases[] = {
      {"line", [](int i) { callReport(0x10, static_cast<uint8_t>(i)); }, [] { return MsgTxQueue[TOLV_TX_CALLB].count(); },
       kMsgTxQueueLen - 1, "Message Tx Queue Overflow!"},
      {"alarm", [](int) { CfgMsgCritTempAlarm(); }, [] { return AlarmTxQueue.count(); }, kAlarmTxQueueLen - 1,
       "Message Tx Queue Overflow!"},
      {"dsp",
       [](int i) {
         uint8_t r[kDspMsgLen] = {static_cast<uint8_t>(i)};
         SendDspMsg(r);
       },
       [] { return DspTxQueue.count(); }, kDspTxQueueLen - 1, "DSP Message Tx Queue Overflow!"},
  };
  for (const auto& c : cases) {
    int before = logCount(c.line);
    // One add more than fits: with i running from 0 to capacity inclusive, just the last one is
    // refused and logs one overflow line.
    for (uint32_t i = 0; i <= c.capacity; i++) c.add(static_cast<int>(i));
    EXPECT_EQ(c.count(), c.capacity) << c.what;
    EXPECT_EQ(logCount(c.line), before + 1) << c.what;
  }
  EXPECT_EQ(logCount("flushed"), 0);
  // The oldest entries are still first in line.
  SendRecorder::up[TOLV_BLK_ACALLB] = true;
  SendRecorder::up[TOLV_BLK_ADSPB] = true;
  drainLine();
  drainDsp();
  std::vector<int> seq;
  for (const auto& s : SendRecorder::sent)
    if (s.index == TOLV_BLK_ACALLB) seq.push_back(s.body[11]);
  ASSERT_EQ(seq.size(), kMsgTxQueueLen - 1);
  // The sequence number went into one byte, so it wraps: message 256 carries 0 again, hence the
  // mask.
  for (size_t i = 0; i < seq.size(); i++) ASSERT_EQ(seq[i], static_cast<int>(i & 0xFF));
  std::vector<Bytes> dsp;
  for (const auto& s : SendRecorder::sent)
    if (s.index == TOLV_BLK_ADSPB) dsp.push_back(s.body);
  ASSERT_EQ(dsp.size(), kDspTxQueueLen - 1);
  EXPECT_EQ(dsp[0][0], 0);
  EXPECT_EQ(dsp[5][0], 5);
  EXPECT_EQ(dsp[0].size(), kDspMsgLen);
}

TEST_F(Fixture, LinkCheckAndCabinetStatusAreNeverQueued) {
  // Both messages are tried and, when the send fails, dropped. They report the state of the
  // moment, and the queue must stay free for messages that have to arrive.
  SendRecorder::up[TOLV_BLK_ACFGB] = false;
  CfgMsgLinkCheck();
  CfgMsgCabinetStatus(20, 1, 2, 3);
  EXPECT_TRUE(MsgTxQueue[TOLV_TX_CFGB].empty());
  // Also while others wait.
  cfgReport(0x46);
  CfgMsgLinkCheck();
  CfgMsgCabinetStatus(20, 1, 2, 3);
  // The one entry is the 0x46 report; neither of the two calls after it joined the queue.
  EXPECT_EQ(MsgTxQueue[TOLV_TX_CFGB].count(), 1u);
  // The periodic cabinet status is not traced; the link check is.
  EXPECT_EQ(logCount("[MSG TX:CfgMsgLinkCheck]"), 2);
  EXPECT_EQ(logCount("[MSG TX:CfgMsgCabinetStatus]"), 0);
}

TEST_F(Fixture, RefusedMessagesLeaveNothingBehind) {
  // Byte 8 holds a value that belongs to none of the destinations, so there is no queue to put the
  // message in and it is dropped with a log line.
  Bytes other = tolvtest::lineMsg(0x10, 0, 12);
  other[8] = 0x24;
  SendMsg(other.data(), "other");
  EXPECT_EQ(logCount("[SendMsg] other Unknown destination 0x24. Msg dropped."), 1);
  // The length is taken from the head and must lie within 12-512: 513 and 11 are refused here, 512
  // is sent below, and the 12 bytes of a bare head pass in the tests above.
  Bytes big = tolvtest::lineMsg(0x10, 0, 513);
  big[8] = TFI_BLK_CALLB;
  SendMsg(big.data(), "big");
  Bytes tiny = tolvtest::lineMsg(0x10, 0, 11, 0, 12);
  tiny[8] = TFI_BLK_CALLB;
  SendMsg(tiny.data(), "tiny");
  EXPECT_EQ(logCount("[SendMsg] big Msg length(513) out of range. Msg dropped."), 1);
  EXPECT_EQ(logCount("[SendMsg] tiny Msg length(11) out of range. Msg dropped."), 1);
  EXPECT_TRUE(SendRecorder::sent.empty());
  // A refused message must not land in a queue either, where the drain would try it again.
  for (const auto& q : MsgTxQueue) EXPECT_TRUE(q.empty());
  EXPECT_TRUE(AlarmTxQueue.empty());
  // A 512-byte message is the longest taken.
  Bytes max = tolvtest::lineMsg(0x10, 0, 512);
  max[8] = TFI_BLK_CALLB;
  SendMsg(max.data(), "max");
  EXPECT_EQ(SendRecorder::sent.size(), 1u);
}

TEST_F(Fixture, DspRecordsQueueSilentlyUntilTheDspBlockIsBack) {
  uint8_t r[kDspMsgLen];
  // Byte 0 is changed before each later send and tells the records apart; the first record, sent
  // while the block is up, keeps the 7.
  std::memset(r, 7, sizeof r);
  SendDspMsg(r);
  ASSERT_EQ(SendRecorder::sent.size(), 1u);
  EXPECT_EQ(SendRecorder::sent[0].msgId, DSPB_rqMsg);
  SendRecorder::up[TOLV_BLK_ADSPB] = false;
  r[0] = 1;
  SendDspMsg(r);
  r[0] = 2;
  SendDspMsg(r);
  EXPECT_EQ(DspTxQueue.count(), 2u);
  // The drain returns 1 even when it could send nothing; the unchanged queue count is what shows
  // the failure.
  EXPECT_EQ(drainDsp(), 1);
  EXPECT_EQ(DspTxQueue.count(), 2u);
  SendRecorder::up[TOLV_BLK_ADSPB] = true;
  drainDsp();
  ASSERT_EQ(SendRecorder::sent.size(), 3u);
  EXPECT_EQ(SendRecorder::sent[1].body[0], 1);
  EXPECT_EQ(SendRecorder::sent[2].body[0], 2);
  // Neither a failed DSP send nor the queueing writes a log line; only an overflow does.
  EXPECT_EQ(logCount("DSP"), 0);
}

TEST_F(Fixture, DrainKeepsItsFailureCountAndPause) {
  SendRecorder::up[TOLV_BLK_ACALLB] = false;
  callReport(1);
  // Each drain that fails adds one to the count. Runs 1-10 leave the pause flag at 0; run 11 is
  // the first above ten and sets it, with a pause of 100 runs.
  for (int run = 1; run <= 11; run++) {
    drainLine();
    EXPECT_EQ(MsgTxFailCount, static_cast<uint32_t>(run));
    EXPECT_EQ(MsgTxPauseFlag, run > 10 ? 1 : 0) << run;
  }
  EXPECT_EQ(MsgTxPauseCount, 100u);
  // The pause holds nothing back; it ends after 100 runs.
  for (int run = 0; run < 99; run++) drainLine();
  EXPECT_EQ(MsgTxPauseFlag, 1);
  SendRecorder::up[TOLV_BLK_ACALLB] = true;
  drainLine();
  EXPECT_EQ(MsgTxPauseFlag, 0);
  EXPECT_EQ(MsgTxFailCount, 0u);
  EXPECT_EQ(SendRecorder::sent.size(), 1u);
  // A null pointer makes either drain return 0 instead of 1, with one log line each.
  EXPECT_EQ(cbMsgTxSrv(nullptr), 0);
  EXPECT_EQ(cbDspMsgTxSrv(nullptr), 0);
  EXPECT_EQ(logCount("skPTm is NULL"), 2);
}

// ---------------------------------------------------------------- builders

struct BuilderCase {
  const char* name;
  std::function<void()> build;
  uint32_t index;    // block the message goes to
  std::string want;  // hex, with the port before translation
};

// Eight characters of date, 19 of number, 20 of name and five blanks: number and name are longer
// than the 16-byte fields of the caller ID message, so they show the cut.
const uint8_t kDate[] = "06051527";
const uint8_t kNum[] = "0212345678901234567";
const uint8_t kName20[] = "ABCDEFGHIJKLMNOPQRST";
const uint8_t kBlank[] = "     ";

// Takes a number of bytes and gives two hex digits for each.
std::string zeros(int n) { return std::string(2 * n, '0'); }
// The text in hex, filled with zero bytes up to the field size: "FAN ERROR" in 256 bytes is 18
// digits and 494 zeros. The text must not be longer than the field, since a negative count would
// turn into a huge string size.
std::string textHex(const std::string& t, int field) {
  std::string h = hex(Bytes(t.begin(), t.end()));
  return h + zeros(field - static_cast<int>(t.size()));
}
// The whole alarm message: a 16-byte front with type in byte 11 and raised flag in byte 12, then
// 256 bytes of text. 16 + 256 = 272 = 0x0110, the length in the head.
std::string alarm(const char* port, const char* type, const char* raised, const std::string& text) {
  return std::string("7E80") + port + "011000002030" + "45" + type + raised + "000000" + textHex(text, 256);
}

TEST_F(Fixture, EveryBuildersBytes) {
  const uint32_t C = TOLV_BLK_ACALLB, F = TOLV_BLK_ACFGB;
  // Values of two bytes go out high byte first, negative ones in two's complement: -5 is FFFB,
  // 3000 is 0BB8. A caller ID message is 68 (0x44) bytes: the head of 12, three blocks of 18
  // (result, length, 16 of text) for date, number and name, and 2 zero bytes. A missing number or
  // name puts its reason code into the result byte. A power cut text of 300 letters is cut to 255,
  // which leaves the last byte of its field as NUL.
  std::vector<BuilderCase> cases = {
      {"CallMsgSliHookOff", [] { CallMsgSliHookOff(0, 1); }, C, "7E800001000C000022300000"},
      {"CallMsgSliHookOn", [] { CallMsgSliHookOn(3, 3); }, C, "7E80000F000C000022300100"},
      {"CallMsgSliHookFlash", [] { CallMsgSliHookFlash(1, 0); }, C, "7E800004000C000022300200"},
      {"CallMsgSliDigit", [] { CallMsgSliDigit(1, 2, 5); }, C, "7E800006000C000022300305"},
      {"CallMsgSliLoopOpenEnd", [] { CallMsgSliLoopOpenEnd(2, 0); }, C, "7E800008000C000022300400"},
      {"CallMsgTrkRingDetect", [] { CallMsgTrkRingDetect(2, 1); }, C, "7E800009000C000022300500"},
      {"CallMsgTrkNoRing", [] { CallMsgTrkNoRing(2, 1); }, C, "7E800009000C000022300600"},
      {"CallMsgTrkBusytoneDet", [] { CallMsgTrkBusytoneDet(2, 3); }, C, "7E80000B000D00002230080200"},
      {"CallMsgTrkNutoneDet", [] { CallMsgTrkNutoneDet(2, 3); }, C, "7E80000B000D00002230080300"},
      {"CallMsgTrkDTMFDet", [] { CallMsgTrkDTMFDet(2, 3, 9); }, C, "7E80000B000D00002230080409"},
      {"CallMsgTrkPrs", [] { CallMsgTrkPrs(1, 1); }, C, "7E800005000C000022300900"},
      {"CallMsgTrkLoopOpen", [] { CallMsgTrkLoopOpen(1, 1); }, C, "7E800005000C000022300A00"},
      {"CallMsgTrkLoopRespAck", [] { CallMsgTrkLoopRespAck(1, 1); }, C, "7E800005000C000022300B00"},
      {"CallMsgTrkLoopRespNack", [] { CallMsgTrkLoopRespNack(1, 1); }, C, "7E800005000C000022300B01"},
      {"CallMsgTrkLoopRespCollision", [] { CallMsgTrkLoopRespCollision(1, 1); }, C, "7E800005000C000022300B02"},
      {"CallMsgTrkDiagRespAck", [] { CallMsgTrkDiagRespAck(1, 2); }, C, "7E8000060010000022300C0000000000"},
      {"CallMsgTrkDiagRespNack", [] { CallMsgTrkDiagRespNack(1, 2); }, C, "7E8000060010000022300C0100000000"},
      {"CallMsgTrkDiagRespCollision", [] { CallMsgTrkDiagRespCollision(1, 2); }, C,
       "7E8000060010000022300C0200000000"},
      {"CallMsgTrkHookFlashEnd", [] { CallMsgTrkHookFlashEnd(0, 0); }, C, "7E800000000C000022300D00"},
      {"CallMsgDtmfSendEnd", [] { CallMsgDtmfSendEnd(0, 3); }, C, "7E800003000C000022300E00"},
      {"CallMsgTrkDialPulseEnd", [] { CallMsgTrkDialPulseEnd(3, 0); }, C, "7E80000C000C000022300F00"},
      // Caller ID: date, number cut at 16, a 20-letter name cut at 16.
      {"CallMsgTrkCid", [] { CallMsgTrkCid(2, 1, 1, 8, kDate, 1, 19, kNum, 0, 1, 20, kName20, 0); }, C,
       "7E8000090044000022300700" + std::string("0108") + textHex("06051527", 16) + "0110" +
           textHex("0212345678901234", 16) + "0110" + textHex("ABCDEFGHIJKLMNOP", 16) + "0000"},
      // A blank number is absent (0); a withheld number 'P' gives 0xF0; a
      // name with reason 0 gives 0 (the numeric reasons are the number's).
      {"CallMsgTrkCid", [] { CallMsgTrkCid(0, 0, 0, 8, kDate, 1, 5, kBlank, 0, 0, 0, nullptr, 0); }, C,
       "7E8000000044000022300700" + zeros(18) + "00" + zeros(17) + "00" + zeros(17) + "0000"},
      {"CallMsgTrkCid", [] { CallMsgTrkCid(0, 0, 0, 0, nullptr, 0, 0, nullptr, 'P', 0, 0, nullptr, 'C'); }, C,
       "7E8000000044000022300700" + zeros(18) + "F0" + zeros(17) + "F2" + zeros(17) + "0000"},
      {"CallMsgTrkCid", [] { CallMsgTrkCid(0, 0, 0, 0, nullptr, 0, 0, nullptr, 2, 0, 0, nullptr, 'O'); }, C,
       "7E8000000044000022300700" + zeros(18) + "F5" + zeros(17) + "F1" + zeros(17) + "0000"},
      {"CallMsgTrkCid", [] { CallMsgTrkCid(0, 0, 0, 0, nullptr, 0, 0, nullptr, 255, 0, 0, nullptr, 1); }, C,
       "7E8000000044000022300700" + zeros(18) + "00" + zeros(17) + "00" + zeros(17) + "0000"},
      {"CallMsgTrkCid", [] { CallMsgTrkCid(0, 0, 0, 0, nullptr, 0, 0, nullptr, 0, 0, 0, nullptr, 0); }, C,
       "7E8000000044000022300700" + zeros(18) + "F3" + zeros(17) + "00" + zeros(17) + "0000"},
      {"CfgMsgLinkCheck", [] { CfgMsgLinkCheck(); }, F, "7E800000000C000020304100"},
      {"CgfMsgCardIn", [] { CgfMsgCardIn(2, 0xF9); }, F, "7E8000080010000020304300" "02F9" + zeros(2)},
      {"CfgMsgCardOut", [] { CfgMsgCardOut(3); }, F, "7E80000C0010000020304400" "03" + zeros(3)},
      {"CfgMsgInitSuccess", [] { CfgMsgInitSuccess(1); }, F, "7E800004000C000020304600"},
      {"CfgMsgInitFail", [] { CfgMsgInitFail(1); }, F, "7E800004000C000020304601"},
      {"CgfMsgCabinetBlock", [] { CgfMsgCabinetBlock(); }, F, "7E800000000C000020304700"},
      {"CfgMsg40Fxs1stHalfServiceBlock", [] { CfgMsg40Fxs1stHalfServiceBlock(); }, F,
       "7E8000000010000020304800" "00" + zeros(3)},
      {"CfgMsg40Fxs1stHalfServiceRecovered", [] { CfgMsg40Fxs1stHalfServiceRecovered(); }, F,
       "7E8000000010000020304801" "00" + zeros(3)},
      {"CfgMsg40Fxs2ndHalfServiceBlock", [] { CfgMsg40Fxs2ndHalfServiceBlock(); }, F,
       "7E8000000010000020304800" "01" + zeros(3)},
      {"CfgMsg40Fxs2ndHalfServiceRecovered", [] { CfgMsg40Fxs2ndHalfServiceRecovered(); }, F,
       "7E8000000010000020304801" "01" + zeros(3)},
      {"CfgMsgCabinetStatus", [] { CfgMsgCabinetStatus(-5, 3000, 3100, 0); }, F,
       "7E8000000014000020304900FFFB0BB80C1C0000"},
      {"CfgMsgFanErrAlarm", [] { CfgMsgFanErrAlarm(); }, F, alarm("0000", "00", "01", "FAN ERROR")},
      {"CfgMsgFanErrAlarmEnd", [] { CfgMsgFanErrAlarmEnd(); }, F, alarm("0000", "00", "00", "FAN ERROR END")},
      {"CfgMsgCritTempAlarm", [] { CfgMsgCritTempAlarm(); }, F, alarm("0000", "01", "01", "CRITICAL TEMPERATURE")},
      {"CfgMsgPower1ErrAlarm", [] { CfgMsgPower1ErrAlarm(); }, F, alarm("0000", "02", "01", "POWER1 ERROR DETECT")},
      {"CfgMsgPower1Recovered", [] { CfgMsgPower1Recovered(); }, F, alarm("0000", "02", "00", "POWER1 RECOVERED")},
      {"CfgMsgPower2ErrAlarm", [] { CfgMsgPower2ErrAlarm(); }, F, alarm("0000", "03", "01", "POWER2 ERROR DETECT")},
      {"CfgMsgPower2Recovered", [] { CfgMsgPower2Recovered(); }, F, alarm("0000", "03", "00", "POWER2 RECOVERED")},
      {"CfgMsgPowerCutAlarm", [] { CfgMsgPowerCutAlarm("POWER CUT by Command"); }, F,
       alarm("0000", "04", "01", "POWER CUT by Command")},
      {"CfgMsgPowerCutAlarm", [] { CfgMsgPowerCutAlarm(std::string(300, 'x').c_str()); }, F,
       alarm("0000", "04", "01", std::string(255, 'x'))},
      {"CfgMsgCardErrDetect", [] { CfgMsgCardErrDetect(3, "SLOT 3 VXT ERROR"); }, F,
       alarm("000C", "05", "01", "SLOT 3 VXT ERROR")},
      {"CfgMsgCardRecovered", [] { CfgMsgCardRecovered(2); }, F, alarm("0008", "06", "01", "SLOT 2 RECOVERED")},
      {"CfgMsgCardRecoveryFail", [] { CfgMsgCardRecoveryFail(1); }, F,
       alarm("0004", "07", "01", "SLOT 1 RECOVERY FAIL")},
      {"CfgMsgTempSensorErrAlarm", [] { CfgMsgTempSensorErrAlarm(); }, F,
       alarm("0000", "08", "01", "Temperature Seneor Failure")},
      {"CfgMsgHighTempAlarm", [] { CfgMsgHighTempAlarm(); }, F, alarm("0000", "09", "01", "HIGH TEMPERATURE")},
      {"CfgMsgHighTempAlarmEnd", [] { CfgMsgHighTempAlarmEnd(); }, F,
       alarm("0000", "09", "00", "HIGH TEMPERATURE END")},
  };
  // Without the ack the alarm builders would only queue, and the check for one sent message would
  // fail.
  LinkChkAckFlag = 1;
  // Must agree with the 3 passed to cmUtilGetDestPort below.
  MyLinkType = 3;
  for (const auto& c : cases) {
    SendRecorder::sent.clear();
    c.build();
    ASSERT_EQ(SendRecorder::sent.size(), 1u) << c.name;
    const auto& s = SendRecorder::sent[0];
    EXPECT_EQ(s.index, c.index) << c.name;
    // The message id follows from the destination block alone.
    EXPECT_EQ(s.msgId, c.index == C ? CALLB_rqMsg : CFGB_rqMsg) << c.name;
    // The port as built, then translated.
    std::string want = c.want;
    // For CallMsgSliHookOn(3, 3) this reads "000F", port 15, and puts its translated number in the
    // same four digits. Comparing the whole message then checks the translation and all other
    // bytes at once.
    uint16_t port = static_cast<uint16_t>(std::stoul(want.substr(4, 4), nullptr, 16));
    char gw[5];
    snprintf(gw, sizeof gw, "%04X", cmUtilGetDestPort(3, port));
    want.replace(4, 4, gw);
    EXPECT_EQ(hex(s.body), want) << c.name;
    EXPECT_EQ(logCount(std::string("[MSG TX:") + c.name + "]"), c.name == std::string("CfgMsgCabinetStatus") ? 0 : 1)
        << c.name;
    // Several rows share a builder name, such as the caller ID rows, so the log is emptied to keep
    // each trace count at one.
    gwtest::writeFile(dir.file("log"), "");
  }
}

// Slots and ports run from 0 to 3. A number beyond that would spill into another slot's ports:
// slot 0 port 4 would come out as 4, the first port of slot 1. Each refusal logs one line with the
// builder's name.
TEST_F(Fixture, BuildersRefuseSlotsAndPortsOutOfRange) {
  CallMsgSliHookOff(4, 0);
  CallMsgSliDigit(0, 4, 1);
  CfgMsgCardRecovered(200);
  CgfMsgCardIn(4, 1);
  CfgMsgInitFail(9);
  EXPECT_TRUE(SendRecorder::sent.empty());
  EXPECT_EQ(logCount("out of range. Msg not sent."), 5);
  EXPECT_EQ(logCount("[CallMsgSliDigit] Slot 0 Port 4 out of range. Msg not sent."), 1);
}

TEST_F(Fixture, CallerIdLinesAreLoggedAsText) {
  // The date is given as 20 letters to show that the log, too, gets only the first 16. The newline
  // in the expected text proves that nothing follows the cut.
  CallMsgTrkCid(0, 0, 1, 20, kName20, 1, 3, reinterpret_cast<const uint8_t*>("123"), 0, 1, 2,
                reinterpret_cast<const uint8_t*>("AB"), 0);
  EXPECT_EQ(logCount("date : ABCDEFGHIJKLMNOP\n"), 1);
  EXPECT_EQ(logCount("num  : 123\n"), 1);
  EXPECT_EQ(logCount("name : AB\n"), 1);
}

TEST_F(Fixture, SlotStatusCarriesTheSupplyFlagAndTheCardTypes) {
  GwSimBoard bus;
  bus.attachTo("");
  // The order matters: the old mapping is dropped first, then the simulated board is put in place,
  // and only then does VaMemInit map again, now onto that board.
  VaMemUnmapForTest();
  gwSetBoardBus(&bus);
  VaMemInit();
  // Slots 0 and 2 are left without a card and show as FF in the four type bytes, next to 05 and FB
  // for these two.
  SlotCardType[1] = CARD_40SLI;
  SlotCardType[3] = CARD_2PRU;
  // Only the two lowest bits decide: either of them set gives flag 1, neither gives 2. 0x0C has
  // just the two bits above them and so gives 2, like 0x00.
  struct {
    uint8_t supply;
    uint8_t flag;
  } cases[] = {{0x0C, 2}, {0x00, 2}, {0x01, 1}, {0x02, 1}, {0x0F, 1}};
  for (const auto& c : cases) {
    SendRecorder::sent.clear();
    bus.poke(0x11C00804, c.supply);
    CfgMsgSlotStatusResp();
    ASSERT_EQ(SendRecorder::sent.size(), 1u);
    // The first 8 digits, marker and translated port, are skipped. The rest is length 0x18 = 24,
    // id 0x40, the flag in byte 11, four card types and eight zero bytes.
    EXPECT_EQ(hex(SendRecorder::sent[0].body).substr(8),
              std::string("0018000020304") + "0" + (c.flag == 1 ? "01" : "02") + "FF05FFFB" + zeros(8))
        << int(c.supply);
  }
  EXPECT_EQ(logCount("[CfgMsgSlotStatusResp] FF 05 FF FB"), 5);
  // The bus is local to this test, so mapping and pointer must be gone before it is destroyed.
  VaMemUnmapForTest();
  gwSetBoardBus(nullptr);
}

TEST_F(Fixture, BootUpReportCarriesTheVersionFileLine) {
  std::string saved = gwRoot();
  // The version file is looked up below the root, so a root in the test folder lets each row
  // supply its own file.
  gwSetRoot(dir.path);
  ::mkdir((dir.path + "/GW").c_str(), 0755);
  PcbVersion = 3;
  PldVersion = 7;
  // The version field is 16 bytes and takes the first line with its newline. At most 15 characters
  // fit, as byte 31 stays NUL: the 30-digit line ends after its fifteenth digit. An empty or
  // missing file still gives a report, with an empty text.
  struct {
    const char* what;
    const char* file;  // null: no file
    std::string text;  // bytes 16-31 as text up to the first NUL
  } cases[] = {
      {"one line", "2.4.0.5\nnext\n", "2.4.0.5\n"},
      {"long line", "123456789012345678901234567890\n", "123456789012345"},
      {"empty", "", ""},
      {"missing", nullptr, ""},
  };
  for (const auto& c : cases) {
    // The file of the row before is removed, or the row without a file would read that one.
    std::string path = dir.path + "/GW/version.ini";
    ::unlink(path.c_str());
    if (c.file) gwtest::writeFile(path, c.file);
    SendRecorder::sent.clear();
    CfgMsgTolvBootUp();
    ASSERT_EQ(SendRecorder::sent.size(), 1u) << c.what;
    const Bytes& b = SendRecorder::sent[0].body;
    ASSERT_EQ(b.size(), 32u);
    // After marker and port: length 0x20 = 32, id 0x42, the board version 3 in byte 12 and the PLD
    // version 7 in byte 13.
    EXPECT_EQ(hex(Bytes(b.begin(), b.begin() + 16)).substr(8), "002000002030420003070000") << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 16)), c.text) << c.what;
    EXPECT_EQ(b[31], 0) << c.what;
  }
  // The root is process-wide, and the test folder it points to goes away with the fixture.
  gwSetRoot(saved);
}

}  // namespace
