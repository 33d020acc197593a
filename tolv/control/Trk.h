// The FXO trunk line service of the 4-port trunk cards: the slot state
// machine that starts and recovers the cards, and per port ring detection,
// answer, seizure with its loop-current check, dial pulses, timed hook
// flashes, polarity reversal and far-end disconnect watches and the loop
// test; a port's time slot is handed to a DSP channel for tone and
// caller-ID detection. Card access goes through cards/CardDrv.h.
//
// Everything runs on the event-loop thread (the console's commands too).
#pragma once
#include <cstdint>

#include "control/Tolv.h"

struct SkPTmInfo;

constexpr int kTrkPorts = 4;
constexpr int kTrkDialRingLen = 32;  // holds 31 waiting digits (equal indexes: empty)

enum TrkPortState : uint32_t {
  TRK_PORT_IDLE = 0,
  TRK_PORT_RINGING = 1,
  TRK_PORT_OFFHOOK = 2,
  TRK_PORT_FLASH = 3,
  TRK_PORT_SEIZE = 4,
  TRK_PORT_LOOP_RESP = 5,
  TRK_PORT_DIAG = 6,
  TRK_PORT_DIAG_RESP = 7,
  TRK_PORT_RELEASE = 8,
};

struct TrkPort {
  uint32_t trkState;  // TrkPortState
  uint8_t coefIdx1, coefIdx2, coefIdx3;
  uint8_t coefPending;    // the indices wait to be applied
  uint32_t ringDetected;  // ring voltage seen at the last 50 ms step
  uint32_t ringOnTimer;   // ms of ring while idle
  uint32_t noRingTimer;   // ms without ring while ringing
  uint8_t answerReq;
  uint8_t dialRing[kTrkDialRingLen];
  uint8_t dialWr, dialRd;
  uint8_t pulseBusy;   // a digit is being pulsed
  uint8_t pulseDigit;  // pulses of that digit, 1..10
  uint32_t pulseTimer; // ms since the digit started
  uint8_t flashReq;
  uint32_t flashTimer;
  uint32_t supTimer;     // loop-current waits
  uint8_t prsWatch;      // polarity reversals are reported
  uint32_t lastPolarity; // 1 after a port reset
};
extern TrkPort TrkPortTable[kTolvSlotCount][kTrkPorts];

// Dial-pulse and answer timing, ms.
extern uint32_t pulseBreakTime;   // 60
extern uint32_t pulseMakeTime;    // 40
extern uint32_t interDigitPause;  // 1000: loop held after a digit's last pulse
extern uint32_t diagRespTime;     // 1500: loop-test answer wait
extern uint32_t seizeRespTime;    // 1500: seizure answer wait

// Attaches Trk10msTimer, Trk50msTimer and Trk1000msTimer (each only after
// the previous one succeeded); nothing without TolvTimerSet.
void TrkTimerStart();
int Trk10msTimer(SkPTmInfo* info);    // dial pulses, then the polarity watch
int Trk50msTimer(SkPTmInfo* info);    // TrkService(50)
int Trk1000msTimer(SkPTmInfo* info);  // card error check of the slots in SERVICE
// The slot state machine and the port handlers, every 50 ms.
void TrkService(uint32_t tickMs);
void TrkDialPulseSender(uint32_t tickMs);
void TrkPrsWatch();

// Handlers of TRUNK, DIALPULSE_SEND, TRK_DIAG and TRK_PORT_PARAM (message
// and its checked total length). Refused messages change nothing and log
// a LOG_MIN line.
void TrkMsgSrv(const uint8_t* msg, uint32_t len);
void TrkDialpulseSendMsgSrv(const uint8_t* msg, uint32_t len);
void TrkLoopTestMsgSrv(const uint8_t* msg, uint32_t len);
void TrkPortParamMsgSrv(const uint8_t* msg, uint32_t len);

// Every port of every trunk slot to release (call clear).
void TrkReleaseAll();
// The slot's ports to their start form; 1.
int TrkSlotPortInit(uint8_t slot);
// Timer defaults, the country's coefficient table and the driver reset.
void TrkVarInit();
