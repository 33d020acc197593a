/*
 * Plays the chip's side of the SPI transfers: transfer splits a buffer into 16-bit words, readWord
 * and writeWord serve them by register address, and words written to the mailbox gather in the
 * inbox until take can decode a whole command and queue its answer in the outbox. Events travel
 * separately, through a queue that the hook and digit scans fill. No thread or timer drives the
 * model, so those scans run when the host polls the interrupt or reads the event length or
 * HOST_INT1. They also need a completed firmware download first; resetLine(true) ends that state.
 */
#include "sim/DxtModel.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/GwClock.h"
#include "platform/GwSimBoard.h"

namespace {
constexpr uint8_t kCmdBox = 20, kEvtBox = 22, kBoxLen = 24, kEvtLen = 26, kHostAck = 28, kHostInt1 = 16,
                  kHostInt2 = 18, kBootCtrl = 32, kBootChksum = 34, kBootStatus = 36;
constexpr uint8_t kFrameWrite = 0x7E, kFrameRead = 0xBE;
constexpr uint16_t kInt2InOverflow = 1u << 8, kInt2OutUnderflow = 1u << 9, kInt2EvtUnderflow = 1u << 11,
                   kInt2EvtOverflow = 1u << 1;

// Guards the table of models, not the models themselves: a pointer from DxtModelAt is borrowed and
// lasts as long as the chip object does.
std::mutex gMu;
DxtModel* gModels[4][2] = {};

std::unique_ptr<GwSimChip> make(int slot, int chip) { return std::make_unique<DxtModel>(slot, chip); }
}  // namespace

std::string DxtModelCmd::text() const {
  char t[32];
  snprintf(t, sizeof t, "%c %u/%u/%u c%u L%u", read ? 'R' : 'W', (w0 >> 8) & 0x1F, w1 >> 13, (w1 >> 8) & 0x1F,
           w0 & 0xF, w1 & 0xFF);
  std::string s = t;
  for (uint16_t w : payload) {
    snprintf(t, sizeof t, " %04X", w);
    s += t;
  }
  return s;
}

DxtModel::DxtModel(int slot, int chip) : slot_(slot), chip_(chip) {
  std::lock_guard<std::mutex> g(gMu);
  if (slot >= 0 && slot < 4 && chip >= 0 && chip < 2) gModels[slot][chip] = this;
}

DxtModel::~DxtModel() {
  std::lock_guard<std::mutex> g(gMu);
  // Clears the entry if it still points here, so destroying an old model after its replacement was
  // built does not unlist the new one.
  if (slot_ >= 0 && slot_ < 4 && chip_ >= 0 && chip_ < 2 && gModels[slot_][chip_] == this)
    gModels[slot_][chip_] = nullptr;
}

DxtModel* DxtModelAt(int slot, int chip) {
  std::lock_guard<std::mutex> g(gMu);
  return slot >= 0 && slot < 4 && chip >= 0 && chip < 2 ? gModels[slot][chip] : nullptr;
}

void DxtModelInstall() {
  if (!kGwRealBoardBuild) gwSimSetChipFactory(GwSimChipKind::Dxt, make);
}

void DxtModel::setReply(unsigned cls, unsigned module, unsigned id, unsigned chan, std::vector<uint16_t> payload) {
  replies_[key(cls, module, id, chan)] = std::move(payload);
}

void DxtModel::pushEvent(const std::vector<uint16_t>& words) {
  // A message that does not fit is lost whole, and the chip says so.
  if (words.size() > eventRoom()) {
    flagError(kInt2EvtOverflow);
    return;
  }
  for (uint16_t w : words) events_.push_back(w);
}

uint16_t DxtModel::reg(uint8_t addr) const { return regs_[(addr / 2) % 32]; }
void DxtModel::setReg(uint8_t addr, uint16_t value) { regs_[(addr / 2) % 32] = value; }

std::vector<std::string> DxtModel::cmdTexts() const {
  std::vector<std::string> v;
  for (const auto& c : cmds) v.push_back(c.text());
  return v;
}

bool DxtModel::interruptPending() {
  scanInputs();
  return !events_.empty() || (reg(kHostInt2) != 0);
}

