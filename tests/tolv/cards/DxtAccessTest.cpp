/*
 * Drives the DXT access calls against a model of the chip and checks the SPI bytes, return codes,
 * console and log lines, and the sleeps on a virtual clock. The tests climb through the layers:
 * raw register transfers, the waits for inbox room and outbox data, commands written and read
 * through those waits, and the event mailbox. A few tests pin the model's own rules on framing and
 * download mode, since the others rely on them. Model flags such as roomStuck, ackStuck and
 * boxLenForced bring about the failures, and the fixture's records are cleared between steps
 * wherever a count has to start from zero.
 */
#include "DxtFixture.h"

using namespace dxttest;

namespace {
using Strings = std::vector<std::string>;
}

// Two ports share a chip, and within a chip the channels run backwards: port 2 is chip 1 channel
// 1, port 3 is chip 1 channel 0. The third check proves that the reverse mapping agrees.
TEST(DxtPorts, PortsMapToChipAndChannel) {
  struct {
    uint8_t port, chip, chan;
  } cases[] = {{0, 0, 1}, {1, 0, 0}, {2, 1, 1}, {3, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(DxtPortChip(c.port), c.chip) << +c.port;
    EXPECT_EQ(DxtPortChan(c.port), c.chan) << +c.port;
    EXPECT_EQ(DxtChanPort(c.chip, c.chan), c.port);
  }
  EXPECT_EQ(SliPortCount4sli(0), 4);
}

// The second header byte is the register address, with bit 0 set when a transfer runs on into the
// following registers: DXT_HOST_CFG gives 06 for 2 bytes and 07 for 6. The mailboxes keep bit 0
// clear even for 36 bytes, because their words go through one address. The first byte is BE for a
// read and 7E for a write.
TEST_F(Dxt, HeadersFollowTheBitZeroRule) {
  struct {
    uint8_t reg;
    uint32_t count;
    const char* header;
  } cases[] = {{DXT_BOX_LEN, 2, "BE 18"}, {DXT_IEN1, 4, "BE 09"}, {DXT_CMD_BOX, 36, "BE 14"},
               {DXT_EVT_BOX, 4, "BE 16"}, {DXT_CMD_BOX, 2, "BE 14"}, {DXT_HOST_CFG, 6, "BE 07"}};
  for (const auto& c : cases) {
    bus.clearSpiTransfers();
    uint16_t out[32];
    DXT_SpiRead(kSlot, 0, c.reg, out, c.count);
    Strings x = xfers();
    ASSERT_EQ(x.size(), 1u);
    // The first 12 characters hold slot, chip, direction and the two header bytes; the data after
    // them is not compared.
    EXPECT_EQ(x[0].substr(0, 12), std::string("S1C0 R ") + c.header) << x[0];
  }
  bus.clearSpiTransfers();
  uint16_t w[2] = {0x8001, 0x0B03};
  DXT_SpiWrite(kSlot, 1, DXT_IEN1, w, 4);
  DXT_SpiWrite(kSlot, 1, DXT_HOST_CFG, w, 2);
  EXPECT_EQ(xfers(), (Strings{"S1C1 W 7E 09 80 01 0B 03", "S1C1 W 7E 06 80 01"}));
  // The second word landed in the next register, which is what bit 0 of the header asks for.
  EXPECT_EQ(chip(1).reg(DXT_IEN1), 0x8001);
  EXPECT_EQ(chip(1).reg(DXT_IEN2), 0x0B03);
  uint16_t back[2] = {};
  DXT_SpiRead(kSlot, 1, DXT_IEN1, back, 4);
  EXPECT_EQ(back[0], 0x8001);  // most significant byte first on the wire, host order here
  EXPECT_EQ(back[1], 0x0B03);
}

TEST_F(Dxt, LongTransfersGoInPiecesOf64Bytes) {
  uint16_t data[50];
  for (int i = 0; i < 50; i++) data[i] = static_cast<uint16_t>(0x0100 * i + 0x10 + i);
  chip(0).roomStuck = true;  // keep the words out of the command framing
  DXT_SpiWrite(kSlot, 0, DXT_CMD_BOX, data, 100);
  auto x = bus.spiTransfers();
  // 100 bytes split into 64 and 36, and both pieces get their own 2-byte header, hence 66 and 38
  // bytes sent. Word 32 is the first of the second piece: 0x2000 + 0x10 + 32 = 0x2030.
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].sent.size(), 66u);
  EXPECT_EQ(x[1].sent.size(), 38u);
  EXPECT_EQ(x[0].sent[0], 0x7E);
  EXPECT_EQ(x[0].sent[1], 0x14);
  EXPECT_EQ(x[1].sent[1], 0x14);
  EXPECT_EQ(x[0].sent[2], 0x00);  // word 0 high byte first
  EXPECT_EQ(x[0].sent[3], 0x10);
  EXPECT_EQ(x[1].sent[2], 0x20);  // word 32
  EXPECT_EQ(x[1].sent[3], 0x30);

  // A read of 100 bytes: two reads of 64 and 36 with the same header.
  bus.clearSpiTransfers();
  chip(0).roomStuck = false;
  uint16_t cmd[2] = {DxtCmd1(1, 0) | DXT_CMD1_READ, DxtCmd2(0, 9, 96)};
  DXT_SpiWrite(kSlot, 0, DXT_CMD_BOX, cmd, 4);
  // The reply is two header words followed by 96 bytes of data, so 2 + 48 = 50 words wait to be
  // read.
  ASSERT_EQ(chip(0).outboxWords(), 50u);
  bus.clearSpiTransfers();
  uint16_t out[50];
  DXT_SpiRead(kSlot, 0, DXT_CMD_BOX, out, 100);
  x = bus.spiTransfers();
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0].len, 64);
  EXPECT_EQ(x[1].len, 36);
  EXPECT_EQ(out[0], cmd[0]);
  EXPECT_EQ(out[1], cmd[1]);
  EXPECT_EQ(chip(0).outboxWords(), 0u);
}

