// VXT signalling and line mode on the chip model, and the 40-port card's
// operations through the dispatch layer on slots of type 5 and 4.
#include "CardDrv.h"
#include "VxtFixture.h"

namespace {
using vxttest::consoleLines;
using vxttest::ev;
using vxttest::VxtCard;

// The length comes from strlen, so the terminator is left out and a zero byte inside the text
// would end it early.
std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// The message bytes the chip got in its caller-ID buffer command.
std::vector<uint8_t> cidBytes(const std::vector<uint32_t>& cmd) {
  // Element 0 is the command header and is skipped. Each data word is unpacked from its top byte
  // down, the order in which the message was packed. Zero padding in the last word is kept,
  // because the word list does not tell where the message ends.
  std::vector<uint8_t> b;
  for (size_t i = 1; i < cmd.size(); i++)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(cmd[i] >> s));
  return b;
}

// The message is type 0x80, a length, three parameters and a checksum. The length counts each
// parameter with its two-byte head: (2+8) + (2+5) + (2+4) = 23 = 0x17. With type, length and
// checksum that makes 26 bytes, padded to 28 for whole words, hence L28. The buffer command has to
// come before the one that starts the sender.
TEST_F(VxtCard, CallerIdGoesOutAsOneMdmfMessage) {
  auto date = bytes("12141730"), num = bytes("12345"), name = bytes("ABCD");
  SliCidSend40sli(0, 2, 8, date.data(), 5, num.data(), 4, name.data());
  ASSERT_EQ(chip(0).commands.size(), 2u);
  const auto& buf = chip(0).commands[0];
  EXPECT_EQ(VxtModel::text({buf[0]}), "W 6/7/25 C2 L28");
  std::vector<uint8_t> want = {0x80, 0x17, 0x01, 0x08, 0x31, 0x32, 0x31, 0x34, 0x31, 0x37, 0x33, 0x30, 0x02, 0x05,
                               0x31, 0x32, 0x33, 0x34, 0x35, 0x07, 0x04, 0x41, 0x42, 0x43, 0x44, 0xB2, 0x00, 0x00};
  EXPECT_EQ(cidBytes(buf), want);
  EXPECT_EQ(VxtModel::text(chip(0).commands[1]), "W 6/7/23 C2 L4 : 80000000");
  EXPECT_EQ(SliCidBusyGet40sli(0, 2), 1);
}

// A one-byte number or name stands for a reason and goes out under another parameter type, 4
// instead of 2 and 8 instead of 7. 240 becomes 0x50 and 241 becomes 0x4F, while the other values
// tried, 7 and 0, become 0x43. With length zero the parameter is left out altogether.
TEST_F(VxtCard, CallerIdMessageParameters) {
  struct {
    const char* name;
    std::vector<uint8_t> num, nm;
    std::vector<uint8_t> tail;  // what follows the date parameter, checksum left out
  } cases[] = {
      {"reasons", {240}, {241}, {0x04, 0x01, 0x50, 0x08, 0x01, 0x4F}},
      {"other reason", {7}, {0}, {0x04, 0x01, 0x43, 0x08, 0x01, 0x43}},
      {"none", {}, {}, {}},
  };
  auto date = bytes("0101");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t msg[kVxtCidsmBufLen];
    // Starts as true, so the check below passes only if the call itself clears it.
    bool shortened = true;
    int n = VxtCidMessageBuild(msg, 4, date.data(), static_cast<uint8_t>(c.num.size()), c.num.data(),
                               static_cast<uint8_t>(c.nm.size()), c.nm.data(), &shortened);
    EXPECT_FALSE(shortened);
    // Type and length take 2 bytes, the date parameter 2 + 4 = 6, and the checksum 1. With no
    // number and no name the message is 9 bytes long, and the tail starts at offset 8.
    ASSERT_EQ(n, 2 + 6 + static_cast<int>(c.tail.size()) + 1);
    EXPECT_EQ(msg[1], n - 3);
    EXPECT_EQ(std::vector<uint8_t>(msg + 8, msg + n - 1), c.tail);
    uint8_t sum = 0;
    // The checksum is the two's complement of the bytes before it, so the sum over the whole
    // message, checksum included, is 0 modulo 256.
    for (int i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + msg[i]);
    EXPECT_EQ(sum, 0);
  }
}

