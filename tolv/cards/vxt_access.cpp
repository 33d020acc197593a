// VXT chip access: the port map, register reads and writes over slot 0's
// buffered SPI engine, the command inbox and outbox, and command sending.
#include <cstring>

#include "CardCli.h"
#include "data/ChipImages.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "spi.h"
#include "vxt_drv.h"

// Turns command word arrays into bytes on the SPI engine and brings replies back. VxtCmdSend sets
// up the header, VXT_CRL_CmdWrite pads and serialises the words, VxtInboxWrite waits for room
// before writing, and VxtCmdDataRead waits for the reply. Both waits poll the box-length register
// through VxtRegRead. A reply is recognised only by its byte count, so one left unread would be
// counted together with the next.
VxtChipState VxtChips[kVxtChips];

// Ports 0 to 15 lie on chip 0, 16 to 23 on chip 1 and 24 to 39 on chip 2. Port 20, for instance,
// is channel 4 of chip 1.
const uint8_t VxtPortChip[kVxtPorts] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1,
                                        1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const uint8_t VxtPortChan[kVxtPorts] = {0, 1, 2, 3, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                        14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5,
                                        6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {
constexpr int kRegReadTries = 101;
constexpr int kOutboxPolls = 101;
// With 10 us of sleep per poll, a full inbox is given about 100 ms before the wait fails, an
// outbox about 1 ms, register reads not counted.
constexpr int kInboxPolls = 10001;
constexpr uint32_t kPollSleepUs = 10;
constexpr int kCmdMax = 128;  // bytes of one command, header included

}  // namespace

bool VxtPortMap(uint8_t port, int* chip, int* chan) {
  // On false neither output is written, so the caller must test the result before using them.
  if (port >= kVxtPorts) return false;
  *chip = VxtPortChip[port];
  *chan = VxtPortChan[port];
  return true;
}

int VxtChipChannels(uint8_t cardType, int chip) {
  static const int type5[kVxtChips] = {16, 8, 16};
  static const int type4[kVxtChips] = {16, 8, 0};
  if (chip < 0 || chip >= kVxtChips) return 0;
  if (cardType == 5) return type5[chip];
  if (cardType == 4) return type4[chip];
  return 0;
}

int VxtSlicPresent(int chip, int chan) {
  if (chip < 0 || chip >= kVxtChips || chan < 0 || chan >= kVxtChannels) return 0;
  // Two neighbouring channels share one bit: channels 4 and 5 both test bit 2. The word is zero
  // until VxtBbdDownload has read the status, so before that no channel counts as present.
  return (VxtChips[chip].slstCmd[1] >> (chan / 2)) & 1;
}

int VxtSpiTransfer(uint8_t chip, const uint8_t* out, int outLength, uint8_t* in, int inLength) {
  if (outLength < 2) {
    ULOG(LOG_DEB2, APP, "SPI Error. write_len is %d.", outLength);
    return 0;
  }
  if (outLength > 2 && inLength > 0) {
    ULOG(LOG_DEB2, APP, "SPI Error. write/read can not be done simultaneously.");
    return 0;
  }
  if (inLength > 0) {
    SLI_SPI_READ(kVxtSpiSlot, chip, out, 2, in, static_cast<uint8_t>(inLength));
    return inLength;
  }
  // A 2-byte write carries no data: nothing for the chip.
  if (outLength == 2) return 0;
  SLI_SPI_WRITE(kVxtSpiSlot, chip, out, static_cast<uint8_t>(outLength));
  return outLength;
}

// The engine moves 128 bytes per transfer, the 2 framing bytes included, so
// a write piece holds at most 126 data bytes.
void VxtPortWrite(uint8_t chip, uint8_t reg, const uint8_t* data, int count) {
  uint8_t buf[2 + kVxtWritePiece];
  buf[0] = kVxtSpiWrite;
  buf[1] = reg;
  // The register number stays the same for each piece, so 200 bytes go to one port as 126 and then
  // 74. A count of 0 sends nothing.
  for (int done = 0; done < count;) {
    int n = count - done < kVxtWritePiece ? count - done : kVxtWritePiece;
    memcpy(buf + 2, data + done, static_cast<size_t>(n));
    VxtSpiTransfer(chip, buf, n + 2, nullptr, 0);
    done += n;
  }
}

void VxtPortRead(uint8_t chip, uint8_t reg, uint8_t* out, int count) {
  const uint8_t hdr[2] = {kVxtSpiRead, reg};
  for (int done = 0; done < count;) {
    int n = count - done < kVxtReadPiece ? count - done : kVxtReadPiece;
    VxtSpiTransfer(chip, hdr, 2, out + done, n);
    done += n;
  }
}

void VxtPortDrain(uint8_t chip, uint8_t reg, int count) {
  uint8_t scratch[kVxtReadPiece];
  for (int done = 0; done < count;) {
    int n = count - done < kVxtReadPiece ? count - done : kVxtReadPiece;
    VxtPortRead(chip, reg, scratch, n);
    done += n;
  }
}

int VxtRegWrite(uint8_t chip, uint8_t reg, uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  VxtPortWrite(chip, reg, b, 2);
  return VXT_OK;
}

int VxtRegRead(uint8_t chip, uint8_t reg, uint16_t* out) {
  for (int i = 0; i < kRegReadTries; i++) {
    uint8_t b[2];
    VxtPortRead(chip, reg, b, 2);
    uint16_t v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    // 0xFFFF counts as a failed read, so a register really holding that value cannot be read here.
    // Retries follow without a sleep, and the output stays unwritten if they all fail.
    if (v != 0xFFFF) {
      *out = v;
      return VXT_OK;
    }
  }
  ULOG(LOG_DEB2, APP, "VXT CHIP %d ERROR: SPI Read problem", chip);
  return VXT_ERR_REG_READ;
}

int VxtOutboxWait(uint8_t chip, uint8_t* expected) {
  for (int i = 0; i < kOutboxPolls; i++) {
    uint16_t boxLen;
    if (int r = VxtRegRead(chip, VXT_BOX_LEN, &boxLen)) return r;
    // The high byte counts 16-bit words: 0x0400 means 8 bytes waiting.
    uint8_t avail = static_cast<uint8_t>((boxLen >> 8) * 2);
    if (avail >= *expected) {
      *expected = avail;
      return VXT_OK;
    }
    gwSleepUs(kPollSleepUs);
  }
  return VXT_ERR_OUTBOX_WAIT;
}

int VxtInboxWait(uint8_t chip, int bytes) {
  for (int i = 0; i < kInboxPolls; i++) {
    uint16_t boxLen;
    if (int r = VxtRegRead(chip, VXT_BOX_LEN, &boxLen)) return r;
    // The low byte is the free room, also in 16-bit words: 6 lets a command of up to 12 bytes
    // through.
    if (bytes <= (boxLen & 0xFF) * 2) return VXT_OK;
    gwSleepUs(kPollSleepUs);
  }
  return VXT_ERR_INBOX_WAIT;
}

int VxtInboxWrite(uint8_t chip, const uint8_t* wire, int length) {
  if (int r = VxtInboxWait(chip, length)) {
    ULOG(LOG_DEB2, APP, "VXT CHIP %d: not enough space in command inbox for following data:", chip);
    for (int i = 0; i < length / 4; i++) ULOG(LOG_DEB2, APP, "%d : 0x%08X", i, ChipBe32(wire + 4 * i));
    return r;
  }
  VxtPortWrite(chip, VXT_CMD_BOX, wire, length);
  return VXT_OK;
}

int VXT_CRL_CmdWrite(uint8_t chip, uint32_t* command, int length) {
  int total = length + 4;
  // A length of 5 gives 9 bytes, padded to 12 with LENGTH rewritten to 8. The padding is taken
  // from the caller's array, which must therefore hold the rounded-up word count.
  if (total % 4) {
    total += 4 - total % 4;
    VxtHdrSetLen(&command[0], static_cast<uint32_t>(total - 4));
  }
  // Tested after padding, because the wire buffer must hold the padded size; the largest payload
  // is thus 124 bytes.
  if (total > kCmdMax) {
    ULOG(LOG_DEB2, APP, "[VXT] ERROR. VXT_CRL_CmdWrite nCount is %d", total);
    return VXT_ERR_CMD_WRITE;
  }
  uint8_t wire[kCmdMax];
  for (int i = 0; i < total / 4; i++) VxtPutWord(wire + 4 * i, command[i]);
  return VxtInboxWrite(chip, wire, total) ? VXT_ERR_CMD_WRITE : VXT_OK;
}

int VxtCmdDataRead(uint8_t chip, uint32_t* out, int length) {
  // The reply leads with its header word, so a 4-byte payload means 8 bytes and two words in the
  // output array.
  uint8_t expected = static_cast<uint8_t>(length + 4);
  uint8_t avail = expected;
  if (VxtOutboxWait(chip, &avail)) {
    CardCliLine("VXT CHIP %d: expected read command data not available", chip);
    return VXT_ERR_REPLY;
  }
  if (avail > expected) {
    CardCliLine("VXT CHIP %d: more data in command outbox(%d) than expected(%d)", chip, avail, expected);
    // Left in the outbox, the surplus would spoil every later reply.
    VxtPortDrain(chip, VXT_CMD_BOX, avail);
    return VXT_ERR_OUTBOX_MORE;
  }
  uint8_t wire[256];
  VxtPortRead(chip, VXT_CMD_BOX, wire, expected);
  for (int i = 0; i < expected / 4; i++) out[i] = ChipBe32(wire + 4 * i);
  return VXT_OK;
}

int VxtCmdSend(uint8_t chip, uint32_t* command, int length, uint32_t* reply, int replyLength) {
  if (!reply) {
    command[0] &= ~kVxtReadFlag;
    VxtHdrSetLen(&command[0], static_cast<uint32_t>(length));
  } else {
    command[0] |= kVxtReadFlag;
    VxtHdrSetLen(&command[0], 0);
    // A read command goes out as its header alone.
    length = 0;
  }
  if (int r = VXT_CRL_CmdWrite(chip, command, length)) return r;
  // The command has left before the reply is stored, so one array may serve as both, as slstCmd
  // does in VxtBbdDownload.
  if (reply) return VxtCmdDataRead(chip, reply, replyLength);
  return VXT_OK;
}
