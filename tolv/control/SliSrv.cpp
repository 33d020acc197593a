// FXS slot service: the three timers, the slot state machine that starts
// and recovers the cards, the card error check, the SLI, SLI_PORT_PARAM and
// RING_PARA handlers, the ring cadence engine with on-hook caller ID,
// message-waiting lamp flashing and the call-waiting tone.
#include <cstdio>
#include <cstring>

#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/Sli.h"
#include "control/TolvTickStats.h"
#include "control/Tsw.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

// Brings FXS cards into service and runs the timed work of their ports. In each 50 ms pass
// SliCoreService takes the FXS slots through their state machine, which steps the ports of a slot
// in service; the ring, lamp and call-waiting engines follow. The message handlers mostly check
// and arm: they write steps, flags or settings into SliPortTable and RingCadenceTable, and later
// passes carry them out. The 1000 ms check sends a slot with a card error into recovery, which
// halts its port steps and engines until it is in service again.
TolvRingCadence RingCadenceTable[ringCadenceCount];
uint32_t ringStartDelay = 510;
uint32_t cidSendDelay = 500;
uint32_t cidOnlyHold = 2000;
uint32_t driverRingOnTime = 25;
uint32_t driverRingOffTime = 25;
uint32_t cwToneFreq = 400;
uint32_t cwToneFreq2 = 0;
int cwToneLevel = -19;
uint32_t cwTone1Time = 100;
uint32_t cwPauseTime = 100;
uint32_t cwTone2Time = 100;

namespace {

constexpr uint32_t kSliRetryMax = 5;
constexpr uint32_t kMsgPortTsMapSize = kMsgPortTsMapLen;

// Compares times as signed counts: a value of 0x80000000 or more turns negative, so a limit that
// large counts as already reached.
int32_t ms(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t be16(const uint8_t* b) { return static_cast<uint32_t>(b[0] << 8 | b[1]); }
uint32_t be32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}
// The smaller of the two is returned, so the result fits a byte if either of them does: 20 against
// a limit of 10 gives 10.
uint8_t capLen(uint32_t len, uint32_t max) { return static_cast<uint8_t>(len < max ? len : max); }

bool cadenceValid(uint32_t c) { return c < static_cast<uint32_t>(ringCadenceCount) || c == kSliCadenceByCard; }
bool ringReqValid(uint8_t slot, uint8_t port, uint32_t cadence, const char* who) {
  if (slot < kTolvSlotCount && port < kTolvSlotPorts && cadenceValid(cadence)) return true;
  TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d cadence %u out of range", who, slot, port, cadence);
  return false;
}

// Runs fn for every served port of every FXS slot in SERVICE.
template <typename Fn>
void forServicePorts(Fn fn) {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    // While a slot is out of SERVICE its engines stand still. Steps and timers stay in the port
    // records, and after a recovery they go on from there.
    if (!IsSliCard(s) || SlotCtl[s].slotState != SLOT_SERVICE) continue;
    const int n = SliServedPorts(s);
    for (uint8_t p = 0; p < n; p++) fn(s, p, SliPortTable[s][p]);
  }
}

// The 10 here and the 50 below must match the 1 and 5 timer ticks in SliTimerStart; otherwise the
// ms limits of the engines would stretch or shrink.
void work10ms() { SliHookDiscriminator(10); }
void work50ms() {
  // Runs first so that SliPortStep can drop ringReq on an off-hook port before the cadence engine
  // looks at it.
  SliCoreService(50);
  SliRingCadenceProc(50);
  SliMwLampFlash(50);
  SliCallWaitToneProc(50);
}

// Attaches one timer of the chain; the timer id, or 0 (logged).
int attach(int ticks, SkPTmCallback cb, const char* name) {
  const int id = skPTmSet(TolvTimerSet, ticks, 0, nullptr, nullptr, 0, cb, nullptr);
  if (id > 0)
    ULOG(LOG_DEB2, APP, "%s Attach OK. tmID(%d)", name, id);
  else
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. %s Attach Fail.", name);
  return id;
}

// One card start or recovery attempt with the slot's arguments; 1 success.
int cardInit(uint8_t slot) {
  // The law and hook values are read at the moment of the call, so a retry uses the settings in
  // force by then.
  return SliCardInit(slot, PcmLaw, static_cast<uint8_t>(8 * slot), SliHookParam.hookOnTime, SliHookParam.hookOffTime,
                     SliHookParam.hookFlashMin, SliHookParam.hookFlashMax);
}