// Beyond the 56-byte buffer the name gives way first, then the number,
// then the date; the length byte and the checksum follow.
TEST_F(VxtCard, CallerIdTooLongForTheBufferIsShortened) {
  // Type, length, three parameter heads and checksum take 9 of the 56 bytes, which leaves 47 for
  // text: 8 + 20 + 19 just fits. Name and number are never cut below two bytes here, as a single
  // byte would read as a reason. For 8/50/53 the name drops to 2 and the number gets 47 - 8 - 2 =
  // 37. Only when both are down to 2 does the date shrink, to 43.
  struct {
    uint8_t dateLen, numLen, nameLen;
    int date, num, name;  // the lengths that go out
  } cases[] = {
      {8, 20, 19, 8, 20, 19},  // 56 bytes: fits
      {8, 20, 20, 8, 20, 19},
      {8, 50, 53, 8, 37, 2},
      {16, 50, 53, 16, 29, 2},
      {60, 50, 53, 43, 2, 2},
  };
  std::vector<uint8_t> src(255);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>('0' + i % 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dateLen) + "/" + std::to_string(c.numLen) + "/" + std::to_string(c.nameLen));
    uint8_t msg[kVxtCidsmBufLen];
    bool shortened = false;
    int n = VxtCidMessageBuild(msg, c.dateLen, src.data(), c.numLen, src.data(), c.nameLen, src.data(), &shortened);
    EXPECT_EQ(shortened, c.date + c.num + c.name != c.dateLen + c.numLen + c.nameLen);
    EXPECT_EQ(n, 2 + 2 + c.date + 2 + c.num + 2 + c.name + 1);
    EXPECT_LE(n, kVxtCidsmBufLen);
    EXPECT_EQ(msg[3], c.date);
    // The length bytes are found by walking the message: the date text starts at offset 4, the
    // number's type byte follows it, then the number's length. A wrong date length would therefore
    // show up in the later checks too.
    EXPECT_EQ(msg[4 + c.date + 1], c.num);
    EXPECT_EQ(msg[4 + c.date + 2 + c.num + 1], c.name);
    EXPECT_EQ(msg[1], n - 3);
    uint8_t sum = 0;
    for (int i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + msg[i]);
    EXPECT_EQ(sum, 0);
  }
  // The same shortening through the driver: the log line gives the lengths asked for, not those
  // sent, and the message still goes out with a full buffer.
  SliCidSend40sli(0, 0, 16, src.data(), 50, src.data(), 53, src.data());
  EXPECT_EQ(logCount("CHIP:0x00 Ch:0x00 Caller ID too long (date 16, number 50, name 53 bytes): shortened to 56 bytes."),
            1);
  ASSERT_EQ(chip(0).commands.size(), 2u);
  EXPECT_EQ(VxtHdrLen(chip(0).commands[0][0]), 56);
}

