// DXT on-hook caller ID: the message (multiple data message format), the
// sender's coefficients and control, and the transmission driven by the
// chip's caller-ID events.
#include <cmath>
#include <cstring>

#include "CardCli.h"
#include "dxt.h"
#include "log/ULog.h"

namespace {
constexpr int kMaxMsg = 255;  // cidLen and the message length byte are one byte

DxtChanRec& chanRec(uint8_t slot, uint8_t chip, uint8_t chan) { return DxtSlotState[slot][chip].chan[chan & 1]; }
// A reference into the template: assigning to it changes the stored word, but the chip sees it
// only with the next DXT_CidSenderCtrl.
uint16_t& ctrlWord(DxtChanRec& c) { return c.cidTemplates[kDxtCidCtrl][2]; }

// A number or name of one byte is taken as a reason code for its absence, not as text.
char reasonLetter(uint8_t b) {
  switch (b) {
    case 0xF1: return 'O';
    case 0xF0: return 'P';
    default: return 'C';  // 0xF2 and anything else
  }
}

// Bytes a number or name parameter takes in the message.
int paramBytes(int len) { return len == 0 ? 0 : len == 1 ? 3 : 2 + len; }

bool portOk(uint8_t slot, uint8_t port, const char* op) {
  if (slot < kDxtSlots && port <= 3) return true;
  ULOG(LOG_MIN, APP, "[DXT] %s: SLOT:%d PORT:%d out of range", op, slot, port);
  return false;
}
}  // namespace

// Coefficient for n dB below full level: 0 gives 32767 and 15 gives 5827. Outside 0 to 96 the
// result is 0, which no table entry has, as 96 still rounds to 1.
uint16_t DxtCidLevelCoef(int n) {
  static const struct Table {
    uint16_t v[97];
    Table() {
      for (int i = 0; i < 97; i++) v[i] = static_cast<uint16_t>(std::lround(32767.0 * std::pow(10.0, -i / 20.0)));
    }
  } table;
  return n >= 0 && n <= 96 ? table.v[n] : 0;
}

// Writes the complete message into c.cidMsg, sets cidLen and returns the same length. With an
// 8-byte date, 10 digits and a 15-byte name that is 4 + 8 + 12 + 17 + 1 = 42 bytes.
int DxtCidMsgBuild(DxtChanRec& c, uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                   const uint8_t* num, uint8_t nameLen, const uint8_t* name) {
  // A null pointer counts as an empty field, whatever length comes with it.
  int d = date ? dateLen : 0, n = num ? numLen : 0, m = name ? nameLen : 0;
  // type, length, date parameter head, the date, number, name, checksum
  auto total = [&] { return 4 + d + paramBytes(n) + paramBytes(m) + 1; };
  if (total() > kMaxMsg) {
    // The name is shortened first, then the number, then the date. Name and number stop at 2
    // bytes, because a length of 1 would turn the text into a reason code.
    int before = total();
    while (total() > kMaxMsg && m > 2) m--;
    while (total() > kMaxMsg && n > 2) n--;
    while (total() > kMaxMsg && d > 0) d--;
    ULOG(LOG_MIN, APP,
         "[DXT] SLOT:%d PORT:%d CID message of %d bytes shortened to %d (date %d, number %d, name %d)", slot, port,
         before, total(), d, n, m);
  }
  uint8_t* b = c.cidMsg;
  int at = 0;
  b[at++] = 0x80;
  b[at++] = 0;  // the length, below
  b[at++] = 0x01;
  // The date parameter's head is written even when the date is empty, unlike the number and name,
  // and total() counts it that way.
  b[at++] = static_cast<uint8_t>(d);
  if (d) memcpy(b + at, date, static_cast<size_t>(d));
  at += d;
  // An absent number has its own parameter type, 0x04 in place of 0x02; for the name it is 0x08 in
  // place of 0x07.
  if (n == 1) {
    b[at++] = 0x04;
    b[at++] = 1;
    b[at++] = static_cast<uint8_t>(reasonLetter(num[0]));
  } else if (n > 1) {
    b[at++] = 0x02;
    b[at++] = static_cast<uint8_t>(n);
    memcpy(b + at, num, static_cast<size_t>(n));
    at += n;
  }
  if (m == 1) {
    b[at++] = 0x08;
    b[at++] = 1;
    b[at++] = static_cast<uint8_t>(reasonLetter(name[0]));
  } else if (m > 1) {
    b[at++] = 0x07;
    b[at++] = static_cast<uint8_t>(m);
    memcpy(b + at, name, static_cast<size_t>(m));
    at += m;
  }
  // Counts what follows the type and length bytes, without the checksum: 39 for a message of 42
  // bytes.
  b[1] = static_cast<uint8_t>(at - 2);
  uint8_t sum = 0;
  for (int i = 0; i < at; i++) sum = static_cast<uint8_t>(sum + b[i]);
  // Two's complement of the sum, so that all bytes with the checksum add up to 0 modulo 256. A sum
  // of 0xF0 gives 0x10.
  b[at++] = static_cast<uint8_t>(-sum);
  c.cidLen = static_cast<uint8_t>(at);
  return at;
}

