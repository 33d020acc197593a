// FXS port states: the software hook discriminator of the 4-port card and
// the per-port state machine with its reports to the call-control block.
#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/Sli.h"
#include "log/ULog.h"

// Turns the loop signal of an FXS line into hook, flash and digit events and walks the line
// through idle, ringing, talk, loop open and release. For a 4-port card the discriminator writes
// onHook, flashPending and the digit ring on its 10 ms tick. SliPortStep, on the slower tick,
// takes hook state and flashes from a 40-port card, then calls the handler of the current state,
// which sets line modes and reports to call control. Other code requests work through flags in
// SliPortTable; settings changed during a call therefore wait until the port is idle.
SliPort SliPortTable[kTolvSlotCount][kTolvSlotPorts];
uint32_t pulseBreakMax = 60;
uint32_t interDigitMake = 100;
uint8_t HookDscTrace = 0;

// A console line for each detection while HookDscTrace is set.
#define DSC_TRACE(...)                         \
  do {                                         \
    if (HookDscTrace) CliSendLinef(__VA_ARGS__); \
  } while (0)

namespace {

// Guards the table index: the public per-port functions test it before they touch SliPortTable, so
// a bad slot or port changes nothing.
bool validPort(uint8_t slot, uint8_t port) { return slot < kTolvSlotCount && port < kTolvSlotPorts; }

// Times are compared as signed ms counts.
int32_t ms(uint32_t v) { return static_cast<int32_t>(v); }

// While the service itself holds the loop open, the discriminator skips the port; otherwise the
// forced break could be timed as a pulse, a flash or a hang-up.
bool loopOpenState(uint32_t st) {
  return st == SLI_PORT_LOOP_OPEN_START || st == SLI_PORT_LOOP_OPEN || st == SLI_PORT_LOOP_OPEN_END;
}

// The start form of a port; keepMw keeps mwReq.
void portReset(SliPort& p, bool keepMw) {
  p.portState = SLI_PORT_IDLE;
  p.onHook = 1;
  p.flashPending = 0;
  p.digitWr = p.digitRd = 0;
  p.ringReq = 0;
  p.ringPair = p.ringState = p.ringTimer = 0;
  if (!keepMw) p.mwReq = 0;
  // Cleared even when mwReq is kept, so the next idle step sees a request that is not running and
  // starts the indication again.
  p.mwActive = 0;
  p.mwChangePending = 1;
  p.mwLampPhase = p.mwLampTimer = 0;
  p.loopOpenTimer = p.loopOpenEndTimer = 0;
  p.gainPending = 1;
  p.cidsPending = 1;
  p.pulseActive = 0;
  p.breakTimer = p.makeTimer = 0;
  p.hookParamPending = 1;
  p.cwActive = 0;
  p.cwPhase = p.cwTimer = 0;
}

// The line goes to talk: active feed, the 4-port card's PCM channel and
// DTMF receiver, LED on, hook-off reported.
void portGoTalk(uint8_t slot, uint8_t port) {
  SliLineModeActive(slot, port);
  // SliPortTalkProc undoes these two calls under the same IsVxtCard test, so both places must
  // change together.
  if (!IsVxtCard(slot)) {
    SliPcmOn(slot, port);
    SliDtmfRcvOn(slot, port);
  }
  PortLedOn(slot, port);
  CallMsgSliHookOff(slot, port);
  SliPortTable[slot][port].portState = SLI_PORT_TALK;
}

// One 10 ms pass over one port of a 4-port card.
void discriminate(uint8_t slot, uint8_t port, uint32_t tick) {
  SliPort& p = SliPortTable[slot][port];
  const int raw = SliOffHookGet(slot, port);
  if (p.dscOffHook == 1) {
    if (!raw) {
      // A break is normally judged once the loop closes again. The hang-up is the exception: it is
      // declared as soon as the open samples add up to hookOnTime.
      p.breakTimer += tick;
      if (ms(p.breakTimer) >= ms(SliHookParam.hookOnTime)) {
        DSC_TRACE("S:%d P:%d Hook On Detected. Time Elapsed:%dms", slot, port, ms(p.breakTimer));
        p.onHook = 1;
        p.dscOffHook = 0;
        p.breakTimer = p.pulseCount = 0;
        p.pulseActive = 0;
      }
      p.makeTimer = 0;
      return;
    }
    // At a 10 ms tick six open samples give 60 and count as a pulse, seven give 70 and do not.
    // This test comes before the flash test, so a break within pulseBreakMax is not taken for a
    // flash even if hookFlashMin is lower.
    if (p.breakTimer != 0 && ms(p.breakTimer) <= ms(pulseBreakMax)) {
      p.pulseCount++;
      p.breakTimer = p.makeTimer = 0;
      p.pulseActive = 1;
      return;
    }
    if (p.pulseActive == 1) {
      // The sample that counted the pulse left makeTimer at 0, so the digit ends on the tenth
      // closed sample after it (10 x 10 = 100). A new break before that sets makeTimer back to 0
      // and the digit goes on.
      p.makeTimer += tick;
      if (ms(p.makeTimer) >= ms(interDigitMake)) {
        // Ten pulses stand for the digit 0; three pulses give 3.
        const uint8_t digit = static_cast<uint8_t>(p.pulseCount == 10 ? 0 : p.pulseCount);
        SliDigitPut(slot, port, digit);
        DSC_TRACE("S:%d P:%d Pulse Digit Detected. Digit:%d", slot, port, digit);
        p.breakTimer = p.pulseCount = 0;
        p.pulseActive = 0;
      }
      return;
    }
    // The lower limit is exclusive, the upper one inclusive. A break outside them is forgotten by
    // the reset below.
    if (ms(p.breakTimer) > ms(SliHookParam.hookFlashMin) && ms(p.breakTimer) <= ms(SliHookParam.hookFlashMax)) {
      p.flashPending = 1;
      DSC_TRACE("S:%d P:%d Hook Flash Detected. Time Elapsed:%dms", slot, port, ms(p.breakTimer));
    }
    p.breakTimer = 0;
    return;
  }
  // On-hook: makes add up (across short breaks) until one passes hookOffTime.
  if (raw) {
    p.makeTimer += tick;
    // The comparison is strict: with a hookOffTime of 50 the fifth closed sample brings makeTimer
    // to 50 and is not enough, the sixth is.
    if (ms(p.makeTimer) > ms(SliHookParam.hookOffTime)) {
      DSC_TRACE("S:%d P:%d Hook Off Detected. Time Elapsed:%dms", slot, port, ms(p.makeTimer));
      p.makeTimer = p.breakTimer = p.pulseCount = 0;
      p.onHook = 0;
      p.pulseActive = 0;
      p.dscOffHook = 1;
    }
  }
}

}  // namespace