void DxtModel::resetLine(bool held) {
  if (!held) {
    ready_ = !noBoot;
    return;
  }
  // Holding the line drops chip state but keeps what a test set or looks at: the knobs, replies_,
  // cmds, regWrites, bootWords and the counters.
  resets++;
  for (uint16_t& r : regs_) r = 0;
  inbox_.clear();
  outbox_.clear();
  events_.clear();
  current_.clear();
  ackBusy_ = 0;
  boot_ = Boot::None;
  ready_ = false;
  fwRunning_ = false;
  fwBytes_ = 0;
  patchSum_ = 0;
  // On-hook is the assumed start, so a phone still off-hook after the reset is reported again once
  // firmware runs.
  hook_[0] = hook_[1] = false;
  tone_[0] = tone_[1] = -1;  // a digit heard at the reset is lost
  phaseEndMs_[0] = phaseEndMs_[1] = 0;
}

size_t DxtModel::eventRoom() const {
  return events_.size() < kEventOutboxWords ? kEventOutboxWords - events_.size() : 0;
}

namespace {
// The process clock in ms.
int64_t clockMs() {
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
// A tone or pause of `spanMs` that ends at `endMs` is over: also when the
// clock was set back by more than the span (the phase then ends at once
// rather than after the jump).
bool phaseOver(int64_t nowMs, int64_t endMs, int spanMs) { return nowMs >= endMs || endMs - nowMs > spanMs; }
}  // namespace

// The board's hook and digit inputs of the chip's two ports, as events.
void DxtModel::scanInputs() {
  if (!fwRunning_ || !board_) return;
  const int64_t now = clockMs();
  for (int ch = 0; ch < 2; ch++) {
    int port = chip_ * 2 + (ch ? 0 : 1);
    uint16_t w0 = static_cast<uint16_t>(0x0700 | ch);
    bool off = board_->hook(slot_, port);
    // hook_ changes together with the queued event, so a change that finds fewer than 4 words free
    // is tried again at the next scan instead of being lost; one undone meanwhile goes unreported.
    if (off != hook_[ch] && eventRoom() >= 4) {
      pushEvent({w0, 0x0104, 0x0000, static_cast<uint16_t>(off ? 0x0002 : 0x0001)});
      hook_[ch] = off;
    }
    scanDigits(ch, port, now);
  }
}

// One channel's queued digits, dialled one after the other: a digit is
// taken from the board when the quiet after the last one is over, heard for
// its tone and reported as its tone ends.
void DxtModel::scanDigits(int ch, int port, int64_t nowMs) {
  // Each call moves at most one phase. A digit taken at 1000 ms is reported by the first scan from
  // 1050 ms on; if that scan comes at 1060, the next digit can be taken from 1110.
  if (tone_[ch] < 0) {
    uint8_t d;
    // The order matters: popDigit removes the digit from the board, so it must not run before the
    // pause is over.
    if (!phaseOver(nowMs, phaseEndMs_[ch], kDtmfPauseMs) || !board_->popDigit(slot_, port, &d)) return;
    tone_[ch] = d;
    phaseEndMs_[ch] = nowMs + kDtmfToneMs;
    return;
  }
  if (!phaseOver(nowMs, phaseEndMs_[ch], kDtmfToneMs) || eventRoom() < 4) return;
  pushEvent({static_cast<uint16_t>(0x0700 | ch), 0x0504, 0x0000, static_cast<uint16_t>(tone_[ch])});
  tone_[ch] = -1;
  phaseEndMs_[ch] = nowMs + kDtmfPauseMs;
}

void DxtModel::bootCtrl(uint16_t v) {
  switch (v) {
    case 3:
      boot_ = Boot::Firmware;
      fwBytes_ = 0;
      fwRunning_ = false;
      setReg(kBootStatus, 0);
      break;
    case 6:
      boot_ = Boot::Patch;
      patchSum_ = 0;
      break;
    case 7:
      if (boot_ == Boot::Patch) setReg(kBootChksum, static_cast<uint16_t>(wrongChecksum ? patchSum_ ^ 0x5A5A : patchSum_));
      boot_ = Boot::None;
      break;
    default: boot_ = Boot::None;
  }
}

uint16_t DxtModel::boxLen() const {
  if (boxLenForced) return boxLenValue;
  // Can't wrap below zero, because inboxPush refuses words at kInboxWords. With 10 words in the
  // inbox and 3 in the outbox the result is 0x0336.
  size_t room = roomStuck ? 0 : kInboxWords - inbox_.size();
  size_t out = outbox_.size() > 255 ? 255 : outbox_.size();
  return static_cast<uint16_t>(out << 8 | room);
}

void DxtModel::flagError(uint16_t bit) { regs_[kHostInt2 / 2] |= bit; }

// Reading has side effects: a mailbox read takes a word off its queue, and one from an empty queue
// gives 0 and sets an underflow bit, so the host has to read the length first.
uint16_t DxtModel::readWord(uint8_t addr) {
  switch (addr) {
    case kCmdBox: {
      if (outbox_.empty()) {
        flagError(kInt2OutUnderflow);
        return 0;
      }
      uint16_t w = outbox_.front();
      outbox_.pop_front();
      return w;
    }
    case kEvtBox: {
      if (events_.empty()) {
        flagError(kInt2EvtUnderflow);
        return 0;
      }
      uint16_t w = events_.front();
      events_.pop_front();
      return w;
    }
    case kBoxLen:
      boxLenReads++;
      return boxLen();
    case kEvtLen:
      scanInputs();
      return static_cast<uint16_t>((events_.size() > 255 ? 255 : events_.size()) << 8);
    case kHostAck:
      ackReads++;
      if (ackStuck) return 1;
      if (ackBusy_ > 0) {
        ackBusy_--;
        return 1;
      }
      return 0;
    case kBootCtrl: return bootCtrlFfff ? 0xFFFF : static_cast<uint16_t>(reg(addr) | (ready_ ? 0x0010 : 0));
    case kHostInt1:
      scanInputs();
      return static_cast<uint16_t>((reg(kHostInt2) ? 1 : 0) | (events_.empty() ? 0 : 1u << 14));
    default: return reg(addr);
  }
}

void DxtModel::writeWord(uint8_t addr, uint16_t v) {
  if (addr == kCmdBox) {
    if (boot_ == Boot::Firmware) {
      bootWords.push_back(v);
      fwBytes_ += 2;
      // Counts bytes, two per word: revision 3 is complete after 1144 words, others after 16888.
      // Further words then go to the inbox as commands.
      if (fwBytes_ >= fwSize()) {
        boot_ = Boot::None;
        if (!fwNeverStarts) {
          fwRunning_ = true;
          setReg(kBootStatus, 0x0040);
          pushEvent({0x0700, 0x0204, 0x0000, 0x0004});  // the sleep indication after a download
        }
      }
    } else if (boot_ == Boot::Patch) {
      bootWords.push_back(v);
      patchSum_ = static_cast<uint16_t>(patchSum_ + v);
    } else {
      inboxPush(v);
    }
    return;
  }
  char t[16];
  snprintf(t, sizeof t, "%u=%04X", addr, v);
  regWrites.push_back(t);
  switch (addr) {
    case kHostAck:
      if (v & 1) {
        // Also discards a half-received command, so the next word is read as a header again;
        // answers in the outbox stay.
        inbox_.clear();
        inboxResets++;
        ackBusy_ = ackBusyReads;
      }
      break;
    // Write-one-to-clear: 0x0300 written with 0x0100 leaves 0x0200.
    case kHostInt2: regs_[kHostInt2 / 2] &= static_cast<uint16_t>(~v); break;
    case kBootCtrl:
      setReg(addr, v);
      bootCtrl(v);
      break;
    case kBoxLen:
    case kEvtLen:
    case kEvtBox:
    case kHostInt1: break;
    default: setReg(addr, v);
  }
}

void DxtModel::inboxPush(uint16_t w) {
  if (roomStuck || inbox_.size() >= static_cast<size_t>(kInboxWords)) {
    flagError(kInt2InOverflow);
    return;
  }
  inbox_.push_back(w);
  take();
}

// Takes every complete command from the inbox.
void DxtModel::take() {
  while (inbox_.size() >= 2) {
    uint16_t w0 = inbox_[0], w1 = inbox_[1];
    bool read = w0 & 0x8000;
    size_t len = w1 & 0xFF;
    // LENGTH counts bytes and an odd one fills a whole word: a write of 3 bytes takes 2 + 2 = 4
    // words. A read's LENGTH names the answer's size, so no payload is awaited.
    size_t words = read ? 2 : 2 + (len + 1) / 2;
    // The partial command stays queued and is looked at again from its header when the next word
    // arrives.
    if (inbox_.size() < words) return;
    DxtModelCmd c{read, w0, w1, {}};
    unsigned cls = (w0 >> 8) & 0x1F, module = w1 >> 13, id = (w1 >> 8) & 0x1F, chan = w0 & 0xF;
    if (read) {
      const std::vector<uint16_t>* src = nullptr;
      auto r = replies_.find(key(cls, module, id, chan));
      std::vector<uint16_t> rev;
      if (r != replies_.end()) {
        // A scripted reply wins over the built-in revision answer, and both over the last written
        // value. Revision 2 gives a first word of 0x0800.
        src = &r->second;
      } else if (key(cls, module, id, chan) == key(1, 0, 0, 0)) {
        rev = {static_cast<uint16_t>(revision << 10), 0, static_cast<uint16_t>(patchFlag ? 0x0008 : 0)};
        src = &rev;
      }
      if (!src && (r = current_.find(key(cls, module, id, chan))) != current_.end()) src = &r->second;
      outbox_.push_back(w0);
      outbox_.push_back(replyHeaderLength >= 0 ? static_cast<uint16_t>((w1 & 0xFF00) | (replyHeaderLength & 0xFF)) : w1);
      for (size_t i = 0; i < (len + 1) / 2; i++) outbox_.push_back(src && i < src->size() ? (*src)[i] : 0);
      if (extraReplyWord) outbox_.push_back(0xEEEE);
    } else {
      c.payload.assign(inbox_.begin() + 2, inbox_.begin() + static_cast<long>(words));
      current_[key(cls, module, id, chan)] = c.payload;
    }
    cmds.push_back(std::move(c));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(words));
  }
}