// The console texts are checked for the reads and the log texts for the writes. A zero length
// sends no read, while an odd one is reported and still goes out.
TEST_F(Dxt, LengthWarningsDoNotStopTheTransfer) {
  uint16_t out[2];
  DXT_SpiRead(kSlot, 0, DXT_BOX_LEN, out, 0);
  DXT_SpiRead(kSlot, 0, DXT_BOX_LEN, out, 3);
  EXPECT_EQ(lines(), (Strings{"DXT spi read length is 0. this is now allowed.",
                              "DXT spi read length is odd. this is now allowed."}));
  EXPECT_EQ(xfers().size(), 1u);  // the 3-byte read went out, the empty one did not
  DXT_SpiWrite(kSlot, 0, DXT_HOST_CFG, out, 0);
  DXT_SpiWrite(kSlot, 0, DXT_HOST_CFG, out, 3);
  EXPECT_EQ(logCount("DXT spi write length is 0."), 1);
  EXPECT_EQ(logCount("DXT spi write length is odd."), 1);
}

// The low byte of the register is room and the high byte is waiting data, both in words, while the
// callers pass bytes. Room for 5 words therefore satisfies 10 bytes but not 12, and 3 waiting
// words satisfy 6 bytes but not 7.
TEST_F(Dxt, InboxRoomIsCountedInWords) {
  chip(0).boxLenForced = true;
  chip(0).boxLenValue = 0x0305;  // room 5 words, 3 words in the outbox
  EXPECT_EQ(DXT_InboxWait(kSlot, 0, 10), 0);
  uint16_t expect = 6;
  EXPECT_EQ(DXT_OutboxWait(kSlot, 0, &expect), 0);
  EXPECT_EQ(expect, 6);
  expect = 7;
  EXPECT_EQ(DXT_OutboxWait(kSlot, 0, &expect), 4);
  EXPECT_EQ(sleep.clock.sleeps().size(), 1000u);  // 1000 polls, 5 us apart
  EXPECT_EQ(sleep.clock.nowUs(), 5000u);
  // Clearing the clock makes the next count cover the inbox wait alone, which polls ten times as
  // often as the outbox wait before giving up.
  sleep.clock.clear();
  lines().clear();
  EXPECT_EQ(DXT_InboxWait(kSlot, 0, 12), 2);
  EXPECT_EQ(sleep.clock.sleeps().size(), 10000u);
}

