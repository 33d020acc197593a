// VXT signalling: the tone generator, the DTMF receiver and on-hook caller
// ID (the MDMF message through the chip's caller-ID transmission control),
// with their per-channel templates and their configuration at card start.
#include <cstring>

#include "CardCli.h"
#include "log/ULog.h"
#include "vxt_drv.h"

namespace {
// Runs a channel's tone generator, DTMF receiver and caller-ID sender from templates in VxtChips,
// where bit 31 of a control word switches the unit on or off. VxtSigTemplatesBuild must come
// first, since it writes the headers and constants that VxtSigInit and the later operations send.
// For caller ID, the parameters become one byte message with a checksum, which is packed into the
// buffer template and sent before the control word starts it.
constexpr uint8_t kModSig = 2, kModSigCoef = 6, kModSys = 7;
constexpr uint32_t kBit31 = 1u << 31;

// Lengths of the templates' payloads.
constexpr int kLenCtl = 4, kLenToneData = 20, kLenToneCoef = 8, kLenDtmfCoef = 4, kLenCidsCoef = 8,
              kLenCidsmCfg = 12;

int send(uint8_t chip, uint32_t* tpl, int len) { return VxtCmdSend(chip, tpl, len, nullptr, 0); }

// The channel of a port, or false for a port beyond the card.
bool channelOf(uint8_t port, int* chip, int* chan) { return VxtPortMap(port, chip, chan); }

// A parameter of a single byte is treated as a reason for its absence and not as text; values
// other than 240 and 241 give 'C'.
uint8_t reasonByte(uint8_t v) { return v == 240 ? 'P' : v == 241 ? 'O' : 'C'; }

// Bytes a number or name parameter takes in the message.
int partLen(int len) { return len >= 2 ? 2 + len : len == 1 ? 3 : 0; }
// Message type and length, date header and date, number, name, checksum. Date 8, number 10 and
// name 15 give 2 + 2 + 8 + 12 + 17 + 1 = 42.
int messageLen(int date, int num, int name) { return 2 + 2 + date + partLen(num) + partLen(name) + 1; }

// Takes up to `*excess` bytes off a value of `*len` bytes, keeping two.
void cut(int* len, int* excess, int keep) {
  // A value already shorter than `keep` is left alone, so a one-byte reason survives the
  // shortening.
  if (*excess <= 0 || *len < keep) return;
  // Takes the smaller of what can go and what must go. With 5 bytes, keep 2 and an excess of 10, 3
  // bytes go and 7 are left for the next value.
  int n = *len - keep < *excess ? *len - keep : *excess;
  *len -= n;
  *excess -= n;
}
}  // namespace

// Scales so that 4000 becomes 0x8000, dropping the fraction: 1000 gives 32768000 / 4000 = 8192.
// The result has 16 bits, so 8000 would wrap to 0.
uint16_t VxtToneCode(uint32_t freq) { return static_cast<uint16_t>((freq << 15) / 4000); }