void slotService(uint8_t s, uint32_t tickMs) {
  TolvSlotCtl& ctl = SlotCtl[s];
  // One call handles one state. A good start takes one call for the card and one for the port
  // reset and the report; ports are stepped from the third.
  switch (ctl.slotState) {
    case SLOT_INIT_TRIGGER:
      CliSendLinef("Slot:0x%02X SLI Initial Start.", s);
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Initial Start", "SliCoreService", s);
      if (cardInit(s) == 1) {
        ctl.slotState = SLOT_INIT_SUCCESS;
        CliSendLinef("SLOT:0x%02X SLI Initial SUCCESS", s);
      } else {
        ctl.slotState = SLOT_INIT_FAIL;
      }
      break;
    case SLOT_INIT_SUCCESS:
      // Must come before SERVICE: the ports then begin idle and on-hook, and blocked ones are
      // released.
      SliSlotPortInit(s);
      CfgMsgInitSuccess(s);
      ULOG(LOG_INFO, APP, "S:%d Init Success", s);
      ctl.slotState = SLOT_SERVICE;
      ctl.retryCount = 0;
      break;
    case SLOT_INIT_FAIL:
      ctl.retryCount++;
      // Failures 1 to 4 lead to another attempt and the fifth blocks the slot, so a dead card is
      // tried five times. The count returns to 0 so that a later trigger gets the full number of
      // attempts.
      if (ctl.retryCount < kSliRetryMax) {
        ctl.slotState = SLOT_INIT_TRIGGER;
      } else {
        ctl.slotState = SLOT_BLOCK;
        CliSendLinef("SLOT 0x%02X Initial Fail %d times! Stop Recovery.", s, static_cast<int>(kSliRetryMax));
        ULOG(LOG_MIN, APP, "S:%d Init Fail %d times! Stop Recovery.", s, static_cast<int>(kSliRetryMax));
        ctl.retryCount = 0;
      }
      // Sent after each failed attempt, not just the one that blocks the slot.
      CfgMsgInitFail(s);
      break;
    case SLOT_RECOVERY_REQ:
      CliSendLinef("Slot:0x%02X SLI Recovery Start.", s);
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Recovery Start", "SliCoreService", s);
      if (cardInit(s) == 1) {
        ctl.slotState = SLOT_RECOVERY_SUCCESS;
        CliSendLinef("SLOT:0x%02X SLI Recovery SUCCESS", s);
      } else {
        ctl.slotState = SLOT_RECOVERY_FAIL;
        CliSendLinef("SLOT:0x%02X SLI Recovery FAIL", s);
      }
      break;
    case SLOT_RECOVERY_SUCCESS: {
      const int n = SliServedPorts(s);
      // A recovery, unlike a start, keeps port states and calls. Gains and the caller-ID setting
      // are marked again, and the idle handler gives them to the restarted card; a port in talk
      // gets them once it is idle.
      for (int p = 0; p < n; p++) SliPortTable[s][p].gainPending = SliPortTable[s][p].cidsPending = 1;
      ctl.retryCount = 0;
      ULOG(LOG_INFO, APP, "S:%d Recovery Success", s);
      CfgMsgCardRecovered(s);
      ctl.slotState = SLOT_SERVICE;
      break;
    }
    case SLOT_RECOVERY_FAIL:
      ctl.retryCount++;
      if (ctl.retryCount < kSliRetryMax) {
        ctl.slotState = SLOT_RECOVERY_REQ;
        CliSendLinef("SLOT 0x%02X Re-Recovery Start!", s);
      } else {
        ctl.slotState = SLOT_BLOCK;
        CliSendLinef("SLOT 0x%02X Recovery Fail %d times! Stop Recovery.", s, static_cast<int>(kSliRetryMax));
        ULOG(LOG_MIN, APP, "S:%d Recovery Fail %d times! Stop Recovery.", s, static_cast<int>(kSliRetryMax));
        ctl.retryCount = 0;
      }
      CfgMsgCardRecoveryFail(s);
      break;
    case SLOT_SERVICE: {
      const int n = SliServedPorts(s);
      for (uint8_t p = 0; p < n; p++) SliPortStep(s, p, tickMs);
      break;
    }
    default:  // BLOCK and POWER RESET
      break;
  }
}