// An inbox that never frees: 10000 polls, the reset with its wait, one log
// and one console line, and the command is not sent.
TEST_F(Dxt, FullInboxIsResetAndTheCommandIsNotSent) {
  DxtModel& m = chip(1);
  m.roomStuck = true;
  m.ackBusyReads = 3;
  uint16_t cmd[3] = {DxtCmd1(1, 0), DxtCmd2(0, 7, 0), 0x0002};
  // Result 3 is the command layer's own code; the inbox wait underneath returns 2 for the same
  // timeout.
  EXPECT_EQ(DXT_CmdWrite(kSlot, 1, cmd, 2), 3);
  EXPECT_EQ(sleep.clock.sleeps().size(), 10000u);
  EXPECT_EQ(m.inboxResets, 1);
  // The model names registers in decimal, so 28 is the address 1C seen in the transfers below.
  EXPECT_EQ(m.regWrites, (Strings{"28=0001"}));
  EXPECT_TRUE(m.cmds.empty());
  EXPECT_EQ(m.boxLenReads, 10000);
  EXPECT_EQ(m.ackReads, 4);  // three busy reads and the one that ends the wait
  Strings x = xfers();       // the latest transfers
  // The tail is six transfers: the last poll of the room, the reset write and four reads of the
  // acknowledge register.
  ASSERT_GE(x.size(), 6u);
  EXPECT_EQ(x[x.size() - 6], "S1C1 R BE 18 : 00 00");
  EXPECT_EQ(x[x.size() - 5], "S1C1 W 7E 1C 00 01");
  for (size_t i = x.size() - 4; i < x.size(); i++) EXPECT_EQ(x[i].substr(0, 12), "S1C1 R BE 1C");
  const char* wait = "[DXT] SLOT:0x01 CHIP:0x01 exceeded maximum wait time or device error, reset the command-inbox";
  EXPECT_EQ(lines(), (Strings{wait, "DXT slot:01 chip:01 not enough space in command "}));
  EXPECT_EQ(logCount(wait), 1);
  EXPECT_EQ(logCount("not enough space in command"), 1);
}

// A reset that is never acknowledged must not hang the caller: the second wait has its own limit,
// and the result is still the 2 of an ordinary timeout.
TEST_F(Dxt, InboxResetWaitEndsAfter100000Reads) {
  DxtModel& m = chip(0);
  m.roomStuck = true;
  m.ackStuck = true;
  EXPECT_EQ(DXT_InboxWait(kSlot, 0, 4), 2);
  EXPECT_EQ(m.boxLenReads, 10000);
  EXPECT_EQ(m.ackReads, 100000);
}

TEST_F(Dxt, CommandWriteSetsLengthAndFramesTheCommand) {
  uint16_t cmd[4] = {DxtCmd1(1, 1), DxtCmd2(0, 14, 0), 0x4F00, 0x7800};
  EXPECT_EQ(DXT_CmdWrite(kSlot, 0, cmd, 4), 0);
  // The call writes the byte count into the caller's own second word, so a LENGTH of 0 passed in
  // is replaced and the buffer can't be const.
  EXPECT_EQ(cmd[1], DxtCmd2(0, 14, 4));
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/14 c1 L4 4F00 7800"}));
  Strings x = xfers();
  EXPECT_EQ(x.back(), "S1C0 W 7E 14 01 01 0E 04 4F 00 78 00");
  EXPECT_TRUE(lines().empty());
}

