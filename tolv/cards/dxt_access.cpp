// DXT chip access: register and mailbox transfers, the command inbox and
// outbox, the event outbox, and the driver state.
#include <cstdio>
#include <cstring>

#include "CardCli.h"
#include "dxt.h"
#include "log/ULog.h"
#include "platform/GwSleep.h"
#include "spi.h"

// Carries words between the driver and the chips over SPI, and builds the command and event
// mailbox protocol on top. Register access is a two-byte transfer through the same two routines
// that move mailbox data. A command goes out once the inbox has room; a read command then waits
// for its reply in the outbox, which has to be emptied before the next read. Events have their own
// outbox and length register. Nothing here remembers a pending command, so each request must
// finish before another starts on that chip.
DxtChipRec DxtSlotState[kDxtSlots][kDxtChips];

namespace {
constexpr uint32_t kPiece = 64;           // data bytes per SPI transfer
constexpr int kInboxPolls = 10000;        // 5 us apart
constexpr int kOutboxPolls = 1000;        // 5 us apart
constexpr int kAckReads = 100000;         // inbox reset: reads of HOST_ACK
constexpr uint32_t kPollUs = 5;
// The outbox length is one byte counting words, so 255 words, 510 bytes, is the most it can
// report.
constexpr uint32_t kMaxOutbox = 2 * 255;  // bytes the outbox can report

uint8_t regByte(uint8_t reg, uint32_t count) {
  bool port = reg == DXT_CMD_BOX || reg == DXT_EVT_BOX;
  return static_cast<uint8_t>(count != 2 && !port ? reg | 1 : reg);
}
}  // namespace

void DXT_SpiRead(uint8_t slot, uint8_t chip, uint8_t reg, uint16_t* out, uint32_t count) {
  if (count == 0) CardLogLine(LOG_WARN, "DXT spi read length is 0. this is now allowed.");
  else if (count & 1) CardLogLine(LOG_WARN, "DXT spi read length is odd. this is now allowed.");
  // The register byte follows the whole count, not the piece: 66 bytes of a plain register go as
  // 64 and 2, both with bit 0 set.
  const uint8_t header[2] = {0xBE, regByte(reg, count)};
  uint8_t* raw = reinterpret_cast<uint8_t*>(out);
  for (uint32_t done = 0; done < count;) {
    uint32_t piece = count - done < kPiece ? count - done : kPiece;
    SLI_SPI_READ(slot, chip, header, 2, raw + (done & ~1u), static_cast<uint8_t>(piece));
    done += piece;
  }
  // Converts in place, as raw and out are the same memory: bytes 0x12 0x34 become the word 0x1234
  // on any host.
  for (uint32_t i = 0; i < count / 2; i++) out[i] = static_cast<uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
}

void DXT_SpiWrite(uint8_t slot, uint8_t chip, uint8_t reg, const uint16_t* data, uint32_t count) {
  if (count == 0) ULOG(LOG_DEB2, APP, "DXT spi write length is 0. this is now allowed.");
  else if (count & 1) ULOG(LOG_DEB2, APP, "DXT spi write length is odd. this is now allowed.");
  uint8_t xfer[2 + kPiece];
  xfer[0] = 0x7E;
  xfer[1] = regByte(reg, count);
  for (uint32_t done = 0; done < count;) {
    uint32_t piece = count - done < kPiece ? count - done : kPiece;
    for (uint32_t i = 0; i < piece; i++) {
      // Indexing by the position in the whole transfer keeps the high byte first across pieces; an
      // odd count ends with the high byte of the last word.
      uint16_t w = data[(done + i) / 2];
      xfer[2 + i] = static_cast<uint8_t>((done + i) & 1 ? w : w >> 8);
    }
    SLI_SPI_WRITE(slot, chip, xfer, static_cast<uint8_t>(piece + 2));
    done += piece;
  }
}

uint16_t DXT_RegRead(uint8_t slot, uint8_t chip, uint8_t reg) {
  uint16_t v = 0;
  DXT_SpiRead(slot, chip, reg, &v, 2);
  return v;
}

void DXT_RegWrite(uint8_t slot, uint8_t chip, uint8_t reg, uint16_t value) { DXT_SpiWrite(slot, chip, reg, &value, 2); }

void DXT_InboxReset(uint8_t slot, uint8_t chip) {
  DXT_RegWrite(slot, chip, DXT_HOST_ACK, 0x0001);
  for (int i = 0; i < kAckReads; i++)
    if (!(DXT_RegRead(slot, chip, DXT_HOST_ACK) & 1)) return;
}

int DXT_InboxWait(uint8_t slot, uint8_t chip, uint8_t bytes) {
  for (int i = 0; i < kInboxPolls; i++) {
    // The low byte of BOX_LEN is free inbox room in words: 0x0B means 22 bytes, just enough for 18
    // payload bytes and the header.
    if (bytes <= (DXT_RegRead(slot, chip, DXT_BOX_LEN) & 0xFF) * 2) return DXT_OK;
    gwSleepUs(kPollUs);
  }
  CardLogLine(LOG_DEB2,
              "[DXT] SLOT:0x%02X CHIP:0x%02X exceeded maximum wait time or device error, reset the command-inbox", slot,
              chip);
  // The command is not retried after the reset; the caller gets an error even if there is room
  // now.
  DXT_InboxReset(slot, chip);
  return DXT_ERR_INBOX_RESET;
}

