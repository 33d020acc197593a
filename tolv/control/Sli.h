// The FXS (subscriber line) service of the line process: the per-port model
// of the FXS cards, the software hook discriminator of the 4-port card, the
// port state machine, the slot service that starts and recovers the cards,
// the ring cadence engine with on-hook caller ID, message-waiting lamp
// flashing, the call-waiting tone, and the handlers of the SLI,
// SLI_PORT_PARAM and RING_PARA line messages.
//
// Entry points for the rest of the process:
//   - start-up defaults: SliVarInit() (from the bring-up's VarInit);
//   - timers: SliTimerStart() once the configuration block acknowledged the
//     link check (cbWaitLinkWithCFGB); it attaches Sli10msTimer,
//     Sli50msTimer and Sli1000msTimer on TolvTimerSet and starts the 4-port
//     driver's poll timer;
//   - a slot is started by setting its SlotCtl slotState to
//     SLOT_INIT_TRIGGER (or SLOT_RECOVERY_REQ); SliCoreService carries it to
//     SLOT_SERVICE or SLOT_BLOCK;
//   - CALL_CLEAR calls SliRingStopAll();
//   - ALI_PARAM reaches CountryTablesSelect and SliParamsPending through
//     TolvAliHooks; the three message handlers sit in TolvRxTable;
//   - the console: SliMsgSrv, SliCidTest, HookDscTrace, HexByteParse,
//     HexTextParse.
//
// A line port is (slot 0..3, port 0..3). The port table holds 4 ports per
// slot; a 40-port card reports 20 or 40 ports, and only its first 4 are
// served (every loop over a slot's ports stops at min(SliPortCount, 4)).
//
// Times are in ms. The engines are given their tick (10 ms for the
// discriminator, 50 ms for the rest) as an argument, so tests drive them
// directly. Everything runs on the event-loop thread.
#pragma once
#include <cstdint>
#include <ctime>

#include "control/Tolv.h"
#include "control/TolvMsg.h"

struct SkPTmInfo;

// ---------------------------------------------------------------- port model
enum SliPortState : uint32_t {
  SLI_PORT_IDLE = 0,
  SLI_PORT_RINGING = 1,
  SLI_PORT_TALK = 2,
  SLI_PORT_LOOP_OPEN_START = 3,
  SLI_PORT_LOOP_OPEN = 4,
  SLI_PORT_LOOP_OPEN_END = 5,
  SLI_PORT_RING_END = 6,
  SLI_PORT_RELEASE = 7,
  SLI_PORT_BLOCKED = 8,  // not stepped; only SliSlotPortInit moves a port out
};

constexpr int kSliDigitRingLen = 10;
constexpr int kSliCidDateLen = 10;
constexpr int kSliCidNumberLen = 50;
constexpr int kSliCidNameLen = 53;