// Returns the length including the checksum. `msg` must have room for kVxtCidsmBufLen bytes, and a
// null pointer makes its part count as empty whatever length is passed.
int VxtCidMessageBuild(uint8_t* msg, uint8_t dateLen, const uint8_t* date, uint8_t numLen, const uint8_t* num,
                       uint8_t nameLen, const uint8_t* name, bool* shortened) {
  int d = date ? dateLen : 0, n = num ? numLen : 0, m = name ? nameLen : 0;
  // The message and its checksum must fit the chip's buffer: the name
  // gives way first, then the number, then the date.
  int excess = messageLen(d, n, m) - kVxtCidsmBufLen;
  *shortened = excess > 0;
  // Name and number keep two bytes because a value cut to one byte would be sent as an absence
  // reason. The date may shrink to nothing.
  cut(&m, &excess, 2);
  cut(&n, &excess, 2);
  cut(&d, &excess, 0);
  int i = 0;
  msg[i++] = 0x80;
  // Place for the message length, which is known only after the parameters are written.
  msg[i++] = 0;
  // The date parameter is written even with length 0, which is why messageLen counts its two
  // header bytes unconditionally.
  msg[i++] = 0x01;
  msg[i++] = static_cast<uint8_t>(d);
  memcpy(msg + i, date, static_cast<size_t>(d));
  i += d;
  if (n >= 2) {
    msg[i++] = 0x02;
    msg[i++] = static_cast<uint8_t>(n);
    memcpy(msg + i, num, static_cast<size_t>(n));
    i += n;
  } else if (n == 1) {
    // Type 0x04 says why there is no number, in place of type 0x02 which carries one. The name
    // below does the same with 0x08 and 0x07.
    msg[i++] = 0x04;
    msg[i++] = 1;
    msg[i++] = reasonByte(num[0]);
  }
  if (m >= 2) {
    msg[i++] = 0x07;
    msg[i++] = static_cast<uint8_t>(m);
    memcpy(msg + i, name, static_cast<size_t>(m));
    i += m;
  } else if (m == 1) {
    msg[i++] = 0x08;
    msg[i++] = 1;
    msg[i++] = reasonByte(name[0]);
  }
  // Leaves out the type and length bytes and is set before the checksum is added: 41 bytes so far
  // give 39. The checksum covers this byte, so it has to be final before the sum.
  msg[1] = static_cast<uint8_t>(i - 2);
  uint8_t sum = 0;
  for (int k = 0; k < i; k++) sum = static_cast<uint8_t>(sum + msg[k]);
  // Two's complement of the sum, so that the whole message adds up to 0 modulo 256: a sum of 0x3C
  // gives 0xC4.
  msg[i++] = static_cast<uint8_t>(-sum);
  return i;
}

void VxtSigTemplatesBuild(uint8_t chip, uint8_t cardType) {
  if (chip >= kVxtChips) return;
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    VxtSigTemplates& s = VxtChips[chip].sig[ch];
    uint32_t c = static_cast<uint32_t>(ch);
    // Must come before the headers, which it would wipe. It also leaves the tone generator and the
    // caller-ID transmission off, with no tone codes stored.
    memset(&s, 0, sizeof s);
    s.toneCtl[0] = VxtHdr(VXT_CLASS_FW, kModSig, 3, c, kLenCtl);
    s.toneData[0] = VxtHdr(VXT_CLASS_FW, kModSigCoef, 11, c, kLenToneData);
    s.toneCoef[0] = VxtHdr(VXT_CLASS_FW, kModSigCoef, 10, c, kLenToneCoef);
    s.toneCoef[1] = 0x0D0D0000;
    s.dtmfCtl[0] = VxtHdr(VXT_CLASS_FW, kModSig, 4, c, kLenCtl);
    // Bit 31 is clear, so VxtDtmfRcvOn finds the receiver off and sends its coefficients and
    // control word.
    s.dtmfCtl[1] = 0x18000000;
    s.dtmfCoef[0] = VxtHdr(VXT_CLASS_FW, kModSigCoef, 12, c, kLenDtmfCoef);
    s.dtmfCoef[1] = 0xD81C2000;
    s.cidsCtl[0] = VxtHdr(VXT_CLASS_FW, kModSig, 2, c, kLenCtl);
    s.cidsCtl[1] = 0x30000000;
    s.cidsCoef[0] = VxtHdr(VXT_CLASS_FW, kModSigCoef, 8, c, kLenCidsCoef);
    s.cidsCoef[1] = 0x25A5012C;
    s.cidsCoef[2] = 0x00B40014;
    s.cidsmCtl[0] = VxtHdr(VXT_CLASS_FW, kModSys, 23, c, kLenCtl);
    s.cidsmCfg[0] = VxtHdr(VXT_CLASS_FW, kModSys, 24, c, kLenCidsmCfg);
    s.cidsmCfg[1] = 0x06020000;
    s.cidsmCfg[2] = 0x03020000;
    s.cidsmCfg[3] = 0x0C000000;
    s.cidsmBuf[0] = VxtHdr(VXT_CLASS_FW, kModSys, 25, c, kVxtCidsmBufLen);
  }
}

