// The receive table of the line messages: one row per id with its trace
// name, handler, flags and layout, and the services ALI_PARAM hands its
// values to. A service plugs in by putting its handler into its row (see
// TolvMsg.h).
#include "control/DspChannel.h"
#include "control/DspCmd.h"
#include "control/TolvBoard.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMsg.h"
#include "control/Sli.h"
#include "control/Trk.h"
#include "control/Tsw.h"

namespace {

// Layouts: the length a message needs by its type (byte 11) and, where the
// payload says how much follows, by that byte too.
uint32_t tswLayout(const uint8_t* m, uint32_t) { return m[11] == 0 ? 13 : m[11] == 1 ? 14 : 12; }
uint32_t toneLayout(const uint8_t* m, uint32_t) { return m[11] <= 1 ? 14 : 12; }
uint32_t sliLayout(const uint8_t* m, uint32_t len) {
  switch (m[11]) {
    case 0:  // ring start (with the caller-ID fields up to the name) or stop
      if (len < 13 || m[12] == 0) return 13;
      if (len < 67) return 67;
      return 67u + m[66];
    case 1:  // loop open: a 32-bit interval
      return 16;
    case 2:  // message waiting on or off
    case 4:  // call-waiting tone: a port byte
      return 13;
    default:
      return 12;
  }
}
uint32_t trunkLayout(const uint8_t* m, uint32_t) { return m[11] == 4 || m[11] == 5 ? 14 : 12; }
uint32_t dtmfSendLayout(const uint8_t* m, uint32_t len) {
  if (len < 15) return 15;
  uint32_t n = m[14] & 0x0F;  // digits from byte 16
  return n ? 16 + n : 15;
}
uint32_t dialPulseLayout(const uint8_t* m, uint32_t) { return 12u + (m[11] & 0x0F); }
uint32_t aliParamLayout(const uint8_t*, uint32_t) { return 60; }
uint32_t ringParaLayout(const uint8_t*, uint32_t) { return 12 + 10 * 12; }
uint32_t toneParaLayout(const uint8_t*, uint32_t) { return 12 + 12 * 16; }
// A slot byte, an entry count, two unused bytes, then the entries.
uint32_t portParamLayout(const uint8_t* m, uint32_t len, uint32_t entryLen) {
  if (len < 14) return 14;
  return m[13] ? 16 + entryLen * m[13] : 14;
}
uint32_t trkPortParamLayout(const uint8_t* m, uint32_t len) { return portParamLayout(m, len, 8); }
uint32_t sliPortParamLayout(const uint8_t* m, uint32_t len) { return portParamLayout(m, len, 4); }

}  // namespace

TolvRxRow TolvRxTable[] = {
    {TFI_RX_TSW, "TSW", TswMsgSrv, 0, tswLayout},
    {TFI_RX_TONE, "TONE", ToneMsgSrv, 0, toneLayout},
    {TFI_RX_SLI, "SLI", SliMsgSrv, TOLV_RX_IN_SERVICE, sliLayout},
    {TFI_RX_TRUNK, "TRUNK", TrkMsgSrv, TOLV_RX_IN_SERVICE, trunkLayout},
    {TFI_RX_DTMF_SEND, "DTMF_SEND", DtmfSendMsgSrv, 0, dtmfSendLayout},
    {TFI_RX_DIALPULSE_SEND, "DIALPULSE_SEND", TrkDialpulseSendMsgSrv, 0, dialPulseLayout},
    {TFI_RX_TRK_DIAG, "TRK_DIAG", TrkLoopTestMsgSrv, TOLV_RX_IN_SERVICE, nullptr},
    {TFI_RX_SLOT_STATUS_REQ, "SLOT_STATUS_REQ", SlotStatusReqMsgSrv, TOLV_RX_SLOT_CTL_DELAY, nullptr},
    {TFI_RX_LINK_CHK_ACK, "LINK_CHK_ACK", LinkChkAckMsgSrv, 0, nullptr},
    {TFI_RX_CARD_START, "CARD_START", CardStartMsgSrv, 0, nullptr},
    {TFI_RX_ALI_PARAM, "ALI_PARAM", AliParamMsgSrv, 0, aliParamLayout},
    {TFI_RX_RING_PARA, "RING_PARA", RingParamMsgSrv, 0, ringParaLayout},
    {TFI_RX_TONE_PARA, "TONE_PARA", ToneParamMsgSrv, 0, toneParaLayout},
    {TFI_RX_TRK_PORT_PARAM, "TRK_PORT_PARAM", TrkPortParamMsgSrv, 0, trkPortParamLayout},
    {TFI_RX_SLI_PORT_PARAM, "SLI_PORT_PARAM", SliPortParamMsgSrv, 0, sliPortParamLayout},
    {TFI_RX_CALL_CLEAR, "CALL_CLEAR", CallClearMsgSrv, 0, nullptr},
    {TFI_RX_SET_REF_CLK, "MIDRX_TOLV_SET_REF_CLK", RefClkSetMsgSrv, 0, nullptr},
    {TFI_RX_PORT_LED, "PORT_LED", PortLedCntlMsgSrv, 0, nullptr},
    {TFI_RX_FAN_SPEED, "FAN_SPEED", FanSpdSetMsgSrv, 0, nullptr},
    {TFI_RX_SLOT_POWER_STS, "SLOT_POWER_STS", SlotPowerStsResp, 0, nullptr},
    {0, nullptr, nullptr, 0, nullptr},
};

TolvAliParamHooks TolvAliHooks = {
    CountryTablesSelect,
    SliParamsPending,
    mm_cp_set_country_code_params,
};