struct SliPort {
  uint32_t portState;        // SliPortState
  uint32_t onHook;           // 1 on-hook, 0 off-hook
  uint8_t flashPending;      // a hook flash waits to be reported
  uint8_t digitRing[kSliDigitRingLen];  // digits waiting to be reported
  uint8_t digitWr;           // write index; empty when equal to digitRd
  uint8_t digitRd;           // read index
  uint8_t ringReq;           // the ring cadence engine serves the port
  uint32_t ringPair;         // current on/off pair of the cadence
  uint32_t ringState;        // step of the ring cadence engine, 0..13
  uint32_t ringTimer;        // ms in the current ring step
  uint32_t ringCadence;      // 0..9 into RingCadenceTable, or 100 (rung by the card)
  uint8_t mwReq;             // message waiting requested
  uint8_t mwActive;          // the message-waiting indication runs
  uint8_t mwChangePending;   // restart a running indication with new parameters
  uint32_t mwLampPhase;      // lamp flashing: 0 off, 1 on
  uint32_t mwLampTimer;      // ms in the lamp phase
  uint32_t loopOpenTime;     // requested loop-open interval
  uint32_t loopOpenTimer;    // ms with the loop open
  uint32_t loopOpenEndTimer; // ms of the settling wait after it
  uint8_t txGain;            // transmit gain level index
  uint8_t rxGain;            // receive gain level index
  uint8_t gainPending;       // txGain/rxGain to be applied
  uint8_t cidsEnable;        // caller-ID sender on (non-zero)
  uint8_t cidsPending;       // cidsEnable to be applied
  uint8_t dscOffHook;        // the discriminator's debounced state: 1 off-hook
  uint32_t breakTimer;       // ms of loop break seen while dscOffHook is 1
  uint32_t makeTimer;        // ms of loop make
  uint8_t pulseActive;       // a pulse digit is being collected
  uint32_t pulseCount;       // pulses of that digit
  uint8_t hookParamPending;  // SliHookParam to be given to a 40-port card
  uint8_t cidNumberLen;
  uint8_t cidNumber[kSliCidNumberLen];
  uint8_t cidDateLen;
  uint8_t cidDate[kSliCidDateLen];
  uint8_t cidNameLen;
  uint8_t cidName[kSliCidNameLen];
  uint8_t cwActive;          // a call-waiting tone sequence runs
  uint32_t cwPhase;          // its step, 0..4
  uint32_t cwTimer;          // ms in the step
  uint8_t cwMsgPort;         // port byte of the request, index into MsgPortTsMap
};

// One record of 4 ports per slot; all fields start at zero.
extern SliPort SliPortTable[kTolvSlotCount][kTolvSlotPorts];

// Discriminator settings: a break of 1..pulseBreakMax ms is one dial pulse;
// a make of interDigitMake ms after a pulse ends the digit.
extern uint32_t pulseBreakMax;   // 60
extern uint32_t interDigitMake;  // 100
// Console switch: a console line for each detection of the discriminator.
extern uint8_t HookDscTrace;

// Ports the service handles in a slot: min(SliPortCount, 4).
int SliServedPorts(uint8_t slot);