// Sends the caller-ID and tone templates of the present channels and stops at the first failure.
// The DTMF receiver is not among the steps; VxtLineInit switches it on through VxtDtmfRcvOn.
int VxtSigInit(uint8_t chip, uint8_t cardType) {
  if (chip >= kVxtChips) return VXT_OK;
  for (int ch = 0; ch < VxtChipChannels(cardType, chip); ch++) {
    if (!VxtSlicPresent(chip, ch)) continue;
    VxtSigTemplates& s = VxtChips[chip].sig[ch];
    const struct {
      uint32_t* tpl;
      int len;
      const char* text;
    } steps[] = {
        {s.cidsCtl, kLenCtl, "CHIP:0x%02X Ch:0x%02X CIDS CTRL Set Error."},
        {s.cidsCoef, kLenCidsCoef, "CHIP:0x%02X Ch:0x%02X CIDS Coef Set Error."},
        {s.cidsmCfg, kLenCidsmCfg, "CHIP:0x%02X Ch:0x%02X CIDSM Configure Error."},
        {s.toneCtl, kLenCtl, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfatg_data Error."},
        {s.toneData, kLenToneData, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfatg_data Error."},
        {s.toneCoef, kLenToneCoef, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfatg_coef Error."},
    };
    for (const auto& st : steps) {
      if (int r = send(chip, st.tpl, st.len)) {
        ULOG(LOG_DEB2, APP, st.text, chip, ch);
        return r;
      }
    }
  }
  return VXT_OK;
}

int VxtDtmfRcvOn(uint8_t chip, uint8_t chan) {
  if (chip >= kVxtChips || chan >= kVxtChannels) return VXT_ERR_DTMF_CTRL;
  VxtSigTemplates& s = VxtChips[chip].sig[chan];
  // The bit is kept only after a successful send, so a repeated call costs no command.
  if (s.dtmfCtl[1] & kBit31) return VXT_OK;
  // The coefficients go first, so the receiver is not switched on without them. A failure here
  // leaves bit 31 clear and the next call starts over.
  if (send(chip, s.dtmfCoef, kLenDtmfCoef)) {
    CardCliLine(" CHIP0x%02X Ch0x%02X DTMFR COEFF SET ERR.", chip, chan);
    ULOG(LOG_MIN, APP, "CHIP0x%02X Ch0x%02X DTMFR COEFF SET ERR.", chip, chan);
    return VXT_ERR_DTMF_COEF;
  }
  s.dtmfCtl[1] |= kBit31;
  if (send(chip, s.dtmfCtl, kLenCtl)) {
    // Not on until the chip has it: the next call tries again.
    s.dtmfCtl[1] &= ~kBit31;
    CardLogLine(LOG_MIN, "CHIP 0x%02X Ch0x%02X DTMF CNTL ERR.", chip, chan);
    return VXT_ERR_DTMF_CTRL;
  }
  return VXT_OK;
}

void SliToneGenStart40sli(uint8_t, uint8_t port, uint32_t freq1, uint32_t freq2, int) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  VxtSigTemplates& s = VxtChips[chip].sig[ch];
  uint8_t c = static_cast<uint8_t>(chip);
  // The first tone is in the upper half: 1000 and 2000 give 0x20004000.
  uint32_t codes = static_cast<uint32_t>(VxtToneCode(freq1)) << 16 | VxtToneCode(freq2);
  // The same pair as last time needs no new data, and the control word alone starts the tone
  // again.
  if (codes != s.toneData[1]) {
    // The codes are kept only once the chip has them, so a failed write is
    // tried again at the next start instead of leaving the old tone on.
    uint32_t data[6];
    memcpy(data, s.toneData, sizeof data);
    data[1] = codes;
    if (send(c, data, kLenToneData))
      ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfatg_data Set Error.", chip, ch);
    else
      memcpy(s.toneData, data, sizeof data);
  }
  s.toneCtl[1] |= kBit31;
  if (send(c, s.toneCtl, kLenCtl)) ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfgen Set Error.", chip, ch);
}

// Clears only the enable bit. The tone codes stay in the template for the comparison at the next
// start.
void SliToneGenStop40sli(uint8_t, uint8_t port) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  VxtSigTemplates& s = VxtChips[chip].sig[ch];
  s.toneCtl[1] &= ~kBit31;
  if (send(static_cast<uint8_t>(chip), s.toneCtl, kLenCtl))
    ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X fw_sig_dtmfgen Set Error.", chip, ch);
}

namespace {
void cidsBit27(uint8_t port, bool set) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  VxtSigTemplates& s = VxtChips[chip].sig[ch];
  if (set)
    s.cidsCtl[1] |= 1u << 27;
  else
    s.cidsCtl[1] &= ~(1u << 27);
  if (send(static_cast<uint8_t>(chip), s.cidsCtl, kLenCtl))
    ULOG(LOG_MIN, APP, "CHIP:0x%02X Ch:0x%02X CIDS CTRL Set Error.", chip, ch);
}
}  // namespace

