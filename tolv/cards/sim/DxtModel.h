// A model of the DXT chip behind the simulated board's buffered SPI engine
// (two per 4-port FXS card, type 0xF8).
//
// 16-bit host registers at even byte addresses, reached with the 2-byte
// header 0x7E (write) / 0xBE (read) and the register (bit 0 set: a run of
// registers from there). Words travel most significant byte first. A
// transfer with any other framing byte is not taken (a write is lost, a
// read answers zeros) and is counted in badFrames.
//
//   CMD_BOX (20)  written: the command inbox; read: the command outbox
//   EVT_BOX (22)  read: the event outbox
//   BOX_LEN (24)  low byte: free inbox room in words; high byte: outbox words
//   EVT_LEN (26)  high byte: event outbox words
//   HOST_ACK (28) writing bit 0 resets the inbox; bit 0 reads 1 until done
//   HOST_INT1 (16) bit 0: a mailbox error in HOST_INT2; bit 14: events waiting
//   HOST_INT2 (18) mailbox errors: bit 1 event outbox overflow, bit 8 inbox
//                 overflow, bit 9 outbox underflow, bit 11 event outbox
//                 underflow; a write clears the bits written
//   BOOT_CTRL (32) bit 4 reads 1 once the chip is ready: from the start, and
//                 again after the slot's reset register releases it. Written
//                 3: a firmware download, whose CMD_BOX bytes are counted
//                 (and kept in bootWords) until they reach the firmware size
//                 of the chip's revision (2,288 bytes for revision 3, else
//                 33,776); then the firmware runs: BOOT_STATUS reads 0x0040
//                 and a sleep event is queued. Written 6: a patch download,
//                 whose words are summed (16 bits) and kept in bootWords;
//                 written 7: BOOT_CHKSUM holds the sum
//   others        plain registers (what was written reads back)
//
// Read command 1/0/0 (the revision) is answered with the revision in bits
// 15-10 of word 0 and patchFlag in bit 3 of word 2, unless a test set a
// reply. While the firmware runs, the simulated board's hook input of each
// channel's port (channel 1 serves port 2 x chip, channel 0 port 2 x chip +
// 1) becomes a line event when it changes (off-hook bit 1, on-hook bit 0),
// and the port's queued digits become digit events at a telephone's
// dialling pace, one digit per channel at a time: each is heard as a tone of
// kDtmfToneMs and reported when its tone ends, and the next digit's tone
// starts after kDtmfPauseMs of quiet (ten digits a second, by the process
// clock). A digit waits while the event outbox has no room for it; another
// process may queue them. The event outbox
// holds kEventOutboxWords, as many as EVT_LEN can show and more than the
// driver reads at once (32 words); a message with no room is lost and
// flagged as an event outbox overflow.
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
  static constexpr size_t kEventOutboxWords = 255;
  // A dialled DTMF digit: its tone, then the quiet before the next one.
  static constexpr int kDtmfToneMs = 50;
  static constexpr int kDtmfPauseMs = 50;

  DxtModel(int slot, int chip);
  ~DxtModel() override;
  void transfer(bool read, uint8_t len, uint8_t* buf) override;
  bool interruptPending() override;
  void resetLine(bool held) override;

  // Knobs.
  bool roomStuck = false;       // the inbox room reads 0 and never frees
  bool boxLenForced = false;    // BOX_LEN reads boxLenValue
  uint16_t boxLenValue = 0;
  bool extraReplyWord = false;  // every reply carries one word more
  int replyHeaderLength = -1;   // >= 0: the LENGTH a reply's header names (its payload stays as asked)
  bool ackStuck = false;        // HOST_ACK bit 0 never clears
  int ackBusyReads = 1;         // reads of HOST_ACK with bit 0 set after a reset
  bool noBoot = false;          // BOOT_CTRL bit 4 never comes after a reset
  bool fwNeverStarts = false;   // a complete firmware never shows in BOOT_STATUS
  bool wrongChecksum = false;   // BOOT_CHKSUM differs from the patch's sum
  bool bootCtrlFfff = false;    // BOOT_CTRL reads 0xFFFF (a chip in a fault state)
  uint8_t revision = 2;         // the revision reply
  bool patchFlag = false;

  // The firmware bytes taken since the last BOOT_CTRL 3, and whether the
  // firmware runs; the sum of the last patch download.
  uint32_t fwBytes() const { return fwBytes_; }
  bool firmwareRunning() const { return fwRunning_; }
  uint16_t patchSum() const { return patchSum_; }
  int resets = 0;  // reset holds seen

  // The answer to read commands of class/module/id on a channel.
  void setReply(unsigned cls, unsigned module, unsigned id, unsigned chan, std::vector<uint16_t> payload);
  // Queues an event message (header words first) in the event outbox (lost,
  // with the overflow bit, when it does not fit).
  void pushEvent(const std::vector<uint16_t>& words);

  uint16_t reg(uint8_t addr) const;
  void setReg(uint8_t addr, uint16_t value);
  size_t inboxWords() const { return inbox_.size(); }
  size_t outboxWords() const { return outbox_.size(); }
  size_t eventWords() const { return events_.size(); }  // in the event outbox
  // The commands taken, oldest first, and their texts.
  std::vector<DxtModelCmd> cmds;
  std::vector<std::string> cmdTexts() const;
  // Register writes other than the mailboxes, as "28=0001".
  std::vector<std::string> regWrites;
  // Words written to CMD_BOX during a firmware or patch download.
  std::vector<uint16_t> bootWords;
  int inboxResets = 0;
  int badFrames = 0;    // transfers with a framing byte other than 0x7E / 0xBE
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
  void bootCtrl(uint16_t v);
  void scanInputs();
  void scanDigits(int ch, int port, int64_t nowMs);
  size_t eventRoom() const;
  uint32_t fwSize() const { return revision == 3 ? 2288u : 33776u; }

  int slot_, chip_;
  uint16_t regs_[32] = {};
  std::deque<uint16_t> inbox_, outbox_, events_;
  std::map<uint32_t, std::vector<uint16_t>> replies_, current_;
  int ackBusy_ = 0;
  enum class Boot { None, Firmware, Patch } boot_ = Boot::None;
  bool ready_ = true;
  bool fwRunning_ = false;
  uint32_t fwBytes_ = 0;
  uint16_t patchSum_ = 0;
  bool hook_[2] = {};  // the hook state last reported per channel
  // Per channel: the digit whose tone is heard (-1: quiet) and the time (ms
  // of the process clock) its tone or the quiet after it ends.
  int tone_[2] = {-1, -1};
  int64_t phaseEndMs_[2] = {};
};

// The model of a slot's chip while it is attached (nullptr otherwise).
DxtModel* DxtModelAt(int slot, int chip);
// Makes the simulated board attach DXT models to 0xF8 cards (a no-op on the
// board itself).
void DxtModelInstall();