// The ring engine's on or off time of the port's current pair.
uint32_t ringTime(const SliPort& p, int off) {
  // A cadence outside the table, such as 100, falls back to row 0, and a bad pair to pair 0, so
  // the read stays in bounds. On and off times alternate: pair 1 with off = 1 is time[3].
  const TolvRingCadence& c = RingCadenceTable[p.ringCadence < static_cast<uint32_t>(ringCadenceCount) ? p.ringCadence : 0];
  const uint32_t pair = p.ringPair < static_cast<uint32_t>(ringPairMax) ? p.ringPair : 0;
  return c.time[2 * pair + off];
}
uint32_t pairCount(const SliPort& p) {
  const TolvRingCadence& c = RingCadenceTable[p.ringCadence < static_cast<uint32_t>(ringCadenceCount) ? p.ringCadence : 0];
  // The result is 1 to 3, which keeps the division in nextPair from failing on a zero count, as
  // rows hold before SliVarInit fills them.
  return c.pairCount >= 1 && c.pairCount <= static_cast<uint32_t>(ringPairMax) ? c.pairCount : 1;
}
void nextPair(SliPort& p) { p.ringPair = (p.ringPair + 1) % pairCount(p); }
// Advances the ring timer by the tick; true once it reaches (or, strictly, passes) the time.
bool ringTimed(SliPort& p, uint32_t tick, uint32_t time, bool strictly = false) {
  // With 50 ms ticks and a time of 500, the plain test is true on the tenth call and the strict
  // one on the eleventh, at 550. The timer is not reset here; the step does that where it needs
  // to.
  p.ringTimer += tick;
  return strictly ? ms(p.ringTimer) > ms(time) : ms(p.ringTimer) >= ms(time);
}
void cidSend(uint8_t s, uint8_t port, const SliPort& p) {
  SliCidSend(s, port, p.cidDateLen, p.cidDate, p.cidNumberLen, p.cidNumber, p.cidNameLen, p.cidName);
}

void ringStep(uint8_t s, uint8_t port, SliPort& p, uint32_t tick) {
  // Plain ringing waits in 1, starts in 2, then alternates between 3 (ring) and 0 (pause). With
  // caller ID, 4 waits, 5 starts the ring, 6 ends it, 7 sends the text, 8 sits out the pause and
  // joins the loop at 3. For cadence 100 with caller ID, 9 feeds the line, 10 waits and sends, 11
  // holds, and 12 hands the ringing to the card; without caller ID it enters at 12.
  switch (p.ringState) {
    case 1:
    case 4:
      // With 50 ms ticks the default 510 is reached at 550, on the eleventh pass.
      if (ringTimed(p, tick, ringStartDelay)) {
        p.ringTimer = 0;
        p.ringState++;
      }
      break;
    case 2:
    case 5:
      SliLineModeRing(s, port);
      p.ringTimer = 0;
      p.ringState++;
      break;
    case 3:
      // A cadence of 1000 on and 3000 off rings for 20 passes of 50 ms and pauses for 60.
      if (ringTimed(p, tick, ringTime(p, 0))) {
        SliLineModeStandby(s, port);
        p.ringTimer = 0;
        p.ringState = 0;
      }
      break;
    case 0:
      if (ringTimed(p, tick, ringTime(p, 1))) {
        // The pair changes after the pause, since a pause belongs to the same pair as the ring
        // before it.
        nextPair(p);
        SliLineModeRing(s, port);
        p.ringTimer = 0;
        p.ringState = 3;
      }
      break;
    case 6:
      if (ringTimed(p, tick, ringTime(p, 0))) {
        SliLineModeStandby(s, port);
        // Step 3 stops at standby; here the line goes on to active because caller ID is sent
        // during this pause.
        SliLineModeActive(s, port);
        p.ringTimer = 0;
        p.ringState = 7;
      }
      break;
    case 7:
      if (ringTimed(p, tick, cidSendDelay, true)) {
        cidSend(s, port, p);
        p.ringState = 8;  // the timer runs on: the off time counts from the ring's end
      }
      break;
    case 8:
      // With the default times the text goes out 550 ms after the ring and the next ring comes at
      // 3000, which leaves it 2450 ms. If the off time is shorter than the send delay, the sender
      // is stopped on the very next pass.
      if (ringTimed(p, tick, ringTime(p, 1))) {
        SliCidStop(s, port);
        nextPair(p);
        SliLineModeRing(s, port);
        p.ringTimer = 0;
        p.ringState = 3;
      }
      break;
    case 9:
      SliLineModeActive(s, port);
      p.ringTimer = 0;
      p.ringState = 10;
      break;
    case 10:
      if (ringTimed(p, tick, cidSendDelay, true)) {
        // The timer restarts, unlike in step 7, so cidOnlyHold counts from the sending. The strict
        // test ends a hold of 2000 at 2050.
        p.ringTimer = 0;
        cidSend(s, port, p);
        p.ringState = 11;
      }
      break;
    case 11:
      if (ringTimed(p, tick, cidOnlyHold, true)) {
        p.ringTimer = 0;
        SliCidStop(s, port);
        SliLineModeStandby(s, port);
        p.ringState = 12;
      }
      break;
    case 12:
      SliRingStart(s, port, driverRingOnTime, driverRingOffTime);
      // The value 13 is what SliRingReqClear looks for to know that the card itself must be told
      // to stop.
      p.ringState = 13;
      break;
    default:  // 13: the card rings until SliRingReqClear stops it
      break;
  }
}

