/*
 * Turns single byte cycles into register traffic: byteWrite gathers a command's data bytes and
 * commit stores them for the channels in the mask, while an odd command makes answer prepare bytes
 * that byteRead hands out one at a time. The channel mask must be written before per-channel
 * commands, as a reset leaves it 0. Each byte access first asks live, which wipes the registers
 * when power was lost or reset was asserted.
 */
#include "sim/SlacModel.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "platform/GwSimBoard.h"
#include "trk_card_api_4trk.h"

namespace {
std::atomic<SlacModel*> gAt[4] = {};

std::unique_ptr<GwSimChip> make(int slot, int /*chip*/) { return std::make_unique<SlacModel>(slot); }

constexpr uint8_t kChannelSelect = 0x4A;
constexpr uint8_t kDeviceConfig = 0x46;
constexpr uint8_t kIoData = 0x52;
constexpr uint8_t kIoStatus = 0x54;
constexpr uint8_t kBitOnHook = 0x04;
constexpr uint8_t kBitPolarity = 0x08;
constexpr uint8_t kBitNoLoopCurrent = 0x02;

int lowestChannel(uint8_t mask) {
  for (int ch = 0; ch < SlacModel::kChannels; ch++)
    if (mask >> ch & 1) return ch;
  return -1;
}
}  // namespace

void SlacModelInstall() { gwSimSetChipFactory(GwSimChipKind::Slac, make); }

SlacModel::SlacModel(int slot) : slot_(slot) {
  resetRegisters();
  if (slot >= 0 && slot < 4) gAt[slot] = this;
}

SlacModel::~SlacModel() {
  if (slot_ < 0 || slot_ >= 4) return;
  SlacModel* self = this;
  // Gives up the entry if it still points here; a model attached later for the slot keeps its
  // place.
  gAt[slot_].compare_exchange_strong(self, nullptr);
}

SlacModel* SlacModel::at(int slot) { return slot >= 0 && slot < 4 ? gAt[slot].load() : nullptr; }

// The chip frames its byte stream by the registers' lengths: those of the
// trunk driver's command set.
int SlacModel::dataLength(uint8_t command) { return TrkSlacDataLength(command); }

const uint8_t* SlacModel::reg(int ch, uint8_t command) const {
  if (command == kDeviceConfig) return reg46_;
  if (command == kChannelSelect) return reg4A_;
  return regs_[ch][command >> 1];
}

void SlacModel::mismatchAt(uint32_t k, uint32_t n) {
  readBacks_ = 0;
  mismatchFrom_ = k;
  mismatchCount_ = n;
}

void SlacModel::resetRegisters() {
  std::memset(regs_, 0, sizeof regs_);
  std::memset(reg46_, 0, sizeof reg46_);
  std::memset(reg4A_, 0, sizeof reg4A_);
  for (auto& r : regs_) r[kIoData >> 1][0] = kBitOnHook;  // relay released
  // Until the next 0x4A, writes reach no channel and per-channel reads give 0xFF; zeroing need_
  // also drops a half-received command.
  mask_ = 0;
  need_ = got_ = 0;
  answerLen_ = answerPos_ = 0;
}

// Powered and out of reset. Losing either drops everything the chip holds.
bool SlacModel::live() {
  // The power register must read 0 and the reset register nonzero; without a board the chip counts
  // as live.
  bool on = true;
  if (board_ && slot_ >= 0 && slot_ < 4) {
    on = board_->peek(gwsim::kRegSlotPower + static_cast<uint32_t>(slot_)) == 0 &&
         board_->peek(gwsim::kRegSlotReset + static_cast<uint32_t>(slot_)) != 0;
  }
  if (!on && wasLive_) resetRegisters();
  wasLive_ = on;
  return on;
}

void SlacModel::transfer(bool read, uint8_t len, uint8_t* buf) {
  if (read) std::memset(buf, 0xFF, len);
}

void SlacModel::byteWrite(uint8_t value) {
  if (!live()) return;
  // Comes ahead of decoding, because a data byte may equal a command; an odd value here must not
  // start a read.
  if (need_ > 0) {
    data_[got_++] = value;
    if (--need_ == 0) commit();
    return;
  }
  answerLen_ = answerPos_ = 0;  // a new command ends any answer still due
  if (value & 1) {
    answer(static_cast<uint8_t>(value - 1));
    return;
  }
  int n = dataLength(value);
  if (n > 0) {
    cmd_ = value;
    need_ = n;
    got_ = 0;
    return;
  }
  if (value == 0x04) {
    resetRegisters();
    resets_++;
  } else if (value == 0x0E) {
    for (int ch = 0; ch < kChannels; ch++)
      if (mask_ >> ch & 1) active_[ch]++;
  }
}

void SlacModel::commit() {
  if (cmd_ == kChannelSelect) {
    mask_ = data_[0];
    reg4A_[0] = data_[0];
  } else if (cmd_ == kDeviceConfig) {
    std::memcpy(reg46_, data_, static_cast<size_t>(got_));
  } else {
    for (int ch = 0; ch < kChannels; ch++)
      if (mask_ >> ch & 1) std::memcpy(regs_[ch][cmd_ >> 1], data_, static_cast<size_t>(got_));
  }
}

void SlacModel::answer(uint8_t command) {
  int n = dataLength(command);
  if (n == 0) return;
  answerLen_ = n;
  if (command == kChannelSelect || command == kDeviceConfig) {
    std::memcpy(answer_, reg(0, command), static_cast<size_t>(n));
    return;
  }
  // With several channels selected the lowest answers: mask 0x0C reads channel 2.
  int ch = lowestChannel(mask_);
  if (ch < 0) {
    std::memset(answer_, 0xFF, static_cast<size_t>(n));  // no channel drives the line
    return;
  }
  std::memcpy(answer_, regs_[ch][command >> 1], static_cast<size_t>(n));
  if (command == kIoData) {
    // The two input bits ignore what was written. With polarity off, the 0x04 left by a reset
    // reads as 0x06, and a written 0x00 reads as 0x00 while loop current flows.
    uint8_t v = static_cast<uint8_t>(answer_[0] & ~(kBitPolarity | kBitNoLoopCurrent));
    bool polarity = board_ && board_->polarity(slot_, ch);
    bool current = board_ && board_->loopCurrent(slot_, ch) && !(v & kBitOnHook);
    if (polarity) v |= kBitPolarity;
    if (!current) v |= kBitNoLoopCurrent;
    answer_[0] = v;
  } else if (command == kIoStatus) {
    // A written 0xBF reads back as 0x5F unless the knob holds a byte.
    answer_[0] = status_[ch] >= 0 ? static_cast<uint8_t>(status_[ch]) : static_cast<uint8_t>((answer_[0] & 0x1F) | 0x40);
  }
}

uint8_t SlacModel::byteRead() {
  if (!live() || answerPos_ >= answerLen_) return 0xFF;
  uint8_t v = answer_[answerPos_++];
  readBacks_++;
  // mismatchAt(3, 2) inverts the third and fourth answered bytes; idle 0xFF reads are not counted.
  if (mismatchFrom_ && readBacks_ >= mismatchFrom_ && readBacks_ - mismatchFrom_ < mismatchCount_) v ^= 0xFF;
  return v;
}