int SliServedPorts(uint8_t slot) {
  const int n = SliPortCount(slot);
  // A negative count becomes 0, so the loops over a slot's ports do not run at all.
  return n < 0 ? 0 : n > kTolvSlotPorts ? kTolvSlotPorts : n;
}

int SliSlotPortInit(uint8_t slot) {
  if (slot >= kTolvSlotCount) return 1;
  const int n = SliServedPorts(slot);
  for (int p = 0; p < n; p++) portReset(SliPortTable[slot][p], false);
  return 1;
}

void SliPortInit(uint8_t slot, uint8_t port) {
  if (validPort(slot, port)) portReset(SliPortTable[slot][port], true);
}

void SliPortBlock(uint8_t slot, uint8_t port) {
  // SliPortStep has no handler for this state and SliMsgSrv drops messages for the port, so it
  // stays put until a port reset.
  if (validPort(slot, port)) SliPortTable[slot][port].portState = SLI_PORT_BLOCKED;
}

int SliDigitPut(uint8_t slot, uint8_t port, uint8_t digit) {
  if (!validPort(slot, port)) return 0;
  SliPort& p = SliPortTable[slot][port];
  // One place stays empty to tell a full ring from an empty one, so 10 places hold 9 digits. With
  // digitRd 0 and digitWr 9, next is 0 and the digit is refused.
  const uint8_t next = static_cast<uint8_t>((p.digitWr + 1) % kSliDigitRingLen);
  if (next == p.digitRd) {
    ULOG(LOG_MIN, APP, "[%s] S:%d P:%d digit ring full. Digit %d dropped.", "SliDigitPut", slot, port, digit);
    return 0;
  }
  p.digitRing[p.digitWr] = digit;
  p.digitWr = next;
  return 1;
}

void SliHookDiscriminator(uint32_t tickMs) {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    // A 40-port card is left out because SliPortStep reads its hook state from the card and would
    // overwrite onHook.
    if (!IsSliCard(s) || SlotCtl[s].slotState != SLOT_SERVICE || Is40SliCard(s)) continue;
    const int n = SliServedPorts(s);
    for (uint8_t p = 0; p < n; p++)
      if (!loopOpenState(SliPortTable[s][p].portState)) discriminate(s, p, tickMs);
  }
}