// Port 20 is channel 4 of chip 1. Reading cmds() also empties the list, so the bare call after the
// first send drops its commands and the next read shows the second send alone: stop, new buffer,
// start. The buffer is 12 bytes because the 9-byte message is padded to whole words.
TEST_F(VxtCard, ASecondCallerIdStopsTheFirstAndOffHookSendsNothing) {
  auto date = bytes("0101");
  SliCidSend40sli(0, 20, 4, date.data(), 0, nullptr, 0, nullptr);
  cmds(1);
  SliCidSend40sli(0, 20, 4, date.data(), 0, nullptr, 0, nullptr);
  auto c = cmds(1);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "W 6/7/23 C4 L4 : 00000000");
  EXPECT_EQ(c[1].substr(0, 16), "W 6/7/25 C4 L12 ");
  EXPECT_EQ(c[2], "W 6/7/23 C4 L4 : 80000000");
  // Stop, then off-hook: nothing goes out and the busy flag stays as it is.
  SliCidStop40sli(0, 20);
  EXPECT_EQ(cmds(1), (std::vector<std::string>{"W 6/7/23 C4 L4 : 00000000"}));
  SliCidStop40sli(0, 20);
  EXPECT_TRUE(cmds(1).empty());
  VxtChips[1].status[4].hookState = 1;
  SliCidSend40sli(0, 20, 4, date.data(), 0, nullptr, 0, nullptr);
  EXPECT_TRUE(cmds(1).empty());
  EXPECT_EQ(SliCidBusyGet40sli(0, 20), 0);
  // The check above ran with the flag at 0, where a send that cleared it would go unnoticed, so it
  // is repeated with 1. No stop command appears either, which shows that the hook state is tested
  // before a running message is stopped.
  VxtChips[1].cidBusy[4] = 1;
  SliCidSend40sli(0, 20, 4, date.data(), 0, nullptr, 0, nullptr);
  EXPECT_EQ(SliCidBusyGet40sli(0, 20), 1);
  EXPECT_TRUE(cmds(1).empty());
}

// Port 39 lands on channel 15 of chip 2, not on channel 7 as dividing by 16 would give. Off and on
// differ only in bit 27 of the control word.
TEST_F(VxtCard, CallerIdSenderOnAndOff) {
  SliCidsOff40sli(0, 39);
  SliCidsOn40sli(0, 39);
  EXPECT_EQ(cmds(2), (std::vector<std::string>{"W 6/2/2 C15 L4 : 38000000", "W 6/2/2 C15 L4 : 30000000"}));
  chip(2).ffffReads = -1;
  SliCidsOn40sli(0, 39);
  EXPECT_EQ(logCount("CHIP:0x02 Ch:0x0F CIDS CTRL Set Error."), 1);
}

// A frequency goes out as f * 65536 / 8000 with the fraction dropped: 440 gives 3604 = 0x0E14 and
// 480 gives 3932 = 0x0F5C, packed into one word. A second start with the same codes skips the data
// command and sends only the start.
TEST_F(VxtCard, TheToneDataIsKeptOnlyOnceTheChipHasIt) {
  SliToneGenStart40sli(0, 1, 440, 480, -19);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/6/11 C1 L20 : 0E140F5C 00000000 00000000 00000000 00000000",
                                               "W 6/2/3 C1 L4 : 80000000"}));
  SliToneGenStart40sli(0, 1, 440, 480, -19);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/2/3 C1 L4 : 80000000"}));
  SliToneGenStop40sli(0, 1);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/2/3 C1 L4 : 00000000"}));
  // A failed data write leaves the old codes: the next start sends the data again.
  chip(0).ffffReads = 101;
  // The count set above is used up by the data write, so the start command that follows still gets
  // through and the failure is only logged. The cached word must keep the old codes. Had it taken
  // the new ones, the retry would skip the data and the chip would go on with the old tone.
  SliToneGenStart40sli(0, 1, 350, 440, 0);
  EXPECT_EQ(logCount("CHIP:0x00 Ch:0x01 fw_sig_dtmfatg_data Set Error."), 1);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/2/3 C1 L4 : 80000000"}));
  EXPECT_EQ(VxtChips[0].sig[1].toneData[1], 0x0E140F5Cu);
  SliToneGenStart40sli(0, 1, 350, 440, 0);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/6/11 C1 L20 : 0B330E14 00000000 00000000 00000000 00000000",
                                               "W 6/2/3 C1 L4 : 80000000"}));
  chip(0).ffffReads = -1;
  SliToneGenStop40sli(0, 1);
  EXPECT_EQ(logCount("CHIP:0x00 Ch:0x01 fw_sig_dtmfgen Set Error."), 1);
}

