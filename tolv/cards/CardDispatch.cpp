// The card-type dispatch layer: every operation of CardDrv.h picks the
// driver table of the slot's card type at each call (CardDrvOps.h).
#include <atomic>

#include "CardDrv.h"
#include "CardDrvOps.h"
#include "control/Tolv.h"

namespace {
// These three pointers are never null: they start at the drivers' own tables, and CardDrvUseTables
// turns a null into those again. The driver-wide functions below rely on this and use a loaded
// pointer without testing it; only the entries inside a table may be null.
std::atomic<const DxtDrvOps*> gDxt{&DxtDrvTable};
std::atomic<const VxtDrvOps*> gVxt{&VxtDrvTable};
std::atomic<const TrkDrvOps*> gTrk{&TrkDrvTable};

constexpr uint8_t kTypeDxt = 0xF8;
constexpr uint8_t kTypeVxt40 = 5;
constexpr uint8_t kTypeVxt20 = 4;
constexpr uint8_t kTypeTrk = 0xF9;
// Matches none of the type tests, so a slot reading as this value falls through to the default
// result of each per-slot operation.
constexpr uint8_t kTypeNone = 0xFF;

// A slot above 3 reads as empty: it has no entry in SlotCardType.
uint8_t typeOf(uint8_t slot) { return slot < kTolvSlotCount ? SlotCardType[slot] : kTypeNone; }
// Types 4 and 5 share one driver table. Where the difference matters, the port count picks another
// entry and the card start and error check pass the type on to the driver.
bool isVxtType(uint8_t t) { return t == kTypeVxt40 || t == kTypeVxt20; }

// The slot's FXS table (nullptr for a slot of any other type).
const DxtDrvOps* dxtAt(uint8_t slot) { return typeOf(slot) == kTypeDxt ? gDxt.load() : nullptr; }
const VxtDrvOps* vxtAt(uint8_t slot) { return isVxtType(typeOf(slot)) ? gVxt.load() : nullptr; }
// The type values are distinct, so for one type at most one of the three lookups gives a table.
const TrkDrvOps* trkAt(uint8_t slot) { return typeOf(slot) == kTypeTrk ? gTrk.load() : nullptr; }
}  // namespace

// Calls the entry `op` of the slot's FXS driver with `args`; `dflt` when the
// slot holds no FXS card or the driver leaves the entry empty.
#define SLI_CALL(dflt, op, ...)                                   \
  do {                                                            \
    if (const DxtDrvOps* d = dxtAt(slot)) {                       \
      if (d->op) return d->op(__VA_ARGS__);                       \
    } else if (const VxtDrvOps* v = vxtAt(slot)) {                \
      if (v->op) return v->op(__VA_ARGS__);                       \
    }                                                             \
    return dflt;                                                  \
  } while (0)
// Like the other call macros, this one reads a variable named `slot` from the function it stands
// in and returns from that function on every path, so no statement after it runs. Here a 40-port
// slot gets `dflt`, just as an empty one does.
#define DXT_CALL(dflt, op, ...)                                   \
  do {                                                            \
    const DxtDrvOps* d = dxtAt(slot);                             \
    if (d && d->op) return d->op(__VA_ARGS__);                    \
    return dflt;                                                  \
  } while (0)
#define VXT_CALL(dflt, op, ...)                                   \
  do {                                                            \
    const VxtDrvOps* v = vxtAt(slot);                             \
    if (v && v->op) return v->op(__VA_ARGS__);                    \
    return dflt;                                                  \
  } while (0)
#define TRK_CALL(dflt, op, ...)                                   \
  do {                                                            \
    const TrkDrvOps* t = trkAt(slot);                             \
    if (t && t->op) return t->op(__VA_ARGS__);                    \
    return dflt;                                                  \
  } while (0)

// Each store is atomic by itself, but the three are not switched as one. A call that has already
// loaded a pointer finishes on the old table, so a replaced table must outlive such calls. A null
// argument also resets: passing only `dxt` puts the other two drivers' own tables back.
void CardDrvUseTables(const DxtDrvOps* dxt, const VxtDrvOps* vxt, const TrkDrvOps* trk) {
  gDxt.store(dxt ? dxt : &DxtDrvTable);
  gVxt.store(vxt ? vxt : &VxtDrvTable);
  gTrk.store(trk ? trk : &TrkDrvTable);
}

// ---- card types
int IsSliCard(uint8_t slot) { return typeOf(slot) == kTypeDxt || isVxtType(typeOf(slot)) ? 1 : 0; }
int Is40SliCard(uint8_t slot) { return isVxtType(typeOf(slot)) ? 1 : 0; }
int IsVxtCard(uint8_t slot) { return Is40SliCard(slot); }
int IsTrkCard(uint8_t slot) { return typeOf(slot) == kTypeTrk ? 1 : 0; }