void SliPortStep(uint8_t slot, uint8_t port, uint32_t tickMs) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  if (Is40SliCard(slot)) {
    // The hook state is refreshed first, so the ring drop and the state's handler below act on the
    // same reading.
    p.onHook = SliHookStateGet(slot, port) ? 0 : 1;
    if (p.portState == SLI_PORT_TALK && SliHookFlashGet(slot, port)) p.flashPending = 1;
  }
  // An answered port leaves the cadence engine here. The engine runs after the port steps in the
  // 50 ms pass, so it sends no further ring to a line just found off-hook.
  if (p.ringReq == 1 && p.onHook == 0) p.ringReq = 0;
  uint8_t digit = 0;
  // Digits found by the card join the pulse digits in one ring. Storing them before the handler
  // runs lets the talk handler report them in this same step.
  if (SliDigitGet(slot, port, &digit) == 1) SliDigitPut(slot, port, digit);
  SliPortEventPoll(slot, port);
  switch (p.portState) {
    case SLI_PORT_IDLE: SliPortIdleProc(slot, port, tickMs); break;
    case SLI_PORT_RINGING: SliPortRingingProc(slot, port, tickMs); break;
    case SLI_PORT_TALK: SliPortTalkProc(slot, port, tickMs); break;
    case SLI_PORT_LOOP_OPEN_START: SliPortLoopOpenStart(slot, port, tickMs); break;
    case SLI_PORT_LOOP_OPEN: SliPortLoopOpenProc(slot, port, tickMs); break;
    case SLI_PORT_LOOP_OPEN_END: SliPortLoopOpenEndProc(slot, port, tickMs); break;
    case SLI_PORT_RING_END: SliPortRingEndProc(slot, port, tickMs); break;
    case SLI_PORT_RELEASE: SliPortReleaseProc(slot, port, tickMs); break;
    default: break;  // blocked, or a value no handler takes
  }
}

void SliPortIdleProc(uint8_t slot, uint8_t port, uint32_t) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  if (p.onHook == 0) {
    // A type 0 indication is a ring timed by the card and has to be stopped there; otherwise
    // resetting the lamp phase is enough. mwReq is kept, so the indication returns when the port
    // is idle and on-hook again.
    if (p.mwActive) {
      if (SliMwParam.mwType == 0)
        SliRingStop(slot, port);
      else
        SliMwFlashReset(slot, port);
      p.mwActive = 0;
    }
    portGoTalk(slot, port);
    return;
  }
  if (p.gainPending) {
    p.gainPending = 0;
    SliGainSet(slot, port, p.txGain, p.rxGain);
  }
  if (p.hookParamPending) {
    // The mark is cleared for a 4-port card too: its discriminator reads SliHookParam directly on
    // each pass, so there is nothing to hand over.
    p.hookParamPending = 0;
    if (Is40SliCard(slot))
      SliHookParamSet(slot, port, SliHookParam.hookOnTime, SliHookParam.hookOffTime, SliHookParam.hookFlashMin,
                      SliHookParam.hookFlashMax);
  }
  if (p.mwChangePending == 1) {
    p.mwChangePending = 0;
    // mwType may have changed since the indication began, so both forms are ended here. With
    // mwActive at 0 the test below starts it again in this same step with the new values.
    if (p.mwReq == 1 && p.mwActive == 1) {
      SliRingStop(slot, port);
      SliMwFlashReset(slot, port);
      p.mwActive = 0;
    }
  }
  if (p.mwReq == 1 && p.mwActive == 0) {
    p.mwActive = 1;
    if (SliMwParam.mwType == 0)
      SliRingStart(slot, port, SliMwParam.mwOnTime, SliMwParam.mwOffTime);
    else if (SliMwParam.mwType == 1)
      p.mwLampPhase = p.mwLampTimer = 0;
  } else if (p.mwReq == 0 && p.mwActive == 1) {
    if (SliMwParam.mwType == 0)
      SliRingStop(slot, port);
    else if (SliMwParam.mwType == 1)
      SliMwFlashReset(slot, port);
    p.mwActive = 0;
  }
  if (p.cidsPending) {
    p.cidsPending = 0;
    if (p.cidsEnable)
      SliCidsOn(slot, port);
    else
      SliCidsOff(slot, port);
  }
}

void SliPortRingingProc(uint8_t slot, uint8_t port, uint32_t) {
  if (!validPort(slot, port) || SliPortTable[slot][port].onHook != 0) return;
  // Must come before portGoTalk, as it stops a ring the card is timing. The port is off-hook, so
  // it leaves the line mode alone and portGoTalk sets the active feed.
  SliRingReqClear(slot, port);
  portGoTalk(slot, port);
}

