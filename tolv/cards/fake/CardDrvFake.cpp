/*
 * Answers the card driver's calls without touching any card: control calls are written down as
 * text, while hook, ring and digit states come from the simulated board. Most operations first
 * check the slot's card type and do nothing, or return a fixed value, when it does not match.
 * Results, error texts and event flags can be set beforehand through the CardDrvFake functions,
 * and the recorded calls read back afterwards. These tables share one mutex, which the helpers
 * lock themselves, so none of them may be called with it held.
 */
#include "fake/CardDrvFake.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/Tolv.h"
#include "platform/GwClock.h"
#include "platform/GwSimBoard.h"

namespace {

// Beyond this the oldest call is dropped, so a long run keeps its latest 10000 calls.
constexpr size_t kMaxCalls = 10000;
// Matches the largest count that SliPortCount returns, so each port of the biggest card has a
// flag.
constexpr int kPorts = 40;

// Guards the call list, the result and text tables and both flag arrays.
std::mutex gMu;
std::deque<CardDrvCall> gCalls;
std::map<std::string, int> gResults;
std::map<std::string, std::string> gErrTexts;
int gHookFlash[kTolvSlotCount][kPorts];
int gPortEvent[kTolvSlotCount][kPorts];

// A slot beyond the table reads as CARD_NONE, so the type tests below can be given any slot number
// without reading past SlotCardType.
uint8_t typeOf(uint8_t slot) { return slot < kTolvSlotCount ? SlotCardType[slot] : CARD_NONE; }
bool isDxt(uint8_t slot) { return typeOf(slot) == CARD_4SLU; }
bool isVxt(uint8_t slot) { return typeOf(slot) == CARD_40SLI || typeOf(slot) == CARD_40SLI_20; }
bool isSli(uint8_t slot) { return isDxt(slot) || isVxt(slot); }
bool isTrk(uint8_t slot) { return typeOf(slot) == CARD_4TRU; }

// Builds text such as SliGainSet(1,2,3,4) and stores it with the time. The arguments are fetched
// as long, so each must be passed as long, which L() does, and n must equal their number.
void record(const char* op, int n, ...) {
  std::string text = op;
  text += '(';
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n; i++) {
    if (i) text += ',';
    text += std::to_string(va_arg(ap, long));
  }
  va_end(ap);
  text += ')';
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  // The product is formed in 64 bits and then cut to 32, so the stamp wraps after about 49.7 days.
  // Compare two stamps by unsigned subtraction.
  uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
  std::lock_guard<std::mutex> lock(gMu);
  gCalls.push_back({ms, text});
  if (gCalls.size() > kMaxCalls) gCalls.pop_front();
}

// Returns the result set for this operation name, or the caller's default. A set result stays in
// force until it is changed or CardDrvFakeReset is called.
int result(const char* op, int dflt) {
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gResults.find(op);
  return it == gResults.end() ? dflt : it->second;
}

int errCheck(const char* op, char* text) {
  int r = result(op, 0);
  if (r == 1 && text) {
    // Locked only after result() has returned: that function takes the same mutex, and std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(gMu);
    // An operation without a set text yields an empty one, since the map lookup creates the entry.
    snprintf(text, kCardErrTextLen, "%s", gErrTexts[op].c_str());
  }
  return r;
}

// Reads and clears under one lock, so two callers cannot both get the same event. The value comes
// back as it was set, not reduced to 1.
int takeFlag(int (&flags)[kTolvSlotCount][kPorts], uint8_t slot, uint8_t port) {
  if (slot >= kTolvSlotCount || port >= kPorts) return 0;
  std::lock_guard<std::mutex> lock(gMu);
  int f = flags[slot][port];
  flags[slot][port] = 0;
  return f;
}

void console(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void console(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Formats into the shared console line buffer, which gMu does not guard; longer text is cut to
  // its size.
  vsnprintf(CliLineBuf, sizeof CliLineBuf, fmt, ap);
  va_end(ap);
  CliSendLine(CliLineBuf);
}

#define L(x) static_cast<long>(x)

}  // namespace

// ---- fake control
void CardDrvFakeReset() {
  std::lock_guard<std::mutex> lock(gMu);
  gCalls.clear();
  gResults.clear();
  gErrTexts.clear();
  for (auto& s : gHookFlash)
    for (int& f : s) f = 0;
  for (auto& s : gPortEvent)
    for (int& f : s) f = 0;
}

// The key is the name written by record(), without arguments: setting "SliCardInit" to 2 affects
// that call on all slots.
void CardDrvFakeSetResult(const std::string& op, int r) {
  std::lock_guard<std::mutex> lock(gMu);
  gResults[op] = r;
}

void CardDrvFakeSetErrText(const std::string& op, const std::string& text) {
  std::lock_guard<std::mutex> lock(gMu);
  gErrTexts[op] = text;
}

// A slot or port out of range is ignored. The flag is handed out once, by SliHookFlashGet.
void CardDrvFakeSetHookFlash(uint8_t slot, uint8_t port, int flag) {
  std::lock_guard<std::mutex> lock(gMu);
  if (slot < kTolvSlotCount && port < kPorts) gHookFlash[slot][port] = flag;
}