// ---------------------------------------------------------------- port states
// Resets every served port of the slot to its start form; returns 1.
int SliSlotPortInit(uint8_t slot);
// The same reset for one port, keeping mwReq.
void SliPortInit(uint8_t slot, uint8_t port);
// Sets the port to SLI_PORT_BLOCKED.
void SliPortBlock(uint8_t slot, uint8_t port);
// One 10 ms pass of the software discriminator over every 4-port FXS slot in SERVICE.
void SliHookDiscriminator(uint32_t tickMs);
// The port step of one port (40-port hook state, off-hook ring drop, card
// digit, event poll, then the state's handler).
void SliPortStep(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortIdleProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortRingingProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortTalkProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortLoopOpenStart(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortLoopOpenProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortLoopOpenEndProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortRingEndProc(uint8_t slot, uint8_t port, uint32_t tickMs);
void SliPortReleaseProc(uint8_t slot, uint8_t port, uint32_t tickMs);
// Ends the ring service of one port (standby when on-hook, stops a ring the card times).
void SliRingReqClear(uint8_t slot, uint8_t port);
// Every ringing FXS port: SliRingReqClear and SLI_PORT_RING_END (CALL_CLEAR).
void SliRingStopAll();
void SliMwFlashReset(uint8_t slot, uint8_t port);
// Reports hook-on when the port is off-hook.
void SliHookOnNotify(uint8_t slot, uint8_t port);
// Puts a digit into the port's digit ring. A full ring keeps its digits and
// drops this one with a LOG_MIN line. 1 stored, 0 dropped.
int SliDigitPut(uint8_t slot, uint8_t port, uint8_t digit);
// ALI_PARAM's new hook and message-waiting values: hookParamPending and
// mwChangePending on every served port of every FXS slot.
void SliParamsPending();

// ---------------------------------------------------------------- slot service
// Ring cadences: pair count (1..3), then on1, off1, on2, off2, on3, off3.
constexpr int ringCadenceCount = 10;
constexpr int ringPairMax = 3;
constexpr uint32_t kSliCadenceByCard = 100;  // the cadence the card times by itself
struct TolvRingCadence {
  uint32_t pairCount;
  uint32_t time[2 * ringPairMax];  // on, off of each pair
  uint32_t reserved[2];
};
extern TolvRingCadence RingCadenceTable[ringCadenceCount];

// Ring engine settings (ms).
extern uint32_t ringStartDelay;    // 510: before the first ring after a message-waiting burst
extern uint32_t cidSendDelay;      // 500: after the first ring (or line active) before caller ID
extern uint32_t cidOnlyHold;       // 2000: caller ID without ringing
extern uint32_t driverRingOnTime;  // 25: cadence 100, given to SliRingStart
extern uint32_t driverRingOffTime; // 25
// Call-waiting tone settings.
extern uint32_t cwToneFreq;   // 400 Hz
extern uint32_t cwToneFreq2;  // 0: no second frequency
extern int cwToneLevel;       // -19
extern uint32_t cwTone1Time;  // 100 ms
extern uint32_t cwPauseTime;  // 100 ms
extern uint32_t cwTone2Time;  // 100 ms

// Periodic timer callbacks: 10 ms discriminator; 50 ms slot service, ring
// cadences, lamp flashing and call-waiting tone; 1000 ms card error check.
int Sli10msTimer(SkPTmInfo* info);
int Sli50msTimer(SkPTmInfo* info);
int Sli1000msTimer(SkPTmInfo* info);
// The card error check of every FXS slot in SERVICE (the 1000 ms work).
void SliCardErrService();
// Attaches the three timers (each only after the previous one) and starts
// the 4-port driver's poll timer, whose attach result it returns.
int SliTimerStart();
// The slot state machine, every 50 ms.
void SliCoreService(uint32_t tickMs);
// Handlers of SLI, SLI_PORT_PARAM and RING_PARA: the message and its total
// length. Refused messages (bad indexes) change nothing and log LOG_MIN.
void SliMsgSrv(const uint8_t* msg, uint32_t len);
void SliPortParamMsgSrv(const uint8_t* msg, uint32_t len);
void RingParamMsgSrv(const uint8_t* msg, uint32_t len);
// Arm the ring cadence engine of one port (cadence 0..9 or 100). 1 armed,
// 0 refused (bad slot, port or cadence; logged).
int SliRingReq(uint8_t slot, uint8_t port, uint32_t cadence, uint8_t delayFlag);
// With caller ID; each text is cut at its field in the port record.
int SliRingCidReq(uint8_t slot, uint8_t port, uint32_t cadence, const uint8_t* date, uint8_t dateLen,
                  const uint8_t* number, uint8_t numberLen, const uint8_t* name, uint8_t nameLen,
                  uint8_t delayFlag);
void SliRingCadenceProc(uint32_t tickMs);
void SliMwLampFlash(uint32_t tickMs);
void SliCallWaitToneProc(uint32_t tickMs);
// Defaults of the service: message-waiting and hook values, cadences,
// settings; then the 4-port driver's reset and the country's image.
void SliVarInit();
// Console "CIDTEST": rings the port with cadence 0 and a test caller ID.
void SliCidTest(uint8_t slot, uint8_t port);
// The trunk coefficient table, then the FXS image, of a country.
void CountryTablesSelect(uint16_t countryCode);

// ---------------------------------------------------------------- console text helpers
// The byte of two hex characters (no validation: a code of 64 or less is a digit).
uint8_t HexByteParse(const char* text);
// Hex digits up to the end, a blank or another character.
uint32_t HexTextParse(const char* text);
// Adds ns to the pair, carrying whole seconds.
void TimespecAddNsec(struct timespec* ts, uint64_t ns);