void SliPortTalkProc(uint8_t slot, uint8_t port, uint32_t) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  if (p.onHook == 1) {
    SliLineModeStandby(slot, port);
    if (!IsVxtCard(slot)) {
      SliDtmfRcvOff(slot, port);
      SliPcmOff(slot, port);
    }
    CallMsgSliHookOn(slot, port);
    p.portState = SLI_PORT_RELEASE;
  }
  while (p.digitRd != p.digitWr) {
    CallMsgSliDigit(slot, port, p.digitRing[p.digitRd % kSliDigitRingLen]);
    p.digitRd = static_cast<uint8_t>((p.digitRd + 1) % kSliDigitRingLen);
  }
  if (p.flashPending) {
    CallMsgSliHookFlash(slot, port);
    p.flashPending = 0;
  }
}

void SliPortLoopOpenStart(uint8_t slot, uint8_t port, uint32_t) {
  if (!validPort(slot, port)) return;
  SliPortTable[slot][port].loopOpenTimer = 0;
  SliLineModeDisabled(slot, port);
  SliPortTable[slot][port].portState = SLI_PORT_LOOP_OPEN;
}

void SliPortLoopOpenProc(uint8_t slot, uint8_t port, uint32_t tickMs) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  p.loopOpenTimer += tickMs;
  // At a 50 ms tick an interval of 500 ends on the tenth pass; an interval of 0 ends on the first.
  if (p.loopOpenTimer >= p.loopOpenTime) {
    p.loopOpenTimer = p.loopOpenEndTimer = 0;
    SliLineModeStandby(slot, port);
    p.portState = SLI_PORT_LOOP_OPEN_END;
  }
}

void SliPortLoopOpenEndProc(uint8_t slot, uint8_t port, uint32_t tickMs) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  p.loopOpenEndTimer += tickMs;
  // Six passes of 50 ms make up the wait. Hook-on is reported before the end of the loop open.
  if (ms(p.loopOpenEndTimer) >= 300) {
    CallMsgSliHookOn(slot, port);
    CallMsgSliLoopOpenEnd(slot, port);
    p.portState = SLI_PORT_RELEASE;
  }
}

void SliPortRingEndProc(uint8_t slot, uint8_t port, uint32_t) {
  if (validPort(slot, port)) SliPortTable[slot][port].portState = SLI_PORT_RELEASE;
}

void SliPortReleaseProc(uint8_t slot, uint8_t port, uint32_t) {
  if (!validPort(slot, port)) return;
  // Lets the idle handler start the message-waiting indication afresh if mwReq is still set.
  SliPortTable[slot][port].mwActive = 0;
  PortLedOff(slot, port);
  SliPortTable[slot][port].portState = SLI_PORT_IDLE;
}

void SliRingReqClear(uint8_t slot, uint8_t port) {
  if (!validPort(slot, port)) return;
  SliPort& p = SliPortTable[slot][port];
  p.ringReq = 0;
  if (p.onHook) SliLineModeStandby(slot, port);
  // Tests ringState before the reset below wipes it: 13 marks a ring the card times itself, which
  // would go on without this stop.
  if (p.ringState == 13) SliRingStop(slot, port);
  p.ringPair = p.ringState = p.ringTimer = 0;
}

void SliRingStopAll() {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    if (!IsSliCard(s)) continue;
    const int n = SliServedPorts(s);
    for (uint8_t p = 0; p < n; p++) {
      // Ports in other states are left alone, so a call in talk or a loop open in progress is not
      // disturbed.
      if (SliPortTable[s][p].portState != SLI_PORT_RINGING) continue;
      SliRingReqClear(s, p);
      SliPortTable[s][p].portState = SLI_PORT_RING_END;
    }
  }
}

void SliMwFlashReset(uint8_t slot, uint8_t port) {
  if (!validPort(slot, port)) return;
  SliPortTable[slot][port].mwLampPhase = 0;
  SliPortTable[slot][port].mwLampTimer = 0;
}

void SliHookOnNotify(uint8_t slot, uint8_t port) {
  // Sends the report and leaves onHook and portState as they are.
  if (validPort(slot, port) && SliPortTable[slot][port].onHook == 0) CallMsgSliHookOn(slot, port);
}

void SliParamsPending() {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    if (!IsSliCard(s)) continue;
    const int n = SliServedPorts(s);
    for (int p = 0; p < n; p++) {
      SliPortTable[s][p].hookParamPending = 1;
      SliPortTable[s][p].mwChangePending = 1;
    }
  }
}
