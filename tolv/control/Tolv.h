// The line process ATOLV: its process-wide names, shared by the control
// code (tolv/control) and the card drivers (tolv/cards). The block table,
// the handlers and the senders are in control/TolvMain.h.
//
// Everything here lives for the life of the process and is used from the
// event-loop thread. Tables that describe slots are indexed by slot 0..3; a
// line port is (slot, port 0..3), carried in line messages as slot * 4 +
// port. Wire layouts are packed and their sizes checked at compile time.
#pragma once
#include <cstdint>

class SkPTmEntity;

// Version pair of the program.
extern const char* const TolvSwVersion;     // "@(#) 2.4.0.5"
extern const char* const TolvSwBuildStamp;  // build date immediately followed by build time

// ---------------------------------------------------------------- values
extern int MyLinkType;         // link type of the own board, set once at start-up
extern int TimerRunCount;      // timer callbacks (and relay handlers) running; see TolvTimerEnter
extern uint8_t IpcReadyFlag;   // 1 while the IPC processes report their link up
extern uint8_t LinkChkAckFlag; // 1 once the configuration block acknowledged the link check
extern uint16_t CountryCode;   // telephone country code (default 82)
extern uint32_t PcmLaw;        // 1 mu-law, 0 A-law (default 0)
extern uint8_t SpiTrace;       // console trace of the SPI transfers
extern const uint8_t* DxtBbdImage;  // coefficient image the 4-port FXS driver downloads next
extern uint32_t DxtBbdImageSize;
extern uint32_t LinePortCount; // received line messages need a port below this (16)
constexpr uint32_t kLinePortCount = 16;
constexpr uint32_t RingCadenceUnit = 25;  // ms, unit of the ring cadences

// Hook discrimination times of the FXS service, ms.
struct TolvSliHookParam {
  uint32_t hookOnTime;    // continuous break that means on-hook (1000)
  uint32_t hookOffTime;   // make that means off-hook (500)
  uint32_t hookFlashMin;  // shortest flash (300)
  uint32_t hookFlashMax;  // longest flash (800)
};
extern TolvSliHookParam SliHookParam;
TolvSliHookParam SliHookParamDefaults();

// Timer callbacks of the line services bracket their work with these:
// TolvTimerEnter logs "Timer called during doing another timer." (LOG_CRIT,
// prefixed with "(<name>) " when a name is given) when another callback is
// still running, then counts this one in; TolvTimerLeave counts it out.
void TolvTimerEnter(const char* name);
void TolvTimerLeave();
// The bracket of a periodic timer callback: the nesting check, the count
// raised while `work` runs and lowered on every way out. Without a timer
// record it logs "skPTm is NULL" (LOG_CRIT) and gives 0, else 1.
struct SkPTmInfo;
int TolvTimerRun(SkPTmInfo* info, void (*work)());

// ---------------------------------------------------------------- line message head
constexpr uint8_t TFI_MSG_FLAG = 0x7E;
constexpr uint8_t TFI_SYS_FLAG = 0x80;
// Block codes of the head.
constexpr uint8_t TFI_BLK_CFGB = 0x20;
constexpr uint8_t TFI_BLK_CALLB = 0x22;
constexpr uint8_t TFI_BLK_QUORB = 0x24;
constexpr uint8_t TFI_BLK_TOLV = 0x30;

// The 12-byte head of a line or board message; the multi-byte fields are
// big-endian on the wire (use the accessors). The payload follows.
#pragma pack(push, 1)
struct TfiMsgHead {
  uint8_t msgFlag;     // TFI_MSG_FLAG
  uint8_t sysFlag;     // TFI_SYS_FLAG
  uint8_t portNo[2];   // line port
  uint8_t msgLen[2];   // length of the whole message, head included
  uint8_t reserved[2]; // 0
  uint8_t dstBlk;      // destination block code
  uint8_t srcBlk;      // source block code
  uint8_t msgId;
  uint8_t msgType;     // meaning set by the message id
};
#pragma pack(pop)
constexpr uint32_t kTfiMsgHeadLen = 12;
static_assert(sizeof(TfiMsgHead) == kTfiMsgHeadLen, "TfiMsgHead is 12 bytes");
inline uint16_t tfiPort(const TfiMsgHead& h) { return static_cast<uint16_t>(h.portNo[0] << 8 | h.portNo[1]); }
inline uint16_t tfiLen(const TfiMsgHead& h) { return static_cast<uint16_t>(h.msgLen[0] << 8 | h.msgLen[1]); }
inline void tfiSetPort(TfiMsgHead* h, uint16_t v) {
  h->portNo[0] = static_cast<uint8_t>(v >> 8);
  h->portNo[1] = static_cast<uint8_t>(v);
}
inline void tfiSetLen(TfiMsgHead* h, uint16_t v) {
  h->msgLen[0] = static_cast<uint8_t>(v >> 8);
  h->msgLen[1] = static_cast<uint8_t>(v);
}

// ---------------------------------------------------------------- slots
constexpr int kTolvSlotCount = 4;
constexpr int kTolvSlotPorts = 4;  // ports of a 4-port card, and line ports per slot

