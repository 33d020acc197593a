// The DSP channel service against an in-process stand-in of ADSPB: the
// set-up order and its acknowledgement, DTMF bursts, tone playing and
// indication, the busy and NU windows, caller-ID data and teardown, and
// the refused messages and records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "control/DspChannel.h"
#include "control/DspCmd.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "transport/SkPTm.h"

namespace {

using tolvtest::Bytes;
using tolvtest::SendRecorder;

// The service keeps its state in globals, so a test plays both neighbours. It puts a request on a
// channel, runs DspChannelSrv, answers as ADSPB through DspRecordRx, and reads the outcome from
// SendRecorder::sent, the DspChannel records and the time switch registers.
struct DspFixture : tolvtest::LineMsgFixture {
  void SetUp() override {
    LineMsgFixture::SetUp();
    VaMemInit();
    TsMapsSetDefaults();
    DspServiceInit();
  }
  // Function codes of the DSP records sent since the last call.
  std::vector<int> codes() {
    // The recorder is read but not emptied, so the codes go back to the last clearSent(). Calling
    // this twice in a row gives the same list.
    std::vector<int> out;
    for (const auto& s : SendRecorder::sent)
      if (s.index == TOLV_BLK_ADSPB) out.push_back(dspGet16(s.body.data() + kDspOffFCode));
    return out;
  }
  // Line message ids sent to ACALLB.
  std::vector<int> reports() {
    std::vector<int> out;
    for (const auto& s : SendRecorder::sent)
      if (s.index == TOLV_BLK_ACALLB) out.push_back(s.body[10]);
    return out;
  }
  void clearSent() { SendRecorder::sent.clear(); }
  // ADSPB's records: a response or indication for a channel.
  static Bytes record(uint16_t ch, uint8_t cls, uint8_t type, uint16_t code, uint16_t p1, const Bytes& from16 = {}) {
    // Words go low byte first: the channel at byte 0, the code at 6 and the first parameter at 14.
    // Bytes not set here stay zero, including the length byte at 2.
    Bytes r(kDspRecordLen, 0);
    r[0] = static_cast<uint8_t>(ch);
    r[1] = static_cast<uint8_t>(ch >> 8);
    r[4] = cls;
    r[5] = type;
    r[6] = static_cast<uint8_t>(code);
    r[7] = static_cast<uint8_t>(code >> 8);
    r[14] = static_cast<uint8_t>(p1);
    r[15] = static_cast<uint8_t>(p1 >> 8);
    // Further parameters start at byte 16. Whatever does not fit into the fixed record length is
    // cut off without notice.
    for (size_t i = 0; i < from16.size() && 16 + i < r.size(); i++) r[16 + i] = from16[i];
    return r;
  }
  static void rx(const Bytes& r) { DspRecordRx(r.data(), static_cast<uint32_t>(r.size())); }
  // A successful answer to 0x8000, the command that ends the set-up and is also the one sent for
  // the teardown, so this one helper acknowledges both.
  static void respond(uint16_t ch) { rx(record(ch, DSP_CLS_CHANNEL, DSP_TYPE_RESPONSE, 0x8000, 0)); }
  static Bytes timeEvent(uint16_t ch, uint16_t event, uint32_t time) {
    // The event code is the first parameter and the time follows as 32 bits, low byte first: 2000
    // (0x7D0) becomes D0 07 00 00 at bytes 16 to 19.
    return record(ch, DSP_CLS_CHANNEL, DSP_TYPE_INDICATION, 0x8017, event,
                  {uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)});
  }
  // Runs the service until the channel is active (set-up answered).
  void open(uint16_t ch) {
    // A request must already be waiting on the channel, because that is what makes the first run
    // send the set-up. The answer is only noted when it arrives; the second run moves the channel
    // to active. A failed ASSERT here leaves only this helper, not the calling test.
    DspChannelSrv(10);
    respond(ch);
    DspChannelSrv(10);
    ASSERT_EQ(DspChannel[ch].state, DSP_CH_ACTIVE);
  }
  // Reads back which source the time switch connects to an output time slot, so a test sees the
  // connection itself and not just the request for it.
  static unsigned tsSource(uint8_t out) { return VaMemRead(kTswRegBase + out); }
};

// The message a report builder makes, without keeping it among the sent ones.
Bytes built(const std::function<void()>& builder) {
  // The recorder is emptied for the call and filled again afterwards, so index 0 is the builder's
  // own message. A builder that sends nothing makes at(0) throw.
  auto saved = SendRecorder::sent;
  SendRecorder::sent.clear();
  builder();
  Bytes b = SendRecorder::sent.at(0).body;
  SendRecorder::sent = saved;
  return b;
}