// Switching on takes two commands, coefficients and then control, and each has its own error code.
// Once both have been taken, a further call returns 0 and sends nothing.
TEST_F(VxtCard, TheDtmfReceiverIsSwitchedOnOnce) {
  EXPECT_EQ(VxtDtmfRcvOn(0, 9), 0);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/6/12 C9 L4 : D81C2000", "W 6/2/4 C9 L4 : 98000000"}));
  EXPECT_EQ(VxtDtmfRcvOn(0, 9), 0);
  EXPECT_TRUE(cmds(0).empty());
  chip(0).ffffReads = -1;
  EXPECT_EQ(VxtDtmfRcvOn(0, 10), VXT_ERR_DTMF_COEF);
  chip(0).ffffReads = 0;
  // Lets the coefficient command through and makes the control command fail, so the second error
  // code is reached.
  chip(0).absentAfterCommands = 1;
  EXPECT_EQ(VxtDtmfRcvOn(0, 11), VXT_ERR_DTMF_CTRL);
  EXPECT_EQ(consoleLines(),
            (std::vector<std::string>{" CHIP0x00 Ch0x0A DTMFR COEFF SET ERR.", "CHIP 0x00 Ch0x0B DTMF CNTL ERR."}));
  EXPECT_EQ(logCount("CHIP0x00 Ch0x0A DTMFR COEFF SET ERR."), 1);
  EXPECT_EQ(logCount("CHIP 0x00 Ch0x0B DTMF CNTL ERR."), 1);
  // The receiver is not taken as on until the chip has the command.
  chip(0).ffffReads = 0;
  cmds(0);
  EXPECT_EQ(VxtDtmfRcvOn(0, 11), 0);
  EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/6/12 C11 L4 : D81C2000", "W 6/2/4 C11 L4 : 98000000"}));
}

// Each bit of the presence byte covers two channels, so 0x05 gives four channels with six commands
// each, 24 in all. The channels are done one after the other, which is why every sixth command
// starts a new one.
TEST_F(VxtCard, SignallingSetUpGoesToTheChannelsOfPresentSmartSlics) {
  VxtChips[1].slstCmd[1] = 0x05;  // Smart SLICs 0 and 2: channels 0, 1, 4, 5
  EXPECT_EQ(VxtSigInit(1, CARD_40SLI), 0);
  auto c = cmds(1);
  ASSERT_EQ(c.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(c.begin(), c.begin() + 6),
            (std::vector<std::string>{"W 6/2/2 C0 L4 : 30000000", "W 6/6/8 C0 L8 : 25A5012C 00B40014",
                                      "W 6/7/24 C0 L12 : 06020000 03020000 0C000000", "W 6/2/3 C0 L4 : 00000000",
                                      "W 6/6/11 C0 L20 : 00000000 00000000 00000000 00000000 00000000",
                                      "W 6/6/10 C0 L8 : 0D0D0000 00000000"}));
  for (int i = 0; i < 4; i++) EXPECT_EQ(c[6 * i].substr(0, 11), std::string("W 6/2/2 C") + "0145"[i] + " ");
  // The first failure ends it with its line.
  chip(1).absentAfterCommands = 2;
  EXPECT_EQ(VxtSigInit(1, CARD_40SLI), VXT_ERR_CMD_WRITE);
  EXPECT_EQ(logCount("CHIP:0x01 Ch:0x00 CIDSM Configure Error."), 1);
  // The 20-port card has no chip 2.
  VxtChips[2].slstCmd[1] = 0xFF;
  EXPECT_EQ(VxtSigInit(2, CARD_40SLI_20), 0);
  EXPECT_TRUE(cmds(2).empty());
}

