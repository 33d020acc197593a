// VXT events on the chip model: the interrupt lines, the status registers,
// the event buffer's reassembly and refusals, each decoder row and the
// query operations.
#include <functional>

#include "CardDrv.h"

#include "VxtFixture.h"
#include "transport/SkPTm.h"

namespace {
using vxttest::consoleLines;
using vxttest::ev;
using vxttest::VxtCard;

// The chips whose interrupt status was read (in order).
std::vector<int> servedChips(const std::vector<GwSimSpiXfer>& tr) {
  // Serving a chip reads its HOST_INT1, so that read marks the chip as served. A retried read
  // would list the chip twice.
  std::vector<int> v;
  for (const auto& x : tr)
    if (x.op == GwSimSpiXfer::Read && x.sent[1] == VXT_HOST_INT1) v.push_back(x.chip);
  return v;
}

TEST_F(VxtCard, ThePollServesTheChipsWhoseLineIsLow) {
  // Bits 0 to 2 are the lines of chips 0 to 2, active low, and the upper bits are ignored. 0xFB
  // has bit 2 clear and serves chip 2; 0x05 has bit 1 clear among the three and serves chip 1
  // alone.
  struct {
    uint8_t reg;
    std::vector<int> chips;
  } cases[] = {{0xFF, {}}, {0x07, {}}, {0xFB, {2}}, {0xFE, {0}}, {0xF8, {0, 1, 2}}, {0x05, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(+c.reg);
    bus.poke(gwsim::kRegIntSummary, c.reg);
    bus.clearSpiTransfers();
    VxtIntPoll();
    EXPECT_EQ(servedChips(bus.spiTransfers()), c.chips);
  }
  // A chip with events waiting pulls its own line low.
  bus.poke(gwsim::kRegIntSummary, 0xFF);
  chip(1).injectEvent(ev(2, 0, 4, {0x13}));
  // 5 is binary 101, so chip 1's line is low. Reading the event releases it, and the register
  // shows 7 at the end.
  EXPECT_EQ(VaMemRead(kVxtIntReg) & 7, 5u);
  bus.clearSpiTransfers();
  VxtIntPoll();
  EXPECT_EQ(servedChips(bus.spiTransfers()), (std::vector<int>{1}));
  uint8_t d = 0;
  // Chip 1 starts at port 16, so its channel 4 is port 20.
  EXPECT_EQ(SliDigitGet40sli(0, 20, &d), 1);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(VaMemRead(kVxtIntReg) & 7, 7u);
}

TEST_F(VxtCard, AnEventSplitOverTwoReadsIsDispatchedAfterTheSecond) {
  // The reboot event is logged as unexpected because the chip already counts as configured.
  VxtChips[0].flags = kVxtFlagConfigured;
  // The message is a bare 4-byte header cut after 2 bytes. The first read may only store them, so
  // Ready stays clear until the second read completes the header.
  chip(0).injectEventSplit(ev(7, 8, 0), 2);
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(VxtChips[0].eventFill, 2);
  EXPECT_EQ(VxtChips[0].flags & kVxtFlagReady, 0u);
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(VxtChips[0].eventFill, 0);
  EXPECT_EQ(VxtChips[0].flags & kVxtFlagReady, kVxtFlagReady);
  EXPECT_EQ(logCount("CHIP 0x00 Unexpected FW reboot accrued."), 1);
}

TEST_F(VxtCard, SeveralMessagesInOneReadAndAPartialOneKept) {
  std::vector<uint32_t> w = ev(1, 2, 3, {12});  // hook flash
  for (uint32_t x : ev(1, 2, 3, {5})) w.push_back(x);  // dial-pulse digit 5
  std::vector<uint32_t> third = ev(2, 0, 3, {0x17});  // DTMF 7
  // Only the header of the third event goes in. The read takes 20 bytes: two whole messages of 8
  // and these 4.
  w.push_back(third[0]);
  chip(0).injectEvent(w);
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(SliHookFlashGet40sli(0, 3), 1);
  EXPECT_EQ(VxtChips[0].eventFill, 4);
  // The kept bytes are in wire order, most significant first. They must have moved to the front of
  // the buffer, or the data word of the next read would not complete them.
  const uint8_t head[4] = {static_cast<uint8_t>(third[0] >> 24), static_cast<uint8_t>(third[0] >> 16),
                           static_cast<uint8_t>(third[0] >> 8), static_cast<uint8_t>(third[0])};
  EXPECT_EQ(memcmp(VxtChips[0].eventBuf, head, 4), 0);
  chip(0).injectEvent({third[1]});
  EXPECT_EQ(VxtEventRead(0), 0);
  uint8_t d = 0;
  // Dial-pulse and DTMF digits share one queue per channel and leave it in the order they came.
  EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 1);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 1);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 0);
}