// Type 1 starts a tone and type 0 stops it. The port is the line that hears it and ch the DSP
// channel that plays it.
Bytes toneMsg(uint16_t port, uint8_t type, uint8_t tone, uint8_t ch) {
  Bytes m = tolvtest::lineMsg(TFI_RX_TONE, port, 14, type);
  m[12] = tone;
  m[13] = ch;
  return m;
}

// The message length is 16 plus the digit count, so six digits give 22. The count is also carried
// in byte 14, which lets a test make the two disagree.
Bytes dtmfMsg(uint16_t port, uint8_t restorePort, uint8_t ch, const Bytes& digits) {
  uint16_t len = static_cast<uint16_t>(16 + digits.size());
  Bytes m = tolvtest::lineMsg(TFI_RX_DTMF_SEND, port, len, 0);
  m[12] = restorePort;
  m[13] = ch;
  m[14] = static_cast<uint8_t>(digits.size());
  for (size_t i = 0; i < digits.size(); i++) m[16 + i] = digits[i];
  return m;
}

// Goes in through the common message entry, so the message's layout is checked before its handler
// sees it.
void dispatch(const Bytes& m) { cb_rqTOLVMsg(m.data(), static_cast<uint32_t>(m.size())); }

// Follows one channel through its whole life: idle, set-up, active, teardown and idle again. Both
// waits end only with an answer from the DSP.
TEST_F(DspFixture, ToneSetsUpThePathPlaysStopsAndTearsDown) {
  dispatch(toneMsg(5, 1, 2, 3));
  // The line hears channel 3's time slot.
  EXPECT_EQ(tsSource(PortTsMap[5]), 0x23u);
  // One run sends the complete set-up. 0x8000 comes last, which is why back() below is the RTP
  // record.
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x8001, 0x8006, 0x8090, 0x8005, 0x805A, 0x805B, 0x8002, 0x8000}));
  EXPECT_EQ(SendRecorder::sent.back().body[2], 22);  // RTP on: PCMA for A-law
  EXPECT_EQ(SendRecorder::sent.back().body[16], 0x80);
  EXPECT_EQ(SendRecorder::sent.back().body[17], 8);
  EXPECT_EQ(DspChannel[3].state, DSP_CH_SETUP);
  clearSent();
  // No answer: the channel waits.
  DspChannelSrv(10);
  DspChannelSrv(10);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(DspChannel[3].state, DSP_CH_SETUP);
  respond(3);
  DspChannelSrv(10);
  EXPECT_EQ(DspChannel[3].state, DSP_CH_ACTIVE);
  DspChannelSrv(10);
  // The list covers this run and the one before it. The run that saw the answer only changed the
  // state, and the tone command went out once in total.
  EXPECT_EQ(codes(), (std::vector<int>{0x8009}));
  clearSent();
  DspChannelSrv(10);
  EXPECT_TRUE(codes().empty());  // played once
  dispatch(toneMsg(5, 0, 0, 3));
  // The line is taken off the channel while the message is being handled, before the service has
  // told the DSP to stop the tone.
  EXPECT_EQ(tsSource(PortTsMap[5]), kTswIdleSrc);
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x8014}));
  clearSent();
  // With the tone stopped and nothing else requested, the next run closes the channel by itself.
  // The off form of 0x8000 is 10 long against 22 for the on form.
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x8000}));
  EXPECT_EQ(SendRecorder::sent.back().body[2], 10);  // RTP off
  EXPECT_EQ(DspChannel[3].state, DSP_CH_TEARDOWN);
  // The channel is not free until the teardown has been answered too.
  respond(3);
  DspChannelSrv(10);
  EXPECT_EQ(DspChannel[3].state, DSP_CH_IDLE);
  EXPECT_EQ(logCount("[ToneMsgSrv] Port 5 DSP 3 Tone 2 Start"), 1);
  EXPECT_EQ(logCount("[ToneMsgSrv] Port 5 DSP 3 Tone Stop"), 1);
}

