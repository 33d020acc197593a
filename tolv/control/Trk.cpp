// The FXO trunk line service: timers, the slot state machine, the port
// handlers, the dial-pulse sender, the polarity watch and the line messages.
#include "control/Trk.h"

#include <cstdio>

#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/DspChannel.h"
#include "control/TolvMsg.h"
#include "control/Tsw.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"

// Drives the trunk ports from three periodic timers that work on the shared TrkPortTable. Line
// messages leave a new state, a request flag or digits in a port's entry, and the 50 ms timer acts
// on them: TrkService steps the state machine of each trunk slot, which in SERVICE steps its
// ports. The 10 ms timer pulses out the digit that the port step took from the ring and watches
// the polarity, while the 1000 ms timer sends a slot with a card error into recovery. TolvTimerSet
// must be open before TrkTimerStart, or no timer is attached.
TrkPort TrkPortTable[kTolvSlotCount][kTrkPorts];
// Pulse times are in ms. One pulse is a break and a make, here 60 + 40 = 100 ms. Keep them
// multiples of the 10 ms tick, or the edges fall on the next tick, and never let both be 0,
// because inBreak divides by their sum.
uint32_t pulseBreakTime = 60;
uint32_t pulseMakeTime = 40;
uint32_t interDigitPause = 1000;
uint32_t diagRespTime = 1500;
uint32_t seizeRespTime = 1500;

namespace {

constexpr uint32_t kTrkRetryMax = 5;
constexpr uint32_t kTrkPulseTick = 10;

// fmt must hold exactly one integer conversion, which receives the slot.
void console(const char* fmt, int slot) {
  snprintf(CliLineBuf, sizeof CliLineBuf, fmt, slot);
  CliSendLine(CliLineBuf);
}

bool inService(uint8_t s) { return IsTrkCard(s) && SlotCtl[s].slotState == SLOT_SERVICE; }

// Runs fn for every port of every trunk slot in SERVICE.
template <typename Fn>
void forServicePorts(Fn fn) {
  for (uint8_t s = 0; s < kTolvSlotCount; s++)
    if (inService(s))
      for (uint8_t n = 0; n < kTrkPorts; n++) fn(s, n, TrkPortTable[s][n]);
}

int timerRun(SkPTmInfo* info, void (*work)()) {
  // Tested before TolvTimerEnter, so this early return needs no TolvTimerLeave.
  if (info == nullptr) {
    ULOG(LOG_CRIT, APP, "skPTm is NULL");
    return 0;
  }
  TolvTimerEnter(nullptr);
  work();
  TolvTimerLeave();
  return 1;
}

// ticks counts units of TolvTimerSet, which is opened with a 10 ms unit: 5 means 50 ms. A result
// above 0 is the timer's id; anything else is a failure.
int attach(int ticks, SkPTmCallback cb, const char* name) {
  const int id = skPTmSet(TolvTimerSet, ticks, 0, nullptr, nullptr, 0, cb, nullptr);
  if (id > 0)
    ULOG(LOG_DEB2, APP, "%s Attach OK. tmID(%d)", name, id);
  else
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. %s Attach Fail.", name);
  return id;
}

void work10ms() {
  TrkDialPulseSender(kTrkPulseTick);
  TrkPrsWatch();
}
void work50ms() { TrkService(50); }
void work1000ms() {
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    if (!inService(s)) continue;
    char text[kCardErrTextLen] = {};
    if (TrkCardErrCheck(s, text)) {
      text[kCardErrTextLen - 1] = 0;
      CfgMsgCardErrDetect(s, text);
      // Leaving SERVICE stops the port steps, the pulse sender and the polarity watch for this
      // slot; the next TrkService run starts the recovery.
      SlotCtl[s].slotState = SLOT_RECOVERY_REQ;
    }
  }
}

// Adding the ring length first keeps the difference positive after a wrap: in a ring of 32 with
// dialWr 2 and dialRd 30, (2 + 32 - 30) % 32 = 4 digits wait. Equal indices mean empty, so one
// place must stay unused.
uint32_t dialWaiting(const TrkPort& p) { return (p.dialWr + kTrkDialRingLen - p.dialRd) % kTrkDialRingLen; }

// Only marks the port. The hook, the LED and the leftover requests are dealt with by the RELEASE
// case on the port's next step.
void release(TrkPort& p) {
  p.trkState = TRK_PORT_RELEASE;
}