TEST_F(VxtCard, MoreThan64BytesAreRefusedAndDrainedSoLaterEventsFlow) {
  // Two bytes over the limit for one read. They are still taken out of the chip, as otherwise the
  // hook flash below would sit behind them.
  chip(1).injectBytes(std::vector<uint8_t>(66, 0x11));
  EXPECT_EQ(VxtEventRead(1), VXT_ERR_EVT_OVERFLOW);
  EXPECT_EQ(logCount("CHIP 01 Event Out Box Overflow."), 1);
  EXPECT_EQ(VxtChips[1].eventFill, 0);
  EXPECT_EQ(chip(1).eventBytesWaiting(), 0u);
  chip(1).injectEvent(ev(1, 2, 0, {12}));
  EXPECT_EQ(VxtEventRead(1), 0);
  EXPECT_EQ(SliHookFlashGet40sli(0, 16), 1);
}

TEST_F(VxtCard, AnImpossibleLengthEmptiesTheBuffer) {
  // LENGTH 124 means 128 bytes with the header and is rejected, while the next test's message with
  // LENGTH 120 passes. With a bad length the start of the next message is unknown, so the buffer
  // is emptied, yet the read returns 0.
  chip(0).injectBytes({0x09, 0x00, 0xE8, 0x7C});  // LENGTH 124
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(VxtChips[0].eventFill, 0);
  EXPECT_EQ(logCount("CHIP 00 Event Message Incorrect. Event Buffer Cleared. pMsg->cmd.LENGTH:0x7C"), 1);
}

// Beside a partial message only part of the outbox fits the buffer: that
// part is read now, the rest at the next poll.
TEST_F(VxtCard, WhatDoesNotFitBesideAPartialMessageIsReadAtTheNextPoll) {
  std::vector<uint32_t> big = ev(7, 12, 0, std::vector<uint32_t>(30, 0));  // 124 bytes
  big[1] = 0xA1;
  big[2] = 0xA2;
  std::vector<uint32_t> flash = ev(1, 2, 2, std::vector<uint32_t>(9, 0));  // 40 bytes
  flash[1] = 12;
  std::vector<uint8_t> bytes;
  for (uint32_t x : big)
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(x >> s));
  for (uint32_t x : flash)
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(x >> s));
  // The 124-byte and 40-byte messages, 164 bytes together, arrive as 60, 40 and 64, so no chunk
  // breaks the 64-byte limit of one read.
  chip(0).injectBytes({bytes.begin(), bytes.begin() + 60});
  chip(0).injectBytes({bytes.begin() + 60, bytes.begin() + 100});
  chip(0).injectBytes({bytes.begin() + 100, bytes.end()});  // 64 bytes
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(VxtChips[0].eventFill, 100);
  // With 100 bytes held, 28 of the 64 waiting fill the buffer to 128. They complete the 124-byte
  // message and leave 4 bytes of the flash event, while 36 stay in the chip.
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(logCount("CHIP 00 Event Data Buffer Overflow."), 1);
  EXPECT_EQ(logCount("CHIP:0x00 CIDSM_CMD_ERR event. CMDERR:0x000000A1 CMDHDR:0x000000A2"), 1);
  EXPECT_EQ(VxtChips[0].eventFill, 4);
  EXPECT_EQ(chip(0).eventBytesWaiting(), 36u);
  EXPECT_EQ(SliHookFlashGet40sli(0, 2), 0);
  // The 4 bytes kept and the 36 waiting make up the 40-byte flash event.
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(SliHookFlashGet40sli(0, 2), 1);
  EXPECT_EQ(chip(0).eventBytesWaiting(), 0u);
}