// The echo canceller setting decides the second command. Mode 0 gives 0x8006, mode 1 gives 0x80E3
// and mode 2 leaves the step out. When disabled, 0x8006 is still sent. The law only changes the
// RTP payload type: 8 for law 0, 0 for law 1.
TEST_F(DspFixture, SetUpFollowsTheEchoCancellerSettingAndTheLaw) {
  struct Case {
    uint8_t enable, mode;
    uint32_t law;
    std::vector<int> codes;
    uint8_t rtpType;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, {0x8001, 0x8006, 0x8090, 0x8005, 0x805A, 0x805B, 0x8002, 0x8000}, 8},
      {1, 1, 1, {0x8001, 0x80E3, 0x8090, 0x8005, 0x805A, 0x805B, 0x8002, 0x8000}, 0},
      {0, 0, 0, {0x8001, 0x8006, 0x8090, 0x8005, 0x805A, 0x805B, 0x8002, 0x8000}, 8},
      {1, 2, 0, {0x8001, 0x8090, 0x8005, 0x805A, 0x805B, 0x8002, 0x8000}, 8},
  };
  for (const Case& c : cases) {
    // The previous row leaves its channel waiting for an answer, and a waiting channel sends
    // nothing. Without a new init the second row would find no set-up.
    DspServiceInit();
    clearSent();
    DspEcEnable = c.enable;
    DspEcMode = c.mode;
    PcmLaw = c.law;
    // The arguments are the DSP channel and then the line port. A detection request opens a
    // channel just as a tone or digits do.
    StartToneDetection(4, 1);
    DspChannelSrv(10);
    EXPECT_EQ(codes(), c.codes) << int(c.enable) << "/" << int(c.mode);
    EXPECT_EQ(SendRecorder::sent.back().body[17], c.rtpType);
  }
}

