// A model of the DXT chip behind the simulated board's buffered SPI engine
// (two per 4-port FXS card, type 0xF8).
//
// 16-bit host registers at even byte addresses, reached with the 2-byte
// header 0x7E (write) / 0xBE (read) and the register (bit 0 set: a run of
// registers from there). Words travel most significant byte first.
//
//   CMD_BOX (20)  written: the command inbox; read: the command outbox
//   EVT_BOX (22)  read: the event outbox
//   BOX_LEN (24)  low byte: free inbox room in words; high byte: outbox words
//   EVT_LEN (26)  high byte: event outbox words
//   HOST_ACK (28) writing bit 0 resets the inbox; bit 0 reads 1 until done
//   HOST_INT1 (16) bit 0: a mailbox error in HOST_INT2; bit 14: events waiting
//   HOST_INT2 (18) mailbox errors: bit 8 inbox overflow, bit 9 outbox
//                 underflow, bit 11 event outbox underflow; a write clears
//                 the bits written
//   BOOT_CTRL (32) while it holds 3 or 6 (a firmware or patch download), the
//                 words written to CMD_BOX are kept in bootWords, not framed
//   others        plain registers (what was written reads back)
//
// Commands are framed by their LENGTH: a write command (readFlag 0) is two
// header words and LENGTH payload bytes, recorded decoded and kept as the
// chip's current value of that command on that channel; a read command is
// the two header words alone, answered in the outbox with the header and
// LENGTH payload bytes from the reply table (a test's answer, else the last
// value written with that command and channel, else zeros).
//
// Knobs for faults: the inbox room never frees, BOX_LEN reads a fixed value
// (0x0000 or 0xFFFF in a fault state), a reply carries one word too many,
// the inbox reset never finishes.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/GwSimChips.h"

// One command the chip took.
struct DxtModelCmd {
  bool read;
  uint16_t w0, w1;
  std::vector<uint16_t> payload;  // write commands
  // "W 1/0/7 c1 L2 0003" or "R 1/0/5 c0 L18".
  std::string text() const;
};

class DxtModel : public GwSimChip {
 public:
  static constexpr int kInboxWords = 64;

  DxtModel(int slot, int chip);
  ~DxtModel() override;
  void transfer(bool read, uint8_t len, uint8_t* buf) override;
  bool interruptPending() override;

  // Knobs.
  bool roomStuck = false;       // the inbox room reads 0 and never frees
  bool boxLenForced = false;    // BOX_LEN reads boxLenValue
  uint16_t boxLenValue = 0;
  bool extraReplyWord = false;  // every reply carries one word more
  int replyHeaderLength = -1;   // >= 0: the LENGTH a reply's header names (its payload stays as asked)
  bool ackStuck = false;        // HOST_ACK bit 0 never clears
  int ackBusyReads = 1;         // reads of HOST_ACK with bit 0 set after a reset

  // The answer to read commands of class/module/id on a channel.
  void setReply(unsigned cls, unsigned module, unsigned id, unsigned chan, std::vector<uint16_t> payload);
  // Queues an event message (header words first) in the event outbox.
  void pushEvent(const std::vector<uint16_t>& words);

  uint16_t reg(uint8_t addr) const;
  void setReg(uint8_t addr, uint16_t value);
  size_t inboxWords() const { return inbox_.size(); }
  size_t outboxWords() const { return outbox_.size(); }
  // The commands taken, oldest first, and their texts.
  std::vector<DxtModelCmd> cmds;
  std::vector<std::string> cmdTexts() const;
  // Register writes other than the mailboxes, as "28=0001".
  std::vector<std::string> regWrites;
  // Words written to CMD_BOX during a firmware or patch download.
  std::vector<uint16_t> bootWords;
  int inboxResets = 0;
  int boxLenReads = 0;  // words read from BOX_LEN
  int ackReads = 0;     // words read from HOST_ACK

 private:
  static uint32_t key(unsigned cls, unsigned module, unsigned id, unsigned chan) {
    return (cls & 0x1F) << 16 | (module & 7) << 13 | (id & 0x1F) << 8 | (chan & 0xF);
  }
  uint16_t readWord(uint8_t addr);
  void writeWord(uint8_t addr, uint16_t v);
  void inboxPush(uint16_t w);
  void take();
  void flagError(uint16_t int2Bit);
  uint16_t boxLen() const;

  int slot_, chip_;
  uint16_t regs_[32] = {};
  std::deque<uint16_t> inbox_, outbox_, events_;
  std::map<uint32_t, std::vector<uint16_t>> replies_, current_;
  int ackBusy_ = 0;
};

// The model of a slot's chip while it is attached (nullptr otherwise).
DxtModel* DxtModelAt(int slot, int chip);
// Makes the simulated board attach DXT models to 0xF8 cards (a no-op on the
// board itself).
void DxtModelInstall();