int DXT_CmdWrite(uint8_t slot, uint8_t chip, uint16_t* cmd, uint8_t length) {
  if (cmd[0] & DXT_CMD1_BC) CardCliLine("sli_card_api_4sli:%d: Assertion !(pCmd[0] & DXT_CMD1_BC) failed!", __LINE__);
  // In a read command LENGTH is the reply size wanted, set by DXT_CmdRead, and must survive
  // although length is 0 here.
  if (!(cmd[0] & DXT_CMD1_READ)) cmd[1] = static_cast<uint16_t>((cmd[1] & 0xFF00) | length);
  // The total is held in one byte, so length may be at most 251.
  uint8_t total = static_cast<uint8_t>(length + 4);
  if (DXT_InboxWait(slot, chip, total) != DXT_OK) {
    CardLogLine(LOG_DEB2, "DXT slot:%02X chip:%02X not enough space in command ", slot, chip);
    return DXT_ERR_NO_ROOM;
  }
  DXT_SpiWrite(slot, chip, DXT_CMD_BOX, cmd, total);
  return DXT_OK;
}

int DXT_CmdWriteNow(uint8_t slot, uint8_t chip, const uint16_t* cmd, uint8_t length) {
  // Looks once, without sleeping or resetting the inbox. LENGTH is not filled in, so the header
  // must be complete.
  if ((DXT_RegRead(slot, chip, DXT_BOX_LEN) & 0xFF) * 2 < length + 4) return DXT_ERR_INBOX_RESET;
  DXT_SpiWrite(slot, chip, DXT_CMD_BOX, cmd, length + 4u);
  return DXT_OK;
}

int DXT_OutboxWait(uint8_t slot, uint8_t chip, uint16_t* expected) {
  for (int i = 0; i < kOutboxPolls; i++) {
    // The high byte counts waiting reply words: 0x0B00 gives 22 bytes.
    uint16_t avail = static_cast<uint16_t>((DXT_RegRead(slot, chip, DXT_BOX_LEN) >> 8) * 2);
    if (avail >= *expected) {
      *expected = avail;
      return DXT_OK;
    }
    gwSleepUs(kPollUs);
  }
  return DXT_ERR_OUTBOX_EMPTY;
}

int DXT_CmdRead(uint8_t slot, uint8_t chip, uint16_t* cmd, uint16_t* reply, uint8_t expected) {
  if (cmd[0] & DXT_CMD1_BC) CardCliLine("sli_card_api_4sli:%d: Assertion !(pCmd[0] & DXT_CMD1_BC) failed!", __LINE__);
  cmd[0] |= DXT_CMD1_READ;
  cmd[1] = static_cast<uint16_t>((cmd[1] & 0xFF00) | expected);
  // Outbox sizes are even, so expected must be even too: 3 would want 7 bytes, and the 8 reported
  // would count as too many.
  uint16_t size = static_cast<uint16_t>(expected + 4);
  if (DXT_CmdWrite(slot, chip, cmd, 0) != DXT_OK) {
    CardLogLine(LOG_DEB2, "DXT slot:%02X chip:%02X writing read request fails", slot, chip);
    return DXT_ERR_READ;
  }
  uint16_t avail = size;
  if (DXT_OutboxWait(slot, chip, &avail) != DXT_OK) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X expected read command data not available", slot, chip);
    return DXT_ERR_READ;
  }
  if (avail > size) {
    CardLogLine(LOG_DEB2, "[DXT] SLOT:%02X CHIP:%02X more data in command outbox(%d) than expected(%d)", slot, chip,
              avail, size);
    // Drain the outbox, so that the next read finds only its own reply.
    uint16_t sink[kMaxOutbox / 2];
    DXT_SpiRead(slot, chip, DXT_CMD_BOX, sink, avail);
    return DXT_ERR_READ;
  }
  // The request has already left, so reply may be the same buffer as cmd, as readCurrent uses it.
  DXT_SpiRead(slot, chip, DXT_CMD_BOX, reply, size);
  return DXT_OK;
}

int DXT_EventMailboxRead(uint8_t slot, uint8_t chip, uint16_t* buf, uint16_t* length) {
  if (*length != 64) ULOG(LOG_DEB2, APP, "Event Read buffer is not sufficient.");
  uint16_t bytes = static_cast<uint16_t>((DXT_RegRead(slot, chip, DXT_EVT_LEN) >> 8) * 2);
  if (bytes == 0) return DXT_ERR_EVT_EMPTY;
  if (bytes > 64 || bytes > *length) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%02X CHIP:0x%02X Out Data Exdeed 64 Bytes!", slot, chip);
    // Nothing has been read at this point: the events stay in the outbox and *length is unchanged.
    return DXT_ERR_EVT_LONG;
  }
  DXT_SpiRead(slot, chip, DXT_EVT_BOX, buf, bytes);
  *length = bytes;
  return DXT_OK;
}

int SliPortCount4sli(uint8_t) { return 4; }

void SliDrvReset4sli() {
  memset(DxtSlotState, 0, sizeof DxtSlotState);
  // The image and gain table selection lies outside DxtSlotState, so the memset does not reach it.
  DxtBbdSelectDefault();
}