// Card types (the card's ID register value).
constexpr uint8_t CARD_40SLI_20 = 0x04;  // 40-port FXS card, 20-port variant
constexpr uint8_t CARD_40SLI = 0x05;     // 40-port FXS card
constexpr uint8_t CARD_4SLU = 0xF8;      // 4-port FXS card
constexpr uint8_t CARD_4TRU = 0xF9;      // 4-port trunk card
constexpr uint8_t CARD_2PRU = 0xFB;
constexpr uint8_t CARD_1PRU = 0xFC;
constexpr uint8_t CARD_VPU = 0xFD;
constexpr uint8_t CARD_NONE = 0xFF;      // no card or an unknown ID
extern uint8_t SlotCardType[kTolvSlotCount];

// Service state of a slot.
enum SlotState : uint32_t {
  SLOT_BLOCK = 0,
  SLOT_INIT_TRIGGER = 1,
  SLOT_INIT_SUCCESS = 2,
  SLOT_INIT_FAIL = 3,
  SLOT_RECOVERY_REQ = 4,
  SLOT_RECOVERY_SUCCESS = 5,
  SLOT_RECOVERY_FAIL = 6,
  SLOT_POWER_RESET = 7,
  SLOT_SERVICE = 8,
};
// The console's name of a state ("BLOCK", "INIT TRIGGER", ...; "UNKNOWN" for others).
const char* SlotStateName(uint32_t state);

// Port LED requests.
enum LedReq : uint32_t {
  LED_OFF = 0,        // off (steady)
  LED_REQ_OFF = 1,
  LED_ON = 2,         // on (steady)
  LED_REQ_ON = 3,
  LED_BLINK_ON = 4,   // blinking, lit phase
  LED_BLINK_OFF = 5,  // blinking, dark phase
  LED_REQ_BLINK = 6,
};

struct TolvPortLed {
  uint32_t ledReq;      // LedReq
  uint32_t ledTimerMs;
};
// The control record of one slot.
struct TolvSlotCtl {
  uint32_t slotState;  // SlotState
  uint32_t retryCount;
  uint32_t powerSeqTimerMs;
  TolvPortLed port[kTolvSlotPorts];
  uint32_t answerTo;  // the console ticket of the command that began this start or recovery (0: none)
};
extern TolvSlotCtl SlotCtl[kTolvSlotCount];
// One step of the slot's state machine (the card kind's service) with the
// console lines it writes going to the client whose command began it; once
// the slot rests (in service, blocked, in its power reset) that answer is
// done.
void SlotServiceStep(uint8_t slot, uint32_t tickMs, void (*step)(uint8_t, uint32_t));
// Port LED requests for the 50 ms base timer to carry out: on (LED_REQ_ON),
// off (LED_REQ_OFF), blinking (LED_REQ_BLINK). Slots and ports above 3
// change nothing.
void PortLedOn(uint8_t slot, uint8_t port);
void PortLedOff(uint8_t slot, uint8_t port);
void PortLedBlink(uint8_t slot, uint8_t port);

// Time slots of the board's time switch, by line port (slot * 4 + port) and
// by the port byte of a message.
constexpr int kPortTsMapLen = 16;
constexpr int kMsgPortTsMapLen = 128;
extern uint8_t PortTsMap[kPortTsMapLen];
extern uint8_t MsgPortTsMap[kMsgPortTsMapLen];
// Default entries: PortTsMap[n] = 8 * (n / 4) + n % 4; MsgPortTsMap[n] the
// same for 0..15, 0x30 + (n - 16) for 16..31, 0 for 32..63, 0x20 + (n - 64)
// for 64..127. Out of range: 0.
uint8_t PortTsMapDefault(int n);
uint8_t MsgPortTsMapDefault(int n);

// The process's 10 ms periodic timer set (100 timers) on which every line,
// DSP and bring-up timer runs; null until opened. A service that finds it
// null attaches nothing.
extern SkPTmEntity* TolvTimerSet;

// ---- defaults (the pieces of the start-up defaults) ----
// Every slot BLOCK with retry count, power sequence timer and all LED
// requests and timers 0.
void SlotCtlSetDefaults();
// No card in any slot (CARD_NONE).
void SlotCardTypeSetDefaults();
// Both time-slot maps to their defaults.
void TsMapsSetDefaults();
// Entries 4s..4s+3 of both maps while a 4-port FXS or trunk card sits in
// slot s: 8s + 2p for port p; TsMapsSlotDefaults puts them back. Out of
// range slots: nothing.
void TsMapsSetFourPortCard(int slot);
void TsMapsSlotDefaults(int slot);
// The process values above to their defaults: TimerRunCount 0,
// LinkChkAckFlag 0, CountryCode 82, PcmLaw 0, SpiTrace 0, SliHookParam,
// LinePortCount 16.
void TolvValuesSetDefaults();
// Opens TolvTimerSet (unit 10 ms, 100 timers) unless it is open; a failed
// open logs "TOLV skPTmOpen Fail" (LOG_CRIT) and leaves it null. 1 open.
int TolvTimerSetOpen();