// The port handler of its state, one 50 ms step.
void portStep(uint8_t s, uint8_t n, TrkPort& p, uint32_t tick) {
  const TolvTrkTimerParam& tp = TrkTimerParam;
  switch (p.trkState) {
    case TRK_PORT_IDLE:
      // New gain settings are loaded in IDLE only, so a port in use keeps its settings until it
      // has been released.
      if (p.coefPending) {
        p.coefPending = 0;
        TrkGainSet(s, n, p.coefIdx1, p.coefIdx2, p.coefIdx3);
      }
      if (!p.ringDetected) {
        // A step without ring starts the count again, so only unbroken ringing longer than
        // ringDetTime is reported. With a limit of 200 and 50 ms steps that is the fifth step, at
        // 250.
        p.ringOnTimer = 0;
        break;
      }
      p.ringOnTimer += tick;
      if (p.ringOnTimer > tp.ringDetTime) {
        p.ringOnTimer = p.noRingTimer = 0;
        // Drops an answer request left from earlier, which would otherwise take this new call off
        // hook at once. RELEASE does not clear this flag.
        p.answerReq = 0;
        p.trkState = TRK_PORT_RINGING;
        CallMsgTrkRingDetect(s, n);
        PortLedBlink(s, n);
      }
      break;
    case TRK_PORT_RINGING:
      if (p.ringDetected) {
        // Each step with ring restarts the silence count, so the pauses between rings do not end
        // the call as long as they stay within noRingTime.
        p.noRingTimer = 0;
      } else {
        p.noRingTimer += tick;
        if (p.noRingTimer > tp.noRingTime) {
          p.noRingTimer = 0;
          CallMsgTrkNoRing(s, n);
          p.ringOnTimer = 0;
          release(p);
        }
      }
      if (p.answerReq) {
        p.answerReq = 0;
        TrkHookOff(s, n);
        p.noRingTimer = 0;
        p.trkState = TRK_PORT_OFFHOOK;
        PortLedOn(s, n);
      }
      break;
    case TRK_PORT_OFFHOOK:
      // Hands one digit at a time to the 10 ms sender; pulseBusy holds the next one back until the
      // pulses and the pause after them are over.
      if (dialWaiting(p) && !p.pulseBusy) {
        uint8_t d = p.dialRing[p.dialRd];
        // A pulse count of 0 would send nothing, so digit 0 goes out as ten pulses.
        p.pulseDigit = d == 0 ? 10 : d;
        p.dialRd = static_cast<uint8_t>((p.dialRd + 1) % kTrkDialRingLen);
        p.pulseTimer = 0;
        p.pulseBusy = 1;
      }
      if (p.flashReq) {
        p.flashReq = 0;
        p.flashTimer = 0;
        p.trkState = TRK_PORT_FLASH;
        TrkHookOn(s, n);
        break;
      }
      if (TrkLoopCurrentGet(s, n)) {
        // supTimer measures an unbroken loss of loop current. A single step with current resets
        // it, so short gaps do not count as a disconnect by the far end.
        p.supTimer = 0;
      } else {
        p.supTimer += tick;
        if (p.supTimer > tp.coDiscDetTime) {
          CallMsgTrkLoopOpen(s, n);
          p.supTimer = 0;
          release(p);
        }
      }
      break;
    case TRK_PORT_FLASH:
      p.flashTimer += tick;
      // The flash ends on the step that reaches hookFlashTime, whereas the supervision timers must
      // exceed their limits.
      if (p.flashTimer >= tp.hookFlashTime) {
        p.flashTimer = 0;
        TrkHookOff(s, n);
        CallMsgTrkHookFlashEnd(s, n);
        p.trkState = TRK_PORT_OFFHOOK;
      }
      break;
    case TRK_PORT_SEIZE:
    case TRK_PORT_DIAG: {
      const bool seize = p.trkState == TRK_PORT_SEIZE;
      // An incoming ring wins over seizing or testing the line: the caller is told of the
      // collision and the port goes back to IDLE, where the ring is then timed as an incoming
      // call.
      if (p.ringDetected == 1) {
        seize ? CallMsgTrkLoopRespCollision(s, n) : CallMsgTrkDiagRespCollision(s, n);
        p.trkState = TRK_PORT_IDLE;
      } else {
        TrkHookOff(s, n);
        p.supTimer = 0;
        p.trkState = seize ? TRK_PORT_LOOP_RESP : TRK_PORT_DIAG_RESP;
      }
      break;
    }
    case TRK_PORT_LOOP_RESP:
      if (TrkLoopCurrentGet(s, n)) {
        CallMsgTrkLoopRespAck(s, n);
        p.supTimer = 0;
        p.trkState = TRK_PORT_OFFHOOK;
        PortLedOn(s, n);
      } else {
        p.supTimer += tick;
        // With 1500 ms and 50 ms steps, the refusal goes out on the 31st step without loop
        // current, when supTimer reaches 1550.
        if (p.supTimer > seizeRespTime) {
          CallMsgTrkLoopRespNack(s, n);
          p.supTimer = 0;
          release(p);
        }
      }
      break;
    case TRK_PORT_DIAG_RESP:
      if (TrkLoopCurrentGet(s, n)) {
        CallMsgTrkDiagRespAck(s, n);
      } else {
        p.supTimer += tick;
        // Still within the allowed time: leave the switch and look again on the next step. Past
        // this point the test has its result, and both outcomes hang up through release.
        if (p.supTimer <= diagRespTime) break;
        CallMsgTrkDiagRespNack(s, n);
      }
      p.supTimer = 0;
      release(p);
      break;
    case TRK_PORT_RELEASE:
      TrkHookOn(s, n);
      PortLedOff(s, n);
      p.trkState = TRK_PORT_IDLE;
      p.ringOnTimer = p.noRingTimer = 0;
      // Digits, flash and pulse state are dropped here so that nothing asked for during the old
      // call acts on the next one. Equal indices are enough to empty the ring.
      p.dialWr = p.dialRd = 0;
      p.pulseBusy = 0;
      p.pulseTimer = 0;
      p.flashReq = 0;
      p.flashTimer = 0;
      p.supTimer = 0;
      break;
    default:
      break;
  }
}