// Advances the call-waiting timer by the tick; once it reaches the time the
// timer restarts and the step is done.
bool cwTimed(SliPort& p, uint32_t tick, uint32_t time) {
  p.cwTimer += tick;
  // Any excess over the time is dropped rather than carried into the next step: with a tick of 50,
  // a time of 120 lasts 150.
  if (p.cwTimer < time) return false;
  p.cwTimer = 0;
  return true;
}

void cwStep(uint8_t s, uint8_t port, SliPort& p, uint32_t tick) {
  // Checked at every step, ahead of the lookups in MsgPortTsMap below, so a bad byte cannot index
  // past the map.
  if (p.cwMsgPort >= kMsgPortTsMapSize) {  // no time slot: the sequence ends
    TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d call-waiting port byte %u out of range. Tone ended.",
         "SliCallWaitToneProc", s, port, p.cwMsgPort);
    p.cwActive = 0;
    p.cwPhase = p.cwTimer = 0;
    return;
  }
  switch (p.cwPhase) {
    case 1:
      // The speech path is cut before the first tone and joined again after the second. With the
      // defaults this takes 100 + 100 + 100 = 300 ms, or six more 50 ms passes after this one.
      TSWDisconnect(MsgPortTsMap[p.cwMsgPort]);
      SliToneGenStart(s, port, cwToneFreq, cwToneFreq2, cwToneLevel);
      p.cwTimer = 0;
      p.cwPhase = 2;
      break;
    case 2:
      if (cwTimed(p, tick, cwTone1Time)) {
        SliToneGenStop(s, port);
        p.cwPhase = 3;
      }
      break;
    case 3:
      if (cwTimed(p, tick, cwPauseTime)) {
        SliToneGenStart(s, port, cwToneFreq, cwToneFreq2, cwToneLevel);
        p.cwPhase = 4;
      }
      break;
    case 4:
      if (cwTimed(p, tick, cwTone2Time)) {
        SliToneGenStop(s, port);
        TSWConnect(MsgPortTsMap[p.cwMsgPort], PortTsMap[s * kTolvSlotPorts + port]);
        p.cwPhase = 0;
        p.cwActive = 0;
      }
      break;
    default:
      break;
  }
}

void ringStart(uint8_t s, uint8_t port, SliPort& p, const uint8_t* m, uint32_t len) {
  ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d SLI Ring Start Msg Rcv.", "SliMsgSrv", s, port);
  const uint32_t cadence = m[13];
  // Refused before anything is touched, so a bad cadence leaves a running message-waiting
  // indication and the port state as they were.
  if (!cadenceValid(cadence)) {
    TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d ring cadence %u out of range. Msg dropped.", "SliMsgSrv", s, port,
         cadence);
    return;
  }
  uint8_t delay = 0;
  // A running indication must release the line first. For type 1 the lamp may be in its on phase,
  // so the line goes back to standby. Otherwise the card is ringing and is stopped, and the delay
  // flag makes the engine wait ringStartDelay before the first ring.
  if (p.mwActive) {
    if (SliMwParam.mwType == 1) {
      SliMwFlashReset(s, port);
      SliLineModeStandby(s, port);
    } else {
      SliRingStop(s, port);
      delay = 1;
    }
  }
  // The caller has made sure that len is at least 67; below that, len - 67 would wrap around and
  // no longer limit the name. In a 77-byte message a name length of 20 is cut to 10.
  if (m[14]) {
    // Date 16 bytes from 17, number 32 from 34, the name from 67 up to the
    // message's end; each cut further at its field in the port record.
    SliRingCidReq(s, port, cadence, m + 17, capLen(m[16], 16), m + 34, capLen(m[33], 32), m + 67,
                  capLen(m[66], len - 67), delay);
  } else {
    SliRingReq(s, port, cadence, delay);
  }
  PortLedBlink(s, port);
  // From now on SliPortRingingProc watches for the answer, and a ring stop message or
  // SliRingStopAll takes effect.
  p.portState = SLI_PORT_RINGING;
}

}  // namespace

