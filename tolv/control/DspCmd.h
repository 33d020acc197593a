// DSP commands towards the DSP block ADSPB: the 260-byte command record,
// its per-channel build buffers and the builder of each command.
//
// A record travels as the whole body of one block message (DSPB_rqMsg);
// ADSPB answers with records of the same layout (see DspChannel.h). All
// multi-byte fields are little-endian whatever the host, written byte by
// byte:
//
//   0-1    ch_no      DSP channel, 0xFFFF for a device command (class 6)
//   2      length     bytes from 6 to the end of the last parameter
//   3      aux        0; device commands: 1 (country parameters) or the
//                     channel's low byte (destroy channel)
//   4      CmdCls     2 channel command, 6 device command
//   5      ucCmdType  0 command; from the DSP 2 response, 3 indication
//   6-7    usFCode    function code
//   8-11   response   1, or 0 on the tone and digit generation commands
//   12-    ausParam   u16 words; word 0 is always 0, parameters from byte 14
//
// Every builder fills the buffer of the channel it is given, hands the
// record to mm_send_cmd and returns 0; -1 only on a refused argument (with
// a LOG_MIN line, nothing sent). The builders run on the event-loop thread
// (the console's commands are run there as well), so the buffers need no lock.
#pragma once
#include <cstdint>

constexpr uint32_t kDspRecordLen = 260;   // the record that is sent
constexpr uint32_t kDspCmdBufLen = 320;   // a build buffer
constexpr uint32_t kDspCmdBufCount = 83;  // channels 0..82
constexpr uint16_t kDspDeviceChannel = 0xFFFF;
constexpr uint8_t DSP_CLS_CHANNEL = 2;
constexpr uint8_t DSP_CLS_DEVICE = 6;
constexpr uint8_t DSP_TYPE_COMMAND = 0;
constexpr uint8_t DSP_TYPE_RESPONSE = 2;
constexpr uint8_t DSP_TYPE_INDICATION = 3;
// Offsets of the record's fields.
constexpr uint32_t kDspOffChNo = 0;
constexpr uint32_t kDspOffLength = 2;
constexpr uint32_t kDspOffAux = 3;
constexpr uint32_t kDspOffCls = 4;
constexpr uint32_t kDspOffType = 5;
constexpr uint32_t kDspOffFCode = 6;
constexpr uint32_t kDspOffResp = 8;
constexpr uint32_t kDspOffParam = 12;  // ausParam[0]
static_assert(kDspRecordLen <= kDspCmdBufLen, "a record fits its buffer");

extern uint8_t DspCmdBuf[kDspCmdBufCount][kDspCmdBufLen];

// Little-endian access to a record.
inline uint16_t dspGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t dspGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// ausParam[i] of a record.
inline uint16_t dspParam(const uint8_t* rec, uint32_t i) { return dspGet16(rec + kDspOffParam + 2 * i); }

// ---------------------------------------------------------------- tables
constexpr int kDspCidParamRows = 2;
constexpr int kDspCidParamWords = 11;
extern const uint16_t DspCidParamTable[kDspCidParamRows][kDspCidParamWords];
// By digit value 0..15 (0-9, *, #, A-D): {high Hz, level, low Hz, level, on ms, off ms}.
constexpr int kDspDtmfDigits = 16;
extern const uint16_t DspDtmfToneTable[kDspDtmfDigits][6];
// Gains in tenths of a dB, -140 .. +60.
constexpr int kDspGainCount = 21;
extern const int16_t DspGainTable[kDspGainCount];

// The call-progress tone plan (replaced by TONE_PARA, defaults set by the
// channel service's start-up).
constexpr int kToneCount = 12;
constexpr int kToneSegments = 3;
struct DspToneSegment {
  uint16_t freqA, levelA, freqB, levelB, onMs, offMs;
};
struct DspTone {
  uint8_t flags;     // byte 15 of the tone command
  uint8_t segCount;  // 0..3
  DspToneSegment seg[kToneSegments];
};
extern DspTone ToneTable[kToneCount];
// The default plan: every tone flags 0xFF, one segment, all three segments
// {437, 182, 416, 182, 497, 0}.
void ToneTableSetDefaults();

// ---------------------------------------------------------------- builders
// The channel's buffer cleared, or null (LOG_MIN) for a channel above 82.
uint8_t* ast_init(uint16_t ch);
// Hands a built record (its first 260 bytes) to SendDspMsg.
void mm_send_cmd(const uint8_t* record);

int mm_cid_detect_set_params(uint16_t ch, uint16_t countryIdx);  // countryIdx 0 or 1
int mm_cid_detect_control(uint16_t ch, uint16_t a, uint16_t b);
int r2_tone_stop(uint16_t ch);
// digits: values 0..15; count at most 14 (what the record holds).
int r2_tone_send(uint16_t ch, const uint8_t* digits, uint8_t count);
int mm_cptone_generation(uint16_t ch, uint8_t tone);  // tone 0..11 of ToneTable
int mm_disable_rtp(uint16_t ch);
int mm_enable_rtp(uint16_t ch, uint8_t payloadType);
int mm_config_dtmf_detection(uint16_t ch);
int mm_tone_indication_control(uint16_t ch, uint8_t on);
int mm_set_contry_code(uint16_t ch, uint16_t code);
int mm_set_dgain(uint16_t ch, uint16_t a, uint16_t b);
int mm_set_rpph_params(uint16_t ch, int a, int b, int c);
int mm_enable_echo_cancelor(uint16_t ch, uint8_t on);
int mm_enable_dual_echo_cancelor(uint16_t ch);
int mm_set_voice_option(uint16_t ch, uint8_t law, uint8_t c);
// Device commands.
int mm_destroy_channel(uint16_t ch);
int mm_cp_set_country_code_params(uint16_t busyOn, uint16_t busyOff, uint16_t nuOn, uint16_t nuOff,
                                  uint8_t busyMargin, uint8_t nuMargin);
// Caller-ID detection: the control word, then the parameters of a country row.
int EnableCIDDetection(uint16_t ch, uint16_t a, uint16_t countryIdx, uint16_t b);
int SetCIDDetection(uint16_t ch, uint8_t on);