// A failed start or recovery: tried again up to 5 times in a row, then the
// slot is blocked (console and log lines name the step).
void retryOrBlock(uint8_t s, uint32_t retryState, const char* retryLine, const char* consoleStep,
                  const char* logStep) {
  TolvSlotCtl& ctl = SlotCtl[s];
  // Counts failures in a row, since a success sets it back to 0. The first four return the slot to
  // retryState; the fifth blocks it, and the count is cleared for a later start.
  ctl.retryCount++;
  if (ctl.retryCount < kTrkRetryMax) {
    ctl.slotState = retryState;
    if (retryLine) console(retryLine, s);
    return;
  }
  ctl.slotState = SLOT_BLOCK;
  snprintf(CliLineBuf, sizeof CliLineBuf, "SLOT 0x%02X %s Fail %d times! Stop Recovery.", s, consoleStep,
           static_cast<int>(kTrkRetryMax));
  CliSendLine(CliLineBuf);
  ULOG(LOG_MIN, APP, "S:%d %s Fail %d times! Stop Recovery.", s, logStep, static_cast<int>(kTrkRetryMax));
  ctl.retryCount = 0;
}

void slotService(uint8_t s, uint32_t tick) {
  TolvSlotCtl& ctl = SlotCtl[s];
  // A slot's time slots start at a multiple of eight, as in PortTsMapDefault: slot 2 starts at 16.
  const uint8_t firstTs = static_cast<uint8_t>(8 * s);
  switch (ctl.slotState) {
    case SLOT_INIT_TRIGGER:
      if (TrkCardInit(s, PcmLaw, firstTs) == 1) {
        ctl.slotState = SLOT_INIT_SUCCESS;
        console("SLOT:%d TRK INIT SUCCESS.", s);
      } else {
        ctl.slotState = SLOT_INIT_FAIL;
      }
      break;
    case SLOT_INIT_SUCCESS:
      // The ports are reset before the slot enters SERVICE, so the first port step finds IDLE
      // ports with their gain still to be loaded.
      TrkSlotPortInit(s);
      CfgMsgInitSuccess(s);
      ULOG(LOG_INFO, APP, "S:%d Init Success.", s);
      ctl.slotState = SLOT_SERVICE;
      ctl.retryCount = 0;
      break;
    case SLOT_INIT_FAIL:
      retryOrBlock(s, SLOT_INIT_TRIGGER, nullptr, "Initial", "Init");
      // Sent after every failed attempt, the one that blocks the slot included.
      CfgMsgInitFail(s);
      break;
    case SLOT_RECOVERY_REQ:
      if (TrkCardRecovery(s, PcmLaw, firstTs) == 1) {
        ctl.slotState = SLOT_RECOVERY_SUCCESS;
        console("SLOT:%d TRK RECOVERY SUCCESS.", s);
      } else {
        ctl.slotState = SLOT_RECOVERY_FAIL;
        console("SLOT:%d TRK RECOVERY FAIL.", s);
      }
      break;
    case SLOT_RECOVERY_SUCCESS:
      // Unlike a start, a recovery keeps the ports' states and timers. It only has the gain loaded
      // again, which happens when each port is next in IDLE.
      for (TrkPort& p : TrkPortTable[s]) p.coefPending = 1;
      ctl.retryCount = 0;
      ULOG(LOG_INFO, APP, "S:%d Recovery Success.", s);
      CfgMsgCardRecovered(s);
      ctl.slotState = SLOT_SERVICE;
      break;
    case SLOT_RECOVERY_FAIL:
      retryOrBlock(s, SLOT_RECOVERY_REQ, "SLOT 0x%02X Re-Recovery Start!", "Recovery", "Recovery");
      CfgMsgCardRecoveryFail(s);
      break;
    case SLOT_SERVICE:
      for (uint8_t n = 0; n < kTrkPorts; n++) {
        TrkPort& p = TrkPortTable[s][n];
        // Sampled once before the handler, so that every test of the ring within this step sees
        // the same value.
        p.ringDetected = TrkRingGet(s, n) != 0 ? 1 : 0;
        portStep(s, n, p, tick);
      }
      break;
    default:  // BLOCK and POWER RESET
      break;
  }
}