// The chip takes a transfer only with its framing byte: a write framed
// 00 14 with a whole command is lost, a read framed 00 clocks in zeros and
// leaves the outbox as it was; the same bytes framed 7E run the command.
TEST_F(Dxt, ModelTakesOnlyTransfersFramedWith7EOrBE) {
  const uint8_t cmd[] = {0x14, 0x01, 0x01, 0x0E, 0x04, 0x4F, 0x00, 0x78, 0x00};
  struct {
    uint8_t frame;
    size_t cmds;
    int bad;
  } writes[] = {{0x00, 0, 1}, {0xBE, 0, 2}, {0x7F, 0, 3}, {0x7E, 1, 3}};
  // The bad-frame count runs on through the rows: three wrong frames bring it to 3 and the good
  // one leaves it there, with the single command accepted.
  for (const auto& w : writes) {
    uint8_t x[1 + sizeof cmd];
    x[0] = w.frame;
    memcpy(x + 1, cmd, sizeof cmd);
    SLI_SPI_WRITE(kSlot, 0, x, sizeof x);
    EXPECT_EQ(chip(0).cmds.size(), w.cmds) << std::hex << +w.frame;
    EXPECT_EQ(chip(0).badFrames, w.bad) << std::hex << +w.frame;
  }
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/14 c1 L4 4F00 7800"}));
  EXPECT_EQ(chip(0).inboxWords(), 0u);
  // A read: the revision reply waits in the outbox.
  uint16_t rd[2] = {DxtCmd1(1, 0) | DXT_CMD1_READ, DxtCmd2(0, 0, 6)};
  DXT_SpiWrite(kSlot, 0, DXT_CMD_BOX, rd, 4);
  ASSERT_EQ(chip(0).outboxWords(), 5u);
  // 7E is right for a write but wrong at the head of a read.
  const uint8_t wrongHead[2] = {0x7E, 0x14};
  uint8_t in[10];
  // The fill pattern proves that the zeros found afterwards were really clocked in and are not
  // what the buffer held before.
  memset(in, 0xAA, sizeof in);
  SLI_SPI_READ(kSlot, 0, wrongHead, 2, in, sizeof in);
  EXPECT_EQ(std::vector<uint8_t>(in, in + sizeof in), std::vector<uint8_t>(sizeof in, 0));
  EXPECT_EQ(chip(0).outboxWords(), 5u);
  EXPECT_EQ(chip(0).badFrames, 4);
  uint16_t reply[5] = {};
  DXT_SpiRead(kSlot, 0, DXT_CMD_BOX, reply, 10);
  EXPECT_EQ(reply[0], rd[0]);
  EXPECT_EQ(chip(0).outboxWords(), 0u);
}

// An odd LENGTH: the last word's high byte goes out alone and the chip
// takes it as a whole word.
TEST_F(Dxt, OddLengthCommandIsFramedWhole) {
  uint16_t cmd[4] = {DxtCmd1(1, 0), DxtCmd2(0, 6, 0), 0x0102, 0x0304};
  // The 2 header words and 3 data bytes make 7 bytes after the SPI header. LENGTH stays 3 on the
  // wire, although the model stores two whole data words.
  EXPECT_EQ(DXT_CmdWrite(kSlot, 0, cmd, 3), 0);
  EXPECT_EQ(xfers().back(), "S1C0 W 7E 14 01 00 06 03 01 02 03");
  EXPECT_EQ(cmds(0), (Strings{"W 1/0/6 c0 L3 0102 0300"}));
  EXPECT_EQ(chip(0).inboxWords(), 0u);
}

TEST_F(Dxt, ModelKeepsDownloadWordsApart) {
  uint16_t words[2] = {0x0304, 0x0102};
  // While the boot control register holds 3, words sent to the command box are kept as download
  // data. Writing 0 afterwards returns the box to command framing, so later commands depend on
  // that last write.
  DXT_RegWrite(kSlot, 1, DXT_BOOT_CTRL, 3);
  DXT_SpiWrite(kSlot, 1, DXT_CMD_BOX, words, 4);
  DXT_RegWrite(kSlot, 1, DXT_BOOT_CTRL, 0);
  EXPECT_EQ(chip(1).bootWords, (std::vector<uint16_t>{0x0304, 0x0102}));
  EXPECT_TRUE(chip(1).cmds.empty());
  EXPECT_EQ(chip(1).inboxWords(), 0u);
  EXPECT_EQ(chip(1).regWrites, (Strings{"32=0003", "32=0000"}));
}

