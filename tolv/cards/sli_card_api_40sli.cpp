// The driver of the 40-port FXS card (three VXT chips, card types 5 and 4):
// its operation table. The chip access, events, line mode and signalling
// are in the vxt_*.cpp files (vxt_drv.h).
#include "CardDrvOps.h"
#include "vxt_drv.h"

int SliPortCount40sli(uint8_t) { return 40; }
int SliPortCount20sli(uint8_t) { return 20; }

extern const VxtDrvOps VxtDrvTable = {
    SliPortCount40sli,
    SliPortCount20sli,
    SliCardInit40sli,
    SliCardErrCheck40sli,
    SliLineModeActive40sli,
    SliLineModeStandby40sli,
    SliLineModeDisabled40sli,
    SliLineModePrs40sli,
    SliLineModeRing40sli,
    SliRingStart40sli,
    SliRingStop40sli,
    SliToneGenStart40sli,
    SliToneGenStop40sli,
    SliGainSet40sli,
    SliCidSend40sli,
    SliCidStop40sli,
    SliCidsOn40sli,
    SliCidsOff40sli,
    SliOffHookGet40sli,
    SliDigitGet40sli,
    SliPortEventPoll40sli,
    SliCidBusyGet40sli,
    SliPcmOn40sli,
    SliPcmOff40sli,
    SliHookParamSet40sli,
    SliHookFlashGet40sli,
    SliHookStateGet40sli,
    SliBbdSelect40sli,
    SliDrvReset40sli,
    SliDrvTimerStart40sli,
};