int SliPortCount(uint8_t slot) {
  // Type 4 has its own entry in the shared table. The macro returns even when that entry is empty,
  // so such a slot then counts 0 ports and never falls through to the 40-port count below.
  if (typeOf(slot) == kTypeVxt20) VXT_CALL(0, portCount20, slot);
  SLI_CALL(0, portCount, slot);
}
int TrkPortCount(uint8_t slot) { TRK_CALL(0, portCount, slot); }

// ---- card start and checks
int SliCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOnTime, uint32_t hookOffTime,
                uint32_t hookFlashMin, uint32_t hookFlashMax) {
  // A 40-port slot leaves the function here, with the driver's result or with 0, so the line after
  // it serves the other slots only.
  if (vxtAt(slot))
    VXT_CALL(0, cardInit, slot, typeOf(slot), pcmLaw, firstTs, hookOnTime, hookOffTime, hookFlashMin, hookFlashMax);
  // The 4-port entry has no parameters for the hook times, so the four values are dropped for this
  // card.
  DXT_CALL(0, cardInit, slot, pcmLaw, firstTs);
}
// The default is the failure code 2 rather than the 0 of SliCardInit, so a start on a slot without
// a trunk card cannot be told from a failed one by the result.
int TrkCardInit(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) { TRK_CALL(2, cardInit, slot, pcmLaw, firstTs); }
int TrkCardRecovery(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs) {
  TRK_CALL(2, cardRecovery, slot, pcmLaw, firstTs);
}
// When no driver entry is called the result is 0 and `text` is left as it was, so the buffer has a
// meaning only after a 1.
int SliCardErrCheck(uint8_t slot, char* text) {
  if (vxtAt(slot)) VXT_CALL(0, cardErrCheck, slot, typeOf(slot), text);
  DXT_CALL(0, cardErrCheck, slot, text);
}
int TrkCardErrCheck(uint8_t slot, char* text) { TRK_CALL(0, cardErrCheck, slot, text); }

// ---- FXS line state
int SliOffHookGet(uint8_t slot, uint8_t port) { SLI_CALL(0, offHookGet, slot, port); }
// Only the 40-port table has this entry. A 4-port FXS slot gives 0 whatever its line does, while
// SliOffHookGet asks either driver.
int SliHookStateGet(uint8_t slot, uint8_t port) { VXT_CALL(0, hookStateGet, slot, port); }
int SliHookFlashGet(uint8_t slot, uint8_t port) { VXT_CALL(0, hookFlashGet, slot, port); }
// On the default path `*digit` is not written; the caller has to look at the result first.
int SliDigitGet(uint8_t slot, uint8_t port, uint8_t* digit) { SLI_CALL(0, digitGet, slot, port, digit); }
int SliPortEventPoll(uint8_t slot, uint8_t port) { SLI_CALL(0, portEventPoll, slot, port); }
int SliCidBusyGet(uint8_t slot, uint8_t port) { SLI_CALL(0, cidBusyGet, slot, port); }

// ---- FXS line control
void SliLineModeActive(uint8_t slot, uint8_t port) { SLI_CALL(void(), lineModeActive, slot, port); }
void SliLineModeStandby(uint8_t slot, uint8_t port) { SLI_CALL(void(), lineModeStandby, slot, port); }
void SliLineModeDisabled(uint8_t slot, uint8_t port) { SLI_CALL(void(), lineModeDisabled, slot, port); }
void SliLineModeRing(uint8_t slot, uint8_t port) { SLI_CALL(void(), lineModeRing, slot, port); }
void SliLineModePrs(uint8_t slot, uint8_t port) { SLI_CALL(void(), lineModePrs, slot, port); }
void SliRingStart(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs) {
  SLI_CALL(void(), ringStart, slot, port, onMs, offMs);
}
void SliRingStop(uint8_t slot, uint8_t port) { SLI_CALL(void(), ringStop, slot, port); }
void SliCidSend(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                const uint8_t* num, uint8_t nameLen, const uint8_t* name) {
  SLI_CALL(void(), cidSend, slot, port, dateLen, date, numLen, num, nameLen, name);
}
void SliCidStop(uint8_t slot, uint8_t port) { SLI_CALL(void(), cidStop, slot, port); }
void SliCidsOn(uint8_t slot, uint8_t port) { SLI_CALL(void(), cidsOn, slot, port); }
void SliCidsOff(uint8_t slot, uint8_t port) { SLI_CALL(void(), cidsOff, slot, port); }
void SliGainSet(uint8_t slot, uint8_t port, uint8_t txLevel, uint8_t rxLevel) {
  SLI_CALL(void(), gainSet, slot, port, txLevel, rxLevel);
}
void SliHookParamSet(uint8_t slot, uint8_t port, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                     uint32_t hookFlashMax) {
  // A 4-port FXS slot ignores this call, in line with SliCardInit, which gives that driver no hook
  // times either.
  VXT_CALL(void(), hookParamSet, slot, port, hookOnTime, hookOffTime, hookFlashMin, hookFlashMax);
}
void SliToneGenStart(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level) {
  SLI_CALL(void(), toneGenStart, slot, port, freq1, freq2, level);
}
void SliToneGenStop(uint8_t slot, uint8_t port) { SLI_CALL(void(), toneGenStop, slot, port); }
// The PCM switches are not routed by card type as the other line controls are: this pair reaches
// only the 4-port driver and the pair ending in 40 only the other. A caller must choose by type,
// as the wrong one silently does nothing.
void SliPcmOn(uint8_t slot, uint8_t port) { DXT_CALL(void(), pcmOn, slot, port); }
void SliPcmOff(uint8_t slot, uint8_t port) { DXT_CALL(void(), pcmOff, slot, port); }
void SliDtmfRcvOn(uint8_t slot, uint8_t port) { DXT_CALL(void(), dtmfRcvOn, slot, port); }
void SliDtmfRcvOff(uint8_t slot, uint8_t port) { DXT_CALL(void(), dtmfRcvOff, slot, port); }
void SliPcmOn40(uint8_t slot, uint8_t port) { VXT_CALL(void(), pcmOn, slot, port); }
void SliPcmOff40(uint8_t slot, uint8_t port) { VXT_CALL(void(), pcmOff, slot, port); }

