/*
 * Keeps the chip objects behind each slot's SPI engines and passes the slot's traffic to them.
 * sync() turns a card ID into a set of chips; the transfer, reset and interrupt methods then act
 * on the set it last attached, so it has to run first whenever the ID may have changed. Fault and
 * interrupt knobs come in as masks with each call and are not kept here. Nothing in the rack
 * locks, so the caller serialises its use; only the factory table is atomic.
 */
#include "platform/GwSimChips.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/GwSimBoard.h"

using namespace gwsim;

namespace {
// Reads answer zeros; writes are taken and forgotten.
struct BlankChip : GwSimChip {
  void transfer(bool read, uint8_t len, uint8_t* buf) override {
    if (read) std::memset(buf, 0, len);
  }
};

// Indexed by chip kind. A null entry means blank chips, and a new entry affects only chips made
// afterwards.
std::atomic<GwSimChipFactory> gFactory[3] = {};

// Never returns null: a factory that yields nothing also falls back to a blank chip, which lets
// the rack call its chips unchecked.
std::unique_ptr<GwSimChip> makeChip(GwSimChipKind kind, int slot, int chip, GwSimBoard* board) {
  std::unique_ptr<GwSimChip> c;
  if (GwSimChipFactory f = gFactory[static_cast<int>(kind)].load()) c = f(slot, chip);
  if (!c) c = std::make_unique<BlankChip>();
  c->attachBoard(board);
  return c;
}

void hex(std::string& s, const std::vector<uint8_t>& bytes) {
  char t[4];
  for (uint8_t b : bytes) {
    snprintf(t, sizeof t, " %02X", b);
    s += t;
  }
}
}  // namespace

void gwSimSetChipFactory(GwSimChipKind kind, GwSimChipFactory make) { gFactory[static_cast<int>(kind)] = make; }

// Examples: "S0C1 W 12 34" for a buffered write, "S0C1 R 12 : FF" for a read with its answer, "S2
// w 0A" for a byte sent.
std::string gwSimSpiText(const GwSimSpiXfer& x) {
  char t[16];
  std::string s;
  switch (x.op) {
    case GwSimSpiXfer::Write:
    case GwSimSpiXfer::Read:
      snprintf(t, sizeof t, "S%dC%d %c", x.slot, x.chip, x.op == GwSimSpiXfer::Write ? 'W' : 'R');
      s = t;
      hex(s, x.sent);
      if (x.op == GwSimSpiXfer::Read) {
        s += " :";
        hex(s, x.got);
      }
      return s;
    case GwSimSpiXfer::ByteWrite:
    case GwSimSpiXfer::ByteRead:
      snprintf(t, sizeof t, "S%d %c", x.slot, x.op == GwSimSpiXfer::ByteWrite ? 'w' : 'r');
      s = t;
      hex(s, x.op == GwSimSpiXfer::ByteWrite ? x.sent : x.got);
      return s;
  }
  return s;
}

// ---- the board's chips

GwSimChipRack::GwSimChipRack(GwSimBoard* board) : board_(board) {}
GwSimChipRack::~GwSimChipRack() = default;

void GwSimChipRack::sync(int slot, uint8_t cardId) {
  Slot& s = slots_[slot];
  // An unchanged ID keeps the chips and their state; a changed one destroys them and starts
  // afresh.
  if (s.attached && s.cardId == cardId) return;
  s.chips.clear();
  s.cardId = cardId;
  s.attached = true;
  // An ID that matches no case leaves the slot empty, as does 4 or 5 outside slot 0.
  s.kind = -1;
  if (cardId == 0xF8) {
    s.kind = static_cast<int>(GwSimChipKind::Dxt);
    for (int c = 0; c < 2; c++) s.chips.push_back(makeChip(GwSimChipKind::Dxt, slot, c, board_));
  } else if (cardId == 0xF9) {
    s.kind = static_cast<int>(GwSimChipKind::Slac);
    s.chips.push_back(makeChip(GwSimChipKind::Slac, slot, 0, board_));
  } else if ((cardId == 4 || cardId == 5) && slot == 0) {
    s.kind = static_cast<int>(GwSimChipKind::Vxt);
    for (int c = 0; c < 3; c++) s.chips.push_back(makeChip(GwSimChipKind::Vxt, slot, c, board_));
  }
}

size_t GwSimChipRack::chipCount(int slot) const { return slots_[slot].chips.size(); }

void GwSimChipRack::bufferedTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf, uint8_t faultMask) {
  Slot& s = slots_[slot];
  bool buffered = isKind(slot, GwSimChipKind::Dxt) || isKind(slot, GwSimChipKind::Vxt);
  // The range check comes before the shift and the index. Mask 0x02 silences chip 1 alone.
  GwSimChip* c = buffered && chip >= 0 && static_cast<size_t>(chip) < s.chips.size() && !(faultMask >> chip & 1)
                     ? s.chips[chip].get()
                     : nullptr;
  if (c) {
    c->transfer(read, len, buf);
  } else if (read) {
    std::memset(buf, 0xFF, len);  // nobody drives the lines
  }
}

void GwSimChipRack::byteWrite(int slot, uint8_t value, uint8_t faultMask) {
  Slot& s = slots_[slot];
  if (isKind(slot, GwSimChipKind::Slac) && !(faultMask & 1)) s.chips[0]->byteWrite(value);
}

uint8_t GwSimChipRack::byteRead(int slot, uint8_t faultMask) {
  Slot& s = slots_[slot];
  if (isKind(slot, GwSimChipKind::Slac) && !(faultMask & 1)) return s.chips[0]->byteRead();
  return 0xFF;
}

void GwSimChipRack::resetLine(int slot, bool held) {
  for (auto& c : slots_[slot].chips) c->resetLine(held);
}

// Knob bits without a chip are dropped: 0x05 on a two-chip slot with nothing pending gives 0x01.
uint8_t GwSimChipRack::pendingMask(int slot, uint8_t irqKnob) {
  Slot& s = slots_[slot];
  uint8_t bits = 0;
  if (!isKind(slot, GwSimChipKind::Dxt) && !isKind(slot, GwSimChipKind::Vxt)) return 0;
  for (size_t c = 0; c < s.chips.size(); c++)
    if ((irqKnob >> c & 1) || s.chips[c]->interruptPending()) bits |= static_cast<uint8_t>(1u << c);
  return bits;
}

bool GwSimChipRack::isKind(int slot, GwSimChipKind kind) const {
  return !slots_[slot].chips.empty() && slots_[slot].kind == static_cast<int>(kind);
}

void GwSimChipRack::record(GwSimSpiXfer x) {
  if (log_.size() < kLogMax) {
    log_.push_back(std::move(x));
  } else {
    log_[next_] = std::move(x);
  }
  // Advances while filling too, so it wraps to 0, the oldest entry, just as the log becomes full.
  next_ = (next_ + 1) % kLogMax;
}

std::vector<GwSimSpiXfer> GwSimChipRack::transfers() const {
  if (log_.size() < kLogMax) return log_;
  // Once full, next_ is the oldest entry: at 2, the copy runs from 2 to the end, then 0 and 1.
  std::vector<GwSimSpiXfer> v(log_.begin() + next_, log_.end());
  v.insert(v.end(), log_.begin(), log_.begin() + next_);
  return v;
}

void GwSimChipRack::clearTransfers() {
  log_.clear();
  // Must restart with the emptied log, or the oldest entry would be misplaced once it fills again.
  next_ = 0;
}
