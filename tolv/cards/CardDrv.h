// The card drivers' operations as the line process sees them: the card-type
// dispatch layer. Each operation takes the slot (0..3) and, where it acts
// on a line, the port on the card; it reads the slot's card type from
// SlotCardType afresh on every call and forwards to the driver of that type:
// 0xF8 the 4-port FXS card (DXT), 4 and 5 the 40-port FXS card (VXT; 4 the
// 20-port variant), 0xF9 the 4-port trunk card (SLAC). For any other type an
// operation does nothing and gives the value noted with it.
//
// The process-wide names the drivers share with the control code
// (SpiTrace, DxtBbdImage, DxtBbdImageSize, SlotCardType) are in Tolv.h.
#pragma once
#include <cstdint>

// ---- card types
int IsSliCard(uint8_t slot);    // 1 for 0xF8, 4, 5
int Is40SliCard(uint8_t slot);  // 1 for 4, 5
int IsVxtCard(uint8_t slot);    // the same test as Is40SliCard
int IsTrkCard(uint8_t slot);    // 1 for 0xF9
int SliPortCount(uint8_t slot); // 4 for 0xF8, 40 for 5, 20 for 4, else 0
int TrkPortCount(uint8_t slot); // 4 for 0xF9, else 0

// ---- card start and checks
// 1 success, 2 failure, 0 for a slot without an FXS card.
int SliCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOnTime, uint32_t hookOffTime,
                uint32_t hookFlashMin, uint32_t hookFlashMax);
// 1 success, 2 failure (also for other card types).
int TrkCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
int TrkCardRecovery(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
// 1 on a card error, with its text in `text` (a 50-byte buffer); else 0.
constexpr int kCardErrTextLen = 50;
int SliCardErrCheck(uint8_t slot, char* text);
int TrkCardErrCheck(uint8_t slot, char* text);

// ---- FXS line state (0 for other card types)
int SliOffHookGet(uint8_t slot, uint8_t port);    // non-zero while the loop is closed
int SliHookStateGet(uint8_t slot, uint8_t port);  // 40-port card: the chip's own hook state
int SliHookFlashGet(uint8_t slot, uint8_t port);  // 40-port card: a flash since the last call
int SliDigitGet(uint8_t slot, uint8_t port, uint8_t* digit);  // 1 with the oldest digit
int SliPortEventPoll(uint8_t slot, uint8_t port); // the port's event flag, cleared by the read
int SliCidBusyGet(uint8_t slot, uint8_t port);    // 1 while caller ID is being sent

// ---- FXS line control (nothing for other card types)
void SliLineModeActive(uint8_t slot, uint8_t port);
void SliLineModeStandby(uint8_t slot, uint8_t port);
void SliLineModeDisabled(uint8_t slot, uint8_t port);
void SliLineModeRing(uint8_t slot, uint8_t port);
void SliLineModePrs(uint8_t slot, uint8_t port);
void SliRingStart(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs);
void SliRingStop(uint8_t slot, uint8_t port);
void SliCidSend(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                const uint8_t* num, uint8_t nameLen, const uint8_t* name);
void SliCidStop(uint8_t slot, uint8_t port);
void SliCidsOn(uint8_t slot, uint8_t port);
void SliCidsOff(uint8_t slot, uint8_t port);
void SliGainSet(uint8_t slot, uint8_t port, uint8_t txLevel, uint8_t rxLevel);
void SliHookParamSet(uint8_t slot, uint8_t port, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                     uint32_t hookFlashMax);  // 40-port card only
void SliToneGenStart(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level);
void SliToneGenStop(uint8_t slot, uint8_t port);
void SliPcmOn(uint8_t slot, uint8_t port);       // 4-port card only
void SliPcmOff(uint8_t slot, uint8_t port);      // 4-port card only
void SliDtmfRcvOn(uint8_t slot, uint8_t port);   // 4-port card only
void SliDtmfRcvOff(uint8_t slot, uint8_t port);  // 4-port card only
void SliPcmOn40(uint8_t slot, uint8_t port);     // 40-port card only
void SliPcmOff40(uint8_t slot, uint8_t port);    // 40-port card only

// ---- FXS driver-wide (always the 4-port driver)
void SliBbdSelect(uint16_t country);
void SliDrvReset();
int SliDrvTimerStart();  // the attach result of the driver's 10 ms poll timer

// ---- trunk lines (0 / nothing for other card types)
void TrkHookOn(uint8_t slot, uint8_t port);
void TrkHookOff(uint8_t slot, uint8_t port);
int TrkRingGet(uint8_t slot, uint8_t port);
int TrkPolarityGet(uint8_t slot, uint8_t port);
int TrkLoopCurrentGet(uint8_t slot, uint8_t port);
void TrkGainSet(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c);
void TrkCoefSelect(uint16_t country);
void TrkDrvReset();

// ---- console entry points of the drivers
constexpr int kTrkCoefSetLen = 216;  // 12 records of 18 bytes
void TrkCoefSet4trk(uint8_t slot, uint8_t port, const uint8_t* coefSet);
void SliGainCmd4sli(uint8_t slot, uint8_t port, int txGain, int rxGain);
// The 4-port FXS driver's check of a coefficient image (`size` bytes at
// `image`) before it may become the selected image: kDxtBbdCheckGood when it
// is one well-formed DXT image, else the driver's failure code. Without a
// driver to check it, 0 (never good).
constexpr int kDxtBbdCheckGood = 256;
int DxtBbdCheck(const uint8_t* image, uint32_t size);
// Maps the board's SPI-engine window; once, at start-up.
void SpiMemInit();
