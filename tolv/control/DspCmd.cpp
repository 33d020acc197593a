// The DSP command builders and their tables.
#include "control/DspCmd.h"

#include <cstring>
#include <initializer_list>

#include "control/TolvMsg.h"
#include "log/ULog.h"

// Builds the binary command records for the DSP and hands them to SendDspMsg. A command starts
// with ast_init, which checks the channel and clears its buffer; Rec then appends the parameters,
// head fills in bytes 0 to 11, and mm_send_cmd passes the record on. Skipped or unwritten bytes
// count as zeros, so the clearing must come first. Commands for one channel share one buffer, so a
// build overwrites the one before it. SendDspMsg gets only a pointer, hence the check here that
// both sides agree on the length.
static_assert(kDspRecordLen == kDspMsgLen, "the DSP queue carries whole records");

// Row 0 also serves the country parameter command, which belongs to no channel.
uint8_t DspCmdBuf[kDspCmdBufCount][kDspCmdBufLen];

// The rows differ only in words 4 and 5, which mm_cid_detect_set_params sends as the block of type
// 3.
const uint16_t DspCidParamTable[kDspCidParamRows][kDspCidParamWords] = {
    {0, 2, 0, 0, 0x6800, 0x1800, 0x1800, 0x140D, 60, 112, 0},
    {0, 2, 0, 0, 0xC000, 0x6000, 0x1800, 0x140D, 60, 112, 0},
};

// The DTMF pairs: rows 697, 770, 852, 941 Hz, columns 1209, 1336, 1477, 1633 Hz.
const uint16_t DspDtmfToneTable[kDspDtmfDigits][6] = {
    {1336, 256, 941, 256, 200, 200},  // 0
    {1209, 256, 697, 256, 200, 200},  // 1
    {1336, 256, 697, 256, 200, 200},  // 2
    {1477, 256, 697, 256, 200, 200},  // 3
    {1209, 256, 770, 256, 200, 200},  // 4
    {1336, 256, 770, 256, 200, 200},  // 5
    {1477, 256, 770, 256, 200, 200},  // 6
    {1209, 256, 852, 256, 200, 200},  // 7
    {1336, 256, 852, 256, 200, 200},  // 8
    {1477, 256, 852, 256, 200, 200},  // 9
    {1209, 256, 941, 256, 200, 200},  // *
    {1477, 256, 941, 256, 200, 200},  // #
    {1633, 256, 697, 256, 200, 200},  // A
    {1633, 256, 770, 256, 200, 200},  // B
    {1633, 256, 852, 256, 200, 200},  // C
    {1633, 256, 941, 256, 200, 200},  // D
};

const int16_t DspGainTable[kDspGainCount] = {-140, -130, -120, -110, -100, -90, -80, -70, -60, -50, -40,
                                             -30,  -20,  -10,  0,    10,   20,  30,  40,  50,  60};

DspTone ToneTable[kToneCount];

// All three segments are filled, though with segCount 1 only the first is sent.
void ToneTableSetDefaults() {
  for (DspTone& t : ToneTable) {
    t.flags = 0xFF;
    t.segCount = 1;
    for (DspToneSegment& s : t.seg) s = DspToneSegment{437, 182, 416, 182, 497, 0};
  }
}

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A record being built: parameters are appended from byte 14.
struct Rec {
  uint8_t* b;
  uint32_t at = kDspOffParam + 2;
  void word(uint16_t v) {
    put16(b + at, v);
    at += 2;
  }
  // Moves the position without writing, so a byte set beforehand in the skipped range survives;
  // mm_cptone_generation relies on this for byte 15.
  void zeros(uint32_t n) { at += n; }  // the buffer is cleared
};

