// The drivers' operation tables behind the dispatch layer (CardDrv.h).
//
// Each driver owns one table: DxtDrvTable (4-port FXS card, type 0xF8,
// sli_card_api_4sli.cpp), VxtDrvTable (40-port FXS card, types 5 and 4,
// sli_card_api_40sli.cpp) and TrkDrvTable (4-port trunk card, type 0xF9,
// trk_card_api_4trk.cpp). A dispatch operation reads SlotCardType[slot] on
// every call, picks the table of that type and calls the entry with its
// arguments unchanged. An entry left null routes nowhere: the operation
// gives the result it gives for a slot of another card type (noted in
// CardDrv.h), so a card type whose driver is not in yet reads as an empty
// slot. A slot above 3 is never looked up and gets the same results.
//
// How a driver plugs in: define its operations in its own file (static
// functions or the suffixed names, e.g. SliRingStart40sli) and fill its
// table there, at namespace scope, with a constant initialiser in member
// order:  const VxtDrvOps VxtDrvTable = {SliPortCount40sli, SliPortCount20sli, ...};
// Nothing registers at run time, so the tables are complete before main.
//
// The five driver-wide operations (SliBbdSelect, SliDrvReset,
// SliDrvTimerStart, TrkDrvReset, TrkCoefSelect) and the console entry
// points (SliGainCmd4sli, TrkCoefSet4trk, DxtBbdCheck) always use the DXT
// or trunk table, whatever the slots hold; the first three then also call
// the VXT table's forms (SliDrvTimerStart keeps the DXT timer's result).
#pragma once
#include <cstdint>