// ---------------------------------------------------------------- timers
int Sli10msTimer(SkPTmInfo* info) {
  TolvTickMark(info);
  return TolvTimerRun(info, work10ms);
}
int Sli50msTimer(SkPTmInfo* info) { return TolvTimerRun(info, work50ms); }
int Sli1000msTimer(SkPTmInfo* info) { return TolvTimerRun(info, SliCardErrService); }

int SliTimerStart() {
  // Without a timer set none of the three timers is attached, but the driver's poll timer is still
  // started and its result returned.
  if (TolvTimerSet) {
    // The counts 1, 5 and 100 are 10 ms ticks. A failed attach ends the chain, so the error check
    // never runs without the slot service that would act on its recovery request.
    if (attach(1, Sli10msTimer, "Sli10msTimer") > 0 && attach(5, Sli50msTimer, "Sli50msTimer") > 0)
      attach(100, Sli1000msTimer, "Sli1000msTimer");
  }
  CliSendLinef("Sli Sub-Thread Creation Start.");
  ULOG(LOG_INFO, APP, "Sli Sub-Thread Creation Start.");
  return SliDrvTimerStart();
}

void SliCardErrService() {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    if (!IsSliCard(s) || SlotCtl[s].slotState != SLOT_SERVICE) continue;
    char text[kCardErrTextLen] = {};
    if (SliCardErrCheck(s, text)) {
      // Forces an end to the text, so the report gets a terminated string even if the check filled
      // the whole buffer.
      text[kCardErrTextLen - 1] = 0;
      CfgMsgCardErrDetect(s, text);
      SlotCtl[s].slotState = SLOT_RECOVERY_REQ;
    }
  }
}

void SliCoreService(uint32_t tickMs) {
  for (uint8_t s = 0; s < kTolvSlotCount; s++)
    if (IsSliCard(s)) SlotServiceStep(s, tickMs, slotService);
}