// The bit works in reverse: clearing it is on and setting it is off. The built template has it
// clear, so the channel starts in the on state.
void SliCidsOn40sli(uint8_t, uint8_t port) { cidsBit27(port, false); }
void SliCidsOff40sli(uint8_t, uint8_t port) { cidsBit27(port, true); }

void SliCidSend40sli(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                     const uint8_t* num, uint8_t nameLen, const uint8_t* name) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  uint8_t msg[kVxtCidsmBufLen];
  bool shortened = false;
  int len = VxtCidMessageBuild(msg, dateLen, date, numLen, num, nameLen, name, &shortened);
  if (shortened)
    ULOG(LOG_MIN, APP, "CHIP:0x%02X Ch:0x%02X Caller ID too long (date %d, number %d, name %d bytes): shortened to %d bytes.",
         chip, ch, dateLen, numLen, nameLen, len);
  VxtChipState& c = VxtChips[chip];
  // Nothing is sent in this state, and cidBusy and a running transmission are left as they are.
  if (c.status[ch].hookState == 1) return;
  // A running transmission is stopped before its buffer is overwritten. The stop clears cidBusy,
  // so the flag has to be set after it.
  if (c.cidBusy[ch] == 1) SliCidStop40sli(slot, port);
  c.cidBusy[ch] = 1;
  VxtSigTemplates& s = c.sig[ch];
  // The bytes are ORed in below, so remains of an earlier message would mix with the new one. The
  // header in word 0 is left out.
  memset(s.cidsmBuf + 1, 0, kVxtCidsmBufLen);
  // The first byte goes into the top of the word: 0x80, 0x27, 0x01, 0x08 become 0x80270108. Byte 5
  // lands in word 2 at shift 16.
  for (int k = 0; k < len; k++) s.cidsmBuf[1 + k / 4] |= static_cast<uint32_t>(msg[k]) << (24 - 8 * (k % 4));
  uint8_t cp = static_cast<uint8_t>(chip);
  if (send(cp, s.cidsmBuf, len)) ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X CIDSM BUF Set Error.", chip, ch);
  // The control word follows the buffer, so the chip has been sent the message before it is told
  // to start.
  s.cidsmCtl[1] |= kBit31;
  s.cidsmCtl[1] &= ~(1u << 30);
  if (send(cp, s.cidsmCtl, kLenCtl)) ULOG(LOG_DEB2, APP, "CHIP:0x%02X Ch:0x%02X CIDSM CTRL Error.", chip, ch);
}

void SliCidStop40sli(uint8_t, uint8_t port) {
  int chip, ch;
  if (!channelOf(port, &chip, &ch)) return;
  VxtChipState& c = VxtChips[chip];
  // Without a transmission marked as running there is nothing to stop, and no command is sent.
  if (c.cidBusy[ch] != 1) return;
  c.cidBusy[ch] = 0;
  VxtSigTemplates& s = c.sig[ch];
  s.cidsmCtl[1] &= ~kBit31;
  if (send(static_cast<uint8_t>(chip), s.cidsmCtl, kLenCtl))
    ULOG(LOG_DEB2, APP, "SHIP:0x%02X Ch:0x%02X CIDSM CTRL Error.", chip, ch);
}
