// VXT chip access on the chip model: register reads and their retries, the
// inbox and outbox waits, command framing and the transfer pieces.
#include "VxtFixture.h"
#include "data/ChipImages.h"

namespace {
using vxttest::consoleLines;
using vxttest::VxtCard;

// The command header's fields in their bits, built and read back; an event's
// channel is the whole byte of bits 16 to 23.
TEST(VxtCmdHeader, FieldsInTheirBits) {
  // Each field is masked to its width, so an oversized value cannot spill into its neighbour: in
  // the last row module 9 becomes 1 and LENGTH 0x1FF becomes 0xFF. Module and id share a byte, so
  // module 7 with id 28 gives 7 << 5 | 28 = 0xFC.
  struct {
    uint32_t cls, module, id, chan, len;
    uint32_t word;
  } cases[] = {{1, 0, 13, 3, 56, 0x01030D38}, {6, 7, 28, 15, 4, 0x060FFC04}, {9, 1, 1, 0, 4, 0x09002104},
               {0x3F, 9, 0x3F, 0x1F, 0x1FF, 0x1F0F3FFF}};
  for (const auto& c : cases) {
    const VxtCmdHeader h = VxtCmdHeader::of(c.cls, c.module, c.id, c.chan, c.len);
    EXPECT_EQ(h.word, c.word) << std::hex << c.word;
    EXPECT_EQ(VxtHdr(c.cls, c.module, c.id, c.chan, c.len), c.word);
    EXPECT_EQ(h.cmdClass(), c.cls & 0x1F);
    EXPECT_EQ(h.module(), c.module & 7);
    EXPECT_EQ(h.cmdId(), c.id & 0x1F);
    EXPECT_EQ(h.chan(), c.chan & 0xF);
    EXPECT_EQ(h.length(), c.len & 0xFF);
    EXPECT_FALSE(h.readFlag());
  }
  // Bit 31 is the read flag, above class 9. The builder keeps four channel bits, but chan()
  // returns all eight, so 0xA5 comes back whole.
  const VxtCmdHeader event{0x89A52304};
  EXPECT_TRUE(event.readFlag());
  EXPECT_EQ(event.cmdClass(), 9);
  EXPECT_EQ(event.chan(), 0xA5);
  EXPECT_EQ(VxtHdrChan(event.word), 0xA5);
  EXPECT_EQ(&VxtFwImage(), &ChipImages[kImgVxtFw]);
  EXPECT_EQ(VxtFwImage().size, 81364u);
}

TEST_F(VxtCard, RegisterReadRetriesWhileTheChipAnswers0xFFFF) {
  ASSERT_EQ(VxtRegWrite(1, VXT_HOST_CFG, 0x0002), 0);
  struct {
    // Number of 0xFFFF answers before the real value; with -1 they never stop.
    int ffff;
    int result;
    uint16_t value;
  } cases[] = {{0, 0, 2}, {100, 0, 2}, {101, VXT_ERR_REG_READ, 0x5555}, {-1, VXT_ERR_REG_READ, 0x5555}};
  // One try and 100 retries make 101 transfers, so 100 bad answers still succeed on the last one
  // and 101 fail. A failed read leaves the caller's variable alone, which the 0x5555 shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ffff);
    chip(1).ffffReads = c.ffff;
    // Taking the transfer list empties it, so the count below covers this case alone.
    xfers();
    int before = logCount("VXT CHIP 1 ERROR: SPI Read problem");
    uint16_t v = 0x5555;
    EXPECT_EQ(VxtRegRead(1, VXT_HOST_CFG, &v), c.result);
    EXPECT_EQ(v, c.value);
    auto x = xfers();
    EXPECT_EQ(x.size(), c.result ? 101u : c.ffff + 1u);
    EXPECT_EQ(x.back().substr(0, 14), "S0C1 R BE 06 :");
    EXPECT_EQ(logCount("VXT CHIP 1 ERROR: SPI Read problem") - before, c.result ? 1 : 0);
  }
  // No pause between the tries.
  EXPECT_TRUE(sleep.clock.sleeps().empty());
}

