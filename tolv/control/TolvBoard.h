// Board bring-up of the line process: the process defaults, card typing at
// start-up, the 1000 ms and 50 ms base timers (environment monitor, card
// insertion and removal, the power-up and power-reset sequences of the PRU
// and VPU cards, port LEDs), the start-up timer chain and the board
// messages of the configuration block.
#pragma once
#include <cstdint>

struct SkPTmInfo;

constexpr uint32_t kBaseTickMs = 50;
constexpr uint32_t kCardInDebounceMs = 3000;
constexpr uint32_t kLedBlinkHalfPeriodMs = 100;
constexpr uint32_t kPowerSeqGapTimeMs = 3000;
constexpr uint32_t kPowerUpEnableMs = 4000, kPowerUpResetReleaseMs = 4500;
constexpr uint32_t kPowerResetOffMs = 10000, kPowerResetOnMs = 15000, kPowerResetReleaseMs = 15500;
constexpr uint32_t kPresenceReg = 0x11C00810;   // bit s 0: a card in slot s
constexpr uint32_t kCardIdReg = 0x11C00811;     // + slot
constexpr uint32_t kSlotPowerReg = 0x11C00819;  // + slot: 0 on, 0xFF off
constexpr uint32_t kPortLedReg = 0x11C00861;    // + slot: bit p 1 dark

extern uint8_t PortLedShadow[4];
extern uint8_t PresenceStable;
extern uint8_t PresenceRaw;
extern uint32_t InsertDebounceMs[4];
extern uint32_t PowerSeqGapMs;
extern uint8_t PowerSeqBusy;
extern uint8_t PowerSeqSlot;

// The process defaults, in start-up order.
void VarInit();
// Types the card of each slot from its ID register (start-up).
void CardTypingInit();
void PortLedRegSet(uint8_t slot, uint8_t port);
void PortLedRegClear(uint8_t slot, uint8_t port);

int TOLVBase1000msTimer(SkPTmInfo* info);
int TOLVBase50msTimer(SkPTmInfo* info);
int cbWaitBlkConnected(SkPTmInfo* info);
int cbWaitLinkWithCFGB(SkPTmInfo* info);

// The same line to the log at the level and to the console.
void TolvLogLine(uint32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Board message handlers (message and its checked length).
void SlotPowerStsResp(const uint8_t* msg, uint32_t len);
void FanSpdSetMsgSrv(const uint8_t* msg, uint32_t len);
void PortLedCntlMsgSrv(const uint8_t* msg, uint32_t len);
void CardStartMsgSrv(const uint8_t* msg, uint32_t len);
void SlotStatusReqMsgSrv(const uint8_t* msg, uint32_t len);
void CallClearMsgSrv(const uint8_t* msg, uint32_t len);