TEST_F(Dxt, BcLineIsReportedAndTheCommandStillSent) {
  uint16_t cmd[3] = {static_cast<uint16_t>(DxtCmd1(1, 0) | DXT_CMD1_BC), DxtCmd2(0, 7, 2), 3};
  EXPECT_EQ(DXT_CmdWrite(kSlot, 0, cmd, 2), 0);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].rfind("sli_card_api_4sli:", 0) == 0);
  // The text between the file name and the message is left unchecked, so moving the assertion
  // within its source does not break the test.
  EXPECT_NE(lines()[0].find(": Assertion !(pCmd[0] & DXT_CMD1_BC) failed!"), std::string::npos);
  EXPECT_EQ(chip(0).cmds.size(), 1u);
  lines().clear();
  uint16_t rd[8] = {static_cast<uint16_t>(DxtCmd1(1, 0) | DXT_CMD1_BC), DxtCmd2(0, 0, 0)};
  EXPECT_EQ(DXT_CmdRead(kSlot, 0, rd, rd, 6), 0);
  // A read builds its request and hands it to the write call, so one bad header is reported twice.
  EXPECT_EQ(lines().size(), 2u);  // the read's own check and the write's
}

// Unlike the waiting write, this call looks at the room once and never sleeps. With 3 words free,
// 4 header bytes plus 4 of data are refused and 4 plus 2 fit exactly. It sends LENGTH as the
// caller set it, so the caller must fill it in.
TEST_F(Dxt, CommandWriteNowNeedsRoomAtOnce) {
  DxtModel& m = chip(0);
  m.boxLenForced = true;
  m.boxLenValue = 0x0003;  // 6 bytes of room
  uint16_t cmd[3] = {DxtCmd1(1, 0), DxtCmd2(0, 7, 2), 3};
  EXPECT_EQ(DXT_CmdWriteNow(kSlot, 0, cmd, 4), 2);
  EXPECT_TRUE(sleep.clock.sleeps().empty());
  // The single transfer is the read of the room; no command bytes followed it.
  EXPECT_EQ(xfers().size(), 1u);
  EXPECT_EQ(DXT_CmdWriteNow(kSlot, 0, cmd, 2), 0);
  EXPECT_EQ(cmd[1], DxtCmd2(0, 7, 2));  // LENGTH untouched
  EXPECT_EQ(xfers().back(), "S1C0 W 7E 14 01 00 07 02 00 03");
}

TEST_F(Dxt, ReadCommandGetsItsReply) {
  chip(1).setReply(1, 0, 0, 0, {0x0C00, 0x1111, 0x0008});
  // One buffer serves as request and reply. The call sets the read bit and LENGTH, sends the two
  // header words, then reads 4 + 6 = 10 bytes back over them, so the buffer needs two words beyond
  // the data.
  uint16_t cmd[8] = {DxtCmd1(1, 0), DxtCmd2(0, 0, 0)};
  EXPECT_EQ(DXT_CmdRead(kSlot, 1, cmd, cmd, 6), 0);
  EXPECT_EQ(cmd[0], DxtCmd1(1, 0) | DXT_CMD1_READ);
  EXPECT_EQ(cmd[1], DxtCmd2(0, 0, 6));
  EXPECT_EQ(cmd[2], 0x0C00);
  EXPECT_EQ(cmd[4], 0x0008);
  EXPECT_EQ(cmds(1), (Strings{"R 1/0/0 c0 L6"}));
  EXPECT_EQ(xfers().back(), "S1C1 R BE 14 : 81 00 00 06 0C 00 11 11 00 08");
}

