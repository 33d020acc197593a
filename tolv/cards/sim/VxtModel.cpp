/*
 * Simulates a chip behind the buffered SPI engine: transfer() sorts accesses by direction and
 * register address. Command bytes gather in inbox_ until a command is complete, then onCommand()
 * may queue a reply in outbox_, to be sized through BOX_LEN and drained through CMD_BOX. Events
 * run separately, from the inject calls through events_ to EVT_BOX. After a reset, CMD_BOX writes
 * are firmware until fwSize bytes have arrived.
 */
#include "sim/VxtModel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
constexpr uint8_t kWrite = 0x7E, kRead = 0xBE;
constexpr uint8_t kHostCfg = 6, kIen1 = 8, kIen2 = 10;
constexpr uint8_t kInt1 = 16, kInt2 = 18, kCmdBox = 20, kEvtBox = 22, kBoxLen = 24, kEvtLen = 26, kHostAck = 28;
constexpr int kChips = 3;

std::atomic<VxtModel*> gAt[kChips] = {};

const char* regName(uint8_t addr) {
  switch (addr) {
    case 6: return "HOST_CFG";
    case 8: return "IEN1";
    case 10: return "IEN2";
    case kInt1: return "HOST_INT1";
    case kInt2: return "HOST_INT2";
    case kBoxLen: return "BOX_LEN";
    case kEvtLen: return "EVT_LEN";
    case kHostAck: return "HOST_ACK";
    default: return nullptr;
  }
}

void putWord(std::vector<uint8_t>& v, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
}

std::unique_ptr<GwSimChip> make(int slot, int chip) {
  (void)slot;
  return std::make_unique<VxtModel>(chip);
}
}  // namespace

void VxtModelInstall() { gwSimSetChipFactory(GwSimChipKind::Vxt, make); }

VxtModel::VxtModel(int chip) : chip_(chip) {
  if (chip >= 0 && chip < kChips) gAt[chip].store(this);
}

VxtModel::~VxtModel() {
  if (chip_ >= 0 && chip_ < kChips) {
    VxtModel* self = this;
    // Clears the entry only if it still points here, so destroying an older model does not
    // unregister a newer one on the same chip select.
    gAt[chip_].compare_exchange_strong(self, nullptr);
  }
}

VxtModel* VxtModel::at(int chip) { return chip >= 0 && chip < kChips ? gAt[chip].load() : nullptr; }

std::string VxtModel::text(const std::vector<uint32_t>& cmd) {
  if (cmd.empty()) return "";
  uint32_t h = cmd[0];
  char t[64];
  // For example 0x06004304 prints as "W 6/2/3 C0 L4": class from bits 24-28, module from bits
  // 13-15, id from bits 8-12.
  snprintf(t, sizeof t, "%c %u/%u/%u C%u L%u", (h >> 31) ? 'R' : 'W', h >> 24 & 0x1F, h >> 13 & 7, h >> 8 & 0x1F,
           h >> 16 & 0xFF, h & 0xFF);
  std::string s = t;
  if (cmd.size() > 1) s += " :";
  for (size_t i = 1; i < cmd.size(); i++) {
    snprintf(t, sizeof t, " %08X", cmd[i]);
    s += t;
  }
  return s;
}

void VxtModel::injectEvent(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) putWord(b, w);
  events_.push_back(std::move(b));
}

void VxtModel::injectEventSplit(const std::vector<uint32_t>& words, int firstBytes) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) putWord(b, w);
  // Clamps the cut to the event: two words (8 bytes) with firstBytes 3 give chunks of 3 and 5
  // bytes.
  size_t cut = firstBytes < 0 ? 0 : static_cast<size_t>(firstBytes) > b.size() ? b.size() : static_cast<size_t>(firstBytes);
  events_.emplace_back(b.begin(), b.begin() + static_cast<long>(cut));
  events_.emplace_back(b.begin() + static_cast<long>(cut), b.end());
}

void VxtModel::injectBytes(const std::vector<uint8_t>& bytes) { events_.push_back(bytes); }