// Changes the control bits only when the sender really switches, but writes the word in either
// case. That is how other bits edited in the template, such as the end bit, reach the chip.
// Switching on clears kDxtCidCtrlCids; switching off leaves it.
int DXT_CidSenderCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  uint16_t* t = c.cidTemplates[kDxtCidCtrl];
  uint16_t& w = t[2];
  if (on == 1 && !(w & kDxtCidCtrlOn)) {
    w = static_cast<uint16_t>((w | kDxtCidCtrlOn | kDxtCidCtrlBit7) & ~(kDxtCidCtrlBit6 | kDxtCidCtrlCids));
  } else if (on == 0 && (w & kDxtCidCtrlOn)) {
    w = static_cast<uint16_t>(w & ~(kDxtCidCtrlOn | kDxtCidCtrlBit7 | kDxtCidCtrlBit6));
  }
  return DXT_CmdWriteNow(slot, chip, t, DxtLen(t));
}

// Switches the sender off and then loads level and coefficients; the sender stays off afterwards.
// Mode 0 uses a and b, mode 1 uses 0 and b, and any other mode keeps the two stored words. Every
// failure is reported as DXT_ERR_CID_COEF.
int DXT_CidCoefSet(uint8_t slot, uint8_t chip, uint8_t chan, int mode, int level, uint16_t a, uint16_t b) {
  int r = DXT_OK;
  if (DXT_CidSenderCtrl(slot, chip, chan, 0) != DXT_OK) {
    r = DXT_ERR_CID_COEF;
  } else {
    uint16_t* t = chanRec(slot, chip, chan).cidTemplates[kDxtCidCoef];
    t[0] = static_cast<uint16_t>(t[0] & ~DXT_CMD1_READ);
    if (level > 0) level = 0;
    if (level < -96) level = -96;
    // Replaces the low 15 bits and keeps bit 15 of the stored word.
    auto put = [](uint16_t& w, uint16_t v) { w = static_cast<uint16_t>((w & 0x8000) | (v & 0x7FFF)); };
    // The level is 0 or negative here, and the table wants the attenuation: -15 looks up entry 15.
    put(t[2], DxtCidLevelCoef(-level));
    if (mode == 0) {
      put(t[3], a);
      put(t[4], b);
    } else if (mode == 1) {
      put(t[3], 0);
      put(t[4], b);
    }
    if (DXT_CmdWrite(slot, chip, t, 6) != DXT_OK) r = DXT_ERR_CID_COEF;
  }
  if (r != DXT_OK) ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d CID COEF Setting Fail.", slot, chip, chan);
  return r;
}