// For a write, buf holds the two header bytes and then len data bytes, so it needs len + 2 bytes;
// a read overwrites the header with its answer.
void DxtModel::transfer(bool read, uint8_t len, uint8_t* buf) {
  // The framing byte: 0x7E a write, 0xBE a read. The chip takes nothing
  // else: a write framed otherwise is lost, a read so framed clocks in zeros.
  if (buf[0] != (read ? kFrameRead : kFrameWrite)) {
    badFrames++;
    if (read) memset(buf, 0, len);
    return;
  }
  uint8_t hdr = buf[1];
  uint8_t addr = static_cast<uint8_t>(hdr & ~1u);
  bool run = hdr & 1;  // a run of registers from addr (not the mailboxes)
  if (read) {
    // The answer replaces the buffer from offset 0.
    for (int i = 0; i + 1 < len; i += 2) {
      // A run steps through addresses, so 4 bytes from 16 read HOST_INT1 and then HOST_INT2;
      // without it each word comes from the same address, which drains a mailbox.
      uint8_t a = run ? static_cast<uint8_t>(addr + i) : addr;
      uint16_t w = readWord(a);
      buf[i] = static_cast<uint8_t>(w >> 8);
      buf[i + 1] = static_cast<uint8_t>(w);
    }
    if (len & 1) buf[len - 1] = static_cast<uint8_t>(readWord(run ? static_cast<uint8_t>(addr + len - 1) : addr) >> 8);
  } else {
    const uint8_t* d = buf + 2;
    for (int i = 0; i + 1 < len; i += 2) {
      uint8_t a = run ? static_cast<uint8_t>(addr + i) : addr;
      writeWord(a, static_cast<uint16_t>(d[i] << 8 | d[i + 1]));
    }
    // An odd last byte is the high byte of one more word.
    if (len & 1) writeWord(run ? static_cast<uint8_t>(addr + len - 1) : addr, static_cast<uint16_t>(d[len - 1] << 8));
  }
}