TEST_F(VxtCard, StatusRegistersAreAcknowledgedAndAnOverflowReadOn) {
  chip(2).setInt2(0x0001);
  chip(2).injectEvent(ev(2, 0, 1, {0x12}));
  EXPECT_EQ(VxtEventRead(2), 0);
  // HOST_ACK is written first, then HOST_INT2 gets its own value back. The overflow case below
  // writes HOST_INT2 alone.
  EXPECT_EQ(regWrites(2), (std::vector<std::string>{"HOST_ACK <- 0010", "HOST_INT2 <- 0001"}));
  EXPECT_EQ(logCount("HOST_INT1 -> 0x0001"), 1);
  EXPECT_EQ(logCount("HOST_INT2 -> 0x0001"), 1);
  // An overflow is logged, written back, and the events are read on.
  chip(2).setInt2(0x0002);
  chip(2).injectEvent(ev(2, 0, 1, {0x14}));
  EXPECT_EQ(VxtEventRead(2), 0);
  EXPECT_EQ(regWrites(2), (std::vector<std::string>{"HOST_INT2 <- 0002"}));
  EXPECT_EQ(logCount("CHIP 0x02 Event Mailbox Out Overflow"), 1);
  EXPECT_FALSE(chip(2).interruptPending());
  uint8_t d = 0;
  // Chip 2 starts at port 24, because chip 1 takes only ports 16 to 23. Channel 1 is therefore
  // port 25.
  EXPECT_EQ(SliDigitGet40sli(0, 25, &d), 1);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(SliDigitGet40sli(0, 25, &d), 1);
  EXPECT_EQ(d, 4);
  // Status with no event data.
  chip(2).setInt2(0x0001);
  // A status bit that announces an event while the outbox is empty is an error; no status at all,
  // as below, returns 0.
  EXPECT_EQ(VxtEventRead(2), VXT_ERR_EVT_EMPTY);
  // Nothing pending.
  EXPECT_EQ(VxtEventRead(2), 0);
  // An idle chip is reported through the second argument, while the return value stays 0.
  int nothing = 0;
  EXPECT_EQ(VxtHostIntService(2, &nothing), 0);
  EXPECT_EQ(nothing, 1);
  chip(2).ffffReads = -1;
  EXPECT_EQ(VxtEventRead(2), VXT_ERR_REG_READ);
}

TEST_F(VxtCard, ADeviceResetClearsReadyAndConfigured) {
  chip(1).deviceReset();
  EXPECT_EQ(VxtEventRead(1), VXT_ERR_EVT_EMPTY);
  // The whole flag word is compared, so Ready and Configured must be gone as well as the reset
  // flag set.
  EXPECT_EQ(VxtChips[1].flags, kVxtFlagDevReset);
  EXPECT_EQ(consoleLines(), (std::vector<std::string>{"VXT_DS_DEV_RESET RCVD"}));
  EXPECT_TRUE(regWrites(1).empty());  // HOST_INT1 is never written
  EXPECT_EQ(chip(1).reg(VXT_HOST_INT1), 0);
  EXPECT_FALSE(chip(1).interruptPending());
}

// One decoder row: the events sent (channel 3 of chip 0 unless stated)
// and what must hold afterwards.
struct Row {
  const char* name;
  std::vector<std::vector<uint32_t>> events;
  std::function<void(VxtCard&)> check;
  int cidBusy = 1;  // caller ID running on the channel before the events
};

