// Board bring-up: see TolvBoard.h.
#include "control/TolvBoard.h"

#include <cstdarg>
#include <cstdio>

#include "control/CliCmd.h"
#include "control/CliSrv.h"
#include "control/DspChannel.h"
#include "control/Sli.h"
#include "control/Tolv.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "transport/SkPTm.h"
#include "cards/CardDrv.h"

// Brings the board up in stages and then polls the four slots. VarInit sets the defaults,
// CardTypingInit takes stock of the cards already plugged in, and two waiting callbacks hand over
// to each other: cbWaitBlkConnected, then cbWaitLinkWithCFGB, which starts the 50 ms timer and the
// line services. Board messages and card changes mostly just write a state or LED request into
// SlotCtl; the 50 ms timer later turns these into register writes. Power, reset and LED registers
// are active low: 0 means power on, reset held or LED lit.
uint8_t PortLedShadow[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// Accepted presence, one bit per slot, where a set bit means an empty slot. PresenceRaw is the
// last reading and serves to detect bouncing.
uint8_t PresenceStable = 0xFF;
uint8_t PresenceRaw = 0xFF;
uint32_t InsertDebounceMs[4] = {};
uint32_t PowerSeqGapMs = 0;
// While this is 1, PowerSeqSlot owns the power-up sequence and the other slots' power-up timers
// stand still.
uint8_t PowerSeqBusy = 0;
uint8_t PowerSeqSlot = 0;

namespace {

// Cards of these types go through the power and reset sequences below; four-port cards get their
// own time-slot map entries instead.
bool isCpuCard(uint8_t t) { return t == CARD_1PRU || t == CARD_2PRU || t == CARD_VPU; }
bool isFourPort(uint8_t t) { return t == CARD_4SLU || t == CARD_4TRU; }

void portLedsOff(int s) {
  for (uint8_t p = 0; p < kTolvSlotPorts; p++) PortLedOff(static_cast<uint8_t>(s), p);
}

// Slot of a board message, or -1 when its port names no slot.
int msgSlot(const uint8_t* msg, uint32_t len) {
  // The length check also covers the callers' read of msg[11], the last head byte. Line port 14
  // gives slot 3; 16 gives 4 and so -1.
  if (msg == nullptr || len < kTfiMsgHeadLen) return -1;
  int slot = (msg[2] << 8 | msg[3]) / kTolvSlotPorts;
  return slot < kTolvSlotCount ? slot : -1;
}

void timerNull() { ULOG(LOG_CRIT, APP, "skPTm is NULL"); }

// Compares the presence register with the accepted state. An insertion must hold steady for longer
// than kCardInDebounceMs, while a removal is acted on at the first poll that shows it.
void cardPresence() {
  uint8_t now = static_cast<uint8_t>(VaMemRead(kPresenceReg));
  if (now != PresenceRaw) {
    PresenceRaw = now;
    // A change in any slot's bit restarts the debounce of all four, so a card counts as in only
    // after the whole register has been steady.
    for (uint32_t& d : InsertDebounceMs) d = 0;
  }
  if (now == PresenceStable) return;
  for (int s = 0; s < kTolvSlotCount; s++) {
    // Bits are inverted here: a reading of 0xFD has bit 1 clear, so only slot 1 holds a card.
    bool inNow = !(now >> s & 1), inStable = !(PresenceStable >> s & 1);
    TolvSlotCtl& sc = SlotCtl[s];
    if (inNow && !inStable) {
      InsertDebounceMs[s] += kBaseTickMs;
      if (InsertDebounceMs[s] <= kCardInDebounceMs) continue;
      InsertDebounceMs[s] = 0;
      // Accepted before the ID is known to be a handled one, so a card with another ID is read
      // once and not again until it has been pulled.
      PresenceStable = static_cast<uint8_t>(PresenceStable & ~(1u << s));
      uint8_t id = static_cast<uint8_t>(VaMemRead(kCardIdReg + s));
      SlotCardType[s] = id;
      sc.slotState = SLOT_BLOCK;
      sc.retryCount = 0;
      // State 1 is SLOT_INIT_TRIGGER, which powerUpSequence picks up; the timer must start at 0
      // for its steps to be met. Other cards stay in SLOT_BLOCK.
      if (isCpuCard(id)) {
        sc.slotState = 1;
        sc.powerSeqTimerMs = 0;
        portLedsOff(s);
      }
      if (isFourPort(id)) TsMapsSetFourPortCard(s);
      if (isCpuCard(id) || isFourPort(id)) {
        TolvLogLine(LOG_INFO, "Card In S:%02X ID:%02X", s, id);
        CgfMsgCardIn(static_cast<uint8_t>(s), id);
      }
    } else if (!inNow && inStable) {
      InsertDebounceMs[s] = 0;
      PresenceStable = static_cast<uint8_t>(PresenceStable | (1u << s));
      // The old type decides whether the removal is reported, so SlotCardType may be cleared only
      // after this.
      if (isCpuCard(SlotCardType[s]) || isFourPort(SlotCardType[s])) {
        portLedsOff(s);
        TolvLogLine(LOG_INFO, "Card Out S:%02X", s);
        CfgMsgCardOut(static_cast<uint8_t>(s));
      }
      TsMapsSlotDefaults(s);
      SlotCardType[s] = CARD_NONE;
      sc.slotState = SLOT_BLOCK;
      sc.retryCount = 0;
    } else {
      InsertDebounceMs[s] = 0;
    }
  }
}

// Powers CPU cards up one at a time, with a pause of kPowerSeqGapTimeMs between them, to spread
// the switching. Nothing happens until CpuSlotCtlEnable is set and the start delay has run out.
void powerUpSequence() {
  if (!CpuSlotCtlEnable) return;
  if (CpuSlotCtlDelayMs > 0) {
    CpuSlotCtlDelayMs -= static_cast<int>(kBaseTickMs);
    if (CpuSlotCtlDelayMs > 0) return;
    ULOG(LOG_DEB2, APP, "CPU Slot Power/Reset Control Enabled!");
  }
  if (PowerSeqGapMs > 0) {
    PowerSeqGapMs = PowerSeqGapMs > kBaseTickMs ? PowerSeqGapMs - kBaseTickMs : 0;
    return;
  }
  for (int s = 0; s < kTolvSlotCount; s++) {
    // If two slots reach the enable time in the same tick, the lower one takes the sequence and
    // the other is skipped with its timer unchanged, so it still matches the enable time when its
    // turn comes.
    if (PowerSeqBusy == 1 && s != PowerSeqSlot) continue;
    TolvSlotCtl& sc = SlotCtl[s];
    if (!isCpuCard(SlotCardType[s]) || sc.slotState != 1) continue;
    // An exact match, so kPowerUpEnableMs has to be a value the timer reaches in steps of
    // kBaseTickMs.
    if (sc.powerSeqTimerMs == kPowerUpEnableMs) {
      VaMemWrite(kSlotPowerReg + s, 0);
      ULOG(LOG_DEB2, APP, "Slot %d Power Enable", s);
      PowerSeqBusy = 1;
      PowerSeqSlot = static_cast<uint8_t>(s);
    } else if (sc.powerSeqTimerMs > kPowerUpResetReleaseMs) {
      sc.powerSeqTimerMs = 0;
      VaMemWrite(kSlotResetReg + s, 0xFF);
      ULOG(LOG_DEB2, APP, "Slot %d Reset Negate", s);
      sc.slotState = SLOT_SERVICE;
      // Only the slot that owns the sequence releases it and starts the gap.
      if (PowerSeqBusy == 1 && PowerSeqSlot == s) {
        PowerSeqGapMs = kPowerSeqGapTimeMs;
        PowerSeqBusy = 0;
        return;
      }
      continue;
    }
    sc.powerSeqTimerMs += kBaseTickMs;
  }
}

// Runs reset on, power off, power on, reset release on the slot's own timer. Slots run
// independently here, without PowerSeqBusy. The timer must be 0 on entry, as the power reset
// message leaves it, or the first step is missed; the off and on times must fall on whole ticks.
void powerResetSequence() {
  for (int s = 0; s < kTolvSlotCount; s++) {
    TolvSlotCtl& sc = SlotCtl[s];
    if (!isCpuCard(SlotCardType[s]) || sc.slotState != SLOT_POWER_RESET) continue;
    uint32_t t = sc.powerSeqTimerMs;
    if (t == 0) VaMemWrite(kSlotResetReg + s, 0);
    else if (t == kPowerResetOffMs) VaMemWrite(kSlotPowerReg + s, 0xFF);
    else if (t == kPowerResetOnMs) VaMemWrite(kSlotPowerReg + s, 0);
    else if (t > kPowerResetReleaseMs) {
      VaMemWrite(kSlotResetReg + s, 0xFF);
      sc.slotState = SLOT_SERVICE;
    }
    sc.powerSeqTimerMs += kBaseTickMs;
  }
}

// Each request is carried out once and becomes a steady or blinking state. LED_OFF and LED_ON
// reach the default case, so steady LEDs cost no register writes.
void portLeds() {
  for (int s = 0; s < kTolvSlotCount; s++)
    for (uint8_t p = 0; p < kTolvSlotPorts; p++) {
      TolvPortLed& l = SlotCtl[s].port[p];
      uint8_t slot = static_cast<uint8_t>(s);
      switch (l.ledReq) {
        case LED_REQ_OFF: PortLedRegSet(slot, p); l.ledReq = LED_OFF; l.ledTimerMs = 0; break;
        case LED_REQ_ON: PortLedRegClear(slot, p); l.ledReq = LED_ON; l.ledTimerMs = 0; break;
        case LED_REQ_BLINK: PortLedRegClear(slot, p); l.ledTimerMs = 0; l.ledReq = LED_BLINK_ON; break;
        case LED_BLINK_ON:
        case LED_BLINK_OFF:
          l.ledTimerMs += kBaseTickMs;
          if (l.ledTimerMs >= kLedBlinkHalfPeriodMs) {
            l.ledTimerMs = 0;
            if (l.ledReq == LED_BLINK_ON) {
              PortLedRegSet(slot, p);
              l.ledReq = LED_BLINK_OFF;
            } else {
              PortLedRegClear(slot, p);
              l.ledReq = LED_BLINK_ON;
            }
          }
          break;
        default: break;
      }
    }
}

// The tick counts in the timer set's 10 ms units: 1 is 10 ms, 5 is 50 ms, 100 is one second. A
// result of 0 or less means nothing was attached, which includes a null timer set.
int attach(int tick, SkPTmCallback cb, const char* name) {
  int id = TolvTimerSet ? skPTmSet(TolvTimerSet, tick, 0, nullptr, nullptr, 0, cb, nullptr) : 0;
  if (id > 0)
    ULOG(LOG_DEB2, APP, "%s Attach OK. skPTmSet OK. tmID(%d)", name, id);
  else
    ULOG(LOG_CRIT, APP, "skPTmSet() FAIL. %s Attach Fail.", name);
  return id;
}

}  // namespace

// Must run before CardTypingInit, because it would wipe the slot states and time-slot maps that
// CardTypingInit fills in.
void VarInit() {
  TolvValuesSetDefaults();
  PresenceStable = PresenceRaw = 0xFF;
  SlotCtlSetDefaults();
  for (uint32_t& d : InsertDebounceMs) d = 0;
  TolvMsgValuesSetDefaults();
  SliVarInit();
  TrkVarInit();
  DspServiceInit();
  TolvTimerSetOpen();
  TolvTxQueuesReset();
  SpiTrace = 0;
  EnvMonVarInit();
  AlarmLedShadow = 0xFF;
  CidRxTraceFlag = 0;
  HookDscTrace = 0;
  PowerSeqSlot = PowerSeqBusy = 0;
  PowerSeqGapMs = 0;
  CpuSlotCtlDelayMs = 0;
  // Keeps powerUpSequence idle until the flag is raised, even for slots already waiting in state
  // 1.
  CpuSlotCtlEnable = 0;
  TsMapsSetDefaults();
  PlovexModeInit();
}

// Takes the presence register as it stands, without debounce. Cards found here therefore already
// match PresenceStable, and cardPresence sends no card-in message for them.
void CardTypingInit() {
  PresenceStable = static_cast<uint8_t>(VaMemRead(kPresenceReg));
  TolvLogLine(LOG_INFO, "Card Exist Info : 0x%02X", PresenceStable);
  for (int s = 0; s < kTolvSlotCount; s++) {
    SlotCardType[s] = CARD_NONE;
    uint8_t id = static_cast<uint8_t>(VaMemRead(kCardIdReg + s));
    TolvLogLine(LOG_INFO, "Slot 0x%02X Card ID:0x%02X", s, id);
    if (PresenceStable >> s & 1) {
      TolvLogLine(LOG_INFO, "SLOT 0x%02X - NO Card", s);
      continue;
    }
    const char* kind = id == CARD_4SLU ? "4SLU" : id == CARD_4TRU ? "4TRU" : id == CARD_1PRU ? "1PRU"
                     : id == CARD_2PRU ? "2PRU" : id == CARD_VPU ? "VPU" : nullptr;
    // The slot stays CARD_NONE, so the sequences and LED messages pass it over.
    if (!kind) {
      TolvLogLine(LOG_INFO, "SLOT 0x%02X - ID Mismatch", s);
      continue;
    }
    SlotCardType[s] = id;
    ULOG(LOG_INFO, APP, "SLOT %d - %s Card", s, kind);
    CliSendLinef("SLOT 0x%02X - %s Card", s, kind);
    portLedsOff(s);
    if (isFourPort(id)) {
      TsMapsSetFourPortCard(s);
      continue;
    }
    SlotCtl[s].slotState = 1;
    // Power goes off first, so that powerUpSequence can bring the CPU cards up in turn.
    VaMemWrite(kSlotPowerReg + s, 0xFF);
    unsigned src = VaMemRead(kRefClkSrcReg) & 0x0F;
    // Source values 2s+1 and 2s+2 belong to slot s, for example 3 and 4 to slot 1. The selection
    // is cleared because that slot has just lost its power.
    if (id != CARD_VPU && (src == 2u * s + 1 || src == 2u * s + 2)) {
      VaMemWrite(kRefClkCtlReg, 0x0E);
      VaMemWrite(kRefClkSrcReg, 0);
    }
  }
}

// Darkens the LED. The write covers the whole byte, so the shadow supplies the other ports' bits;
// PortLedRegClear works the same way, and clearing port 2 from 0xFF writes 0xFB.
void PortLedRegSet(uint8_t slot, uint8_t port) {
  if (slot >= kTolvSlotCount || port > 7) return;
  PortLedShadow[slot] = static_cast<uint8_t>(PortLedShadow[slot] | (1u << port));
  VaMemWrite(kPortLedReg + slot, PortLedShadow[slot]);
}

void PortLedRegClear(uint8_t slot, uint8_t port) {
  if (slot >= kTolvSlotCount || port > 7) return;
  PortLedShadow[slot] = static_cast<uint8_t>(PortLedShadow[slot] & ~(1u << port));
  VaMemWrite(kPortLedReg + slot, PortLedShadow[slot]);
}

int TOLVBase1000msTimer(SkPTmInfo* info) {
  // Returns before TolvTimerEnter, so the running count stays balanced.
  if (info == nullptr) {
    timerNull();
    return 0;
  }
  TolvTimerEnter("TOLVBase1000msTimer");
  EnvMonitor(kEnvMonPeriodMs);
  PowerMonitor(kEnvMonPeriodMs);
  PowerAlarmLedUpdate();
  TempSample(kEnvMonPeriodMs);
  TolvTimerLeave();
  return 1;
}

int TOLVBase50msTimer(SkPTmInfo* info) {
  if (info == nullptr) {
    timerNull();
    return 0;
  }
  TolvTimerEnter("TOLVBase50msTimer");
  // Presence comes first and LEDs last, so a card accepted in this tick can start its power
  // timing, and LED requests raised on the way are written, in the same tick.
  cardPresence();
  powerUpSequence();
  powerResetSequence();
  portLeds();
  TolvTimerLeave();
  return 1;
}

// Returns 1 while still waiting and 0 once it has handed over. If either transmit callback can't
// be attached, bring-up stops here and the link wait is not started.
int cbWaitBlkConnected(SkPTmInfo* info) {
  if (info == nullptr) {
    timerNull();
    return 0;
  }
  if (!AllBlocksConnected()) {
    ULOG(LOG_DEB2, APP, "Wait for connecting with ohter blocks.");
    return 1;
  }
  if (attach(1, cbMsgTxSrv, "cbMsgTxSrv") <= 0) return 0;
  if (attach(1, cbDspMsgTxSrv, "cbDspMsgTxSrv") <= 0) return 0;
  attach(100, cbWaitLinkWithCFGB, "cbWaitLinkWithCFGB");
  return 0;
}

int cbWaitLinkWithCFGB(SkPTmInfo* info) {
  if (info == nullptr) {
    timerNull();
    return 0;
  }
  // Repeats the link check about once a second until the acknowledgement raises the flag.
  if (LinkChkAckFlag == 0) {
    CfgMsgLinkCheck();
    TolvLogLine(LOG_INFO, "Waiting for Link Check Ack Message.");
    return 1;
  }
  CfgMsgTolvBootUp();
  if (TolvTimerSet == nullptr) return 0;
  // Without this timer no slot would be polled, so a failure also keeps the line services and the
  // console from starting.
  if (attach(5, TOLVBase50msTimer, "TOLVBase50msTimer") <= 0) return 0;
  SliTimerStart();
  TrkTimerStart();
  DspTimerStart();
  CliSetInterpreter(CliCmdProc);
  CliSrvStart();
  return 0;
}

void SlotPowerStsResp(const uint8_t*, uint32_t) {
  uint8_t m[16] = {};
  MsgHeaderInit(m, 0, 16);
  m[8] = TFI_BLK_CFGB;
  m[9] = TFI_BLK_TOLV;
  m[10] = 0x4A;
  m[11] = 0;
  // Follows the 12-byte head with one byte per slot, turning the active-low register into 1 for
  // powered and 0 for off.
  for (int s = 0; s < kTolvSlotCount; s++) m[12 + s] = VaMemRead(kSlotPowerReg + s) == 0 ? 1 : 0;
  SendMsg(m, "SlotPowerStsResp");
}

void FanSpdSetMsgSrv(const uint8_t* msg, uint32_t len) {
  if (msg == nullptr || len < kTfiMsgHeadLen || msg[11] > 1) return;
  bool high = msg[11] == 1;
  ULOG(LOG_DEB2, APP, high ? "[%s] FAN SPEED SET TO HIGH" : "[%s] FAN SPEED SET TO LOW", "FanSpdSetMsgSrv");
  int (*set)(uint8_t) = high ? FanSpeedHigh : FanSpeedLow;
  // FanMode and the check countdown change only when both calls succeed; a failure of the first
  // skips the second.
  if (set(0) < 0 || set(1) < 0) {
    ULOG(LOG_MIN, APP, "FAN Speed Set Error. Check the I2C BUS");
    return;
  }
  FanMode = high ? FAN_MODE_HIGH : FAN_MODE_LOW;
  EnvMon.fanCheckCountdownMs = kFanCheckPauseMs;
}

void PortLedCntlMsgSrv(const uint8_t* msg, uint32_t len) {
  int slot = msgSlot(msg, len);
  if (slot < 0) return;
  uint8_t s = static_cast<uint8_t>(slot);
  if (!IsSliCard(s) && !IsTrkCard(s) && !isCpuCard(SlotCardType[s])) return;
  // Port within the slot: line port 6 is slot 1, port 2.
  uint8_t port = static_cast<uint8_t>((msg[2] << 8 | msg[3]) - 4 * slot);
  static const char* const kText[3] = {"[%s] Slot %d Port %d LED OFF", "[%s] Slot %d Port %d LED ON",
                                       "[%s] Slot %d Port %d LED BLINK"};
  switch (msg[11]) {
    case 0: PortLedOff(s, port); break;
    case 1: PortLedOn(s, port); break;
    case 2: PortLedBlink(s, port); break;
    // Leaving here also keeps the kText index below within 0..2.
    default: return;
  }
  ULOG(LOG_DEB2, APP, kText[msg[11]], "PortLedCntlMsgSrv", slot, port);
}

// Sets the state that the timers then act on. While the cabinet is blocked, start, restart and
// power reset still clear the retry count but leave the state alone; block and power down work
// regardless.
void CardStartMsgSrv(const uint8_t* msg, uint32_t len) {
  int slot = msgSlot(msg, len);
  if (slot < 0 || msg[11] > 4) return;
  static const char* const kText[5] = {"[%s] Slot %d Start Msg Rcv", "[%s] Slot %d Restart Msg Rcv",
                                       "[%s] Slot %d Block Msg Rcv", "[%s] Slot %d Power Reset Msg Rcv",
                                       "[%s] Slot %d Power Down Msg Rcv"};
  uint8_t type = msg[11];
  ULOG(LOG_DEB2, APP, kText[type], "CardStartMsgSrv", slot);
  portLedsOff(slot);
  TolvSlotCtl& sc = SlotCtl[slot];
  bool blocked = EnvMon.cabinetBlocked != 0;
  switch (type) {
    case 0:
      sc.retryCount = 0;
      if (!blocked) sc.slotState = SLOT_INIT_TRIGGER;
      break;
    case 1:
      sc.retryCount = 0;
      sc.powerSeqTimerMs = 0;
      if (!blocked) sc.slotState = SLOT_INIT_TRIGGER;
      break;
    case 2:
      sc.slotState = SLOT_BLOCK;
      break;
    case 3:
      sc.retryCount = 0;
      sc.powerSeqTimerMs = 0;
      if (!blocked) sc.slotState = SLOT_POWER_RESET;
      break;
    case 4:
      sc.retryCount = 0;
      sc.powerSeqTimerMs = 0;
      // Power down writes the registers at once instead of waiting for a sequence, holding the
      // card in reset before its power goes.
      VaMemWrite(kSlotResetReg + slot, 0);
      VaMemWrite(kSlotPowerReg + slot, 0xFF);
      sc.slotState = SLOT_BLOCK;
      break;
  }
}

void SlotStatusReqMsgSrv(const uint8_t*, uint32_t) { CfgMsgSlotStatusResp(); }

void CallClearMsgSrv(const uint8_t*, uint32_t) {
  DspChannelReset();
  SliRingStopAll();
  TrkReleaseAll();
  TSWDisconnectAll();
}

// Formats into the shared CliLineBuf, cutting long lines to its size, and each call overwrites the
// last text. Arguments must not point into that buffer.
void TolvLogLine(uint32_t level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(CliLineBuf, sizeof CliLineBuf, fmt, ap);
  va_end(ap);
  // Passed through "%s" so that a percent sign in the finished text is not read as a format.
  ULOG(level, APP, "%s", CliLineBuf);
  CliSendLine(CliLineBuf);
}