size_t VxtModel::eventBytesWaiting() const {
  size_t n = 0;
  for (const auto& c : events_) n += c.size();
  return n;
}

void VxtModel::clearEvents() {
  events_.clear();
  int2_ = 0;
  devReset_ = false;
}

bool VxtModel::interruptPending() { return eventBytesWaiting() > 0 || int2_ != 0 || devReset_; }

void VxtModel::reply(uint32_t header, const std::vector<uint32_t>& payload) {
  std::vector<uint8_t> b;
  // LENGTH counts the payload only, so six words give 24 (0x18). The extra words added below make
  // the reply longer than its header says.
  putWord(b, (header & ~0xFFu) | ((payload.size() * 4) & 0xFF));
  for (uint32_t w : payload) putWord(b, w);
  for (int i = 0; i < replyExtraWords; i++) putWord(b, 0xEEEEEEEE);
  outbox_.insert(outbox_.end(), b.begin(), b.end());
  // Hides just this reply's bytes from BOX_LEN; CMD_BOX reads still return them.
  if (replyDelayPolls > 0) outboxHidden_ = b.size();
}

void VxtModel::onCommand(const std::vector<uint32_t>& cmd) {
  uint32_t h = cmd[0];
  if (!(h >> 31) || replyNone) return;
  // Drops the read bit, bits 16-23 and LENGTH, so a query matches whatever those hold: 0x8600E600
  // becomes 0x0600E600, which is 6/7/6.
  uint32_t key = h & 0x1F00FF00u;  // class, module, id
  auto is = [&](uint32_t cls, uint32_t module, uint32_t id) { return key == (cls << 24 | module << 13 | id << 8); };
  if (is(6, 7, 6))
    reply(h, {fwVersion});
  else if (is(6, 7, 14))
    reply(h, {slst});
  else if (is(1, 0, 4))
    reply(h, std::vector<uint32_t>(ringCfgA, ringCfgA + 6));
  else if (is(1, 0, 5))
    reply(h, std::vector<uint32_t>(ringCfgB, ringCfgB + 5));
}

void VxtModel::readyEvent() {
  if (readyEvents == 0) return;
  if (readyEvents > 0) readyEvents--;
  injectEvent({9u << 24 | 7u << 13 | 8u << 8});
}

void VxtModel::onRegWrite(uint8_t addr, uint16_t value) {
  if (addr == kInt2) int2_ = static_cast<uint16_t>(int2_ & ~value);
  if (addr == kIen1 || addr == kIen2) {
    int before = ienWritten_;
    ienWritten_ |= addr == kIen1 ? 1 : 2;
    // Fires on the write that completes the pair, in either order; repeats do nothing until a
    // reset zeroes ienWritten_.
    if (before != 3 && ienWritten_ == 3) readyEvent();
  }
  // Drops half-received commands, unread replies and events, but keeps log, commands and regs_, so
  // the stored HOST_CFG stays 0x0082.
  if (addr == kHostCfg && value == 0x0082) {
    resets++;
    inbox_.clear();
    outbox_.clear();
    outboxHidden_ = 0;
    events_.clear();
    int2_ = 0;
    ienWritten_ = 0;
    devReset_ = !resetSilent;
    fwMode_ = true;
    fwPieces.clear();
    fwData.clear();
  }
}

uint16_t VxtModel::regRead(uint8_t addr) {
  switch (addr) {
    case kInt1: {
      uint16_t v = static_cast<uint16_t>((eventBytesWaiting() > 0 || int2_ != 0 ? 1 : 0) | (devReset_ ? 8 : 0));
      devReset_ = false;
      return v;
    }
    case kInt2: return int2_;
    case kBoxLen: {
      size_t shown = outbox_.size() - outboxHidden_;
      // The fill was taken before this countdown, so with replyDelayPolls 2 two reads omit the
      // reply and the third shows it.
      if (outboxHidden_ && --replyDelayPolls <= 0) outboxHidden_ = 0;
      uint8_t room = inboxRoom;
      if (inboxHeldPolls > 0) {
        inboxHeldPolls--;
        room = inboxHeldRoom;
      }
      size_t words = shown / 2 > 255 ? 255 : shown / 2;
      return static_cast<uint16_t>(words << 8 | room);
    }
    case kEvtLen: {
      size_t n = events_.empty() ? 0 : events_.front().size() / 2;
      return static_cast<uint16_t>((n > 255 ? 255 : n) << 8);
    }
    case kHostCfg: return hostCfgZero ? 0 : regs_[addr / 2 % 32];
    default: return regs_[addr / 2 % 32];
  }
}