TEST_F(VxtCard, EachDecoderRow) {
  // These refer to the global chip state, so the checks see the values after the events, although
  // the state is wiped before each row.
  const VxtChipState& c = VxtChips[0];
  const VxtLineStatus& st = VxtChips[0].status[3];
  std::vector<Row> rows = {
      {"overtemperature", {ev(1, 0, 3, {0})},
       [&](VxtCard& t) {
         EXPECT_EQ(st.overTemp, 1);
         EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 OVERTEMP!"), 1);
         // A port event is reported once: the poll that returns it also clears it.
         EXPECT_EQ(SliPortEventPoll40sli(0, 3), 1);
         EXPECT_EQ(SliPortEventPoll40sli(0, 3), 0);
       }},
      {"ground key high", {ev(1, 0, 3, {3})},
       [&](VxtCard& t) {
         EXPECT_EQ(c.gkHigh[3], 1);
         EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 GK_HIGH!"), 1);
       }},
      {"ground key low", {ev(1, 0, 3, {4})},
       [&](VxtCard& t) {
         EXPECT_EQ(c.gkLow[3], 1);
         EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 GK_LOW!"), 1);
       }},
      {"mode report after a change", {ev(1, 0, 3, {0x0605}), ev(1, 0, 3, {0x0205})},
       [&](VxtCard&) {
         // In 0x0605 the 6 is 4, a change under way, plus mode 2. That report sets the pending
         // flag; 0x0205 then clears it and moves the cached mode from 3 to 2. With no change
         // pending, 0x0205 leaves the mode at 3, as the next row shows.
         EXPECT_EQ(c.line[3].modeChangePending, 0);
         EXPECT_EQ(VxtLineModeOf(0, 3), 2);
         EXPECT_EQ(c.line[3].lineMode[1] >> 20 & 0xF, 0xAu);  // bits 20..23 untouched
       }},
      {"mode report without a change", {ev(1, 0, 3, {0x0205})},
       [&](VxtCard&) { EXPECT_EQ(VxtLineModeOf(0, 3), 3); }},
      {"mode change pending", {ev(1, 0, 3, {0x0605})},
       [&](VxtCard&) { EXPECT_EQ(c.line[3].modeChangePending, 1); }},
      {"ground key high ended", {ev(1, 0, 3, {3}), ev(1, 0, 3, {12})},
       [&](VxtCard& t) {
         EXPECT_EQ(c.gkHigh[3], 0);
         EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 GK_HIGH_END!"), 1);
         // With neither ground key condition left, two commands go to the line. 00A20000 still
         // carries the 0xA that the loop below seeds into bits 20 to 23.
         EXPECT_EQ(t.cmds(0), (std::vector<std::string>{"W 6/1/5 C3 L20 : 80000000 00000000 00000000 00000000 00000000",
                                                        "W 1/0/7 C3 L4 : 00A20000"}));
       }},
      {"ground key low ended while high holds", {ev(1, 0, 3, {3}), ev(1, 0, 3, {4}), ev(1, 0, 3, {13})},
       [&](VxtCard& t) {
         EXPECT_EQ(c.gkLow[3], 0);
         EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 GK_LOW_END!"), 1);
         // Ground key high still holds, so the end of low sends nothing.
         EXPECT_TRUE(t.cmds(0).empty());
       }},
      {"overtemperature ended", {ev(1, 0, 3, {14})},
       [&](VxtCard& t) { EXPECT_EQ(t.logCount("VXT CHIP 0x00 PORT 0x03 OVERTEMP_END!"), 1); }},
      {"raw hook", {ev(1, 1, 3, {1})},
       [&](VxtCard& t) {
         EXPECT_EQ(SliOffHookGet40sli(0, 3), 1);
         // Caller ID is not running in this row, so the raw hook has nothing to stop.
         EXPECT_TRUE(t.cmds(0).empty());
       },
       0},
      {"dial pulses", {ev(1, 2, 3, {0}), ev(1, 2, 3, {9}), ev(1, 2, 3, {13})},
       [&](VxtCard&) {
         uint8_t d = 0xEE;
         // Codes 0 and 9 are the digits themselves, while code 13 comes out as digit 1.
         for (int want : {0, 9, 1}) {
           EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 1);
           EXPECT_EQ(d, want);
         }
       }},
      {"off-hook", {ev(1, 2, 3, {10})},
       [&](VxtCard&) {
         // The mode was cached as 3 before the event and must still read 3. Caller ID was marked
         // busy, and off-hook ends it.
         EXPECT_EQ(SliHookStateGet40sli(0, 3), 1);
         EXPECT_EQ(VxtLineModeOf(0, 3), 3);
         EXPECT_EQ(c.cidBusy[3], 0);
       }},
      {"on-hook", {ev(1, 2, 3, {10}), ev(1, 2, 3, {11})},
       [&](VxtCard&) { EXPECT_EQ(SliHookStateGet40sli(0, 3), 0); }},
      {"flash", {ev(1, 2, 3, {12})},
       [&](VxtCard&) {
         EXPECT_EQ(SliHookFlashGet40sli(0, 3), 1);
         EXPECT_EQ(SliHookFlashGet40sli(0, 3), 0);
       }},
      {"DTMF", {ev(2, 0, 3, {0x15}), ev(2, 0, 3, {0x05})},
       [&](VxtCard&) {
         uint8_t d = 0;
         // Bit 4 decides whether a digit is queued: 0x15 gives 5, and 0x05 gives nothing.
         EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 1);
         EXPECT_EQ(d, 5);
         EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 0);
       }},
      {"signalling id 3", {ev(2, 3, 3, {0x15})},
       [&](VxtCard& t) {
         uint8_t d = 0;
         // Id 3 is accepted without a digit or a log line, unlike id 7 in the next row.
         EXPECT_EQ(SliDigitGet40sli(0, 3, &d), 0);
         EXPECT_EQ(t.logCount("Not defined SIG Event"), 0);
       }},
      {"signalling unknown", {ev(2, 7, 3)},
       [&](VxtCard& t) { EXPECT_EQ(t.logCount("CHIP 0x00 Ch0x03 Not defined SIG Event"), 1); }},
      {"command error", {ev(7, 2, 3, {0x11, 0x22})},
       [&](VxtCard& t) {
         EXPECT_EQ(t.logCount("CHIP:0x00 CMD Error! CMDERR:0x00000011, CMDHDR:0x00000022"), 1);
       }},
      {"caller ID ended", {ev(7, 10, 3, {0})}, [&](VxtCard&) { EXPECT_EQ(c.cidBusy[3], 0); }},
      {"caller ID ended off-hook", {ev(7, 10, 3, {1})},
       [&](VxtCard&) {
         // Code 1 ends caller ID as code 0 does, and also records the line as off-hook.
         EXPECT_EQ(c.cidBusy[3], 0);
         EXPECT_EQ(st.hookState, 1);
       }},
      {"caller ID progress", {ev(7, 10, 3, {2}), ev(7, 10, 3, {5}), ev(7, 10, 3, {6}), ev(7, 10, 3, {7}), ev(7, 10, 3, {8})},
       [&](VxtCard& t) {
         // Codes 2 and 5 to 8 are only logged, so the channel stays busy even after the two NOACK
         // errors.
         EXPECT_EQ(c.cidBusy[3], 1);
         for (const char* s : {"EVT_SYS_CIDSM_EVT_CID_ON", "EVT_SYS_CIDSM_EVT_CID_TX_SEQ_END",
                               "EVT_SYS_CIDSM_EVT_CID_TX_INFO_END", "EVT_SYS_CIDSM_EVT_CID_NOACK_ERR",
                               "EVT_SYS_CIDSM_EVT_CID_NOACK2_ERR"})
           EXPECT_EQ(t.logCount(std::string("CHIP:0x00 Ch:0x03 ") + s), 1) << s;
       }},
      {"CIDSM command error", {ev(7, 12, 3, {0x33, 0x44})},
       [&](VxtCard& t) {
         EXPECT_EQ(t.logCount("CHIP:0x00 CIDSM_CMD_ERR event. CMDERR:0x00000033 CMDHDR:0x00000044"), 1);
       }},
      {"error status", {ev(7, 11, 3, {0x202})},
       [&](VxtCard& t) {
         EXPECT_EQ(st.ssiError, 1);
         EXPECT_EQ(t.logCount("[VXT] SSI Comunication Error. CHIP 0x00 Smart SLIC 0x03"), 1);
         EXPECT_EQ(t.logCount("[VXT] TX_CRASH_B. CHIP:0x00 HW:0x03"), 1);
         // The status is written back without bit 9: 0x202 goes out as 2, and 0x3FF in the next
         // row as 0x1FF.
         EXPECT_EQ(t.cmds(0), (std::vector<std::string>{"W 6/7/1 C1 L4 : 00000002"}));
       }},
      {"error status, all bits", {ev(7, 11, 3, {0x3FF})},
       [&](VxtCard& t) {
         EXPECT_EQ(t.logCount("[VXT] SYNC_FAIL. SLOT:0x00 Ch:0x03"), 1);
         EXPECT_EQ(t.logCount("[VXT] MIPS_OVL. CHIP:0x00 Ch:0x03"), 1);
         EXPECT_EQ(t.logCount("[VXT] TX_CRASH_A. CHIP:0x00 HW:0x03"), 1);
         EXPECT_EQ(t.cmds(0), (std::vector<std::string>{"W 6/7/1 C0 L4 : 000001FF"}));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The wipe must come first, as it would erase the templates, flags and cached mode set up
    // after it.
    memset(&VxtChips[0], 0, sizeof VxtChips[0]);
    VxtLineModeTemplatesBuild(0, CARD_40SLI);
    VxtSigTemplatesBuild(0, CARD_40SLI);
    VxtChips[0].flags = kVxtFlagReady | kVxtFlagConfigured;
    VxtChips[0].cidBusy[3] = static_cast<uint8_t>(r.cidBusy);
    // Mode 3 makes a change to 2 visible, and the 0xA above it shows whether neighbouring bits
    // survive.
    VxtLineModeCache(0, 3, 3);
    VxtChips[0].line[3].lineMode[1] |= 0xAu << 20;
    // An empty log lets each row expect absolute line counts.
    gwtest::writeFile(logPath, "");
    for (const auto& e : r.events) chip(0).injectEvent(e);
    // Each injected event takes a read of its own, so there are as many reads as events.
    for (size_t i = 0; i < r.events.size(); i++) VxtEventRead(0);
    r.check(*this);
    // Discards commands the row did not look at, or the next row would find them in its own list.
    cmds(0);
  }
}

