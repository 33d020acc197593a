// The trunk card's SLAC as the simulated board's byte engine sees it.
//
// The chip splits the byte stream into commands: an even command byte is
// followed by the number of data bytes its register takes (dataLength: the
// lengths of the trunk driver's command set, TrkSlacCommands), an odd one
// reads back the register of command - 1, one byte per read cycle.
// A register file per channel holds what was written, addressed by the
// channel mask of the last 0x4A; 0x46 and the mask itself are chip-wide.
// 0x04 resets the register file, 0x0E marks the selected channels active,
// 0x06 does nothing. Bytes read with no answer due come back 0xFF.
//
// Read-backs answer what was written, except:
//   0x53  I/O data: bit 3 is the port's polarity input, bit 1 is set unless
//         loop current flows (the port's loop-current input, and the hook
//         relay, bit 2 of the written value, off-hook).
//   0x55  the low 5 bits written with 0x54, bit 6 set (no CI fault), bit 5
//         clear (no CF fault); a knob sets the whole byte per channel.
// The inputs are the simulated board's per-port inputs (gw_board_sim). The
// chip answers nothing (reads 0xFF, writes lost) while its slot's power
// register is not 0 or its reset register is 0, and an access that finds it
// so also clears its register file.
#pragma once
#include <cstdint>

#include "platform/GwSimChips.h"

// Lets the simulated board attach this model to every trunk card (card ID 0xF9).
void SlacModelInstall();

class SlacModel : public GwSimChip {
 public:
  static constexpr int kChannels = 4;
  static constexpr int kMaxData = 15;

  explicit SlacModel(int slot);
  ~SlacModel() override;
  void transfer(bool read, uint8_t len, uint8_t* buf) override;  // not on a buffered engine
  void byteWrite(uint8_t value) override;
  uint8_t byteRead() override;

  // The model attached last for a slot, while it is attached (else nullptr).
  static SlacModel* at(int slot);
  // Data bytes that follow a write command (0 for commands without data).
  static int dataLength(uint8_t command);

  // The bytes last written with `command` to channel `ch` (chip-wide for
  // 0x46 and 0x4A).
  const uint8_t* reg(int ch, uint8_t command) const;
  uint8_t channelMask() const { return mask_; }
  int resets() const { return resets_; }                 // 0x04 received
  int activations(int ch) const { return active_[ch]; }  // 0x0E with the channel selected

  // Knobs. From now on, read-back bytes number k to k + n - 1 (1 = the next
  // byte answered) come back inverted; k = 0 stops it.
  void mismatchAt(uint32_t k, uint32_t n = 1);
  // The byte channel ch answers to 0x55; -1 derives it (see above).
  void ioStatus(int ch, int value) { status_[ch] = value; }

 private:
  bool live();
  void resetRegisters();
  void commit();
  void answer(uint8_t command);

  int slot_;
  uint8_t regs_[kChannels][128][kMaxData] = {};  // even commands, by command / 2
  uint8_t reg46_[kMaxData] = {};
  uint8_t reg4A_[kMaxData] = {};
  uint8_t mask_ = 0;
  int resets_ = 0;
  int active_[kChannels] = {};
  bool wasLive_ = true;
  // The command being received and its data.
  uint8_t cmd_ = 0;
  int need_ = 0, got_ = 0;
  uint8_t data_[kMaxData] = {};
  // The answer of the last read command.
  uint8_t answer_[kMaxData] = {};
  int answerLen_ = 0, answerPos_ = 0;
  // Knobs.
  uint32_t readBacks_ = 0, mismatchFrom_ = 0, mismatchCount_ = 0;
  int status_[kChannels] = {-1, -1, -1, -1};
};
