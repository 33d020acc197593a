// The process-wide values and slot tables of the line process, and their
// defaults.
#include "control/Tolv.h"
#include "control/CliSrv.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

// Holds the state that the line timers, slot state machines and message handlers share, and the
// functions that put it back to its defaults. Timer work runs between TolvTimerEnter and
// TolvTimerLeave, which keep the nesting depth in TimerRunCount. SlotServiceStep wraps one step of
// a slot's state machine and closes a pending command-line answer once the slot has settled. Both
// time-slot maps are zero until TsMapsSetDefaults fills them; after that a single slot's part can
// be switched between two layouts.
int TimerRunCount = 0;
uint8_t LinkChkAckFlag = 0;
uint16_t CountryCode = 82;
uint32_t PcmLaw = 0;
uint8_t SpiTrace = 0;
const uint8_t* DxtBbdImage = nullptr;
uint32_t DxtBbdImageSize = 0;
uint32_t LinePortCount = kLinePortCount;
TolvSliHookParam SliHookParam = SliHookParamDefaults();

uint8_t SlotCardType[kTolvSlotCount] = {CARD_NONE, CARD_NONE, CARD_NONE, CARD_NONE};
TolvSlotCtl SlotCtl[kTolvSlotCount];
uint8_t PortTsMap[kPortTsMapLen];
uint8_t MsgPortTsMap[kMsgPortTsMapLen];
SkPTmEntity* TolvTimerSet = nullptr;

TolvSliHookParam SliHookParamDefaults() { return TolvSliHookParam{1000, 500, 300, 800}; }

// Nesting is only logged, not prevented: the caller's work still runs. Each call needs its
// TolvTimerLeave, or every later timer run logs the message.
void TolvTimerEnter(const char* name) {
  if (TimerRunCount != 0) {
    if (name)
      ULOG(LOG_CRIT, APP, "(%s) Timer called during doing another timer.", name);
    else
      ULOG(LOG_CRIT, APP, "Timer called during doing another timer.");
  }
  TimerRunCount++;
}

void TolvTimerLeave() { TimerRunCount--; }

int TolvTimerRun(SkPTmInfo* info, void (*work)()) {
  TolvTimerEnter(nullptr);
  if (info == nullptr) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    TolvTimerLeave();
    return 0;
  }
  work();
  TolvTimerLeave();
  return 1;
}

void SlotServiceStep(uint8_t slot, uint32_t tickMs, void (*step)(uint8_t, uint32_t)) {
  TolvSlotCtl& c = SlotCtl[slot];
  if (c.answerTo == 0) return step(slot, tickMs);
  {
    CliAnswerScope to(c.answerTo);
    step(slot, tickMs);
  }
  // Read after the step, since the step itself moves the state. In any other state a start or
  // recovery is still under way, so answerTo is kept for the next step.
  if (c.slotState == SLOT_SERVICE || c.slotState == SLOT_BLOCK || c.slotState == SLOT_POWER_RESET) {
    CliAnswerDone(c.answerTo);
    c.answerTo = 0;
  }
}

const char* SlotStateName(uint32_t state) {
  static const char* const kNames[] = {"BLOCK",         "INIT TRIGGER",     "INIT_SUCCESS",
                                       "INIT FAIL",     "RECOVERY REQ",     "RECOVERY_SUCCESS",
                                       "RECOVERY FAIL", "POWER RESET",      "SERVICE"};
  return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "UNKNOWN";
}

// Each slot owns eight time slots and its four ports take the first four: n = 6 is slot 1, port 2,
// giving 8 * 1 + 2 = 10.
uint8_t PortTsMapDefault(int n) {
  if (n < 0 || n >= kPortTsMapLen) return 0;
  return static_cast<uint8_t>(8 * (n / 4) + n % 4);
}

// Entries 0 to 15 equal PortTsMapDefault, 16 to 31 give 0x30 to 0x3F, 32 to 63 give 0, and from 64
// on they count up from 0x20, so n = 66 gives 0x22.
uint8_t MsgPortTsMapDefault(int n) {
  if (n < 0 || n >= kMsgPortTsMapLen) return 0;
  if (n < 16) return PortTsMapDefault(n);
  if (n < 32) return static_cast<uint8_t>(0x30 + (n - 16));
  if (n < 64) return 0;
  return static_cast<uint8_t>(0x20 + (n - 64));
}

void SlotCtlSetDefaults() {
  for (TolvSlotCtl& s : SlotCtl) s = TolvSlotCtl{SLOT_BLOCK, 0, 0, {}, 0};
}

namespace {
void portLedRequest(uint8_t slot, uint8_t port, uint32_t req) {
  if (slot < kTolvSlotCount && port < kTolvSlotPorts) SlotCtl[slot].port[port].ledReq = req;
}
}  // namespace

void PortLedOn(uint8_t slot, uint8_t port) { portLedRequest(slot, port, LED_REQ_ON); }
void PortLedOff(uint8_t slot, uint8_t port) { portLedRequest(slot, port, LED_REQ_OFF); }
void PortLedBlink(uint8_t slot, uint8_t port) { portLedRequest(slot, port, LED_REQ_BLINK); }

void SlotCardTypeSetDefaults() {
  for (uint8_t& t : SlotCardType) t = CARD_NONE;
}

void TsMapsSetDefaults() {
  for (int n = 0; n < kPortTsMapLen; n++) PortTsMap[n] = PortTsMapDefault(n);
  for (int n = 0; n < kMsgPortTsMapLen; n++) MsgPortTsMap[n] = MsgPortTsMapDefault(n);
}

// Spreads the ports over every second time slot: slot 1, port 2 gets 8 + 4 = 12 instead of the
// default 10. TsMapsSlotDefaults undoes it, and both maps must change together.
void TsMapsSetFourPortCard(int slot) {
  if (slot < 0 || slot >= kTolvSlotCount) return;
  for (int p = 0; p < kTolvSlotPorts; p++) {
    uint8_t ts = static_cast<uint8_t>(8 * slot + 2 * p);
    PortTsMap[4 * slot + p] = ts;
    MsgPortTsMap[4 * slot + p] = ts;
  }
}

void TsMapsSlotDefaults(int slot) {
  if (slot < 0 || slot >= kTolvSlotCount) return;
  for (int p = 0; p < kTolvSlotPorts; p++) {
    int n = 4 * slot + p;
    PortTsMap[n] = PortTsMapDefault(n);
    MsgPortTsMap[n] = MsgPortTsMapDefault(n);
  }
}

// Repeats the initial values at the top, so a changed default belongs in both places. Run it
// outside a timer: clearing TimerRunCount during one would make TolvTimerLeave count down to -1.
void TolvValuesSetDefaults() {
  TimerRunCount = 0;
  LinkChkAckFlag = 0;
  CountryCode = 82;
  PcmLaw = 0;
  SpiTrace = 0;
  SliHookParam = SliHookParamDefaults();
  LinePortCount = kLinePortCount;
}

int TolvTimerSetOpen() {
  // A second call keeps the open set, and with it the timers already attached.
  if (TolvTimerSet != nullptr) return 1;
  TolvTimerSet = skPTmOpen(skPTmUnit10MSEC, 100, 0, 0, -1, -1, 0);
  if (TolvTimerSet == nullptr) {
    ULOG(LOG_CRIT, APP, "TOLV skPTmOpen Fail");
    return 0;
  }
  return 1;
}