// A burst carries at most four digits, so six need two. The second waits for the DSP to indicate
// the end of the first, and the send end is reported only after the last burst has ended.
TEST_F(DspFixture, SixDigitsGoInTwoBurstsThenTheEndAndTheTimeSlotBack) {
  // Port byte 20 names the time slot the line gets back afterwards, and channel 2 plays the digits
  // in the meantime.
  dispatch(dtmfMsg(6, 20, 2, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(tsSource(PortTsMap[6]), 0x22u);
  open(2);
  clearSent();
  DspChannelSrv(10);
  ASSERT_EQ(codes(), (std::vector<int>{0x8009}));
  // A record without digits is 24 long and each digit adds 16, so four digits make 88.
  EXPECT_EQ(SendRecorder::sent[0].body[2], 24 + 16 * 4);
  clearSent();
  DspChannelSrv(10);  // waiting for the end of the burst
  EXPECT_TRUE(codes().empty());
  // 0x8010 is the indication that ends a burst. It is only noted here; the next run acts on it.
  rx(record(2, DSP_CLS_CHANNEL, DSP_TYPE_INDICATION, 0x8010, 0));
  DspChannelSrv(10);
  ASSERT_EQ(codes(), (std::vector<int>{0x8009}));
  EXPECT_EQ(SendRecorder::sent[0].body[2], 24 + 16 * 2);
  // Byte 30 is where the first digit's entry begins. It holds the high frequency of digit value 5,
  // the fifth one queued, so the first four were not sent again.
  EXPECT_EQ(dspGet16(SendRecorder::sent[0].body.data() + 30), DspDtmfToneTable[5][0]);
  clearSent();
  // The ring is empty now, so the end of this burst leads to the report and not to another burst.
  rx(record(2, DSP_CLS_CHANNEL, DSP_TYPE_INDICATION, 0x8010, 0));
  DspChannelSrv(10);
  ASSERT_EQ(SendRecorder::sent.size(), 1u);
  // CallMsgDtmfSendEnd for slot 1 port 2, and the line's time slot back
  // from the message port byte (20: 0x30 + 4).
  EXPECT_EQ(SendRecorder::sent[0].body, built([] { CallMsgDtmfSendEnd(1, 2); }));
  EXPECT_EQ(tsSource(PortTsMap[6]), 0x34u);
  EXPECT_EQ(DspChannel[2].dtmfActive, 0);
  EXPECT_EQ(logCount("[DtmfSendMsgSrv] Slot 1 Port 2 DTMF Send Msg Rcv"), 1);
}

// An empty digit list still connects the line, marks DTMF as active and sets the channel up.
// Because there is no burst to wait for, the first run on the active channel reports the end.
TEST_F(DspFixture, NoDigitsReportTheEndAtTheFirstActiveRun) {
  dispatch(dtmfMsg(1, 1, 0, {}));
  EXPECT_EQ(tsSource(PortTsMap[1]), 0x20u);
  EXPECT_EQ(DspChannel[0].dtmfActive, 1);
  open(0);
  clearSent();
  DspChannelSrv(10);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(reports().size(), 1u);
}

// Five digits leave one in the ring after the first burst. The end indication never comes, so the
// service has to give up by its own time count.
TEST_F(DspFixture, AnAbandonedBurstStillReportsTheEnd) {
  dispatch(dtmfMsg(0, 0, 1, {1, 2, 3, 4, 5}));
  open(1);
  DspChannelSrv(10);  // the first burst
  clearSent();
  // 500 runs of 10 ms bring the count to exactly 5000, which is still within the limit. Only going
  // above it abandons the burst.
  for (int i = 0; i < 500; i++) DspChannelSrv(10);  // burstTime reaches 5000
  EXPECT_TRUE(codes().empty());
  EXPECT_TRUE(reports().empty());
  DspChannelSrv(10);  // 5010: abandoned
  EXPECT_EQ(codes(), (std::vector<int>{0x8014}));
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(DspChannel[1].dtmfActive, 0);
  // Equal indexes mean an empty ring. The fifth digit was dropped, so it cannot turn up in a later
  // send.
  EXPECT_EQ(DspChannel[1].digitWr, DspChannel[1].digitRd);
  EXPECT_EQ(logCount("[DspChannelSrv] DSP 1 DTMF burst end not indicated: 1 digits dropped, send end reported"), 1);
}

// A refusal has to come before any change. Each row checks that its reason is logged once, that no
// channel took a request or a digit, and that the line still has its old source.
TEST_F(DspFixture, RefusedMessagesChangeNothing) {
  struct Case {
    const char* name;
    Bytes msg;
    const char* line;
  };
  // The digits start at byte 16, so a count of five would need 21 bytes where the length says 18.
  Bytes longCount = dtmfMsg(0, 0, 1, {1, 2});
  longCount[14] = 5;  // five digits said, two there (the message's own length)
  tolvtest::put16(longCount, 4, 18);
  const std::vector<Case> cases = {
      {"tone channel 82", toneMsg(2, 1, 0, 82), "[ToneMsgSrv] DSP channel 82 out of range (0..81). Msg not served."},
      {"tone stop channel 200", toneMsg(2, 0, 0, 200), "[ToneMsgSrv] DSP channel 200 out of range (0..81)."},
      {"tone index 12", toneMsg(2, 1, 12, 1), "[ToneMsgSrv] Port 2 DSP 1 Tone 12 out of range (0..11)."},
      {"dtmf channel 82", dtmfMsg(2, 0, 82, {1}), "[DtmfSendMsgSrv] DSP channel 82 out of range (0..81)."},
      {"dtmf digit 16", dtmfMsg(2, 0, 1, {1, 16}), "[DtmfSendMsgSrv] digit value 16 out of range (0..15)."},
      {"dtmf port byte 128", dtmfMsg(2, 128, 1, {1}), "[DtmfSendMsgSrv] restore port byte 128 out of range (0..127)."},
  };
  for (const Case& c : cases) {
    DspServiceInit();
    // Read after the init and before the message, so a difference later can only come from the
    // refused message.
    const unsigned before = tsSource(PortTsMap[2]);
    dispatch(c.msg);
    EXPECT_EQ(logCount(c.line), 1) << c.name;
    // All channels are looked at, not only the one named, because an out-of-range number could
    // otherwise end up in another channel's record.
    for (const DspChannelRec& r : DspChannel) {
      EXPECT_EQ(r.dtmfActive | r.cpToneReq, 0) << c.name;
      EXPECT_EQ(r.digitWr, 0) << c.name;
    }
    EXPECT_EQ(tsSource(PortTsMap[2]), before) << c.name;
  }
  // A count beyond the message's digits is refused by its layout already,
  // and by the handler itself when called directly.
  DtmfSendMsgSrv(longCount.data(), 18);
  EXPECT_EQ(logCount("[DtmfSendMsgSrv] 5 digits run past the length(18). Msg not served."), 1);
  EXPECT_EQ(DspChannel[1].dtmfActive, 0);
}

// The ring takes 19 waiting digits. A message that would go beyond that is refused as a whole,
// since sending only its first digits would dial a different number.
TEST_F(DspFixture, DigitsJoinTheRingOnlyWhenAllFit) {
  Bytes fifteen(15, 7), five(5, 3), four(4, 9);
  dispatch(dtmfMsg(0, 0, 1, fifteen));
  dispatch(dtmfMsg(0, 0, 1, five));  // 20 > 19: refused whole
  EXPECT_EQ(logCount("[DtmfSendMsgSrv] DSP 1 5 digits do not fit beside 15 waiting. Msg not served."), 1);
  dispatch(dtmfMsg(0, 0, 1, four));  // 19: taken
  const DspChannelRec& c = DspChannel[1];
  // Adding the ring length before taking the remainder keeps the count from going negative when
  // the write index has wrapped round below the read index.
  EXPECT_EQ((c.digitWr + kDspDigitRingLen - c.digitRd) % kDspDigitRingLen, 19);
  EXPECT_EQ(c.digitRing[0], 7);
  EXPECT_EQ(c.digitRing[14], 7);
  // Index 15 follows directly on the first fifteen digits and holds a 9, so the refused 3s neither
  // stayed in the ring nor moved the write index.
  EXPECT_EQ(c.digitRing[15], 9);
}

// A mapped channel's time slot is 0x20 plus its number: 0x23 for channel 3 and 0x5F for channel
// 63. Channel 70 has none, so the line's source stays as it was, yet the request is kept and the
// set-up is sent.
TEST_F(DspFixture, ChannelsWithoutATimeSlotAreServedWithoutTheConnection) {
  const unsigned before = tsSource(PortTsMap[3]);
  dispatch(toneMsg(3, 1, 0, 70));
  EXPECT_EQ(tsSource(PortTsMap[3]), before);
  EXPECT_EQ(DspChannel[70].cpToneReq, 1);
  DspChannelSrv(10);
  // The first word of a record is its channel number.
  EXPECT_EQ(dspGet16(SendRecorder::sent.at(0).body.data()), 70);
  EXPECT_EQ(DspChannelTsMap[63], 0x5F);
}

// An entry's segment count is the number of on times before the first zero one. Frequencies,
// levels and times are stored for segments beyond that count as well.
TEST_F(DspFixture, ToneParaGivesEachToneItsSegments) {
  // Twelve entries of 16 bytes follow the 12-byte header. An entry holds two frequencies and then
  // three pairs of on and off time.
  Bytes m = tolvtest::lineMsg(TFI_RX_TONE_PARA, 0, 12 + 12 * 16);
  for (int i = 0; i < 12; i++) {
    size_t e = 12 + 16 * i;
    tolvtest::put16(m, e, 400 + i);
    tolvtest::put16(m, e + 2, 450);
    // Tone i has min(i, 3) leading non-zero on times; tone 1 has a gap.
    for (int k = 0; k < 3; k++) tolvtest::put16(m, e + 4 + 4 * k, k < i ? 100 * (k + 1) : 0);
    tolvtest::put16(m, e + 6, 50);
  }
  // Entry 1 starts at byte 28 and its third on time is at byte 40. The on times become 100, 0,
  // 300, so the count stays 1 although 300 is stored.
  tolvtest::put16(m, 12 + 16 + 12, 300);  // tone 1: on 1 set, on 2 0, on 3 set
  dispatch(m);
  const int want[12] = {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(ToneTable[i].segCount, want[i]) << i;
    EXPECT_EQ(ToneTable[i].flags, 0xFF);
    // The third segment is checked for every tone, including tone 0 with no segments, because the
    // frequency is copied without regard to the count.
    EXPECT_EQ(ToneTable[i].seg[2].freqA, 400 + i);
    EXPECT_EQ(ToneTable[i].seg[2].levelB, 182);
    EXPECT_EQ(ToneTable[i].seg[0].offMs, 50);
  }
  EXPECT_EQ(ToneTable[1].seg[2].onMs, 300);
}

// An event counts by its distance from the previous event of the same kind. For busy, 19000 and
// 19999 are reported, while 20000, 21000, a repeated time and a step backwards are not. For NU,
// 9999 is reported and 10001 is not. Event 0x36 belongs to neither.
TEST_F(DspFixture, BusyAndNuWindowsAtTheirEdges) {
  StartToneDetection(2, 6);
  struct Step {
    uint16_t event;
    uint32_t time;
    bool reported;
  };
  // Busy 500/500 ms: 20000 units; NU 250/250 ms: 10000 units.
  const std::vector<Step> steps = {
      {0x34, 100000, false}, {0x34, 119000, true},  {0x34, 140000, false}, {0x34, 159999, true},
      {0x34, 179999, false}, {0x34, 179999, false}, {0x34, 1000, false},   {0x35, 50000, false},
      {0x35, 59999, true},   {0x35, 70000, false},  {0x36, 70001, false},
  };
  for (const Step& s : steps) {
    clearSent();
    rx(timeEvent(2, s.event, s.time));
    EXPECT_EQ(reports().size(), s.reported ? 1u : 0u) << s.event << "@" << s.time;
    if (s.reported) {
      // Channel 2 was started for line port 6. With four ports to a slot, that is slot 1 port 2 in
      // the report.
      Bytes want = built([&] { s.event == 0x34 ? CallMsgTrkBusytoneDet(1, 2) : CallMsgTrkNutoneDet(1, 2); });
      EXPECT_EQ(SendRecorder::sent.at(0).body, want) << s.time;
    }
  }
  // The last time is stored even when nothing is reported, here after the step back to 1000. Busy
  // and NU keep separate times, so neither disturbs the other's window.
  EXPECT_EQ(DspChannel[2].lastBusyTime, 1000u);
  EXPECT_EQ(DspChannel[2].lastNuTime, 70000u);
  // Without tone indication nothing is looked at.
  StopToneDetection(2);
  DspChannel[2].toneIndReq = 0;
  clearSent();
  rx(timeEvent(2, 0x34, 2000));
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(DspChannel[2].lastBusyTime, 1000u);
  // The event is logged even though detection is off; only the window check and the stored time
  // are skipped.
  EXPECT_EQ(logCount(" [DSP_MAIN](02) ReadData(): An Event is detected (Time = 0x7d0, Event = 0x34)"), 1);
}

// The caller-ID report that CallMsgTrkCid builds from these fields.
Bytes cidReport(uint8_t slot, uint8_t port, Bytes date, uint8_t numFlag, Bytes num, uint8_t numReason, uint8_t nameFlag,
                Bytes name, uint8_t nameReason) {
  // The date flag follows from the date being present. The number flag is passed in because it can
  // be 1 with an empty number. A reason of 0xFF means that none was received.
  return built([&] {
    CallMsgTrkCid(slot, port, date.empty() ? 0 : 1, static_cast<uint8_t>(date.size()), date.data(), numFlag,
                  static_cast<uint8_t>(num.size()), num.data(), numReason, nameFlag, static_cast<uint8_t>(name.size()),
                  name.data(), nameReason);
  });
}

// Copies the characters without the terminating zero, which would otherwise count towards the
// lengths built from them.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A caller-ID message: type, body length, body.
Bytes cidMsg(uint8_t type, const Bytes& body) { return cat({{type, static_cast<uint8_t>(body.size())}, body}); }
// One parameter inside a type 0x80 message: type, length, value. It has the same shape as the
// whole message around it.
Bytes param(uint8_t type, const Bytes& v) { return cat({{type, static_cast<uint8_t>(v.size())}, v}); }

// Type 4 holds an 8-character date followed by a number or a single reason letter, with a total
// length from 9 to 23. Type 0x80 holds tagged parameters: a number wins over a directory number,
// the last directory number wins among several, and unknown ones are skipped. An oversized or
// overrunning parameter drops the whole message.
TEST_F(DspFixture, CallerIdMessages) {
  const Bytes date = text("12250930");
  struct Case {
    const char* name;
    uint16_t status;
    Bytes msg;
    bool reported;
    Bytes want;  // built by cidReport at run time when reported
    const char* line;
  };
  // Slot 1 port 3 (line port 7).
  auto rep = [&](Bytes d, uint8_t nf, Bytes n, uint8_t nr, uint8_t mf, Bytes m, uint8_t mr) {
    return cidReport(1, 3, d, nf, n, nr, mf, m, mr);
  };
  // DSP channel 5 serves line port 7, which is 4 + 3 and so appears as slot 1 port 3 in the
  // reports.
  StartCIDDetection(5, 7);
  const std::vector<Case> cases = {
      {"SDMF date and absence reason", 0, cidMsg(4, cat({date, text("O")})), true, rep(date, 0, {}, 'O', 0, {}, 0xFF),
       "[API_LIB](05) CndRxMsgProc(): CNDRXMSG OK!(len=9, id=4)"},
      {"SDMF date and number", 0, cidMsg(4, cat({date, text("0312345678")})), true,
       rep(date, 1, text("0312345678"), 0xFF, 0, {}, 0xFF), nullptr},
      {"SDMF length 23", 0, cidMsg(4, cat({date, text("012345678901234")})), true,
       rep(date, 1, text("012345678901234"), 0xFF, 0, {}, 0xFF), nullptr},
      {"SDMF length 24", 0, cidMsg(4, cat({date, text("0123456789012345")})), false, {}, nullptr},
      {"SDMF length 8", 0, cidMsg(4, date), false, {}, nullptr},
      {"status 1 parses without a report", 1, cidMsg(4, cat({date, text("55")})), false, {},
       "[API_LIB](05) CndRxMsgProc(): CNDRXMSG OK!(len=10, id=4)"},
      {"status 2", 2, cidMsg(4, cat({date, text("55")})), false, {},
       "[API_LIB](05) CndRxMsgProc(): CNDRXMSG Msg Status Error 2 [Checksum(1), CRC(2), Truncation(3)]"},
      {"MDMF all fields", 0,
       cidMsg(0x80, cat({param(1, date), param(2, text("0212345678")), param(7, text("KIM")), param(9, text("x"))})),
       true, rep(date, 1, text("0212345678"), 0xFF, 1, text("KIM"), 0xFF), nullptr},
      {"MDMF absence reasons, later ones skipped", 0,
       cidMsg(0x80, cat({param(4, text("P")), param(8, text("O")), param(4, text("O")), param(2, {})})), true,
       rep({}, 1, {}, 'P', 0, {}, 'O'), nullptr},
      {"MDMF only a directory number", 0, cidMsg(0x80, cat({param(3, text("111")), param(3, text("222"))})), true,
       rep({}, 1, text("222"), 0xFF, 0, {}, 0xFF), nullptr},
      {"MDMF number before a directory number", 0,
       cidMsg(0x80, cat({param(2, text("333")), param(3, text("444"))})), true,
       rep({}, 1, text("333"), 0xFF, 0, {}, 0xFF), nullptr},
      {"MDMF 9-byte date", 0, cidMsg(0x80, param(1, text("123456789"))), false, {}, "CID Rx Date len exceed 8 bytes"},
      {"MDMF 21-byte name", 0, cidMsg(0x80, param(7, Bytes(21, 'a'))), false, {}, "CID Rx name exceed 20 bytes"},
      {"MDMF 2-byte name reason", 0, cidMsg(0x80, param(8, text("OO"))), false, {}, "CID Rx RFNA exceed 1 byte"},
      {"MDMF parameter past the end", 0, cidMsg(0x80, cat({param(2, text("12")), Bytes{7, 5, 'a'}})), false, {},
       "[API_LIB](05) CndRxMsgProc(): CID Rx parameter runs past the message"},
      {"other message type", 0, cidMsg(0x81, text("abc")), false, {}, nullptr},
      {"longer than the buffer", 0, cidMsg(0x80, Bytes(95, 0)), false, {},
       "[API_LIB](05) CndRxMsgProc(): CNDRXMSG length 95 exceeds 94 bytes. Msg dropped."},
  };
  for (const Case& c : cases) {
    clearSent();
    // The log runs on through all rows and some lines occur in more than one, so only the increase
    // is checked.
    const int before = c.line ? logCount(c.line) : 0;
    // The status is the record's first parameter and the message starts at byte 16. Status 0 is
    // parsed and reported, 1 is parsed only, and 2 is just logged.
    rx(record(5, DSP_CLS_CHANNEL, DSP_TYPE_INDICATION, 0x80AD, c.status, c.msg));
    if (c.reported) {
      ASSERT_EQ(SendRecorder::sent.size(), 1u) << c.name;
      EXPECT_EQ(SendRecorder::sent[0].body, c.want) << c.name;
    } else {
      EXPECT_TRUE(SendRecorder::sent.empty()) << c.name;
    }
    if (c.line) {
      EXPECT_EQ(logCount(c.line), before + 1) << c.name;
    }
  }
  // This is the first row's message in hex: type 04, length 09, the eight date characters and 4F
  // for the letter O.
  EXPECT_GE(logCount("CID Rx Data:040931323235303933304F"), 1);
}

// An acknowledgement means that the DSP answered, not that it succeeded: a failed response
// releases the channel as well. Indications do not count as answers, and neither do records for
// the device (0xFFFF) or for a channel out of range.
TEST_F(DspFixture, RecordsOfEveryKindAndWhatTheyAcknowledge) {
  struct Case {
    const char* name;
    Bytes rec;
    bool acks;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"response ok", record(9, 2, 2, 0x8001, 0), true, nullptr},
      {"response failed", record(9, 2, 2, 0x8001, 3), true,
       " [DSP_MAIN](09) ReadData(): Function code [0x8001] is fail(result=0x3) "},
      {"CND stop", record(9, 2, 2, 0x803C, 7), true, " [DSP_MAIN](09) ReadData(): CND_STOP sent!(Result Code: 0x0007)"},
      {"fax state", record(9, 2, 3, 0x8011, 1), false, " [DSP_MAIN](09) ReadData: Receive a FAXSTATE indication.(0x0001)"},
      {"tone detected", record(9, 2, 3, 0x800D, 0x12), false,
       " [DSP_MAIN](09) ReadData(): An Tone is detected (Time = 0x0, Tone = 0x12)"},
      {"other indication", record(9, 2, 3, 0x8099, 0), false, nullptr},
      {"other type", record(9, 2, 7, 0x8099, 0), true, nullptr},
      {"device response error", record(0xFFFF, 6, 2, 0x041C, 5), false,
       " [DSP_MAIN] ReadData: CP_SET_COUNTRY_CODE_PARAMS ERROR!(result = 0x5)"},
      {"unknown class", record(9, 4, 1, 2, 3), true,
       " [DSP_MAIN](09) ReadData(): ERROR Unknown CmdCls(=4) ucCmdType(=1) usFCode(=2) ausParam[1]=0x0003 "
       "(ch_no=0x9, vp_chid=0x9) "},
      {"channel 82", record(82, 2, 2, 0x8001, 1), false, " [DSP_MAIN](82) ReadData(): Function code [0x8001] is fail"},
  };
  for (const Case& c : cases) {
    DspServiceInit();
    // The flag is set by hand, so the record alone decides the result and no set-up has to be run
    // first.
    DspChannel[9].setupPending = 1;
    rx(c.rec);
    EXPECT_EQ(DspChannel[9].setupAcked, c.acks ? 1 : 0) << c.name;
    EXPECT_EQ(DspChannel[9].setupPending, c.acks ? 0 : 1) << c.name;
    if (c.line) {
      EXPECT_EQ(logCount(c.line), 1) << c.name;
    }
  }
  // A body shorter than a record is dropped.
  DspServiceInit();
  DspChannel[9].setupPending = 1;
  // The same record acknowledges in the table above. Here it is one byte short, so it must leave
  // the pending flag alone.
  Bytes r = record(9, 2, 2, 0x8001, 0);
  DspRecordRx(r.data(), kDspRecordLen - 1);
  EXPECT_EQ(DspChannel[9].setupPending, 1);
  EXPECT_EQ(logCount("[cb_APISMsgRx] DSP record too short. bodyLen(259)"), 1);
}

// Requests and what is switched on at the DSP are kept apart. A call only changes the request, and
// the next run sends what is needed to follow it.
TEST_F(DspFixture, ResetClearsTheRequestsAndTheServiceClosesThePaths) {
  StartCIDDetection(8, 2);
  open(8);
  clearSent();
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x80B1, 0x80AE}));
  EXPECT_EQ(SendRecorder::sent[0].body[14], 1);  // detection on
  clearSent();
  StopCIDDetection(8);
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x80B1, 0x80AE}));
  // Switching off sends the same two commands as switching on; only the first parameter of 0x80B1
  // differs.
  EXPECT_EQ(SendRecorder::sent[0].body[14], 0);
  StartToneDetection(8, 2);
  DspChannelSrv(10);
  EXPECT_EQ(DspChannel[8].toneIndOn, 1);
  clearSent();
  // The reset sends nothing itself. The run after it finds no requests left and goes straight to
  // closing the channel, without first switching the tone indication off.
  DspChannelReset();
  DspChannelSrv(10);
  EXPECT_EQ(codes(), (std::vector<int>{0x8000}));
  EXPECT_EQ(DspChannel[8].state, DSP_CH_TEARDOWN);
}