// Writes the record's head; len is the length byte (bytes from 6 on).
void head(uint8_t* b, uint16_t chNo, uint8_t cls, uint16_t code, uint32_t len, uint8_t aux, uint32_t resp) {
  // Touches only bytes 0 to 11, so it can run after the parameters are in place.
  b[kDspOffCls] = cls;
  b[kDspOffType] = DSP_TYPE_COMMAND;
  put16(b + kDspOffFCode, code);
  b[kDspOffLength] = static_cast<uint8_t>(len);
  put16(b + kDspOffChNo, chNo);
  b[kDspOffAux] = aux;
  b[kDspOffResp] = static_cast<uint8_t>(resp);
  b[kDspOffResp + 1] = b[kDspOffResp + 2] = b[kDspOffResp + 3] = 0;
}

// A channel command whose parameters are the given words.
int simple(uint16_t ch, uint16_t code, uint32_t len, std::initializer_list<uint16_t> words) {
  // The caller works out len, as it isn't derived from words. One word ends at byte 15, giving 16
  // - 6 = 10. A larger len takes in trailing zeros: mm_enable_rtp passes 22 for two words, which
  // adds five zero words.
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  Rec r{b};
  for (uint16_t w : words) r.word(w);
  head(b, ch, DSP_CLS_CHANNEL, code, len, 0, 1);
  mm_send_cmd(b);
  return 0;
}

// Six words of a tone segment or digit, then two zero words.
void segment(Rec& r, const uint16_t* six) {
  for (int i = 0; i < 6; i++) r.word(six[i]);
  r.zeros(4);
}

// Maps 18..38 onto table entries 0..20 and clamps values outside that range, so the index always
// fits DspGainTable. For example, 32 gives entry 14, a gain of 0.
uint32_t gainIndex(uint16_t v) { return v <= 17 ? 0 : v <= 38 ? v - 18u : 20u; }

// Keeps the low 16 bits, so a negative gain travels in two's complement: -140 becomes 0xFF74.
uint16_t lo(int v) { return static_cast<uint16_t>(v); }

// Digits start at byte 30 and take 16 bytes each: (260 - 30) / 16 = 14. Fourteen end at byte 253,
// and their length of 248 still fits the one-byte field.
constexpr uint8_t kMaxBurstDigits = (kDspRecordLen - 30) / 16;  // digits a record holds

}  // namespace

uint8_t* ast_init(uint16_t ch) {
  if (ch >= kDspCmdBufCount) {
    TOLV_RX_LOG(LOG_MIN, " [DSP_MAIN] (%02d) ast_init(): Error Channel number!", ch);
    return nullptr;
  }
  // Clears leftovers of the previous command, which would otherwise show up wherever a builder
  // skips bytes.
  memset(DspCmdBuf[ch], 0, kDspCmdBufLen);
  return DspCmdBuf[ch];
}

void mm_send_cmd(const uint8_t* record) { SendDspMsg(record); }

int mm_cid_detect_set_params(uint16_t ch, uint16_t countryIdx) {
  if (countryIdx >= kDspCidParamRows) {
    TOLV_RX_LOG(LOG_MIN, "[DSP_API](%02d) mm_cid_detect_set_params(): Invalid contry_code (%d)!", ch, countryIdx);
    return -1;
  }
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  const uint16_t* p = DspCidParamTable[countryIdx];
  // Blocks of {type, byte length, first word, word count}.
  static const uint8_t blocks[6][3] = {{1, 2, 0}, {2, 6, 1}, {3, 4, 4}, {4, 2, 6}, {5, 6, 7}, {6, 2, 10}};
  Rec r{b};
  for (const auto& blk : blocks) {
    // The type goes in the low byte and the byte length in the high byte, so block {2, 6, 1}
    // starts with 0x0602 and three table words follow.
    r.word(static_cast<uint16_t>(blk[0] | blk[1] << 8));
    for (int i = 0; i < blk[1] / 2; i++) r.word(p[blk[2] + i]);
  }
  // Six block headers and 11 table words make 34 bytes from byte 14, ending at 48; 48 - 6 = 42.
  head(b, ch, DSP_CLS_CHANNEL, 0x80AE, 42, 0, 1);
  mm_send_cmd(b);
  return 0;
}