namespace {
// Sender off and back to idle, bit 13 as given (-1: left as it is).
int senderStop(uint8_t slot, uint8_t chip, uint8_t chan, int endBit) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  // The end bit is edited before DXT_CidSenderCtrl, so the same write that stops the sender
  // carries it.
  if (endBit == 0) ctrlWord(c) = static_cast<uint16_t>(ctrlWord(c) & ~kDxtCidCtrlEnd);
  if (endBit == 1) ctrlWord(c) = static_cast<uint16_t>(ctrlWord(c) | kDxtCidCtrlEnd);
  int r = DXT_CidSenderCtrl(slot, chip, chan, 0);
  c.cidState = 0;
  return r;
}

// Hands the chip the next part of the message, at most kDxtCidPiece bytes, and moves to state 2
// once the last byte is accepted.
int nextPiece(uint8_t slot, uint8_t chip, uint8_t chan) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  uint16_t* t = c.cidTemplates[kDxtCidData];
  int n = c.cidLen > c.cidPos ? c.cidLen - c.cidPos : 0;
  if (n > kDxtCidPiece) n = kDxtCidPiece;
  int odd = n & 1;
  memset(t + 3, 0, kDxtCidPiece);
  for (int i = 0; i < n; i++) {
    uint8_t v = c.cidMsg[c.cidPos + i];
    uint16_t& w = t[3 + i / 2];
    // Bytes are packed high byte first, so even positions go into the upper half of a word.
    w = static_cast<uint16_t>(i & 1 ? (w & 0xFF00) | v : (w & 0x00FF) | v << 8);
  }
  t[0] = static_cast<uint16_t>(t[0] & ~DXT_CMD1_READ);
  // Bit 0 tells that the last word holds only one message byte.
  t[2] = static_cast<uint16_t>((t[2] & ~1u) | odd);
  // The length covers the flag word and the data padded to whole words: 5 bytes give 5 + 1 + 2 =
  // 8.
  int r = DXT_CmdWrite(slot, chip, t, static_cast<uint8_t>(n + odd + 2));
  if (r != DXT_OK) return r;
  // Advanced only after a successful write, so after a failure the next data event sends the same
  // piece again.
  c.cidPos = static_cast<uint8_t>(c.cidPos + n);
  if (c.cidPos >= c.cidLen) c.cidState = 2;
  return DXT_OK;
}
}  // namespace

int DXT_CidIdle(uint8_t slot, uint8_t chip, uint8_t chan, int event) {
  DxtChanRec& c = chanRec(slot, chip, chan);
  switch (event) {
    case DXT_CID_EVT_START: {
      c.cidPos = 0;
      // Set before the sender is switched on, so that a data event following the switch finds
      // DXT_CidSending and not the idle handler.
      c.cidState = 1;
      ctrlWord(c) = static_cast<uint16_t>(ctrlWord(c) & ~kDxtCidCtrlEnd);
      int r = DXT_CidSenderCtrl(slot, chip, chan, 1);
      if (r != DXT_OK) {
        c.cidState = 0;
        // Drops the message, so nothing of it is left to send.
        c.cidLen = 0;
      }
      return r;
    }
    case DXT_CID_EVT_OFFHOOK: return DXT_OK;
    default: return DXT_ERR_STATE;
  }
}

int DXT_CidSending(uint8_t slot, uint8_t chip, uint8_t chan, int event) {
  switch (event) {
    case DXT_CID_EVT_DATA:
      // Data goes out only while hookState is 0; otherwise the request for more data ends the
      // transmission.
      if (chanRec(slot, chip, chan).hookState == 0) return nextPiece(slot, chip, chan);
      return senderStop(slot, chip, chan, 0);
    // Running empty in this state means the message was not handed over completely, so the sender
    // stops with the end bit clear.
    case DXT_CID_EVT_EMPTY:
    case DXT_CID_EVT_OFFHOOK: return senderStop(slot, chip, chan, 0);
    default: return DXT_ERR_STATE;
  }
}

int DXT_CidSent(uint8_t slot, uint8_t chip, uint8_t chan, int event) {
  switch (event) {
    // Every byte is already with the chip, so there is nothing to add.
    case DXT_CID_EVT_DATA: return DXT_OK;
    case DXT_CID_EVT_EMPTY: {
      // The regular end: the chip has sent out what it was given, so the end bit is set and the
      // channel is no longer busy.
      int r = senderStop(slot, chip, chan, 1);
      chanRec(slot, chip, chan).cidBusy = 0;
      return r;
    }
    case DXT_CID_EVT_OFFHOOK: return senderStop(slot, chip, chan, -1);
    default: return DXT_ERR_STATE;
  }
}