// ---------------------------------------------------------------- messages
void SliMsgSrv(const uint8_t* m, uint32_t len) {
  if (m == nullptr || len < kTfiMsgHeadLen) return;
  const TfiMsgHead& h = *reinterpret_cast<const TfiMsgHead*>(m);
  const uint16_t lp = tfiPort(h);
  // This limit also bounds the table access below. With 4 ports per slot, line port 9 becomes slot
  // 2, port 1.
  if (lp >= kLinePortCount) {
    TOLV_RX_LOG(LOG_MIN, "[%s] port Number 0x%04X is wrong!", "SliMsgSrv", lp);
    return;
  }
  const uint8_t s = static_cast<uint8_t>(lp / kTolvSlotPorts);
  const uint8_t port = static_cast<uint8_t>(lp - kTolvSlotPorts * s);
  SliPort& p = SliPortTable[s][port];
  // A blocked port ignores every message type, so a ring or loop-open request cannot move it out
  // of that state.
  if (p.portState == SLI_PORT_BLOCKED) return;
  // The lengths below are those of the receive table's layout, checked again
  // for the console's direct calls.
  switch (h.msgType) {
    case 0:
      if (len < 13) return;
      if (m[12]) {
        // A start needs 67 bytes even without caller ID, because ringStart is written for the
        // layout up to the name length at byte 66.
        if (len < 67) return;
        ringStart(s, port, p, m, len);
      } else {
        ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d SLI Ring Stop Msg Rcv.", "SliMsgSrv", s, port);
        // A stop for a port that is not ringing is ignored, so one arriving after the answer
        // leaves the call in talk.
        if (p.portState == SLI_PORT_RINGING) {
          SliRingReqClear(s, port);
          p.portState = SLI_PORT_RING_END;
        }
      }
      break;
    case 1:
      if (len < 16) return;
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d SLI Loop Open Msg Rcv", "SliMsgSrv", s, port);
      // Loop open is accepted from talk alone. The line itself is switched by the next port step,
      // not here.
      if (p.portState == SLI_PORT_TALK) {
        p.loopOpenTime = be32(m + 12);
        p.portState = SLI_PORT_LOOP_OPEN_START;
      }
      break;
    case 2:
      if (len < 13) return;
      if (m[12]) {
        ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d SLI MW Start.", "SliMsgSrv", s, port);
        // Records the wish and no more; SliPortIdleProc starts or ends the indication, so a
        // request during a call takes effect after it.
        p.mwReq = 1;
      } else {
        ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d SLI MW Stop.", "SliMsgSrv", s, port);
        p.mwReq = 0;
      }
      break;
    case 3:
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d PRS Msg Rcv", "SliMsgSrv", s, port);
      SliLineModePrs(s, port);
      break;
    case 4:
      if (len < 13) return;
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d Call Waiting Tone Gen Msg Rcv", "SliMsgSrv", s, port);
      if (m[12] >= kMsgPortTsMapSize) {
        TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d call-waiting port byte %u out of range. Msg dropped.", "SliMsgSrv",
             s, port, m[12]);
        return;
      }
      if (p.portState == SLI_PORT_TALK) {
        // A new request starts again at step 1 even if a sequence is running, and step 1 also sets
        // the timer to 0.
        p.cwPhase = 1;
        p.cwActive = 1;
        p.cwMsgPort = m[12];
      }
      break;
    default:
      TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d SLI type %u unknown. Msg dropped.", "SliMsgSrv", s, port, h.msgType);
      break;
  }
}

void SliPortParamMsgSrv(const uint8_t* m, uint32_t len) {
  if (m == nullptr || len < 14) return;
  const uint8_t slot = m[12], n = m[13];
  ULOG(LOG_DEB2, APP, "[%s] Slot %d Sli Port Param Msg Received", "SliPortParamMsgSrv", slot);
  // Entries begin at byte 16 with 4 bytes each, so 4 entries need 32 bytes. The check covers the
  // whole message before the first port is changed.
  if (slot >= kTolvSlotCount || n > kTolvSlotPorts || 16u + 4u * n > len) {
    TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d entries %d length %u out of range. Msg dropped.", "SliPortParamMsgSrv", slot, n,
         len);
    return;
  }
  for (int i = 0; i < n; i++) {
    const uint8_t* e = m + 16 + 4 * i;
    SliPort& p = SliPortTable[slot][i];
    p.txGain = e[0];
    p.rxGain = e[1];
    p.cidsEnable = e[2];
    // The values reach the card when SliPortIdleProc next finds the port on-hook; a port in talk
    // keeps its present gain until then.
    p.gainPending = p.cidsPending = 1;
  }
}

void RingParamMsgSrv(const uint8_t* m, uint32_t len) {
  constexpr uint32_t kRecLen = 12;
  // Ten records of 12 bytes after a 12-byte head make 132 bytes; a shorter message leaves the
  // table untouched.
  if (m == nullptr || len < 12 + kRecLen * ringCadenceCount) {
    TOLV_RX_LOG(LOG_MIN, "[%s] length %u too short. Msg dropped.", "RingParamMsgSrv", len);
    return;
  }
  ULOG(LOG_DEB2, APP, "[%s] Ring Param Msg Received", "RingParamMsgSrv");
  for (int i = 0; i < ringCadenceCount; i++) {
    TolvRingCadence c{};
    for (int t = 0; t < 2 * ringPairMax; t++) c.time[t] = be16(m + 12 + kRecLen * i + 2 * t);
    // Counting stops at the first pair with a zero on or off time: 400, 200, 400, 2000, 0, 0 gives
    // two pairs, and anything after a gap is not used.
    while (c.pairCount < static_cast<uint32_t>(ringPairMax) && c.time[2 * c.pairCount] && c.time[2 * c.pairCount + 1])
      c.pairCount++;
    // A record without a usable first pair becomes 1000 on, 3000 off, so the engine never gets a
    // cadence of zero times.
    if (c.pairCount == 0) {
      c.pairCount = 1;
      c.time[0] = 1000;
      c.time[1] = 3000;
    }
    // Each row is built in a local copy and stored complete. The engine reads the table on each
    // pass, so a port already ringing takes up the new times at once.
    RingCadenceTable[i] = c;
  }
}