// A reply one word too long: 5 with the line, the outbox drained, and the
// next read succeeds.
TEST_F(Dxt, OverlongReplyIsDrainedAndTheNextReadSucceeds) {
  DxtModel& m = chip(0);
  m.extraReplyWord = true;
  m.setReply(1, 0, 5, 1, {1, 2, 3});
  uint16_t cmd[16] = {DxtCmd1(1, 1), DxtCmd2(0, 5, 0)};
  // Three data words and two header words make the expected 10 bytes; the extra word makes it 12.
  // Without the draining, the left-over words would be taken for the start of the next reply.
  EXPECT_EQ(DXT_CmdRead(kSlot, 0, cmd, cmd, 6), 5);
  EXPECT_EQ(lines(), (Strings{"[DXT] SLOT:01 CHIP:00 more data in command outbox(12) than expected(10)"}));
  EXPECT_EQ(logCount("more data in command outbox(12) than expected(10)"), 1);
  EXPECT_EQ(m.outboxWords(), 0u);
  m.extraReplyWord = false;
  uint16_t again[16] = {DxtCmd1(1, 1), DxtCmd2(0, 5, 0)};
  EXPECT_EQ(DXT_CmdRead(kSlot, 0, again, again, 6), 0);
  EXPECT_EQ(again[2], 1);
  EXPECT_EQ(again[4], 3);
}

TEST_F(Dxt, ReadCommandFailures) {
  // No reply: the outbox wait runs out.
  DxtModel& m = chip(0);
  m.boxLenForced = true;
  m.boxLenValue = 0x0040;  // room, never a reply
  uint16_t cmd[8] = {DxtCmd1(1, 0), DxtCmd2(0, 0, 0)};
  // The request goes out, as there is room, and then the outbox wait uses up its 1000 polls.
  EXPECT_EQ(DXT_CmdRead(kSlot, 0, cmd, cmd, 6), 5);
  EXPECT_EQ(lines(), (Strings{"[DXT] SLOT:01 CHIP:00 expected read command data not available"}));
  EXPECT_EQ(sleep.clock.sleeps().size(), 1000u);
  // No room for the request.
  lines().clear();
  m.boxLenValue = 0x0000;
  EXPECT_EQ(DXT_CmdRead(kSlot, 0, cmd, cmd, 6), 5);
  // Three layers report in turn: the inbox wait, the command write and the read itself. The result
  // is again 5, so only the lines tell the two failures apart.
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines()[2], "DXT slot:01 chip:00 writing read request fails");
  EXPECT_EQ(logCount("writing read request fails"), 1);
}

TEST_F(Dxt, EventMailboxRead) {
  DxtModel& m = chip(1);
  uint16_t buf[32];
  // The length goes in as 64 and comes back as the size of the event in bytes, here 8 for four
  // words, so it is set again before the last call. An empty mailbox gives 6.
  uint16_t len = 64;
  EXPECT_EQ(DXT_EventMailboxRead(kSlot, 1, buf, &len), 6);
  m.pushEvent({0x0701, 0x0504, 0x0000, 0x0031});
  EXPECT_EQ(DXT_EventMailboxRead(kSlot, 1, buf, &len), 0);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(buf[0], 0x0701);
  EXPECT_EQ(buf[3], 0x0031);
  EXPECT_EQ(xfers().back().substr(0, 12), "S1C1 R BE 16");
  // 34 words are 68 bytes, just over the 64-byte limit.
  std::vector<uint16_t> many(34, 0x0700);
  m.pushEvent(many);
  len = 64;
  EXPECT_EQ(DXT_EventMailboxRead(kSlot, 1, buf, &len), 33);
  EXPECT_EQ(logCount("[DXT] SLOT:01 CHIP:0x01 Out Data Exdeed 64 Bytes!"), 1);
  EXPECT_EQ(m.reg(DXT_EVT_LEN), 0);  // nothing taken (the register is computed)
}

TEST_F(Dxt, DriverResetClearsTheRecordsAndSelectsTheDefaultImage) {
  DxtSlotState[2][1].flags = 0x51;
  DxtSlotState[0][0].chan[1].hookState = 1;
  // Selecting another image first makes the return to the default visible. The log is read after
  // this step because the selection writes a line of its own.
  SliBbdSelect4sli(61);
  std::string before = logText();
  SliDrvReset4sli();
  EXPECT_EQ(DxtSlotState[2][1].flags, 0u);
  EXPECT_EQ(DxtSlotState[0][0].chan[1].hookState, 0);
  EXPECT_EQ(DxtBbdImage, ChipImages[kImgDxtBbdKorUsa].data);
  EXPECT_EQ(DxtBbdImageSize, 402u);
  EXPECT_EQ(logText(), before);  // no log line
}