// True in the break part of a pulse period.
bool inBreak(uint32_t t) { return t % (pulseBreakTime + pulseMakeTime) < pulseBreakTime; }

// One 10 ms step of a port's digit; true when the digit ended.
bool pulseStep(uint8_t s, uint8_t n, TrkPort& p, uint32_t tick) {
  // pulseTimer is the time since the digit began. For digit 3 at 60/40 ms the line goes on hook at
  // 0, 100 and 200 and off hook at 60, 160 and 260. From 300 on it stays off hook for the pause,
  // and the digit ends at 1300.
  const uint32_t t = p.pulseTimer;
  const uint32_t pulses = p.pulseDigit * (pulseBreakTime + pulseMakeTime);
  if (t == 0) {
    TrkHookOn(s, n);
  } else if (t < pulses) {
    const bool now = inBreak(t);
    // Comparing with the tick before drives the hook only where a break or make begins. The
    // subtraction cannot go below 0, because t is a non-zero multiple of tick here.
    if (now != inBreak(t - tick)) now ? TrkHookOn(s, n) : TrkHookOff(s, n);
  } else if (t >= pulses + interDigitPause) {
    p.pulseTimer = 0;
    p.pulseBusy = 0;
    CallMsgTrkDialPulseEnd(s, n);
    return true;
  }
  p.pulseTimer += tick;
  return false;
}

// Slot and port of a message's line port (the dispatcher checked it).
void slotPortOf(const uint8_t* msg, uint8_t* slot, uint8_t* port) {
  // The port number is sent high byte first. The remainder keeps lp below kLinePortCount whatever
  // the two bytes hold.
  const uint16_t lp = static_cast<uint16_t>(msg[2] << 8 | msg[3]) % kLinePortCount;
  *slot = PortSlotTable[lp];
  *port = static_cast<uint8_t>(lp - SlotFirstPort[*slot]);
}

}  // namespace

void TrkTimerStart() {
  if (TolvTimerSet == nullptr) return;
  // Stops at the first timer that cannot be attached; those attached before it stay on.
  if (attach(1, Trk10msTimer, "Trk10msTimer") > 0 && attach(5, Trk50msTimer, "Trk50msTimer") > 0)
    attach(100, Trk1000msTimer, "Trk1000msTimer");
}

int Trk10msTimer(SkPTmInfo* info) { return timerRun(info, work10ms); }
int Trk50msTimer(SkPTmInfo* info) { return timerRun(info, work50ms); }
int Trk1000msTimer(SkPTmInfo* info) { return timerRun(info, work1000ms); }

void TrkService(uint32_t tickMs) {
  for (uint8_t s = 0; s < kTolvSlotCount; s++)
    if (IsTrkCard(s)) SlotServiceStep(s, tickMs, slotService);
}