TEST_F(VxtCard, ARawHookDuringCallerIdStopsIt) {
  VxtChips[0].cidBusy[5] = 1;
  chip(0).injectEvent(ev(1, 1, 5, {0}));
  // The raw hook value is 0 here, so stopping caller ID does not depend on the line being
  // off-hook.
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/2/2 C5 L4 : 10000000", "W 6/7/23 C5 L4 : 00000000"}));
  // The cached word has bits 28 and 29 set, although the word sent had bit 28 alone.
  EXPECT_EQ(VxtChips[0].sig[5].cidsCtl[1], 0x30000000u);
  EXPECT_EQ(VxtChips[0].cidBusy[5], 0);
  EXPECT_EQ(SliOffHookGet40sli(0, 5), 0);
}

TEST_F(VxtCard, LineAndSignallingEventsWaitForTheConfiguredChip) {
  // With no flags set, the flash and the digit are read and dropped, not kept for later. The ready
  // event is handled all the same, and without Configured it is not logged as an unexpected
  // reboot.
  VxtChips[1].flags = 0;
  chip(1).injectEvent(ev(1, 2, 0, {12}));
  chip(1).injectEvent(ev(2, 0, 0, {0x13}));
  chip(1).injectEvent(ev(7, 8, 0));
  for (int i = 0; i < 3; i++) EXPECT_EQ(VxtEventRead(1), 0);
  uint8_t d;
  EXPECT_EQ(SliHookFlashGet40sli(0, 16), 0);
  EXPECT_EQ(SliDigitGet40sli(0, 16, &d), 0);
  EXPECT_EQ(VxtChips[1].flags, kVxtFlagReady);
  EXPECT_EQ(logCount("Unexpected FW reboot"), 0);
}