TEST_F(VxtCard, AChipSwitchedOffOnTheBoardReadsAsAbsent) {
  bus.setChipFault(0, 1u << 2);
  uint16_t v = 0;
  // The error is the same as for a chip that keeps answering 0xFFFF, so a caller cannot tell the
  // two apart by it.
  EXPECT_EQ(VxtRegRead(2, VXT_HOST_INT1, &v), VXT_ERR_REG_READ);
  bus.setChipFault(0, 0);
  EXPECT_EQ(VxtRegRead(2, VXT_HOST_INT1, &v), 0);
}

TEST_F(VxtCard, RegisterWritesAreFramedWithTheRegisterMostSignificantByteFirst) {
  VxtRegWrite(0, VXT_IEN1, 0x801F);
  EXPECT_EQ(xfers(), (std::vector<std::string>{"S0C0 W 7E 08 80 1F"}));
  EXPECT_EQ(regWrites(0), (std::vector<std::string>{"IEN1 <- 801F"}));
}

TEST_F(VxtCard, TransferFormsAndTheirRefusals) {
  uint8_t out[4] = {0xBE, 0x10, 0, 0}, in[4] = {};
  // A write of the opcode alone is refused, and so is a read that sends more than the two framing
  // bytes. Both return 0 and leave the bus untouched.
  EXPECT_EQ(VxtSpiTransfer(0, out, 1, nullptr, 0), 0);
  EXPECT_EQ(VxtSpiTransfer(0, out, 3, in, 2), 0);
  EXPECT_TRUE(xfers().empty());
  EXPECT_EQ(logCount("SPI Error. write_len is 1."), 1);
  EXPECT_EQ(logCount("SPI Error. write/read can not be done simultaneously."), 1);
  EXPECT_EQ(VxtSpiTransfer(0, out, 2, in, 2), 2);
  uint8_t w[3] = {0x7E, 6, 1};
  // The result of a write counts the framing: 3 for one data byte.
  EXPECT_EQ(VxtSpiTransfer(0, w, 3, nullptr, 0), 3);
  EXPECT_EQ(xfers().size(), 2u);
}

// The engine moves 128 bytes with the framing: write pieces carry 126 data
// bytes, read pieces 128.
TEST_F(VxtCard, LongPortAccessesAreCutIntoPieces) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  // 300 bytes go out as 126 + 126 + 48. Each piece repeats the opcode and the same box address,
  // since the box is a port and the address does not advance. The running offset proves that the
  // pieces join without gap or overlap.
  VxtPortWrite(0, VXT_EVT_BOX, data.data(), 300);
  auto tr = bus.spiTransfers();
  ASSERT_EQ(tr.size(), 3u);
  size_t at = 0;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(tr[i].op, GwSimSpiXfer::Write);
    EXPECT_EQ(tr[i].sent[0], 0x7E);
    EXPECT_EQ(tr[i].sent[1], VXT_EVT_BOX);
    EXPECT_EQ(tr[i].sent.size() - 2, i < 2 ? 126u : 48u);
    EXPECT_TRUE(std::equal(tr[i].sent.begin() + 2, tr[i].sent.end(), data.begin() + static_cast<long>(at)));
    at += tr[i].sent.size() - 2;
  }
  bus.clearSpiTransfers();
  uint8_t out[200];
  // 200 bytes come in as 128 + 72; the two framing bytes sent do not count towards a read piece's
  // length.
  VxtPortRead(0, VXT_EVT_BOX, out, 200);
  tr = bus.spiTransfers();
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0].sent, (std::vector<uint8_t>{0xBE, VXT_EVT_BOX}));
  EXPECT_EQ(tr[1].sent, (std::vector<uint8_t>{0xBE, VXT_EVT_BOX}));
  EXPECT_EQ(tr[0].len, 128);
  EXPECT_EQ(tr[1].len, 72);
}