// ---------------------------------------------------------------- ring requests
int SliRingReq(uint8_t slot, uint8_t port, uint32_t cadence, uint8_t delayFlag) {
  if (!ringReqValid(slot, port, cadence, "SliRingReq")) return 0;
  SliPort& p = SliPortTable[slot][port];
  // The engine's next pass hands the ring to the card. Pair and timer are left alone because steps
  // 12 and 13 do not use them.
  if (cadence == kSliCadenceByCard) {
    p.ringState = 12;
  } else {
    p.ringPair = 0;
    // The delay flag enters one step earlier, at the wait; without it the first ring starts on the
    // next engine pass.
    p.ringState = delayFlag == 1 ? 1 : 2;
    p.ringTimer = 0;
    p.ringCadence = cadence;
  }
  p.ringReq = 1;
  return 1;
}

int SliRingCidReq(uint8_t slot, uint8_t port, uint32_t cadence, const uint8_t* date, uint8_t dateLen,
                  const uint8_t* number, uint8_t numberLen, const uint8_t* name, uint8_t nameLen, uint8_t delayFlag) {
  if (!ringReqValid(slot, port, cadence, "SliRingCidReq")) return 0;
  SliPort& p = SliPortTable[slot][port];
  if (cadence == kSliCadenceByCard) {
    p.ringState = 9;
  } else {
    // Must be set before the next line, because pairCount looks up the row by p.ringCadence.
    p.ringCadence = cadence;
    p.ringPair = pairCount(p) - 1;  // the first ring takes the last pair, the second the first
    p.ringState = delayFlag == 1 ? 4 : 5;
  }
  p.ringTimer = 0;
  p.ringCadence = cadence;
  // A null text counts as length 0 and is not copied. A longer one is cut to its field, so the
  // copies below stay inside the record.
  p.cidDateLen = date ? capLen(dateLen, kSliCidDateLen) : 0;
  p.cidNumberLen = number ? capLen(numberLen, kSliCidNumberLen) : 0;
  p.cidNameLen = name ? capLen(nameLen, kSliCidNameLen) : 0;
  if (p.cidDateLen) std::memcpy(p.cidDate, date, p.cidDateLen);
  if (p.cidNumberLen) std::memcpy(p.cidNumber, number, p.cidNumberLen);
  if (p.cidNameLen) std::memcpy(p.cidName, name, p.cidNameLen);
  p.ringReq = 1;
  return 1;
}

// ---------------------------------------------------------------- engines
void SliRingCadenceProc(uint32_t tickMs) {
  forServicePorts([tickMs](uint8_t s, uint8_t p, SliPort& r) {
    if (r.ringReq) ringStep(s, p, r, tickMs);
  });
}

void SliMwLampFlash(uint32_t tickMs) {
  if (SliMwParam.mwType != 1) return;
  forServicePorts([tickMs](uint8_t s, uint8_t p, SliPort& r) {
    // Going off-hook pauses the flashing here at once, without waiting for the port step to end
    // the indication.
    if (r.portState == SLI_PORT_BLOCKED || r.onHook != 1 || r.mwReq != 1 || r.mwActive != 1) return;
    r.mwLampTimer += tickMs;
    // The idle handler starts an indication in phase 0, so a full mwOffTime passes before the lamp
    // first lights.
    if (r.mwLampPhase == 0) {
      if (r.mwLampTimer >= SliMwParam.mwOffTime) {
        SliLineModePrs(s, p);
        r.mwLampTimer = 0;
        r.mwLampPhase = 1;
      }
    } else if (r.mwLampTimer >= SliMwParam.mwOnTime) {
      SliLineModeStandby(s, p);
      r.mwLampTimer = 0;
      r.mwLampPhase = 0;
    }
  });
}

void SliCallWaitToneProc(uint32_t tickMs) {
  forServicePorts([tickMs](uint8_t s, uint8_t p, SliPort& r) {
    if (r.portState != SLI_PORT_BLOCKED && r.cwActive) cwStep(s, p, r, tickMs);
  });
}