int mm_cid_detect_control(uint16_t ch, uint16_t a, uint16_t b) {
  // Only the value 1 sets a bit: a controls bit 1 and b bit 0.
  return simple(ch, 0x80B1, 10, {static_cast<uint16_t>((a == 1 ? 2 : 0) | (b == 1 ? 1 : 0))});
}

int r2_tone_stop(uint16_t ch) {
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  head(b, ch, DSP_CLS_CHANNEL, 0x8014, 12, 0, 0);
  mm_send_cmd(b);
  return 0;
}

int r2_tone_send(uint16_t ch, const uint8_t* digits, uint8_t count) {
  if (count > kMaxBurstDigits) {
    TOLV_RX_LOG(LOG_MIN, "[DSP_API](%02d) r2_tone_send(): %d digits do not fit a command", ch, count);
    return -1;
  }
  // All digits are checked before the buffer is touched, so one bad digit refuses the whole burst.
  for (uint8_t i = 0; i < count; i++)
    if (digits[i] >= kDspDtmfDigits) {
      TOLV_RX_LOG(LOG_MIN, "[DSP_API](%02d) r2_tone_send(): Invalid digit value (%d)!", ch, digits[i]);
      return -1;
    }
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  Rec r{b};
  r.zeros(16);
  for (uint8_t i = 0; i < count; i++) segment(r, DspDtmfToneTable[digits[i]]);
  head(b, ch, DSP_CLS_CHANNEL, 0x8009, 24u + 16u * count, 0, 0);
  mm_send_cmd(b);
  return 0;
}

int mm_cptone_generation(uint16_t ch, uint8_t tone) {
  if (tone >= kToneCount) {
    TOLV_RX_LOG(LOG_MIN, "[DSP_API](%02d) mm_cptone_generation(): Invalid tone index (%d)!", ch, tone);
    return -1;
  }
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  const DspTone& t = ToneTable[tone];
  // Limits the count to the segments that exist, whatever segCount holds.
  uint32_t n = t.segCount <= kToneSegments ? t.segCount : kToneSegments;
  b[15] = t.flags;
  Rec r{b};
  r.zeros(16);
  for (uint32_t i = 0; i < n; i++) {
    const DspToneSegment& s = t.seg[i];
    const uint16_t six[6] = {s.freqA, s.levelA, s.freqB, s.levelB, s.onMs, s.offMs};
    segment(r, six);
  }
  // Same function code and layout as r2_tone_send; three segments give 24 + 48 = 72.
  head(b, ch, DSP_CLS_CHANNEL, 0x8009, 24 + 16 * n, 0, 0);
  mm_send_cmd(b);
  return 0;
}

int mm_disable_rtp(uint16_t ch) { return simple(ch, 0x8000, 10, {0}); }

int mm_enable_rtp(uint16_t ch, uint8_t payloadType) {
  // The mask keeps the payload type to seven bits. Type 8 gives 0x0880, sent as byte 0x80 and then
  // 0x08.
  return simple(ch, 0x8000, 22, {0x0001, static_cast<uint16_t>(0x80 | (payloadType & 0x7F) << 8)});
}

int mm_config_dtmf_detection(uint16_t ch) { return simple(ch, 0x8002, 10, {0x0001}); }

int mm_tone_indication_control(uint16_t ch, uint8_t on) {
  return simple(ch, 0x805B, 10, {static_cast<uint16_t>(on == 1 ? 0x0040 : 0)});
}

int mm_set_contry_code(uint16_t ch, uint16_t code) { return simple(ch, 0x805A, 18, {code, code, code, code, code}); }

int mm_set_dgain(uint16_t ch, uint16_t a, uint16_t b) {
  // The gain for b goes out first, then the one for a.
  return simple(ch, 0x8005, 12, {lo(DspGainTable[gainIndex(b)]), lo(DspGainTable[gainIndex(a)])});
}