int DXT_CidEvent(uint8_t slot, uint8_t chip, uint8_t chan, int event) {
  using Handler = int (*)(uint8_t, uint8_t, uint8_t, int);
  // Indexed by cidState, so the order must stay idle, sending, sent. The range check below guards
  // the lookup.
  static const Handler kHandlers[3] = {DXT_CidIdle, DXT_CidSending, DXT_CidSent};
  uint32_t state = chanRec(slot, chip, chan).cidState;
  if (state > 2) return DXT_ERR_STATE;
  return kHandlers[state](slot, chip, chan, event);
}

// Builds the message, loads the coefficients and starts the sender. It returns before the message
// is out: the pieces follow from the chip's events through DXT_CidEvent.
void SliCidSend4sli(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                    const uint8_t* num, uint8_t nameLen, const uint8_t* name) {
  if (!portOk(slot, port, "SliCidSend4sli")) return;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  DxtChanRec& c = chanRec(slot, chip, ch);
  // A running transmission reads from the same cidMsg buffer, so it has to stop before the new
  // message is built there.
  if (c.cidBusy == 1) SliCidStop4sli(slot, port);
  DxtCidMsgBuild(c, slot, port, dateLen, date, numLen, num, nameLen, name);
  int r = DXT_CidCoefSet(slot, chip, ch, 0, -15, 300, 150);
  if (r != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d CID SEND - CID COEF Setting Error. err:0x%02X", slot, chip, ch, r);
    return;
  }
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d CID TX - CID Coff Setting Complete.", slot, chip, ch);
  // Only the idle handler accepts the start event.
  c.cidState = 0;
  r = DXT_CidEvent(slot, chip, ch, DXT_CID_EVT_START);
  if (r != DXT_OK) {
    ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d CID SEND - Trigger Fail. err:0x%02X", slot, chip, ch, r);
    return;
  }
  c.cidBusy = 1;
  ULOG(LOG_DEB2, APP, "[DXT] SLOT:%d CHIP:%d CH:%d CID TX - Send Trigger Success.", slot, chip, ch);
}

// Goes idle whatever the state was, before the write, so later data events no longer fetch pieces.
// The result is that of the control write.
int SliCidStop4sli(uint8_t slot, uint8_t port) {
  if (!portOk(slot, port, "SliCidStop4sli")) return DXT_ERR_STATE;
  uint8_t chip = DxtPortChip(port), ch = DxtPortChan(port);
  DxtChanRec& c = chanRec(slot, chip, ch);
  c.cidState = 0;
  c.cidBusy = 0;
  return DXT_CidSenderCtrl(slot, chip, ch, 0);
}

// Changes the template only; the bit goes out with a later control write, and a real start of the
// sender clears it.
void SliCidsOn4sli(uint8_t slot, uint8_t port) {
  if (!portOk(slot, port, "SliCidsOn4sli")) return;
  uint16_t& w = ctrlWord(chanRec(slot, DxtPortChip(port), DxtPortChan(port)));
  w = static_cast<uint16_t>(w | kDxtCidCtrlCids);
}

void SliCidsOff4sli(uint8_t slot, uint8_t port) {
  if (!portOk(slot, port, "SliCidsOff4sli")) return;
  uint16_t& w = ctrlWord(chanRec(slot, DxtPortChip(port), DxtPortChan(port)));
  w = static_cast<uint16_t>(w & ~kDxtCidCtrlCids);
}

int SliCidBusyGet4sli(uint8_t slot, uint8_t port) {
  // An invalid port reads as not busy.
  if (!portOk(slot, port, "SliCidBusyGet4sli")) return 0;
  return chanRec(slot, DxtPortChip(port), DxtPortChan(port)).cidBusy;
}
