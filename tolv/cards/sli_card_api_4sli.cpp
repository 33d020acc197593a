// The driver of the 4-port FXS card (two DXT chips): its operation table
// (CardDrvOps.h). The driver itself is in dxt_*.cpp (dxt.h). Card start, the
// interrupt poll with its queries, caller ID and the poll timer are not in
// yet: their entries are empty and give the results of an empty slot.
#include "CardDrvOps.h"
#include "dxt.h"

extern const DxtDrvOps DxtDrvTable = {
    SliPortCount4sli,
    nullptr,  // cardInit
    nullptr,  // cardErrCheck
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
    nullptr,  // cidSend
    nullptr,  // cidStop
    nullptr,  // cidsOn
    nullptr,  // cidsOff
    nullptr,  // offHookGet
    nullptr,  // digitGet
    nullptr,  // portEventPoll
    nullptr,  // cidBusyGet
    SliDtmfRcvOn4sli,
    SliDtmfRcvOff4sli,
    SliPcmOn4sli,
    SliPcmOff4sli,
    SliBbdSelect4sli,
    SliDrvReset4sli,
    nullptr,  // drvTimerStart
    DxtGainCmd,
    DxtBbdImageCheck,
};