// ---- FXS driver-wide: the 4-port driver, then the 40-port one
void SliBbdSelect(uint16_t country) {
  // No slot is looked up, so both drivers are told the country even when no such card is present.
  // Each entry is tested on its own: an empty one in the first table does not keep the second from
  // being called.
  if (const DxtDrvOps* d = gDxt.load(); d->bbdSelect) d->bbdSelect(country);
  if (const VxtDrvOps* v = gVxt.load(); v->bbdSelect) v->bbdSelect(country);
}
void SliDrvReset() {
  if (const DxtDrvOps* d = gDxt.load(); d->drvReset) d->drvReset();
  if (const VxtDrvOps* v = gVxt.load(); v->drvReset) v->drvReset();
}
int SliDrvTimerStart() {
  const DxtDrvOps* d = gDxt.load();
  int r = d->drvTimerStart ? d->drvTimerStart() : 0;
  // This runs even when the first driver gave 0, and it returns nothing, so the result says
  // nothing about the 40-port driver's start.
  if (const VxtDrvOps* v = gVxt.load(); v->drvTimerStart) v->drvTimerStart();
  return r;
}

// ---- trunk lines
void TrkHookOn(uint8_t slot, uint8_t port) { TRK_CALL(void(), hookOn, slot, port); }
void TrkHookOff(uint8_t slot, uint8_t port) { TRK_CALL(void(), hookOff, slot, port); }
int TrkRingGet(uint8_t slot, uint8_t port) { TRK_CALL(0, ringGet, slot, port); }
int TrkPolarityGet(uint8_t slot, uint8_t port) { TRK_CALL(0, polarityGet, slot, port); }
int TrkLoopCurrentGet(uint8_t slot, uint8_t port) { TRK_CALL(0, loopCurrentGet, slot, port); }
void TrkGainSet(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c) {
  TRK_CALL(void(), gainSet, slot, port, a, b, c);
}
void TrkCoefSelect(uint16_t country) {
  if (const TrkDrvOps* t = gTrk.load(); t->coefSelect) t->coefSelect(country);
}
void TrkDrvReset() {
  // The reset of the trunk driver goes through an entry with another name; there is no drvReset in
  // its table.
  if (const TrkDrvOps* t = gTrk.load(); t->chipEtcvalInit) t->chipEtcvalInit();
}

// ---- console entry points (the console checks the slot's type first)
void TrkCoefSet4trk(uint8_t slot, uint8_t port, const uint8_t* coefSet) {
  // The slot's type and range are not tested here, unlike in the per-slot operations: even slot 4
  // would be passed on to the driver. The caller must have made sure that the slot holds a trunk
  // card.
  if (const TrkDrvOps* t = gTrk.load(); t->coefSet) t->coefSet(slot, port, coefSet);
}
void SliGainCmd4sli(uint8_t slot, uint8_t port, int txGain, int rxGain) {
  // The 4-port driver is called whatever the slot holds, so a 40-port slot must be turned away
  // before this point.
  if (const DxtDrvOps* d = gDxt.load(); d->gainCmd) d->gainCmd(slot, port, txGain, rxGain);
}
int DxtBbdCheck(const uint8_t* image, uint32_t size) {
  const DxtDrvOps* d = gDxt.load();
  // A null image or a size of 0 is passed on as it is; judging them is left to the driver's check.
  return d->bbdCheck ? d->bbdCheck(image, size) : 0;
}
