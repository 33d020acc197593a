// The board's time switch: each output time slot t has a register
// (0x11800000 + t) holding the source time slot it takes its samples from.
#pragma once
#include <cstdint>

constexpr uint32_t kTswRegBase = 0x11800000;
constexpr int kTswSlots = 96;        // output time slots 0..95 are in use
constexpr uint8_t kTswIdleSrc = 0x5F;  // the source of a disconnected slot
constexpr uint8_t TSW_MSG_ID = 0x20;   // the TSW line message

// While set, each connect and disconnect is also written to the console.
extern uint8_t TswTrace;

// Output slot `out` takes its samples from `src`. Slots of 96 or more are
// refused with a log line.
void TSWConnect(uint8_t out, uint8_t src);
// Output slot `out` to the idle source.
void TSWDisconnect(uint8_t out);
// Every output slot 0..95 disconnected, in ascending order.
void TSWInit();
void TSWDisconnectAll();
// The TSW line message (a TfiMsgHead and its payload, len bytes): type 0
// disconnects the receive port byte's time slot, type 1 connects it to the
// transmit port byte's time slot. Port bytes of 128 or more are refused.
void TswMsgSrv(const uint8_t* msg, uint32_t len);