TEST_F(VxtCard, MessagesThatAreNotEventsOrOfNoModule) {
  // Channel byte 16: logged once, nothing changes.
  chip(0).injectEvent(ev(1, 2, 16, {12}));
  EXPECT_EQ(VxtEventRead(0), 0);
  EXPECT_EQ(logCount("VXT CHIP 0 ERROR: Received event for incorrect channel"), 1);
  for (int ch = 0; ch < 16; ch++) EXPECT_EQ(VxtChips[0].status[ch].flash, 0);
  // Not an event: the rest of the buffer goes with it.
  std::vector<uint32_t> w = {VxtHdr(6, 1, 2, 0, 8), 0xAB, 0xCD};
  for (uint32_t x : ev(1, 2, 0, {12})) w.push_back(x);
  chip(0).injectEvent(w);
  EXPECT_EQ(VxtEventRead(0), VXT_ERR_NOT_EVENT);
  EXPECT_EQ(VxtChips[0].eventFill, 0);
  EXPECT_EQ(SliHookFlashGet40sli(0, 0), 0);
  EXPECT_EQ(logCount("VXT CHIP 0: Incorrect message passed for serving [msg: 0x06002208]"), 1);
  EXPECT_EQ(logCount(" 000000AB"), 1);
  EXPECT_EQ(logCount(" 000000CD"), 1);
  // The class is right but no decoder takes module 3: same error code, different log text.
  chip(0).injectEvent(ev(3, 1, 0));
  EXPECT_EQ(VxtEventRead(0), VXT_ERR_NOT_EVENT);
  EXPECT_EQ(logCount("VXT CHIP 0: Unsupported module used for event [msg: 0x09006100]"), 1);
}