TEST_F(VxtCard, CommandsAreRoundedToWholeWordsUpTo128Bytes) {
  // LENGTH leaves out the four header bytes, so a payload of 6 is padded to 8 and 12 bytes are
  // written. 124 just reaches the limit of 128. 125 rounds up to 128, makes 132 with the header
  // and is refused before any byte reaches the command box.
  struct {
    int length;
    int result;
    int wireBytes;     // bytes written to the command box
    uint8_t wireLen;   // LENGTH on the wire
  } cases[] = {{6, 0, 12, 8}, {8, 0, 12, 8}, {124, 0, 128, 124}, {125, VXT_ERR_CMD_WRITE, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    uint32_t cmd[33] = {VxtHdr(1, 0, 13, 3, 0)};
    for (int i = 1; i < 33; i++) cmd[i] = 0x01010101u * static_cast<uint32_t>(i);
    // Drops the transfers of the case before, because the loop below reads the bus list directly.
    xfers();
    chip(0).commands.clear();
    EXPECT_EQ(VxtCmdSend(0, cmd, c.length, nullptr, 0), c.result);
    int wire = 0;
    std::vector<int> pieces;
    // Other register accesses of the send may be in the same list, so only writes to the command
    // box count, less their two framing bytes.
    for (const auto& x : bus.spiTransfers())
      if (x.op == GwSimSpiXfer::Write && x.sent[1] == VXT_CMD_BOX) {
        pieces.push_back(static_cast<int>(x.sent.size()) - 2);
        wire += pieces.back();
      }
    EXPECT_EQ(wire, c.wireBytes);
    // A 128-byte command goes out as pieces of 126 and 2 bytes.
    if (c.wireBytes == 128) {
      EXPECT_EQ(pieces, (std::vector<int>{126, 2}));
    }
    if (c.result) {
      EXPECT_TRUE(chip(0).commands.empty());
      EXPECT_EQ(logCount("[VXT] ERROR. VXT_CRL_CmdWrite nCount is 132"), 1);
      continue;
    }
    ASSERT_EQ(chip(0).commands.size(), 1u);
    EXPECT_EQ(VxtHdrLen(chip(0).commands[0][0]), c.wireLen);
    EXPECT_EQ(VxtHdrLen(cmd[0]), c.wireLen);  // the template keeps its last LENGTH
    EXPECT_EQ(chip(0).commands[0][1], 0x01010101u);
  }
}

TEST_F(VxtCard, AReadCommandWaitsForItsReplyInTheOutbox) {
  uint32_t cmd[2] = {VxtHdr(6, 7, 6, 0, 0), 0};
  uint32_t reply[2] = {};
  chip(1).replyDelayPolls = 3;
  // The reply length counts data bytes only. The buffer needs one word more, because the reply's
  // header lands in reply[0].
  EXPECT_EQ(VxtCmdSend(1, cmd, 0, reply, 4), 0);
  EXPECT_EQ(cmds(1), (std::vector<std::string>{"R 6/7/6 C0 L0"}));
  EXPECT_EQ(reply[1], 0x01020304u);
  EXPECT_EQ(VxtHdrLen(reply[0]), 4);
  EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 10, 10}));
  // The send sets the flag in the caller's own template, which is why reusing that template for a
  // write has to clear it.
  EXPECT_EQ(cmd[0] & kVxtReadFlag, kVxtReadFlag);
  EXPECT_EQ(chip(1).outboxBytes(), 0u);
  // Sent again as a write command, the flag is cleared.
  EXPECT_EQ(VxtCmdSend(1, cmd, 4, nullptr, 0), 0);
  EXPECT_EQ(cmd[0] & kVxtReadFlag, 0u);
}