// ---------------------------------------------------------------- defaults and console
void SliVarInit() {
  SliMwParam = SliMwParamDefaults();
  SliHookParam = SliHookParamDefaults();
  // All three pairs are filled, but with a pair count of 1 the engine repeats just the first: 1 s
  // of ringing, 3 s of pause.
  for (TolvRingCadence& c : RingCadenceTable) c = TolvRingCadence{1, {1000, 3000, 1000, 3000, 1000, 3000}, {0, 0}};
  pulseBreakMax = 60;
  interDigitMake = 100;
  ringStartDelay = 510;
  cidSendDelay = 500;
  cidOnlyHold = 2000;
  driverRingOnTime = driverRingOffTime = 25;
  cwToneFreq = 400;
  cwToneFreq2 = 0;
  cwToneLevel = -19;
  cwTone1Time = cwPauseTime = cwTone2Time = 100;
  // The reset selects the driver's default image; the country's replaces it.
  SliDrvReset();
  SliBbdSelect(CountryCode);
}

void SliCidTest(uint8_t slot, uint8_t port) {
  if (slot >= kTolvSlotCount || port >= kTolvSlotPorts) {
    ULOG(LOG_MIN, APP, "[%s] Slot %d Port %d out of range", "SliCidTest", slot, port);
    return;
  }
  static const char kDate[] = "06051527";
  static const char kNumber[] = "01012345678";
  static const char kName[] = "TESTCALLER";
  // The name has 10 characters without its end mark, so the message is 67 + 10 = 77 bytes, which
  // lets the name through uncut.
  constexpr uint16_t kLen = 67 + sizeof kName - 1;
  uint8_t m[kLen] = {};
  MsgHeaderInit(m, static_cast<uint16_t>(slot * kTolvSlotPorts + port), kLen);
  m[8] = TFI_BLK_TOLV;
  m[9] = TFI_BLK_CALLB;
  m[10] = TFI_RX_SLI;
  m[11] = 0;
  m[12] = 1;  // ring start, cadence 0, with caller ID
  m[14] = 1;
  m[16] = sizeof kDate - 1;
  std::memcpy(m + 17, kDate, sizeof kDate - 1);
  m[33] = sizeof kNumber - 1;
  std::memcpy(m + 34, kNumber, sizeof kNumber - 1);
  m[66] = sizeof kName - 1;
  std::memcpy(m + 67, kName, sizeof kName - 1);
  // Goes through the real handler, so the test meets the same checks as a received message; a
  // blocked port is not rung.
  SliMsgSrv(m, kLen);
}

void CountryTablesSelect(uint16_t countryCode) {
  TrkCoefSelect(countryCode);
  SliBbdSelect(countryCode);
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // A negative result marks the end of the number for HexTextParse.
  return -1;
}
}  // namespace

uint8_t HexByteParse(const char* text) {
  if (text == nullptr || text[0] == 0) return 0;
  auto d = [](char c) {
    const int v = static_cast<unsigned char>(c);
    return v <= 64 ? v - '0' : v - 'A' + 10;
  };
  // Example: "1F" gives 1 * 16 + 15 = 31.
  return static_cast<uint8_t>((d(text[0]) * 16 + d(text[1])) & 0xFF);
}

uint32_t HexTextParse(const char* text) {
  uint32_t v = 0;
  if (text == nullptr) return 0;
  // "1A 5" gives 26, as the blank ends the number, and "0x12" gives 0, as the x does. With more
  // than 8 digits just the last 8 count, because the value wraps at 32 bits.
  for (; *text; text++) {
    const int d = hexDigit(*text);
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

void TimespecAddNsec(struct timespec* ts, uint64_t ns) {
  constexpr uint64_t kNsPerSec = 1000000000ull;
  if (ts == nullptr) return;
  ts->tv_sec += static_cast<time_t>(ns / kNsPerSec);
  // Both parts are below one second if tv_nsec was in range, so one carry is enough. Adding
  // 2500000000 to 600000000 ns gives 2 whole seconds and 1100000000, which becomes a third second
  // and 100000000.
  long nsec = ts->tv_nsec + static_cast<long>(ns % kNsPerSec);
  if (nsec >= static_cast<long>(kNsPerSec)) {
    nsec -= static_cast<long>(kNsPerSec);
    ts->tv_sec++;
  }
  ts->tv_nsec = nsec;
}