void TrkDialPulseSender(uint32_t tickMs) {
  // A digit that ends finishes its own port only: the other ports' breaks
  // and makes keep their 10 ms timing.
  forServicePorts([tickMs](uint8_t s, uint8_t n, TrkPort& p) {
    // A busy port is stepped whatever its trkState; RELEASE ends a digit early by clearing
    // pulseBusy.
    if (p.pulseBusy) pulseStep(s, n, p, tickMs);
  });
}

void TrkPrsWatch() {
  forServicePorts([](uint8_t s, uint8_t n, TrkPort& p) {
    // While the port rings, its polarity is neither reported nor stored, so the next comparison is
    // still with the last value seen without ring.
    if (!p.prsWatch || TrkRingGet(s, n) != 0) return;
    // Holds the inverse of the reading: 0 is kept as 1. TrkSlotPortInit starts lastPolarity at 1,
    // so a first reading of 0 reports no change.
    const uint32_t pol = TrkPolarityGet(s, n) == 0 ? 1 : 0;
    if (pol != p.lastPolarity) {
      CallMsgTrkPrs(s, n);
      p.lastPolarity = pol;
    }
  });
}

void TrkMsgSrv(const uint8_t* msg, uint32_t len) {
  if (len < kTfiMsgHeadLen) return;
  uint8_t s, n;
  slotPortOf(msg, &s, &n);
  TrkPort& p = TrkPortTable[s][n];
  // Seizure and release overwrite the port's state at once. Answer and flash only set a flag,
  // which portStep takes up in RINGING and OFFHOOK respectively.
  const uint8_t type = msg[11];
  static const char kName[] = "TrkMsgSrv";
  switch (type) {
    case 0:
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d TRK Seizure Msg Rcv.", kName, s, n);
      p.trkState = TRK_PORT_SEIZE;
      break;
    case 1:
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d TRK Answer Msg Rcv.", kName, s, n);
      p.answerReq = 1;
      break;
    case 2:
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d TRK Release Msg Rcv.", kName, s, n);
      p.trkState = TRK_PORT_RELEASE;
      break;
    case 3:
      ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d TRK Flash Msg Rcv.", kName, s, n);
      p.flashReq = 1;
      break;
    case 4:
    case 5: {
      if (len < 14) return;
      const bool start = msg[12] != 0, tone = type == 4;
      const uint8_t ch = msg[13];
      const uint8_t lp = static_cast<uint8_t>(SlotFirstPort[s] + n);
      ULOG(LOG_DEB2, APP,
           tone ? (start ? "[%s] Slot %d Port %d TRK Tone Detect Start Msg Rcv."
                         : "[%s] Slot %d Port %d TRK Tone Detect Stop Msg Rcv.")
                : (start ? "[%s] Slot %d Port %d TRK CID Detect Start Msg Rcv."
                         : "[%s] Slot %d Port %d TRK CID Detect Stop Msg Rcv."),
           kName, s, n);
      // Detection runs on a DSP channel that has a time slot to listen on.
      if (ch >= kDspChannelTsCount) {
        TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d DSP channel %d out of range (0..%d). Msg not served.", kName, s, n, ch,
             kDspChannelTsCount - 1);
        return;
      }
      if (start) {
        // The channel is connected to the port's time slot before detection starts on it, and a
        // stop takes that connection down again. ch was checked above because it indexes
        // DspChannelTsMap.
        TSWConnect(DspChannelTsMap[ch], PortTsMap[lp]);
        tone ? StartToneDetection(ch, lp) : StartCIDDetection(ch, lp);
      } else {
        TSWDisconnect(DspChannelTsMap[ch]);
        tone ? StopToneDetection(ch) : StopCIDDetection(ch);
      }
      break;
    }
    default:
      break;
  }
}

void TrkDialpulseSendMsgSrv(const uint8_t* msg, uint32_t len) {
  if (len < kTfiMsgHeadLen) return;
  uint8_t s, n;
  slotPortOf(msg, &s, &n);
  static const char kName[] = "TrkDialpulseSendMsgSrv";
  ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d Dial Pulse Send Msg Rcv", kName, s, n);
  // The low four bits limit a message to 15 digits. The length, each digit and the free room are
  // all checked before the ring is touched, so a refused message leaves it unchanged.
  const uint32_t count = msg[11] & 0x0F;
  if (kTfiMsgHeadLen + count > len) {
    TOLV_RX_LOG(LOG_MIN, "[%s] %u digits run past the length(%u). Msg not served.", kName, count, len);
    return;
  }
  for (uint32_t i = 0; i < count; i++)
    if (msg[12 + i] > 9) {
      TOLV_RX_LOG(LOG_MIN, "[%s] digit %d out of range (0..9). Msg not served.", kName, msg[12 + i]);
      return;
    }
  TrkPort& p = TrkPortTable[s][n];
  // A number is dialled whole or not at all.
  if (dialWaiting(p) + count > kTrkDialRingLen - 1) {
    TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d Port %d %u digits do not fit beside %u waiting. Msg not served.", kName, s, n,
         count, dialWaiting(p));
    return;
  }
  for (uint32_t i = 0; i < count; i++) {
    p.dialRing[p.dialWr] = msg[12 + i];
    p.dialWr = static_cast<uint8_t>((p.dialWr + 1) % kTrkDialRingLen);
  }
}