struct DxtDrvOps {
  int (*portCount)(uint8_t slot);  // SliPortCount4sli: 4
  int (*cardInit)(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
  int (*cardErrCheck)(uint8_t slot, char* text);
  void (*lineModeActive)(uint8_t slot, uint8_t port);
  void (*lineModeStandby)(uint8_t slot, uint8_t port);
  void (*lineModeDisabled)(uint8_t slot, uint8_t port);
  void (*lineModePrs)(uint8_t slot, uint8_t port);
  void (*lineModeRing)(uint8_t slot, uint8_t port);
  void (*ringStart)(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs);  // SliNormalMwStart4sli
  void (*ringStop)(uint8_t slot, uint8_t port);
  void (*toneGenStart)(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level);
  void (*toneGenStop)(uint8_t slot, uint8_t port);
  void (*gainSet)(uint8_t slot, uint8_t port, uint8_t txLevel, uint8_t rxLevel);
  void (*cidSend)(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                  const uint8_t* num, uint8_t nameLen, const uint8_t* name);
  void (*cidStop)(uint8_t slot, uint8_t port);
  void (*cidsOn)(uint8_t slot, uint8_t port);
  void (*cidsOff)(uint8_t slot, uint8_t port);
  int (*offHookGet)(uint8_t slot, uint8_t port);
  int (*digitGet)(uint8_t slot, uint8_t port, uint8_t* digit);
  int (*portEventPoll)(uint8_t slot, uint8_t port);
  int (*cidBusyGet)(uint8_t slot, uint8_t port);
  void (*dtmfRcvOn)(uint8_t slot, uint8_t port);
  void (*dtmfRcvOff)(uint8_t slot, uint8_t port);
  void (*pcmOn)(uint8_t slot, uint8_t port);
  void (*pcmOff)(uint8_t slot, uint8_t port);
  // Driver-wide, whatever the slots hold.
  void (*bbdSelect)(uint16_t country);
  void (*drvReset)();
  int (*drvTimerStart)();  // 1 when its 10 ms poll timer is attached, else 0
  // Console: "SLI GAIN" on a 4-port FXS card.
  void (*gainCmd)(uint8_t slot, uint8_t port, int txGain, int rxGain);
  // Console: "UPDATEBBD" checks a loaded image with the DXT device magic
  // (DxtBbdCheck in CardDrv.h); 256 good.
  int (*bbdCheck)(const uint8_t* image, uint32_t size);
};

struct VxtDrvOps {
  int (*portCount)(uint8_t slot);    // SliPortCount40sli: 40 (type 5)
  int (*portCount20)(uint8_t slot);  // SliPortCount20sli: 20 (type 4)
  int (*cardInit)(uint8_t slot, uint8_t cardType, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOnTime,
                  uint32_t hookOffTime, uint32_t hookFlashMin, uint32_t hookFlashMax);
  int (*cardErrCheck)(uint8_t slot, uint8_t cardType, char* text);
  void (*lineModeActive)(uint8_t slot, uint8_t port);
  void (*lineModeStandby)(uint8_t slot, uint8_t port);
  void (*lineModeDisabled)(uint8_t slot, uint8_t port);
  void (*lineModePrs)(uint8_t slot, uint8_t port);
  void (*lineModeRing)(uint8_t slot, uint8_t port);
  void (*ringStart)(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs);
  void (*ringStop)(uint8_t slot, uint8_t port);
  void (*toneGenStart)(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level);
  void (*toneGenStop)(uint8_t slot, uint8_t port);
  void (*gainSet)(uint8_t slot, uint8_t port, uint8_t txLevel, uint8_t rxLevel);
  void (*cidSend)(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                  const uint8_t* num, uint8_t nameLen, const uint8_t* name);
  void (*cidStop)(uint8_t slot, uint8_t port);
  void (*cidsOn)(uint8_t slot, uint8_t port);
  void (*cidsOff)(uint8_t slot, uint8_t port);
  int (*offHookGet)(uint8_t slot, uint8_t port);
  int (*digitGet)(uint8_t slot, uint8_t port, uint8_t* digit);
  int (*portEventPoll)(uint8_t slot, uint8_t port);
  int (*cidBusyGet)(uint8_t slot, uint8_t port);
  void (*pcmOn)(uint8_t slot, uint8_t port);   // SliPcmOn40sli
  void (*pcmOff)(uint8_t slot, uint8_t port);  // SliPcmOff40sli
  void (*hookParamSet)(uint8_t slot, uint8_t port, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                       uint32_t hookFlashMax);
  int (*hookFlashGet)(uint8_t slot, uint8_t port);
  int (*hookStateGet)(uint8_t slot, uint8_t port);
  // Driver-wide, called after the 4-port driver's forms.
  void (*bbdSelect)(uint16_t country);
  void (*drvReset)();
  void (*drvTimerStart)();
};

struct TrkDrvOps {
  int (*portCount)(uint8_t slot);  // TrkPortCount4trk: 4
  int (*cardInit)(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);      // init_4trk
  int (*cardRecovery)(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);  // recovery_4trk
  void (*hookOn)(uint8_t slot, uint8_t port);
  void (*hookOff)(uint8_t slot, uint8_t port);
  void (*gainSet)(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c);  // set_trk_gain_level_4trk
  int (*ringGet)(uint8_t slot, uint8_t port);
  int (*polarityGet)(uint8_t slot, uint8_t port);
  int (*loopCurrentGet)(uint8_t slot, uint8_t port);
  int (*cardErrCheck)(uint8_t slot, char* text);
  // Driver-wide, whatever the slots hold.
  void (*chipEtcvalInit)();  // TrkChipEtcvalInit4trk, behind TrkDrvReset
  void (*coefSelect)(uint16_t country);
  // Console: "TRK COEFSET" with one 216-byte coefficient set.
  void (*coefSet)(uint8_t slot, uint8_t port, const uint8_t* coefSet);
};

// The drivers' own tables (each defined in its driver's file).
extern const DxtDrvOps DxtDrvTable;
extern const VxtDrvOps VxtDrvTable;
extern const TrkDrvOps TrkDrvTable;

// The tables the dispatch layer uses: the drivers' own unless a test put
// others in their place (nullptr puts the driver's own back).
void CardDrvUseTables(const DxtDrvOps* dxt, const VxtDrvOps* vxt, const TrkDrvOps* trk);