void CardDrvFakeSetPortEvent(uint8_t slot, uint8_t port, int flag) {
  std::lock_guard<std::mutex> lock(gMu);
  if (slot < kTolvSlotCount && port < kPorts) gPortEvent[slot][port] = flag;
}

// Returns a copy, so the caller can go through it while further calls are being recorded.
std::vector<CardDrvCall> CardDrvFakeCalls() {
  std::lock_guard<std::mutex> lock(gMu);
  return std::vector<CardDrvCall>(gCalls.begin(), gCalls.end());
}

// Empties only the call list; set results, texts and flags stay, so one setup can serve several
// checks.
void CardDrvFakeClearCalls() {
  std::lock_guard<std::mutex> lock(gMu);
  gCalls.clear();
}

// ---- card types
int IsSliCard(uint8_t slot) { return isSli(slot) ? 1 : 0; }
int Is40SliCard(uint8_t slot) { return isVxt(slot) ? 1 : 0; }
int IsVxtCard(uint8_t slot) { return isVxt(slot) ? 1 : 0; }
int IsTrkCard(uint8_t slot) { return isTrk(slot) ? 1 : 0; }
int SliPortCount(uint8_t slot) {
  switch (typeOf(slot)) {
    case CARD_4SLU:
      return 4;
    case CARD_40SLI:
      return 40;
    case CARD_40SLI_20:
      return 20;
    default:
      return 0;
  }
}
int TrkPortCount(uint8_t slot) { return isTrk(slot) ? 4 : 0; }

// ---- card start and checks
int SliCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs, uint32_t on, uint32_t off, uint32_t fmin,
                uint32_t fmax) {
  // A slot without an FXS card returns 0 and leaves no record, whereas the trunk starts below
  // return 2 in that case.
  if (!isSli(slot)) return 0;
  record("SliCardInit", 7, L(slot), L(pcmLaw), L(firstTs), L(on), L(off), L(fmin), L(fmax));
  return result("SliCardInit", 1);
}
int TrkCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  if (!isTrk(slot)) return 2;
  record("TrkCardInit", 3, L(slot), L(pcmLaw), L(firstTs));
  return result("TrkCardInit", 1);
}
int TrkCardRecovery(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  if (!isTrk(slot)) return 2;
  record("TrkCardRecovery", 3, L(slot), L(pcmLaw), L(firstTs));
  return result("TrkCardRecovery", 1);
}
int SliCardErrCheck(uint8_t slot, char* text) {
  if (!isSli(slot)) return 0;
  record("SliCardErrCheck", 1, L(slot));
  return errCheck("SliCardErrCheck", text);
}
int TrkCardErrCheck(uint8_t slot, char* text) {
  if (!isTrk(slot)) return 0;
  record("TrkCardErrCheck", 1, L(slot));
  return errCheck("TrkCardErrCheck", text);
}

// ---- FXS line state
int SliOffHookGet(uint8_t slot, uint8_t port) { return isSli(slot) && gwSimBoard().hook(slot, port) ? 1 : 0; }
// Answers for the 40SLI types only: a 4SLU port gives 0 here even when SliOffHookGet reports it
// off-hook.
int SliHookStateGet(uint8_t slot, uint8_t port) { return isVxt(slot) && gwSimBoard().hook(slot, port) ? 1 : 0; }
int SliHookFlashGet(uint8_t slot, uint8_t port) { return isVxt(slot) ? takeFlag(gHookFlash, slot, port) : 0; }
int SliDigitGet(uint8_t slot, uint8_t port, uint8_t* digit) {
  if (!isSli(slot)) return 0;
  uint8_t d;
  // The digit leaves the board's queue even when the caller passes a null `digit`.
  if (!gwSimBoard().popDigit(slot, port, &d)) return 0;
  if (digit) *digit = d;
  return 1;
}
int SliPortEventPoll(uint8_t slot, uint8_t port) { return isSli(slot) ? takeFlag(gPortEvent, slot, port) : 0; }
int SliCidBusyGet(uint8_t slot, uint8_t port) {
  if (!isSli(slot)) return 0;
  record("SliCidBusyGet", 2, L(slot), L(port));
  return result("SliCidBusyGet", 0);
}