// The test call sends set-up and tone in one go, without waiting for answers and without the
// service, so the channel's state stays idle. Its sequence has no echo canceller command and no
// tone indication.
TEST_F(DspFixture, ToneTestSequence) {
  PcmLaw = 1;
  DspEcEnable = 0;
  EXPECT_EQ(mm_cptone_test(11, 4), 0);
  EXPECT_EQ(codes(), (std::vector<int>{0x8001, 0x8090, 0x8005, 0x805A, 0x8002, 0x8000, 0x8009}));
  EXPECT_EQ(SendRecorder::sent[3].body[14], 7);  // country code 7
  EXPECT_EQ(DspChannel[11].state, DSP_CH_IDLE);
}

// A null argument is logged and answered with 0, and the service is not run. With a valid one the
// callback returns 1 after a service run, seen here by channel 0 entering its set-up.
TEST_F(DspFixture, TimerCallback) {
  EXPECT_EQ(dsp_10ms_timer(nullptr), 0);
  EXPECT_EQ(logCount("skPTm is NULL"), 1);
  SkPTmInfo info{};
  StartToneDetection(0, 0);
  EXPECT_EQ(dsp_10ms_timer(&info), 1);
  EXPECT_EQ(DspChannel[0].state, DSP_CH_SETUP);
  EXPECT_EQ(TimerRunCount, 0);
}

}  // namespace
