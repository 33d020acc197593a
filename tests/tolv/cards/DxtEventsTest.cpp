// The 4-port FXS driver's interrupt poll and events on the DXT models: the
// board's interrupt registers, the chips' mailbox errors and fault state,
// event buffers (several messages, malformed and cut-off ones), hook
// states, digits up to a full ring, the fault flag, the sleep events and
// the card error texts; the 10 ms timer, also on a real periodic timer set
// fed by the simulated board's hook and digit inputs.
#include <algorithm>
#include <functional>
#include <map>

#include "CardDrv.h"
#include "common/GwLoopRun.h"
#include "DxtFixture.h"
#include "platform/GwClock.h"
#include "transport/SkPTm.h"
#include "world/SkWorld.h"

namespace dxttest {
namespace {

using Strings = std::vector<std::string>;
using Words = std::vector<uint16_t>;

Words lineEvt(int ch, uint16_t bits) { return {static_cast<uint16_t>(0x0700 | ch), 0x0104, 0, bits}; }
Words digitEvt(int ch, uint16_t d) { return {static_cast<uint16_t>(0x0700 | ch), 0x0504, 0, d}; }
Words sysEvt(uint16_t bits) { return {0x0700, 0x0204, 0, bits}; }

// A DTMF digit dialled: its tone and the quiet after it.
constexpr int kDigitMs = DxtModel::kDtmfToneMs + DxtModel::kDtmfPauseMs;

// The process clock as a manual clock for the scope.
struct ManualClock {
  ManualClock() {
    gwManualClockSet(1700000000, 0);
    gwSetClock(gwManualClock);
  }
  ~ManualClock() { gwSetClock(nullptr); }
  static long ms() {
    struct timeval tv;
    gwGetTimeOfDay(&tv);
    return (tv.tv_sec - 1700000000) * 1000 + tv.tv_usec / 1000;
  }
};

struct DxtEvents : Dxt {
  void SetUp() override {
    Dxt::SetUp();
    SliDrvReset4sli();
    for (int c = 0; c < 2; c++) DXT_TemplatesBuild(kSlot, static_cast<uint8_t>(c), 0, 8);
    lines().clear();
  }
  DxtChanRec& ch(int port) { return DxtSlotState[kSlot][DxtPortChip(port)].chan[DxtPortChan(port)]; }
  void serve(int c, const Words& w) {
    chip(c).pushEvent(w);
    DXT_ChipIrqService(kSlot, static_cast<uint8_t>(c));
  }
  bool hasLine(const std::string& l) { return std::find(lines().begin(), lines().end(), l) != lines().end(); }
};

TEST_F(DxtEvents, PollServesTheChipsTheBoardRegistersName) {
  struct Case {
    uint8_t summary, lines;
    bool chip0, chip1;
  } cases[] = {{0xFF, 0x00, false, false}, {0xFD, 0xFD, false, true}, {0xFD, 0xFE, true, false},
               {0xFD, 0xFC, true, true},   {0xFE, 0x00, false, false}, {0x02, 0x00, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(k.summary) << " " << int(k.lines));
    bus.poke(gwsim::kRegIntSummary, k.summary);
    bus.poke(gwsim::kRegIntLines + kSlot, k.lines);
    int before[2] = {chip(0).boxLenReads, chip(1).boxLenReads};
    DXT_IrqPoll();
    EXPECT_EQ(chip(0).boxLenReads > before[0], k.chip0);
    EXPECT_EQ(chip(1).boxLenReads > before[1], k.chip1);
  }
  // A card of another ID in the slot is not served.
  bus.poke(gwsim::kRegIntSummary, 0xFD);
  bus.poke(gwsim::kRegIntLines + kSlot, 0x00);
  bus.poke(gwsim::kRegCardId + kSlot, 0xF9);
  DXT_IrqPoll();
  bus.poke(gwsim::kRegCardId + kSlot, kDxtCardType);
  EXPECT_EQ(bus.chipCount(kSlot), 2u);
  EXPECT_EQ(chip(0).boxLenReads, 0);
  // A chip with events pulls the lines low by itself.
  bus.poke(gwsim::kRegIntSummary, 0xFF);
  bus.poke(gwsim::kRegIntLines + kSlot, 0xFF);
  chip(1).pushEvent(lineEvt(0, 0x0002));
  DXT_IrqPoll();
  EXPECT_EQ(SliOffHookGet4sli(kSlot, 3), 1);
  EXPECT_EQ(chip(0).boxLenReads, 0);
}

TEST_F(DxtEvents, FaultStateAndMailboxErrorLines) {
  for (uint16_t v : {0xFFFF, 0x0000}) {
    chip(0).boxLenForced = true;
    chip(0).boxLenValue = v;
    chip(0).setReg(DXT_HOST_INT2, 0x0B03);
    lines().clear();
    DXT_ChipIrqService(kSlot, 0);
    char t[80];
    snprintf(t, sizeof t, "DXT slot:01 chip:00 chip is in fault state. value:0x%04X", v);
    EXPECT_EQ(lines(), Strings{t});
  }
  chip(0).boxLenForced = false;
  lines().clear();
  DXT_ChipIrqService(kSlot, 0);
  EXPECT_EQ(lines(), (Strings{"[DXT EVENT] SLOT:01, CHIP:00  Event Mailbox Out Underflow.",
                              "[DXT EVENT] SLOT:01, CHIP:00  Event Mailbox Out Overflow.",
                              "[DXT EVENT] SLOT:01, CHIP:00  Command Mailbox Out Underflow.",
                              "[DXT EVENT] SLOT:01, CHIP:00  Command Mailbox Out Overflow.",
                              "[DXT EVENT] SLOT:01, CHIP:00  Command Mailbox In Overflow."}));
  EXPECT_EQ(chip(0).reg(DXT_HOST_INT2), 0);  // written back
  EXPECT_EQ(logCount("Command Mailbox"), 3);
  EXPECT_EQ(logCount("Event Mailbox"), 0);
}

TEST_F(DxtEvents, BufferOfSeveralMessages) {
  Words w = lineEvt(1, 0x0002);
  Words d = digitEvt(1, 7);
  w.insert(w.end(), d.begin(), d.end());
  serve(0, w);
  EXPECT_EQ(ch(0).hookState, 1);
  EXPECT_EQ(ch(0).lineMode[2] & kDxtModeMask, DXT_MODE_ACTIVE);
  uint8_t digit = 0;
  EXPECT_EQ(SliDigitGet(kSlot, 0, &digit), 1);
  EXPECT_EQ(digit, 7);
  EXPECT_EQ(SliDigitGet(kSlot, 0, &digit), 0);
  EXPECT_EQ(SliOffHookGet(kSlot, 0), 1);
  EXPECT_EQ(SliOffHookGet(kSlot, 1), 0);
  EXPECT_EQ(logCount("[DXT EVENT] SLOT:01, CHIP:00 Offhook Detected. Ch:01"), 1);
  EXPECT_EQ(logCount("[DXT EVENT] SLOT:01, CHIP:00, PORT:0005, DGT:07"), 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(DxtEvents, MalformedMessagesAreReportedAndTheWalkGoesOn) {
  // A line event of LENGTH 6 (steps over 10 bytes), channel byte 2, a
  // non-event class, an unknown id, the ignored id 3, then a digit.
  Words w = {0x0701, 0x0106, 0, 0x0002, 0};
  for (const Words& m : {Words{0x0702, 0x0104, 0, 0x0001}, Words{0x0101, 0x0504, 0, 4}, Words{0x0700, 0x0604, 0, 0},
                         Words{0x0700, 0x0304, 0, 0}, digitEvt(0, 9)})
    w.insert(w.end(), m.begin(), m.end());
  serve(0, w);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_NE(lines()[0].find("Assertion pEvent->LENGTH == 0x04 failed!"), std::string::npos);
  EXPECT_NE(lines()[1].find("Assertion pEvent->CHAN <= 1 failed!"), std::string::npos);
  EXPECT_NE(lines()[2].find("Assertion FALSE failed!"), std::string::npos);
  EXPECT_EQ(ch(0).hookState, 1);  // from the LENGTH 6 event, channel 1
  EXPECT_EQ(logCount("this is not an event message."), 1);
  uint8_t d = 0;
  EXPECT_EQ(SliDigitGet4sli(kSlot, 0, &d), 1);  // the class-1 message, decoded still
  EXPECT_EQ(d, 4);
  EXPECT_EQ(SliDigitGet4sli(kSlot, 1, &d), 1);
  EXPECT_EQ(d, 9);
  // A system event of another length gets its line.
  lines().clear();
  serve(0, {0x0700, 0x0208, 0, 0, 0, 0});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("(pEvent->LENGTH == Sys_Event_LENGTH_READ_UP_0)"), std::string::npos);
}

TEST_F(DxtEvents, CutOffMessagesEndTheWalk) {
  struct Case {
    const char* name;
    Words words;
  } cases[] = {
      {"length past the bytes", {0x0701, 0x013C, 0, 0x0002}},
      {"decoder word past the bytes", {0x0701, 0x0102, 0}},
      {"second message cut", {0x0701, 0x0104, 0, 0x0002, 0x0700, 0x0104}},
      {"command error words past the bytes", {0x0700, 0x0204, 0, 0x0002}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ch(0).hookState = 0;
    serve(0, k.words);
    EXPECT_EQ(logCount("runs past the"), ++n);
    EXPECT_EQ(ch(0).hookState, k.words.size() == 6 ? 1 : 0);
    EXPECT_EQ(chip(0).regWrites.size(), 0u);  // no HOST_ACK for a cut command error
  }
  // Three bytes or fewer left: nothing more to walk, no line.
  serve(0, {0x0701, 0x0104, 0, 0x0001, 0x0700});
  EXPECT_EQ(logCount("runs past the"), n);
}

TEST_F(DxtEvents, HookStatesAndLineFaults) {
  serve(0, lineEvt(1, 0x0003));  // off-hook and on-hook: on-hook last
  EXPECT_EQ(SliOffHookGet4sli(kSlot, 0), 0);
  serve(0, lineEvt(1, 0x0002));
  EXPECT_EQ(SliOffHookGet4sli(kSlot, 0), 1);
  serve(0, lineEvt(1, 0x0001));
  EXPECT_EQ(SliOffHookGet4sli(kSlot, 0), 0);
  // Thermal fault: the fault flag, read once; the cached mode Disabled.
  ch(2).lineMode[2] = DXT_MODE_STANDBY;
  lines().clear();
  serve(1, lineEvt(1, 0x80 | 0x40 | 0x20 | 0x8000 | 0x100));
  EXPECT_EQ(lines(), (Strings{"[DXT EVENT] SLOT:01, CHIP:01 Thermal Fault.", "[DXT EVENT] SLOT:01, CHIP:01 Overcurrent.",
                              "[DXT EVENT] SLOT:01, CHIP:01 Ground Fault.", "[DXT EVENT] SLOT:01, CHIP:01 Ground Key."}));
  EXPECT_EQ(logCount("[DXT EVENT] SLOT:01, CHIP:01 GR909 Indication."), 1);
  EXPECT_EQ(ch(2).lineMode[2] & kDxtModeMask, DXT_MODE_DISABLED);
  EXPECT_EQ(SliPortEventPoll(kSlot, 2), 1);
  EXPECT_EQ(SliPortEventPoll(kSlot, 2), 0);
  EXPECT_EQ(SliPortEventPoll(kSlot, 3), 0);
  // Nothing was sent to the chip for the cached modes.
  EXPECT_TRUE(chip(1).cmds.empty());
}

TEST_F(DxtEvents, DigitsUpToAFullRing) {
  serve(0, [] {
    Words w;
    for (uint16_t d : {1, 2, 3}) {
      Words e = digitEvt(0, d);
      w.insert(w.end(), e.begin(), e.end());
    }
    return w;
  }());
  uint8_t d = 0;
  for (int want : {1, 2, 3}) {
    EXPECT_EQ(SliDigitGet(kSlot, 1, &d), 1);
    EXPECT_EQ(d, want);
  }
  EXPECT_EQ(SliDigitGet(kSlot, 1, &d), 0);
  // Ten digits without a read: nine are kept, the tenth is dropped.
  for (int batch = 0; batch < 2; batch++) {
    Words w;
    for (int i = 0; i < 5; i++) {
      Words e = digitEvt(0, static_cast<uint16_t>(batch * 5 + i + 1));
      w.insert(w.end(), e.begin(), e.end());
    }
    serve(0, w);
  }
  EXPECT_EQ(logCount("digit ring full. DGT:0A dropped."), 1);
  for (int want = 1; want <= 9; want++) {
    EXPECT_EQ(SliDigitGet(kSlot, 1, &d), 1);
    EXPECT_EQ(d, want);
  }
  EXPECT_EQ(SliDigitGet(kSlot, 1, &d), 0);
}

// The chip's event outbox holds more than the driver's 64-byte buffer (the
// board's digits dialled while the driver did not poll, here): every
// message is still read, in order, in the same poll, and the outbox is left
// empty.
TEST_F(DxtEvents, AnOutboxLongerThanTheBufferIsReadWhole) {
  ManualClock clock;
  ASSERT_EQ(SliCardInit(kSlot, 0, 8, 1000, 500, 300, 800), 1);
  DXT_ChipIrqService(kSlot, 1);  // the sleep indication of the download
  ASSERT_EQ(DXT_RegRead(kSlot, 1, DXT_EVT_LEN), 0);
  // Port 2 is chip 1 channel 1, port 3 its channel 0: 12 digit events, 96 bytes.
  for (uint8_t d = 1; d <= 8; d++) ASSERT_TRUE(bus.pushDigit(kSlot, 2, d));
  for (uint8_t d : {9, 10, 11, 12}) ASSERT_TRUE(bus.pushDigit(kSlot, 3, d));
  // The chip scans its lines (an EVT_LEN read) while the eight are dialled.
  for (int t = 0; t <= 8 * kDigitMs; t += 10) {
    DXT_RegRead(kSlot, 1, DXT_EVT_LEN);
    gwManualClockAdvanceMs(10);
  }
  EXPECT_EQ(DXT_RegRead(kSlot, 1, DXT_EVT_LEN) >> 8, 48) << "the chip holds all twelve";
  DXT_ChipIrqService(kSlot, 1);
  EXPECT_EQ(chip(1).eventWords(), 0u);
  EXPECT_EQ(DXT_RegRead(kSlot, 1, DXT_EVT_LEN), 0);
  EXPECT_EQ(logCount("Out Data Exdeed 64 Bytes!"), 1);
  auto digits = [&](int port) {
    std::vector<int> v;
    uint8_t d;
    while (SliDigitGet(kSlot, static_cast<uint8_t>(port), &d) == 1) v.push_back(d);
    return v;
  };
  EXPECT_EQ(digits(2), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(digits(3), (std::vector<int>{9, 10, 11, 12}));

  // Messages of other lengths, one too long for the buffer (dropped with
  // its line), one cut by the end of what was waiting (left for later).
  Words w = lineEvt(0, 0x0002);
  Words big = {0x0700, 0x0340};  // id 3, LENGTH 64
  big.resize(2 + 32, 0);
  w.insert(w.end(), big.begin(), big.end());
  for (int i = 0; i < 5; i++) {
    Words e = digitEvt(1, static_cast<uint16_t>(i + 1));
    w.insert(w.end(), e.begin(), e.end());
  }
  serve(0, w);
  EXPECT_EQ(logCount("[DXT] SLOT:01 CHIP:00 event of length 64 dropped: longer than the event buffer"), 1);
  EXPECT_EQ(ch(1).hookState, 1);
  EXPECT_EQ(digits(0), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(chip(0).eventWords(), 0u);
  EXPECT_EQ(chip(0).reg(DXT_HOST_INT2), 0) << "no underflow: no word was read that was not there";
}

// Digits queued on the board at once are dialled as a telephone dials
// them: on each channel one at a time, each reported as its tone ends and
// the next one's tone after a pause, so a driver polling every 10 ms reads
// every one of fifteen, in order, at the chip's pace (the clock is the
// test's). The two channels of a chip dial side by side.
TEST_F(DxtEvents, QueuedDigitsAreDialledOneAtATimeAtTheDiallingPace) {
  ManualClock clock;
  ASSERT_EQ(SliCardInit(kSlot, 0, 8, 1000, 500, 300, 800), 1);
  DXT_ChipIrqService(kSlot, 1);  // the sleep indication of the download
  struct Line {
    int port;
    std::vector<uint8_t> digits;  // DTMF codes: 10 is 0, 11 *, 12 #
  } lines[] = {{2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 10, 12}}, {3, {12, 10, 7}}};
  for (const Line& l : lines)
    for (uint8_t d : l.digits) ASSERT_TRUE(bus.pushDigit(kSlot, l.port, d));
  std::map<int, std::vector<int>> got, at;  // per port: the digits read, and when (ms)
  for (int step = 0; step <= 20 * kDigitMs / 10; step++) {
    DXT_ChipIrqService(kSlot, 1);  // the driver's 10 ms poll
    for (const Line& l : lines) {
      uint8_t d;
      while (SliDigitGet(kSlot, static_cast<uint8_t>(l.port), &d) == 1) {
        got[l.port].push_back(d);
        at[l.port].push_back(static_cast<int>(ManualClock::ms()));
      }
    }
    gwManualClockAdvanceMs(10);
  }
  EXPECT_EQ(logCount("digit ring full"), 0);
  for (const Line& l : lines) {
    SCOPED_TRACE("port " + std::to_string(l.port));
    EXPECT_EQ(got[l.port], std::vector<int>(l.digits.begin(), l.digits.end()));
    std::vector<int> want;
    for (size_t i = 0; i < l.digits.size(); i++)
      want.push_back(DxtModel::kDtmfToneMs + static_cast<int>(i) * kDigitMs);
    EXPECT_EQ(at[l.port], want) << "each digit as its tone ends, the next a pause later";
  }
  EXPECT_EQ(chip(1).reg(DXT_HOST_INT2), 0) << "no event was lost";
}

// A digit whose tone has ended waits while the event outbox is full and is
// reported once there is room; a clock set back holds no digit back.
TEST_F(DxtEvents, ADialledDigitWaitsForRoomAndOutlastsAClockSetBack) {
  ManualClock clock;
  ASSERT_EQ(SliCardInit(kSlot, 0, 8, 1000, 500, 300, 800), 1);
  DXT_ChipIrqService(kSlot, 1);
  Words fill;  // line events of the chip's other channel (port 3)
  while (fill.size() + 4 <= DxtModel::kEventOutboxWords) {
    Words e = lineEvt(0, 0x0002);
    fill.insert(fill.end(), e.begin(), e.end());
  }
  chip(1).pushEvent(fill);
  ASSERT_TRUE(bus.pushDigit(kSlot, 2, 7));
  ASSERT_TRUE(bus.pushDigit(kSlot, 2, 11));
  for (int t = 0; t < 3 * kDigitMs; t += 10) {
    DXT_RegRead(kSlot, 1, DXT_EVT_LEN);  // a scan, nothing read
    gwManualClockAdvanceMs(10);
  }
  EXPECT_EQ(chip(1).eventWords(), fill.size()) << "no room: the digit waits";
  EXPECT_EQ(chip(1).reg(DXT_HOST_INT2), 0) << "and is not lost";
  std::vector<int> got;
  auto poll = [&] {
    DXT_ChipIrqService(kSlot, 1);
    uint8_t d;
    while (SliDigitGet(kSlot, 2, &d) == 1) got.push_back(d);
  };
  poll();
  poll();
  EXPECT_EQ(got, (std::vector<int>{7})) << "reported once the outbox had room";
  gwManualClockSet(1600000000, 0);  // the clock set back by years, in the pause after it
  for (int t = 0; t <= 2 * kDigitMs && got.size() < 2; t += 10) {
    poll();
    gwManualClockAdvanceMs(10);
  }
  EXPECT_EQ(got, (std::vector<int>{7, 11}));
}

// The chip's outbox has a size: a message that finds no room is lost and
// flagged, and the driver's poll reports the overflow on the console.
TEST_F(DxtEvents, AFullOutboxFlagsItsOverflow) {
  Words fill;
  while (fill.size() + 4 <= DxtModel::kEventOutboxWords) {
    Words e = digitEvt(0, 1);
    fill.insert(fill.end(), e.begin(), e.end());
  }
  chip(0).pushEvent(fill);
  chip(0).pushEvent(digitEvt(0, 2));  // 3 words of room left
  EXPECT_EQ(chip(0).eventWords(), fill.size());
  EXPECT_EQ(chip(0).reg(DXT_HOST_INT2), 1u << 1);
  DXT_ChipIrqService(kSlot, 0);
  EXPECT_TRUE(hasLine("[DXT EVENT] SLOT:01, CHIP:00  Event Mailbox Out Overflow."));
  EXPECT_EQ(chip(0).eventWords(), 0u);
}

TEST_F(DxtEvents, SystemEventsSleepAndCardErrors) {
  char text[kCardErrTextLen] = {};
  EXPECT_EQ(SliCardErrCheck(kSlot, text), 0);
  // The first sleep indication is the expected one.
  serve(0, sysEvt(0x0004));
  EXPECT_EQ(DxtSlotState[kSlot][0].flags & kDxtFlagSleepSeen, kDxtFlagSleepSeen);
  EXPECT_EQ(DxtSlotState[kSlot][0].sleepFault, 0);
  EXPECT_TRUE(lines().empty());
  serve(0, sysEvt(0x0004));
  EXPECT_EQ(lines(), Strings{"[DXT EVENT] SLOT:01, CHIP:00 Chip SLEEP!!"});
  EXPECT_EQ(logCount("[DXT EVENT] SLOT:01, CHIP:00 SLEEP!!"), 1);
  EXPECT_EQ(SliCardErrCheck(kSlot, text), 1);
  EXPECT_STREQ(text, "Chip 0 Slip Detected");
  EXPECT_EQ(SliCardErrCheck(kSlot, text), 0);
  // BOOT_CTRL reading 0xFFFF on chip 1.
  chip(1).bootCtrlFfff = true;
  lines().clear();
  EXPECT_EQ(SliCardErrCheck(kSlot, text), 1);
  EXPECT_STREQ(text, "Chip 1 is in faulty state");
  EXPECT_EQ(lines(), Strings{"[DXT EVENT] SLOT:01, CHIP:01 Chip in in Fault State."});
  EXPECT_EQ(logCount("[DXT EVENT] SLOT:01, CHIP:01 Chip is in Fault State."), 1);
  chip(1).bootCtrlFfff = false;
  // Command error (LENGTH 10) and clock fail.
  lines().clear();
  serve(0, {0x0700, 0x020A, 0, 0x0003, 0x0001, 0x0002, 0x0003});
  EXPECT_EQ(lines(), (Strings{"[DXT CERR] 0001 0002 0003", "[DXT EVENT] SLOT:01, CHIP:00 Command Error.",
                              "[DXT EVENT] SLOT:01, CHIP:00 Clock Fail."}));
  EXPECT_EQ(chip(0).regWrites, Strings{"28=0001"});
  EXPECT_EQ(chip(0).inboxResets, 1);
}

TEST_F(DxtEvents, TimerBracketAndAttach) {
  TimerRunCount = 0;
  EXPECT_EQ(dxt_10ms_timer(nullptr), 0);
  EXPECT_EQ(logCount("skPTm is NULL"), 1);
  EXPECT_EQ(TimerRunCount, 0);  // lowered on this way out too
  SkPTmInfo info{};
  EXPECT_EQ(dxt_10ms_timer(&info), 1);
  EXPECT_EQ(logCount("Timer called during doing another timer."), 0);
  TimerRunCount = 1;
  EXPECT_EQ(dxt_10ms_timer(&info), 1);
  EXPECT_EQ(logCount("Timer called during doing another timer."), 1);
  EXPECT_EQ(TimerRunCount, 1);
  TimerRunCount = 0;
  SkPTmEntity* saved = TolvTimerSet;
  TolvTimerSet = nullptr;
  EXPECT_EQ(SliDrvTimerStart(), 0);
  EXPECT_EQ(logCount("dxt_10ms_timer Attach"), 0);
  TolvTimerSet = saved;
}

bool runUntil(const std::function<bool()>& pred) { return gwtest::runLoopUntil(pred); }

TEST_F(DxtEvents, PollOnARealTimerSetTurnsBoardInputsIntoQueries) {
  static char arg0[] = "/usr/bin/tolv_cards_tests";
  static char* argv[] = {arg0, nullptr};
  static SkWorld world(1, argv);  // one per process: a later one would do nothing
  (void)world;
  static int ok = SkWorld::init(0, 64, 10, 64, 10, 100, 0, 0, 0);
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(SliCardInit(kSlot, 0, 8, 1000, 500, 300, 800), 1);
  SkPTmEntity* saved = TolvTimerSet;
  TolvTimerSet = skPTmOpen(skPTmUnit10MSEC, 100, 0, 0, -1, -1, 0);
  ASSERT_NE(TolvTimerSet, nullptr);
  EXPECT_EQ(SliDrvTimerStart(), 1);
  EXPECT_EQ(logCount("dxt_10ms_timer Attach OK. tmID("), 1);
  // The sleep indication after each download is taken as the expected one.
  EXPECT_TRUE(runUntil([&] { return (DxtSlotState[kSlot][1].flags & kDxtFlagSleepSeen) != 0; }));
  EXPECT_EQ(DxtSlotState[kSlot][0].sleepFault, 0);
  bus.setHook(kSlot, 1, true);
  EXPECT_TRUE(runUntil([&] { return SliOffHookGet(kSlot, 1) == 1; }));
  EXPECT_EQ(SliOffHookGet(kSlot, 0), 0);
  ASSERT_TRUE(bus.pushDigit(kSlot, 2, 5));
  ASSERT_TRUE(bus.pushDigit(kSlot, 2, 12));
  uint8_t d = 0;
  std::vector<int> got;
  EXPECT_TRUE(runUntil([&] {
    if (SliDigitGet(kSlot, 2, &d) == 1) got.push_back(d);
    return got.size() == 2;
  }));
  EXPECT_EQ(got, (std::vector<int>{5, 12}));
  bus.setHook(kSlot, 1, false);
  EXPECT_TRUE(runUntil([&] { return SliOffHookGet(kSlot, 1) == 0; }));
  skPTmClose(TolvTimerSet);
  TolvTimerSet = saved;
}

}  // namespace
}  // namespace dxttest