int mm_set_rpph_params(uint16_t ch, int, int, int) { return simple(ch, 0x8090, 22, {0, 200, 0, 10000, 0, 500}); }

int mm_enable_echo_cancelor(uint16_t ch, uint8_t on) {
  return simple(ch, 0x8006, 10, {static_cast<uint16_t>(on == 1 ? 0x9007 : 0)});
}

int mm_enable_dual_echo_cancelor(uint16_t ch) { return simple(ch, 0x80E3, 10, {0}); }

int mm_set_voice_option(uint16_t ch, uint8_t law, uint8_t c) {
  // law is ORed in unmasked, so its bits join the fixed ones. With law 0 and c 0 the word is
  // 0x3C38; a nonzero c leaves out 0x08.
  uint16_t w = static_cast<uint16_t>(0x3C00 | 0x30 | (c == 0 ? 0x08 : 0) | law);
  return simple(ch, 0x8001, 18, {w, 0x3C00, 1, 0, 1});
}

int mm_destroy_channel(uint16_t ch) {
  uint8_t* b = ast_init(ch);
  if (b == nullptr) return -1;
  Rec r{b};
  // The head carries the device number 0xFFFF, so the channel to destroy is named here and in aux.
  r.word(ch);
  head(b, kDspDeviceChannel, DSP_CLS_DEVICE, 0x0011, 10, static_cast<uint8_t>(ch), 1);
  mm_send_cmd(b);
  return 0;
}

int mm_cp_set_country_code_params(uint16_t busyOn, uint16_t busyOff, uint16_t nuOn, uint16_t nuOff,
                                  uint8_t busyMargin, uint8_t nuMargin) {
  uint8_t* b = ast_init(0);
  if (b == nullptr) return -1;
  Rec r{b};
  for (uint16_t w : {0, 4000, 4000, 0, 0, 4000, 4000, 0, 0}) r.word(w);
  // Turns a nominal time and a percentage into a lower and an upper limit, in whole numbers: 500
  // with margin 10 gives 450 and 550. The int parameters keep v * margin from overflowing.
  auto window = [&r](int v, int margin) {
    r.word(lo(v - v * margin / 100));
    r.word(lo(v + v * margin / 100));
  };
  window(busyOn, busyMargin);
  window(busyOff, busyMargin);
  window(nuOn, nuMargin);
  window(nuOff, nuMargin);
  for (uint16_t w : {0x09A0, 0xECC1, 0x09A0, 0, 0xC774, 0x759F, 0x0736, 0x0E6C, 0x0736, 0, 0xCD4F, 0x6713}) r.word(w);
  r.zeros(12);
  for (uint16_t w : {250, 300, 512, 0, 0x4000}) r.word(w);
  // The parameters end at byte 93; length 100 reaches byte 105 and so includes 12 zero bytes.
  head(b, kDspDeviceChannel, DSP_CLS_DEVICE, 0x041C, 100, 1, 1);
  mm_send_cmd(b);
  return 0;
}

int EnableCIDDetection(uint16_t ch, uint16_t a, uint16_t countryIdx, uint16_t b) {
  // The control command goes first; if it is refused, the parameters are not sent. A refusal of
  // either ends in the same log line.
  if (mm_cid_detect_control(ch, a, b) < 0 || mm_cid_detect_set_params(ch, countryIdx) < 0) {
    ULOG(LOG_MIN, APP, "[API_LIB](%02d) EnableCIDDetection(): mm_cid_detect_control ERROR!", ch);
    return -1;
  }
  return 0;
}

// Country row 0 is sent whether detection is turned on or off; only bit 0 of the control word
// changes.
int SetCIDDetection(uint16_t ch, uint8_t on) { return EnableCIDDetection(ch, 0, 0, on); }