// ---- FXS line control
#define FAKE_SLI_PORT_OP(name, routed)                         \
  void name(uint8_t slot, uint8_t port) {                      \
    if (routed(slot)) record(#name, 2, L(slot), L(port));      \
  }
// The second argument names the type test that decides whether the call is recorded: SliPcmOn
// leaves a record on a 4SLU slot only, and SliPcmOn40 on the 40SLI types only.
FAKE_SLI_PORT_OP(SliLineModeActive, isSli)
FAKE_SLI_PORT_OP(SliLineModeStandby, isSli)
FAKE_SLI_PORT_OP(SliLineModeDisabled, isSli)
FAKE_SLI_PORT_OP(SliLineModeRing, isSli)
FAKE_SLI_PORT_OP(SliLineModePrs, isSli)
FAKE_SLI_PORT_OP(SliRingStop, isSli)
FAKE_SLI_PORT_OP(SliCidStop, isSli)
FAKE_SLI_PORT_OP(SliCidsOn, isSli)
FAKE_SLI_PORT_OP(SliCidsOff, isSli)
FAKE_SLI_PORT_OP(SliToneGenStop, isSli)
FAKE_SLI_PORT_OP(SliPcmOn, isDxt)
FAKE_SLI_PORT_OP(SliPcmOff, isDxt)
FAKE_SLI_PORT_OP(SliDtmfRcvOn, isDxt)
FAKE_SLI_PORT_OP(SliDtmfRcvOff, isDxt)
FAKE_SLI_PORT_OP(SliPcmOn40, isVxt)
FAKE_SLI_PORT_OP(SliPcmOff40, isVxt)
FAKE_SLI_PORT_OP(TrkHookOn, isTrk)
FAKE_SLI_PORT_OP(TrkHookOff, isTrk)
#undef FAKE_SLI_PORT_OP

void SliRingStart(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs) {
  if (isSli(slot)) record("SliRingStart", 4, L(slot), L(port), L(onMs), L(offMs));
}
void SliCidSend(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t*, uint8_t numLen, const uint8_t*,
                uint8_t nameLen, const uint8_t*) {
  // Only the three lengths are recorded; the date, number and name bytes are not looked at.
  if (isSli(slot)) record("SliCidSend", 5, L(slot), L(port), L(dateLen), L(numLen), L(nameLen));
}
void SliGainSet(uint8_t slot, uint8_t port, uint8_t tx, uint8_t rx) {
  if (isSli(slot)) record("SliGainSet", 4, L(slot), L(port), L(tx), L(rx));
}
void SliHookParamSet(uint8_t slot, uint8_t port, uint32_t on, uint32_t off, uint32_t fmin, uint32_t fmax) {
  if (isVxt(slot)) record("SliHookParamSet", 6, L(slot), L(port), L(on), L(off), L(fmin), L(fmax));
}
void SliToneGenStart(uint8_t slot, uint8_t port, uint32_t f1, uint32_t f2, int level) {
  if (isSli(slot)) record("SliToneGenStart", 5, L(slot), L(port), L(f1), L(f2), L(level));
}

// ---- FXS driver-wide
void SliBbdSelect(uint16_t country) { record("SliBbdSelect", 1, L(country)); }
void SliDrvReset() { record("SliDrvReset", 0); }
int SliDrvTimerStart() {
  record("SliDrvTimerStart", 0);
  return result("SliDrvTimerStart", 1);
}

// ---- trunk lines
int TrkRingGet(uint8_t slot, uint8_t port) { return isTrk(slot) && gwSimBoard().ring(slot, port) ? 1 : 0; }
int TrkPolarityGet(uint8_t slot, uint8_t port) { return isTrk(slot) && gwSimBoard().polarity(slot, port) ? 1 : 0; }
int TrkLoopCurrentGet(uint8_t slot, uint8_t port) {
  return isTrk(slot) && gwSimBoard().loopCurrent(slot, port) ? 1 : 0;
}
void TrkGainSet(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c) {
  if (isTrk(slot)) record("TrkGainSet", 5, L(slot), L(port), L(a), L(b), L(c));
}
void TrkCoefSelect(uint16_t country) { record("TrkCoefSelect", 1, L(country)); }
void TrkDrvReset() { record("TrkDrvReset", 0); }

// ---- console entry points
void TrkCoefSet4trk(uint8_t slot, uint8_t port, const uint8_t*) {
  // Unlike the calls above, the console entry points do not check the card type, so they are
  // recorded for any slot.
  record("TrkCoefSet4trk", 2, L(slot), L(port));
  console(result("TrkCoefSet4trk", 1) == 1 ? "Trk Coef Set Complete!" : "Trk Coef Set Fail!");
}
void SliGainCmd4sli(uint8_t slot, uint8_t port, int txGain, int rxGain) {
  // Recorded before the range check, so a refused command appears in the list too.
  record("SliGainCmd4sli", 4, L(slot), L(port), L(txGain), L(rxGain));
  // The limits are inclusive: a txGain of 240 is accepted and 241 is refused, in which case a set
  // result is not consulted.
  if (txGain < -40 || txGain > 240 || rxGain < -240 || rxGain > 10) {
    console("Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10");
    return;
  }
  if (result("SliGainCmd4sli", 1) == 1)
    console("SLOT:%d PORT:%d Gain Set Success", slot, port);
  else
    console("SLOT:%d PORT:%d DXT Vol Set Err", slot, port);
}
int DxtBbdCheck(const uint8_t*, uint32_t size) {
  // Only the size is recorded and the data is not examined; the answer is good unless another
  // result was set.
  record("DxtBbdCheck", 1, L(size));
  return result("DxtBbdCheck", kDxtBbdCheckGood);
}
void SpiMemInit() { record("SpiMemInit", 0); }
