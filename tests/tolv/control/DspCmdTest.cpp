// The DSP command records: one golden row per builder and argument case,
// the refused arguments, and the record handed to the DSP queue whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "control/DspCmd.h"

namespace {

using tolvtest::Bytes;
using tolvtest::SendRecorder;
using Fixture = tolvtest::LineMsgFixture;

// Takes a number of bytes, not of hex digits: zeros(16) is 32 characters.
std::string zeros(int n) { return std::string(2 * n, '0'); }

// The records that went to ADSPB, each as the hex of its bytes up to the end
// of its last parameter (6 + the length byte); the rest must be zero.
std::vector<std::string> dspRecords() {
  std::vector<std::string> out;
  for (const auto& s : SendRecorder::sent) {
    EXPECT_EQ(s.index, static_cast<uint32_t>(TOLV_BLK_ADSPB));
    EXPECT_EQ(s.msgId, DSPB_rqMsg);
    EXPECT_EQ(s.body.size(), kDspRecordLen);
    // The length byte counts from byte 6. RTP off has length 10, so its record uses 16 bytes: 14
    // up to the first parameter and one parameter word.
    size_t used = 6u + s.body[kDspOffLength];
    // The builders share one buffer per channel, so a byte left over from a longer earlier record
    // would show up here.
    for (size_t i = used; i < s.body.size(); i++) EXPECT_EQ(s.body[i], 0) << "byte " << i;
    out.push_back(tolvtest::hex(Bytes(s.body.begin(), s.body.begin() + used)));
  }
  return out;
}

// A refused call gives -1 and usually no record. The list is still compared then, because a call
// made of several commands can fail after the first one has gone out.
struct Row {
  const char* name;
  std::function<int()> build;
  int result;
  std::vector<std::string> records;
};

// Value 12 is the letter A, as the values run 0 to 9, *, #, A to D. Its frequencies are 1633 and
// 697, seen as 6106 and B902 in the record.
const uint8_t kDigits1And12[] = {1, 12};
// The first digit is valid and the second is one past the end. No record may go out for the valid
// one alone.
const uint8_t kDigitBad[] = {3, 16};

TEST_F(Fixture, BuildersGiveTheirGoldenRecords) {
  // The row for tone 0 is built from the tone table, so the defaults have to be in place before
  // the rows run.
  ToneTableSetDefaults();
  // Channel 7 as the record's first word, low byte first.
  const std::string c7 = "0700";
  // Words read low byte first. In the country windows each time becomes a lower and an upper
  // limit: 500 with 10% gives 450 (C201) and 550 (2602), and 1000 with 50% gives 500 and 1500. The
  // first percentage goes with the first two times and the second with the other two. A higher
  // gain argument gives a lower value: 31 gives 10, 32 gives 0 and 33 gives -10. Arguments 10 and
  // 50 are held at the ends, 60 and -140.
  const std::vector<Row> rows = {
      {"tone stop, channel 7", [] { return r2_tone_stop(7); }, 0, {c7 + "0C000200148000000000" "0000" "00000000"}},
      {"cid control 1 1", [] { return mm_cid_detect_control(7, 1, 1); }, 0, {c7 + "0A000200B18001000000" "0000" "0300"}},
      {"cid control 1 0", [] { return mm_cid_detect_control(7, 1, 0); }, 0, {c7 + "0A000200B18001000000" "0000" "0200"}},
      {"cid control 0 1", [] { return mm_cid_detect_control(7, 0, 1); }, 0, {c7 + "0A000200B18001000000" "0000" "0100"}},
      {"cid control 2 2", [] { return mm_cid_detect_control(7, 2, 2); }, 0, {c7 + "0A000200B18001000000" "0000" "0000"}},
      {"cid params row 0", [] { return mm_cid_detect_set_params(7, 0); }, 0,
       {c7 + "2A000200AE8001000000" "0000" "01020000" "0206020000000000" "030400680018" "04020018"
             "05060D143C007000" "06020000"}},
      {"cid params row 1", [] { return mm_cid_detect_set_params(7, 1); }, 0,
       {c7 + "2A000200AE8001000000" "0000" "01020000" "0206020000000000" "030400C00060" "04020018"
             "05060D143C007000" "06020000"}},
      {"cid params country 2 refused", [] { return mm_cid_detect_set_params(7, 2); }, -1, {}},
      {"digits 1 and 12", [] { return r2_tone_send(7, kDigits1And12, 2); }, 0,
       {c7 + "38000200098000000000" "0000" + zeros(16) + "B9040001B9020001C800C800" "00000000" +
        "61060001B9020001C800C800" "00000000"}},
      {"no digits", [] { return r2_tone_send(7, kDigits1And12, 0); }, 0,
       {c7 + "18000200098000000000" "0000" + zeros(16)}},
      {"digit value 16 refused", [] { return r2_tone_send(7, kDigitBad, 2); }, -1, {}},
      {"15 digits refused", [] { return r2_tone_send(7, kDigits1And12, 15); }, -1, {}},
      {"default tone 0", [] { return mm_cptone_generation(7, 0); }, 0,
       {c7 + "28000200098000000000" "0000" "00FF" + zeros(14) + "B501B600A001B600F1010000" "00000000"}},
      {"tone index 12 refused", [] { return mm_cptone_generation(7, 12); }, -1, {}},
      {"rtp off", [] { return mm_disable_rtp(7); }, 0, {c7 + "0A000200008001000000" "0000" "0000"}},
      {"rtp on, PCMA", [] { return mm_enable_rtp(7, 8); }, 0,
       {c7 + "16000200008001000000" "0000" "01008008" + zeros(10)}},
      {"rtp on, PCMU", [] { return mm_enable_rtp(7, 0); }, 0,
       {c7 + "16000200008001000000" "0000" "01008000" + zeros(10)}},
      {"rtp on, type cut to 7 bits", [] { return mm_enable_rtp(7, 0x88); }, 0,
       {c7 + "16000200008001000000" "0000" "01008008" + zeros(10)}},
      {"dtmf detection", [] { return mm_config_dtmf_detection(7); }, 0, {c7 + "0A000200028001000000" "0000" "0100"}},
      {"tone indication on", [] { return mm_tone_indication_control(7, 1); }, 0,
       {c7 + "0A0002005B8001000000" "0000" "4000"}},
      {"tone indication 2 is off", [] { return mm_tone_indication_control(7, 2); }, 0,
       {c7 + "0A0002005B8001000000" "0000" "0000"}},
      {"country code 82", [] { return mm_set_contry_code(7, 82); }, 0,
       {c7 + "120002005A8001000000" "0000" "52005200520052005200"}},
      {"gains 32 32", [] { return mm_set_dgain(7, 32, 32); }, 0, {c7 + "0C000200058001000000" "0000" "00000000"}},
      {"gains 10 50", [] { return mm_set_dgain(7, 10, 50); }, 0, {c7 + "0C000200058001000000" "0000" "3C0074FF"}},
      {"gains 33 31", [] { return mm_set_dgain(7, 33, 31); }, 0, {c7 + "0C000200058001000000" "0000" "F6FF0A00"}},
      {"gains 17 39 at the table's ends", [] { return mm_set_dgain(7, 39, 17); }, 0,
       {c7 + "0C000200058001000000" "0000" "74FF3C00"}},
      {"rpph", [] { return mm_set_rpph_params(7, 0, 0, 200); }, 0,
       {c7 + "16000200908001000000" "0000" "0000C80000001027" "0000F4010000"}},
      {"echo canceller on", [] { return mm_enable_echo_cancelor(7, 1); }, 0,
       {c7 + "0A000200068001000000" "0000" "0790"}},
      {"echo canceller off", [] { return mm_enable_echo_cancelor(7, 0); }, 0,
       {c7 + "0A000200068001000000" "0000" "0000"}},
      {"dual echo canceller", [] { return mm_enable_dual_echo_cancelor(7); }, 0,
       {c7 + "0A000200E38001000000" "0000" "0000"}},
      {"voice option A-law", [] { return mm_set_voice_option(7, 0, 0); }, 0,
       {c7 + "12000200018001000000" "0000" "383C003C010000000100"}},
      {"voice option mu-law, c 1", [] { return mm_set_voice_option(7, 1, 1); }, 0,
       {c7 + "12000200018001000000" "0000" "313C003C010000000100"}},
      {"destroy channel 5", [] { return mm_destroy_channel(5); }, 0, {"FFFF0A0506001100" "01000000" "0000" "0500"}},
      {"country windows 500/500/250/250 10%", [] { return mm_cp_set_country_code_params(500, 500, 250, 250, 10, 10); },
       0,
       {"FFFF640106001C0401000000" "0000" "0000A00FA00F00000000A00FA00F00000000" "C2012602C2012602E1001301E1001301"
        "A009C1ECA009000074C79F7536076C0E360700004FCD1367" +
        zeros(12) + "FA002C01000200000040" + zeros(12)}},
      {"country windows 1000/0 with 50% and 0%", [] { return mm_cp_set_country_code_params(1000, 0, 300, 400, 50, 0); },
       0,
       {"FFFF640106001C0401000000" "0000" "0000A00FA00F00000000A00FA00F00000000" "F401DC0500000000" "2C012C0190019001"
        "A009C1ECA009000074C79F7536076C0E360700004FCD1367" +
        zeros(12) + "FA002C01000200000040" + zeros(12)}},
      {"channel 83 refused", [] { return mm_disable_rtp(83); }, -1, {}},
      {"channel 82 served", [] { return r2_tone_stop(82); }, 0, {"52000C000200148000000000" "0000" "00000000"}},
      {"caller ID on", [] { return SetCIDDetection(7, 1); }, 0,
       {c7 + "0A000200B18001000000" "0000" "0100",
        c7 + "2A000200AE8001000000" "0000" "01020000" "0206020000000000" "030400680018" "04020018"
             "05060D143C007000" "06020000"}},
      {"caller ID with a refused country", [] { return EnableCIDDetection(7, 1, 2, 0); }, -1,
       {c7 + "0A000200B18001000000" "0000" "0200"}},
  };
  for (const Row& r : rows) {
    // Each row must see only its own records, as dspRecords() goes through everything the recorder
    // holds.
    SendRecorder::sent.clear();
    EXPECT_EQ(r.build(), r.result) << r.name;
    EXPECT_EQ(dspRecords(), r.records) << r.name;
  }
  EXPECT_EQ(logCount(" [DSP_MAIN] (83) ast_init(): Error Channel number!"), 1);
  // Two rows reach this refusal: the direct call with country 2 and the caller-ID call that passes
  // the same country on.
  EXPECT_EQ(logCount("[DSP_API](07) mm_cid_detect_set_params(): Invalid contry_code (2)!"), 2);
  EXPECT_EQ(logCount("[API_LIB](07) EnableCIDDetection(): mm_cid_detect_control ERROR!"), 1);
}

// There are 83 command buffers, 0 to 82, one more than the channels the service accepts in
// messages. Channel 83 gets a null pointer, which the builders turn into -1.
TEST_F(Fixture, AstInitClearsTheLastBufferAndRefusesBeyondIt) {
  // The fill pattern makes the check meaningful: a buffer that was already zero would pass even if
  // ast_init cleared nothing.
  memset(DspCmdBuf[82], 0xAA, kDspCmdBufLen);
  ASSERT_EQ(ast_init(82), DspCmdBuf[82]);
  for (uint32_t i = 0; i < kDspCmdBufLen; i++) ASSERT_EQ(DspCmdBuf[82][i], 0) << i;
  EXPECT_EQ(ast_init(83), nullptr);
}

// The golden records cover only a few digits and gains. This goes through both tables entry by
// entry, so a changed value is found even where no row uses it.
TEST_F(Fixture, DtmfAndGainTables) {
  // Digit values 0..9, *, #, A..D: {high, 256, low, 256, 200, 200}.
  const uint16_t pairs[16][2] = {{1336, 941}, {1209, 697}, {1336, 697}, {1477, 697}, {1209, 770}, {1336, 770},
                                 {1477, 770}, {1209, 852}, {1336, 852}, {1477, 852}, {1209, 941}, {1477, 941},
                                 {1633, 697}, {1633, 770}, {1633, 852}, {1633, 941}};
  for (int d = 0; d < 16; d++) {
    // For digit 1 this is 1209, 256, 697, 256, 200, 200, the same words that its golden record
    // carries.
    const uint16_t want[6] = {pairs[d][0], 256, pairs[d][1], 256, 200, 200};
    for (int w = 0; w < 6; w++) EXPECT_EQ(DspDtmfToneTable[d][w], want[w]) << d << "/" << w;
  }
  // The entries rise in steps of 10 with zero at index 14, so index 0 is -140, the lowest value in
  // the gain rows above.
  for (int i = 0; i < kDspGainCount; i++) EXPECT_EQ(DspGainTable[i], 10 * (i - 14)) << i;
}

}  // namespace
