// A scriptable stand-in for the card drivers behind CardDrv.h, linked in
// their place until the drivers are there (and by the control code's tests).
//
// It routes by SlotCardType exactly as the dispatch layer does and gives
// the fixed results for slots whose type an operation does not route. A
// routed call is recorded in a call log (time stamp in ms of the clock
// seam, and its text, e.g. "SliRingStart(1,2,1000,3000)") and answers:
//   - line inputs from the simulated board's per-port inputs (GwSimBoard.h:
//     hook for SliOffHookGet and SliHookStateGet, the digit queue for
//     SliDigitGet, ring, polarity and loop current for the trunk reads), so
//     that gw_board_sim drives the lines from outside the process;
//   - hook flash and port event flags that a test sets (cleared by the read);
//   - every other result as scripted (defaults: inits 1, error checks 0,
//     caller-ID busy 0, timer start 1, console commands succeed, the image
//     check 256).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CardDrvCall {
  uint32_t tickMs;   // the clock seam's time in ms when the call came
  std::string text;  // "Name(arg,arg,...)"
};

// Results, flags and the call log back to their defaults.
void CardDrvFakeReset();
// The result a routed operation gives (by its name, e.g. "SliCardInit").
void CardDrvFakeSetResult(const std::string& op, int result);
// The text an error check writes when its scripted result is 1.
void CardDrvFakeSetErrText(const std::string& op, const std::string& text);
// Flags read (and cleared) by SliHookFlashGet and SliPortEventPoll.
void CardDrvFakeSetHookFlash(uint8_t slot, uint8_t port, int flag);
void CardDrvFakeSetPortEvent(uint8_t slot, uint8_t port, int flag);
// The routed calls so far, oldest first (the latest 10000 are kept).
std::vector<CardDrvCall> CardDrvFakeCalls();
void CardDrvFakeClearCalls();