// A full ring keeps its nine digits and drops the new one.
TEST_F(VxtCard, AFullDigitRingDropsTheNewDigit) {
  // Eleven digits go in, 0 to 9 and then 0 again. The first nine fill the ring and the last two
  // are lost. Channel 7 of chip 2 is port 31.
  for (uint32_t d = 0; d < 11; d++) chip(2).injectEvent(ev(1, 2, 7, {d % 10}));
  for (int i = 0; i < 11; i++) VxtEventRead(2);
  EXPECT_EQ(logCount("VXT CHIP 2 Ch 7 digit ring full. Digit 9 dropped."), 1);
  EXPECT_EQ(logCount("VXT CHIP 2 Ch 7 digit ring full. Digit 0 dropped."), 1);
  uint8_t d = 0;
  for (int want = 0; want < 9; want++) {
    ASSERT_EQ(SliDigitGet40sli(0, 31, &d), 1);
    EXPECT_EQ(d, want);
  }
  EXPECT_EQ(SliDigitGet40sli(0, 31, &d), 0);
  // A ring that was full and then emptied must take new digits again.
  VxtDigitPush(2, 7, 4);
  EXPECT_EQ(SliDigitGet40sli(0, 31, &d), 1);
  EXPECT_EQ(d, 4);
}

TEST_F(VxtCard, QueriesOfPortsBeyondTheCardGiveZero) {
  uint8_t d = 0x77;
  char text[kCardErrTextLen] = "x";
  // The card's ports are 0 to 39, so 40 is the first one refused. The digit variable is left
  // alone, hence the 0x77 below.
  for (uint8_t port : {40, 41, 255}) {
    EXPECT_EQ(SliHookStateGet40sli(0, port), 0);
    EXPECT_EQ(SliHookFlashGet40sli(0, port), 0);
    EXPECT_EQ(SliOffHookGet40sli(0, port), 0);
    EXPECT_EQ(SliDigitGet40sli(0, port, &d), 0);
    EXPECT_EQ(SliPortEventPoll40sli(0, port), 0);
    EXPECT_EQ(SliCidBusyGet40sli(0, port), 0);
  }
  EXPECT_EQ(d, 0x77);
  EXPECT_EQ(SliCardErrCheck40sli(0, 5, text), 0);
  EXPECT_STREQ(text, "x");
}

TEST_F(VxtCard, CardErrorsAreTheSsiErrorsOfTheCardsChips) {
  char text[kCardErrTextLen] = {};
  // Both errors are pending at once. A call reports one and clears it, so the second call for type
  // 4 finds nothing although chip 2's error is still set.
  VxtChips[2].status[15].ssiError = 1;
  VxtChips[1].status[4].ssiError = 1;
  EXPECT_EQ(SliCardErrCheck40sli(0, 4, text), 1);
  EXPECT_STREQ(text, "Chip 1 Ch 4 SSI comm error detected");
  EXPECT_EQ(SliCardErrCheck40sli(0, 4, text), 0);  // chip 2 is not on the 20-port card
  // An unknown card type reports nothing and leaves chip 2's error for the next call.
  EXPECT_EQ(SliCardErrCheck40sli(0, 0xF8, text), 0);
  EXPECT_EQ(SliCardErrCheck40sli(0, 5, text), 1);
  EXPECT_STREQ(text, "Chip 2 Ch 15 SSI comm error detected");
  EXPECT_EQ(VxtChips[2].status[15].ssiError, 0);
}

TEST_F(VxtCard, TheTimerPollsAndEndsWithoutItsRecord) {
  // A return of 0 ends the timer, and 1 keeps it running.
  EXPECT_EQ(vxt_10ms_timer(nullptr), 0);
  EXPECT_EQ(logCount("skPTm is NULL"), 1);
  SkPTmInfo info{};
  chip(0).injectEvent(ev(1, 2, 1, {12}));
  // No slot holds the 40-port card: its chips are not served.
  EXPECT_EQ(vxt_10ms_timer(&info), 1);
  EXPECT_EQ(SliHookFlashGet40sli(0, 1), 0);
  // The event stayed in the chip through the call before and is served once a slot, here 2, holds
  // the card.
  SlotCardType[2] = CARD_40SLI;
  EXPECT_EQ(vxt_10ms_timer(&info), 1);
  EXPECT_EQ(SliHookFlashGet40sli(0, 1), 1);
  SkPTmEntity* saved = TolvTimerSet;
  // Without a timer set the start must not log the timer's name. The global outlives this test, so
  // the old pointer is put back.
  TolvTimerSet = nullptr;
  SliDrvTimerStart40sli();
  EXPECT_EQ(logCount("vxt_10ms_timer"), 0);
  TolvTimerSet = saved;
}

}  // namespace
