// The driver of the 40-port FXS card (three VXT chips, card types 5 and 4):
// its operation table. The chip access, events, line mode and signalling
// are in the vxt_*.cpp files (vxt_drv.h). Entries still empty (card start,
// line modes, ringing, gain, PCM, hook times) give the results of an empty
// slot (CardDrvOps.h).
#include "CardDrvOps.h"
#include "vxt_drv.h"

int SliPortCount40sli(uint8_t) { return 40; }
int SliPortCount20sli(uint8_t) { return 20; }

extern const VxtDrvOps VxtDrvTable = {
    SliPortCount40sli,
    SliPortCount20sli,
    nullptr,  // cardInit
    SliCardErrCheck40sli,
    nullptr,  // lineModeActive
    nullptr,  // lineModeStandby
    nullptr,  // lineModeDisabled
    nullptr,  // lineModePrs
    nullptr,  // lineModeRing
    nullptr,  // ringStart
    nullptr,  // ringStop
    SliToneGenStart40sli,
    SliToneGenStop40sli,
    nullptr,  // gainSet
    SliCidSend40sli,
    SliCidStop40sli,
    SliCidsOn40sli,
    SliCidsOff40sli,
    SliOffHookGet40sli,
    SliDigitGet40sli,
    SliPortEventPoll40sli,
    SliCidBusyGet40sli,
    nullptr,  // pcmOn
    nullptr,  // pcmOff
    nullptr,  // hookParamSet
    SliHookFlashGet40sli,
    SliHookStateGet40sli,
};
