// The driver of the 4-port FXS card (two DXT chips): its operation table
// (CardDrvOps.h). The driver itself is in dxt_*.cpp (dxt.h).
#include "CardDrvOps.h"
#include "dxt.h"

namespace {
void cidStop(uint8_t slot, uint8_t port) { SliCidStop4sli(slot, port); }
}  // namespace

extern const DxtDrvOps DxtDrvTable = {
    SliPortCount4sli,
    SliCardInit4sli,
    SliCardErrCheck4sli,
    SliLineModeActive4sli,
    SliLineModeStandby4sli,
    SliLineModeDisabled4sli,
    SliLineModePrs4sli,
    SliLineModeRing4sli,
    SliNormalMwStart4sli,
    SliRingStop4sli,
    SliToneGenStart4sli,
    SliToneGenStop4sli,
    SliGainSet4sli,
    SliCidSend4sli,
    cidStop,
    SliCidsOn4sli,
    SliCidsOff4sli,
    SliOffHookGet4sli,
    SliDigitGet4sli,
    SliPortEventPoll4sli,
    SliCidBusyGet4sli,
    SliDtmfRcvOn4sli,
    SliDtmfRcvOff4sli,
    SliPcmOn4sli,
    SliPcmOff4sli,
    SliBbdSelect4sli,
    SliDrvReset4sli,
    SliDrvTimerStart4sli,
    DxtGainCmd,
    DxtBbdImageCheck,
};
