// A VXT chip of the 40-port FXS card as slot 0's buffered engine sees it
// (chip selects 0..2).
//
// Transfers: a write is 0x7E, the register, the data; a read sends 0xBE and
// the register and gets the data. Registers are 16 bits, most significant
// byte first:
//   HOST_INT1 (16)  bit 0 while events wait or HOST_INT2 is non-zero, bit 3
//                   after a device reset (cleared by the read)
//   HOST_INT2 (18)  the status bits set with setInt2 (bit 0 wants HOST_ACK,
//                   bit 1 event outbox overflow); a write clears the bits written
//   CMD_BOX (20)    writes: the command inbox, split into commands by their
//                   header's LENGTH; reads: the command outbox
//   EVT_BOX (22)    the event outbox
//   BOX_LEN (24)    high byte the outbox fill, low byte the inbox room (16-bit words)
//   EVT_LEN (26)    high byte the event bytes readable now, in 16-bit words
//   any other       read back as written
// Each complete command is logged decoded ("W 6/2/3 C0 L4 : 80000000",
// "R 6/7/6 C0 L0"), each register write too ("HOST_ACK <- 0010"). A read
// command is answered in the outbox with its header (LENGTH = the reply's
// payload) and its reply: 6/7/6 the firmware version word, 6/7/14 the
// Smart SLIC status (SLST in the low byte), 1/0/4 ring configuration A
// (six words), 1/0/5 ring configuration B (five words); others get none.
//
// Start-up: HOST_CFG reads back what was written; the writes of IEN1 and
// IEN2 queue the boot ready event (9/7/8). HOST_CFG 0x0082 resets the chip
// (HOST_INT1 bit 3): the next `fwSize` bytes written to CMD_BOX are the
// firmware, counted and kept, and the new firmware then sends its ready
// event.
//
// Events are injected as the chip would show them: whole, split over two
// reads, or as raw bytes (more than 64 at once, say). The interrupt line
// (bit chip of 0x11C00820) is low while events wait, HOST_INT2 is non-zero
// or a device reset is pending.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/GwSimChips.h"

// Lets the simulated board attach this model to the 40-port FXS card (card
// IDs 4 and 5 on slot 0).
void VxtModelInstall();

class VxtModel : public GwSimChip {
 public:
  explicit VxtModel(int chip);
  ~VxtModel() override;
  void transfer(bool read, uint8_t len, uint8_t* buf) override;
  bool interruptPending() override;

  // The model attached last for a chip select, while it is attached (else nullptr).
  static VxtModel* at(int chip);

  // ---- knobs
  // The next n register reads answer 0xFFFF (-1: every read, an absent chip).
  int ffffReads = 0;
  // Once this many more commands are in, every register read answers
  // 0xFFFF (0: never), so that a later command of a sequence fails.
  int absentAfterCommands = 0;
  // The inbox room BOX_LEN reports (16-bit words); for the next
  // `inboxHeldPolls` reads it reports `inboxHeldRoom` instead.
  uint8_t inboxRoom = 64;
  int inboxHeldPolls = 0;
  uint8_t inboxHeldRoom = 0;
  // A reply shows in BOX_LEN only after this many more BOX_LEN reads.
  int replyDelayPolls = 0;
  // Words added to every reply (an over-long reply); no reply at all.
  int replyExtraWords = 0;
  bool replyNone = false;
  // Reply contents.
  uint32_t fwVersion = 0x01020304;
  uint8_t slst = 0xFF;
  uint32_t ringCfgA[6] = {0x000000C1, 0x11, 0x22, 0x33, 0x44, 0x55};
  uint32_t ringCfgB[5] = {0xFF000000, 0x66, 0x77, 0x88, 0x99};
  // Start-up: HOST_CFG reads 0 (a host interface that is not ready); the
  // ready events the chip still sends (-1: every one, 0: none); no device
  // reset indication after HOST_CFG 0x0082.
  bool hostCfgZero = false;
  int readyEvents = -1;
  bool resetSilent = false;
  uint32_t fwSize = 81364;
  // HOST_INT2 status bits; a device reset for HOST_INT1 bit 3.
  void setInt2(uint16_t bits) { int2_ |= bits; }
  void deviceReset() { devReset_ = true; }

  // ---- events
  void injectEvent(const std::vector<uint32_t>& words);
  void injectEventSplit(const std::vector<uint32_t>& words, int firstBytes);
  void injectBytes(const std::vector<uint8_t>& bytes);
  size_t eventBytesWaiting() const;
  // Forgets the waiting events and interrupt causes.
  void clearEvents();

  // ---- what the chip saw
  std::vector<std::string> log;                 // decoded commands and register writes, in order
  std::vector<std::vector<uint32_t>> commands;  // the commands, host order, header first
  uint16_t reg(uint8_t addr) const { return regs_[addr / 2 % 32]; }
  int resets = 0;                 // HOST_CFG 0x0082 writes
  int fwLoads = 0;                // firmware images received whole
  std::vector<int> fwPieces;      // the sizes of the firmware writes, in order
  std::vector<uint8_t> fwData;    // the firmware bytes of the last download
  size_t outboxBytes() const { return outbox_.size(); }
  // The text of a command as the log shows it.
  static std::string text(const std::vector<uint32_t>& cmd);

 protected:
  // A complete command from the inbox; queues the reply of a read command.
  virtual void onCommand(const std::vector<uint32_t>& cmd);
  virtual void onRegWrite(uint8_t addr, uint16_t value);
  virtual uint16_t regRead(uint8_t addr);
  void reply(uint32_t header, const std::vector<uint32_t>& payload);

  int chip_;
  uint16_t regs_[32] = {};
  uint16_t int2_ = 0;
  bool devReset_ = false;
  bool fwMode_ = false;  // CMD_BOX writes are firmware bytes
  int ienWritten_ = 0;   // bit 0 IEN1, bit 1 IEN2, since the last reset
  void readyEvent();
  std::vector<uint8_t> inbox_;
  std::deque<uint8_t> outbox_;
  size_t outboxHidden_ = 0;  // bytes of the newest reply not yet shown
  std::deque<std::vector<uint8_t>> events_;  // chunks readable one after the other
};