TEST_F(VxtCard, AMissingReplyEndsTheWaitWithTheConsoleLine) {
  uint32_t cmd[1] = {VxtHdr(6, 7, 6, 0, 0)};
  uint32_t reply[2] = {};
  chip(0).replyNone = true;
  EXPECT_EQ(VxtCmdSend(0, cmd, 0, reply, 4), VXT_ERR_REPLY);
  EXPECT_EQ(consoleLines(), (std::vector<std::string>{"VXT CHIP 0: expected read command data not available"}));
  EXPECT_EQ(sleep.clock.sleeps().size(), 101u);
  // Expected bytes: 4 of header and 4 of data. A status register that cannot be read ends the wait
  // with its own code, not with VXT_ERR_REPLY.
  uint8_t exp = 8;
  chip(0).ffffReads = -1;
  EXPECT_EQ(VxtOutboxWait(0, &exp), VXT_ERR_REG_READ);
}

// An over-long reply is read out and dropped, so the next reply is sound.
TEST_F(VxtCard, AnOverLongReplyIsDrainedAndTheNextReadSucceeds) {
  uint32_t cmd[1] = {VxtHdr(6, 7, 14, 0, 0)};
  uint32_t reply[2] = {};
  chip(2).replyExtraWords = 1;
  chip(2).slst = 0x5A;
  // The outbox holds 12 bytes where 8 are expected. A word left behind would be taken for the
  // start of the next reply, so the outbox has to be emptied even though the call fails.
  EXPECT_EQ(VxtCmdSend(2, cmd, 0, reply, 4), VXT_ERR_OUTBOX_MORE);
  EXPECT_EQ(consoleLines(), (std::vector<std::string>{"VXT CHIP 2: more data in command outbox(12) than expected(8)"}));
  EXPECT_EQ(chip(2).outboxBytes(), 0u);
  chip(2).replyExtraWords = 0;
  EXPECT_EQ(VxtCmdSend(2, cmd, 0, reply, 4), 0);
  EXPECT_EQ(reply[1], 0x5Au);
}

TEST_F(VxtCard, TheInboxWaitHoldsAWriteUntilTheChipHasRoom) {
  const uint8_t six[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  chip(0).inboxRoom = 3;  // BOX_LEN 0x0003: six bytes of room
  EXPECT_EQ(VxtInboxWrite(0, six, 6), 0);
  EXPECT_TRUE(sleep.clock.sleeps().empty());
  chip(0).inboxRoom = 64;
  // For four polls the chip reports room for 6 bytes, too little for 8, and each poll costs one
  // sleep of 10. After that it reports 64 units, or 128 bytes, and the write goes out.
  chip(0).inboxHeldPolls = 4;
  chip(0).inboxHeldRoom = 3;
  EXPECT_EQ(VxtInboxWrite(0, six, 8), 0);
  EXPECT_EQ(sleep.clock.sleeps(), (std::vector<uint32_t>{10, 10, 10, 10}));
}

TEST_F(VxtCard, AFullInboxGivesUpWithTheWordsThatCouldNotGo) {
  uint32_t cmd[2] = {VxtHdr(6, 2, 3, 5, 4), 0x80000000};
  // One unit of room is 2 bytes and the command needs 8. Nothing is sent in part: after 10001
  // sleeps the whole command is logged, header included, and the send fails.
  chip(1).inboxRoom = 1;
  EXPECT_EQ(VxtCmdSend(1, cmd, 4, nullptr, 0), VXT_ERR_CMD_WRITE);
  EXPECT_EQ(sleep.clock.sleeps().size(), 10001u);
  EXPECT_TRUE(chip(1).commands.empty());
  std::string log = logText();
  EXPECT_NE(log.find("VXT CHIP 1: not enough space in command inbox for following data:"), std::string::npos);
  EXPECT_NE(log.find("0 : 0x06054304"), std::string::npos);
  EXPECT_NE(log.find("1 : 0x80000000"), std::string::npos);
}

}  // namespace