void VxtModel::transfer(bool read, uint8_t len, uint8_t* buf) {
  uint8_t addr = buf[1];
  if (read) {
    if (buf[0] != kRead) {
      memset(buf, 0, len);
      return;
    }
    if (addr == kCmdBox) {
      for (int i = 0; i < len; i++) {
        buf[i] = outbox_.empty() ? 0 : outbox_.front();
        if (!outbox_.empty()) outbox_.pop_front();
      }
      // Keeps the hidden count within the fill; otherwise the subtraction for BOX_LEN would wrap
      // around.
      if (outboxHidden_ > outbox_.size()) outboxHidden_ = outbox_.size();
      return;
    }
    if (addr == kEvtBox) {
      // One read may run across chunks, and reading past the last gives zeros. Emptied chunks are
      // dropped so that EVT_LEN describes the next one with data.
      for (int i = 0; i < len; i++) {
        while (!events_.empty() && events_.front().empty()) events_.pop_front();
        if (events_.empty()) {
          buf[i] = 0;
          continue;
        }
        buf[i] = events_.front().front();
        events_.front().erase(events_.front().begin());
      }
      while (!events_.empty() && events_.front().empty()) events_.pop_front();
      return;
    }
    uint16_t v = 0xFFFF;
    // Forced 0xFFFF answers bypass regRead(), so they neither clear the reset bit nor advance the
    // BOX_LEN countdowns.
    if (ffffReads > 0)
      ffffReads--;
    else if (ffffReads == 0)
      v = regRead(addr);
    for (int i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(i % 2 ? v : v >> 8);
    return;
  }
  if (buf[0] != kWrite || len == 0) return;
  const uint8_t* data = buf + 2;
  if (addr == kCmdBox && fwMode_) {
    // Bytes beyond fwSize in the last piece are dropped, though fwPieces records the full length
    // sent.
    size_t n = std::min<size_t>(len, fwSize - fwData.size());
    fwPieces.push_back(len);
    fwData.insert(fwData.end(), data, data + n);
    if (fwData.size() < fwSize) return;
    fwMode_ = false;
    fwLoads++;
    readyEvent();
    return;
  }
  if (addr == kCmdBox) {
    inbox_.insert(inbox_.end(), data, data + len);
    while (inbox_.size() >= 4) {
      // LENGTH is the header's fourth byte and counts payload bytes: with 4, a command takes 8
      // bytes. A partial command waits for the next write, and one write can complete several.
      size_t size = 4 + inbox_[3];
      if (inbox_.size() < size) break;
      std::vector<uint32_t> cmd((size + 3) / 4, 0);
      for (size_t i = 0; i < size; i++) cmd[i / 4] |= static_cast<uint32_t>(inbox_[i]) << (24 - 8 * (i % 4));
      inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(size));
      log.push_back(text(cmd));
      commands.push_back(cmd);
      onCommand(cmd);
      // Takes effect once the last counted command has been handled: its reply is still queued,
      // but register reads answer 0xFFFF from then on.
      if (absentAfterCommands > 0 && --absentAfterCommands == 0) ffffReads = -1;
    }
    return;
  }
  if (len < 2) return;
  uint16_t v = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // Halving the address gives each even register below 64 its own entry: 16 goes to 8, 28 to 14.
  regs_[addr / 2 % 32] = v;
  char t[48];
  if (const char* n = regName(addr))
    snprintf(t, sizeof t, "%s <- %04X", n, v);
  else
    snprintf(t, sizeof t, "REG %u <- %04X", addr, v);
  log.push_back(t);
  onRegWrite(addr, v);
}