TEST_F(VxtCard, LineModeRequestsFollowTheTableOfChipModes) {
  // The rows form one sequence, each starting from the mode and polarity the row before it left,
  // so they cannot be reordered or removed singly. VXT_LM_21 is refused in mode 1 but taken in
  // mode 3. Bit 31 set by VXT_LM_PRS survives the ring burst and VXT_LM_ACTIVE_KEEP. Requests and
  // chip modes are numbered separately: several requests lead to mode 3, yet a request of 3 is
  // refused.
  struct Step {
    uint8_t request;
    int result;
    int mode;            // the cached mode afterwards
    bool polarity;       // bit 31 afterwards
    int commands;        // sent (hook discriminator first when its enable was clear)
  } steps[] = {
      {VXT_LM_ACTIVE, VXT_ERR_LINE_MODE, 0, false, 0},  // not from mode 0
      {VXT_LM_STANDBY, 0, 2, false, 2},
      {VXT_LM_ACTIVE, 0, 3, false, 1},
      {VXT_LM_PRS, 0, 3, true, 1},
      {VXT_LM_RING_BURST, 0, 1, true, 1},
      {VXT_LM_21, VXT_ERR_LINE_MODE, 1, true, 0},
      {VXT_LM_ACTIVE_KEEP, 0, 3, true, 1},
      {VXT_LM_21, 0, 9, false, 1},
      {VXT_LM_21, 0, 9, false, 1},
      {VXT_LM_ACTIVE, VXT_ERR_LINE_MODE, 9, false, 0},
      {VXT_LM_DISABLED, 0, 0, false, 1},
      {VXT_LM_STANDBY_17, 0, 2, false, 1},
      {VXT_LM_ACTIVE_REV, 0, 3, true, 1},
      {VXT_LM_ACTIVE_14, 0, 3, false, 1},
      {3, VXT_ERR_LINE_MODE, 3, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(+s.request);
    // The first two arguments are chip and channel here, not slot and port as in the caller-ID and
    // tone calls.
    EXPECT_EQ(SliLineModeSet40sli(2, 6, s.request), s.result);
    EXPECT_EQ(VxtLineModeOf(2, 6), s.mode);
    EXPECT_EQ((VxtChips[2].line[6].lineMode[1] >> 31) == 1, s.polarity);
    auto c = cmds(2);
    ASSERT_EQ(c.size(), static_cast<size_t>(s.commands));
    if (s.commands == 2) {
      EXPECT_EQ(c[0], "W 6/1/5 C6 L20 : 80000000 00000000 00000000 00000000 00000000");
    }
    if (s.commands) {
      char want[48];
      snprintf(want, sizeof want, "W 1/0/7 C6 L4 : %08X", VxtChips[2].line[6].lineMode[1]);
      EXPECT_EQ(c.back(), want);
    }
  }
  // Under a ground-key condition every request is taken and nothing sent.
  VxtChips[2].gkLow[6] = 1;
  // The caller gets 0 although the line is not switched off: the cached mode stays 3.
  EXPECT_EQ(SliLineModeSet40sli(2, 6, VXT_LM_DISABLED), 0);
  EXPECT_EQ(VxtLineModeOf(2, 6), 3);
  EXPECT_TRUE(cmds(2).empty());
  // A failed send is the result.
  VxtChips[2].gkLow[6] = 0;
  chip(2).ffffReads = -1;
  EXPECT_EQ(SliLineModeSet40sli(2, 6, VXT_LM_STANDBY), VXT_ERR_CMD_WRITE);
  // The cached mode stays what the chip last took.
  EXPECT_EQ(VxtLineModeOf(2, 6), 3);
  // In the failure above the discriminator was already enabled, so the mode command itself failed.
  // With the enable cleared, the discriminator command goes first and fails. Its cached word must
  // stay 0, or the next request would leave it out.
  VxtChips[2].line[6].hookDsc[1] = 0;
  EXPECT_EQ(SliLineModeSet40sli(2, 6, VXT_LM_STANDBY), VXT_ERR_CMD_WRITE);
  EXPECT_EQ(VxtChips[2].line[6].hookDsc[1], 0u);
  EXPECT_EQ(VxtLineModeOf(2, 6), 3);
}

// The 40-port card's operations reach the driver on a slot of type 5 or 4
// (whatever slot holds it, the chips are behind slot 0's engine).
TEST_F(VxtCard, TheDispatchLayerReachesTheDriverOnSlotsOfType5And4) {
  for (uint8_t type : {CARD_40SLI, CARD_40SLI_20}) {
    SCOPED_TRACE(+type);
    SlotCardTypeSetDefaults();
    SlotCardType[2] = type;
    // This also drops the cached tone codes. Without it the second round would find its codes
    // already there and send no tone data, and the command list below would not match.
    memset(VxtChips, 0, sizeof VxtChips);
    for (uint8_t c = 0; c < kVxtChips; c++) {
      VxtSigTemplatesBuild(c, CARD_40SLI);
      VxtChips[c].flags = kVxtFlagReady | kVxtFlagConfigured;
      cmds(c);
    }
    EXPECT_EQ(SliPortCount(2), type == CARD_40SLI ? 40 : 20);
    EXPECT_EQ(IsVxtCard(2), 1);
    // Port 17 is channel 1 of chip 1, though the card is in slot 2. 400 Hz gives 3276.8, cut to
    // 3276 = 0x0CCC, and the absent second tone gives 0.
    SliToneGenStart(2, 17, 400, 0, -19);
    SliToneGenStop(2, 17);
    EXPECT_EQ(cmds(1), (std::vector<std::string>{"W 6/6/11 C1 L20 : 0CCC0000 00000000 00000000 00000000 00000000",
                                                 "W 6/2/3 C1 L4 : 80000000", "W 6/2/3 C1 L4 : 00000000"}));
    auto date = bytes("0101");
    SliCidsOff(2, 5);
    SliCidSend(2, 5, 4, date.data(), 0, nullptr, 0, nullptr);
    EXPECT_EQ(SliCidBusyGet(2, 5), 1);
    SliCidStop(2, 5);
    SliCidsOn(2, 5);
    // Sender off, buffer, start, stop and sender on make five.
    EXPECT_EQ(cmds(0).size(), 5u);
    EXPECT_EQ(SliCidBusyGet(2, 5), 0);
    // Events of chip 0, and the queries.
    chip(0).injectEvent(ev(1, 2, 5, {10}));
    chip(0).injectEvent(ev(1, 2, 5, {12}));
    chip(0).injectEvent(ev(1, 1, 5, {1}));
    chip(0).injectEvent(ev(2, 0, 5, {0x18}));
    chip(0).injectEvent(ev(1, 0, 5, {0}));
    chip(0).injectEvent(ev(7, 11, 7, {0x200}));
    // One poll for each of the six injected events.
    for (int i = 0; i < 6; i++) VxtIntPoll();
    EXPECT_EQ(SliHookStateGet(2, 5), 1);
    EXPECT_EQ(SliHookFlashGet(2, 5), 1);
    EXPECT_EQ(SliHookFlashGet(2, 5), 0);
    EXPECT_EQ(SliOffHookGet(2, 5), 1);
    uint8_t d = 0;
    EXPECT_EQ(SliDigitGet(2, 5, &d), 1);
    EXPECT_EQ(d, 8);
    EXPECT_EQ(SliPortEventPoll(2, 5), 1);
    char text[kCardErrTextLen] = {};
    EXPECT_EQ(SliCardErrCheck(2, text), 1);
    EXPECT_STREQ(text, "Chip 0 Ch 7 SSI comm error detected");
    // Chip 2's error is seen on the 40-port card only.
    VxtChips[2].status[0].ssiError = 1;
    // The 0 on the 20-port card also shows that the check before it used up chip 0's error.
    EXPECT_EQ(SliCardErrCheck(2, text), type == CARD_40SLI ? 1 : 0);
    EXPECT_EQ(cmds(0), (std::vector<std::string>{"W 6/7/1 C0 L4 : 00000000"}));
    // Ports beyond the card reach no chip.
    SliToneGenStart(2, 40, 400, 0, 0);
    SliCidSend(2, 200, 4, date.data(), 0, nullptr, 0, nullptr);
    for (int c = 0; c < kVxtChips; c++) EXPECT_TRUE(cmds(c).empty());
    EXPECT_EQ(SliDigitGet(2, 40, &d), 0);
  }
  // Another card type in the slot reaches nothing.
  SlotCardType[2] = CARD_NONE;
  EXPECT_EQ(SliPortCount(2), 0);
  SliToneGenStart(2, 1, 400, 0, 0);
  EXPECT_TRUE(cmds(0).empty());
}

}  // namespace