void TrkLoopTestMsgSrv(const uint8_t* msg, uint32_t len) {
  if (len < kTfiMsgHeadLen) return;
  uint8_t s, n;
  slotPortOf(msg, &s, &n);
  ULOG(LOG_DEB2, APP, "[%s] Slot %d Port %d TRK Loop Test Msg Rcv", "TrkLoopTestMsgSrv", s, n);
  TrkPort& p = TrkPortTable[s][n];
  // Only an idle port may be tested. A port in any other state answers with a collision and keeps
  // its call.
  if (p.trkState != TRK_PORT_IDLE) {
    CallMsgTrkDiagRespCollision(s, n);
    return;
  }
  p.supTimer = 0;
  p.trkState = TRK_PORT_DIAG;
}

void TrkPortParamMsgSrv(const uint8_t* msg, uint32_t len) {
  static const char kName[] = "TrkPortParamMsgSrv";
  if (len < 14) return;
  const uint8_t slot = msg[12], count = msg[13];
  if (slot >= kTolvSlotCount || count > kTrkPorts) {
    TOLV_RX_LOG(LOG_MIN, "[%s] Slot %d entries %d out of range. Msg not served.", kName, slot, count);
    return;
  }
  if (16u + 8u * count > len) {
    TOLV_RX_LOG(LOG_MIN, "[%s] %d entries run past the length(%u). Msg not served.", kName, count, len);
    return;
  }
  ULOG(LOG_DEB2, APP, "[%s] Slot %d TRK Port Param Msg Rcv", kName, slot);
  for (uint8_t i = 0; i < count; i++) {
    // Entries are eight bytes each from byte 16, and entry i belongs to port i: port 2 reads from
    // byte 32. Ports beyond count keep their old settings.
    const uint8_t* e = msg + 16 + 8 * i;
    TrkPort& p = TrkPortTable[slot][i];
    p.coefIdx1 = e[3];
    p.coefIdx2 = e[4];
    p.coefIdx3 = e[5];
    p.coefPending = 1;
    // Byte 1 of the entry turns the polarity watch on for every country; byte 0 does so only when
    // CountryCode is 44.
    p.prsWatch = (e[1] != 0 || (CountryCode == 44 && e[0] != 0)) ? 1 : 0;
  }
}

// Marks idle ports too. The hook and the LED change only when TrkService next steps the ports,
// which needs the slot in SERVICE.
void TrkReleaseAll() {
  for (uint8_t s = 0; s < kTolvSlotCount; s++)
    if (IsTrkCard(s))
      for (TrkPort& p : TrkPortTable[s]) p.trkState = TRK_PORT_RELEASE;
}

// Leaves the gain indices and prsWatch as TrkPortParamMsgSrv set them, so a card that starts again
// keeps its port settings; coefPending has them loaded on the first IDLE step.
int TrkSlotPortInit(uint8_t slot) {
  if (slot >= kTolvSlotCount) return 1;
  for (TrkPort& p : TrkPortTable[slot]) {
    p.trkState = TRK_PORT_IDLE;
    p.coefPending = 1;
    p.ringOnTimer = p.noRingTimer = 0;
    p.answerReq = 0;
    p.dialWr = p.dialRd = 0;
    p.pulseBusy = 0;
    p.pulseTimer = 0;
    p.flashReq = 0;
    p.flashTimer = 0;
    p.supTimer = 0;
    p.lastPolarity = 1;
  }
  return 1;
}

void TrkVarInit() {
  TrkTimerParam = TrkTimerParamDefaults();
  // Uses the country in force now, so CountryCode has to be set before this call.
  TrkCoefSelect(CountryCode);
  TrkDrvReset();
}
