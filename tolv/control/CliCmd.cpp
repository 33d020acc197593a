// The console's command interpreter: the word splitter, the command table
// and the actions of its rows.
#include "control/CliCmd.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "control/CliSrv.h"
#include "control/DspChannel.h"
#include "control/Sli.h"
#include "control/Tolv.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMsg.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogPeerText.h"

// Turns one typed line into at most one action. CliCmdProc has CliLineSplit cut the line into
// upper-case words, takes the first row of kCliRows whose words match, and tests the word count
// and then the arguments before it calls the row's action with a CliCall. That order matters,
// because the actions index the slot and port tables with c.s and c.p and do not test them again.
// Many rows share an action and differ only in the texts, flags, values and driver operations they
// carry. The FAKEMSG actions build a message in a FakeMsg and hand it through fakeSend to a
// service handler.
int CliLineSplit(char* line, CliWords* w) {
  // The zeroing also ends the words: the copy below writes at most 31 characters and no
  // terminator, so the last byte of a word stays 0. Words the line does not give read as empty
  // strings.
  std::memset(w, 0, sizeof *w);
  int odd = 0;
  for (char* c = line; *c; c++) {
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    bool ok = (*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || *c == ' ' || *c == '-' || *c == '.';
    // An odd character is only reported. It stays in its word and the split goes on, so a tab, for
    // example, joins two words instead of parting them.
    if (!ok) odd = 1;
  }
  // Stops after ten words, so the rest of a longer line is dropped and n stays at 10. The array is
  // never written past its last word.
  for (const char* c = line; *c && w->n < kCliWordCount;) {
    while (*c == ' ') c++;
    if (!*c) break;
    int len = 0;
    // Runs to the end of the word even when its buffer is full, so the tail of a long word is
    // skipped and does not become the next word.
    for (; *c && *c != ' '; c++)
      if (len < kCliWordLen - 1) w->word[w->n][len++] = *c;
    w->n++;
  }
  return odd;
}

// Digits are gathered in a long long and clamped at each step, then the sign is applied and the
// result is brought into the range of an int. A word such as ON has no leading digit and gives 0,
// the same as a missing word.
int CliNumber(const char* word) {
  if (word == nullptr) return 0;
  bool neg = false;
  if (*word == '-' || *word == '+') neg = *word++ == '-';
  long long v = 0;
  for (; *word >= '0' && *word <= '9'; word++) {
    v = v * 10 + (*word - '0');
    // The clamp is one above INT_MAX so that -2147483648 can still be reached. Held at 2147483648,
    // v times ten plus nine fits a long long easily, so a digit string of any length cannot
    // overflow. A positive value left at the clamp is cut to INT_MAX below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

namespace {

// ---------------------------------------------------------------- the table's shape
struct CliRow;
// One command being run: its words, its row, and its slot and port (the
// bytes of the row's slot word and the word after it).
struct CliCall {
  // The words and the row are held by reference. A call is valid only while CliCmdProc runs the
  // command, so an action must not keep it for later.
  const CliWords& w;
  const CliRow& row;
  uint8_t s, p;
  // An index past the word array reads as an empty word, which num turns into 0 and on turns into
  // false.
  const char* word(int i) const { return i < kCliWordCount ? w.word[i] : ""; }
  int num(int i) const { return CliNumber(word(i)); }
  // Keeps the low eight bits of the number: 12 stays 12, -1 becomes 255 and 300 becomes 44. The
  // limits in argsFit are compared with this same reduced value, so the check and the action see
  // one number.
  uint8_t byte(int i) const { return static_cast<uint8_t>(num(i)); }
  // Compares with upper case only, which is enough because CliLineSplit has already raised the
  // line. A missing word counts as not ON.
  bool on(int i) const { return std::strcmp(word(i), "ON") == 0; }
};
using CliAction = void (*)(const CliCall&);
// An argument check: true to run the action; a refusal writes its line.
using CliCheck = bool (*)(const CliCall&);
using CliLineOp = void (*)(uint8_t slot, uint8_t port);

// With CNT_ANY the number of words is not tested, and missing arguments read as 0: SLI CIDTEST
// alone means slot 0, port 0. Rows that must not run on such defaults ask for a count with eq or
// ge.
enum CliCount : uint8_t { CNT_ANY, CNT_EQ, CNT_GE };
constexpr int kCliSelWords = 4;

// A range of one more argument: the word's number must not exceed max.
struct CliLimit {
  int8_t word;  // -1: none
  int16_t max;
};

// A row is built by chaining: R gives the words and the action, and each method below returns a
// changed copy, so the calls can stand in any order. Fields a row leaves out keep the defaults
// here, and an action may use only the fields its rows fill in.
struct CliRow {
  // Filled from the front. The first null ends the comparison in rowMatches, so a word after a gap
  // would not be looked at.
  const char* words[kCliSelWords] = {};  // the words that select the row
  CliCount count = CNT_ANY;
  int8_t n = 0;          // word count for CNT_EQ / CNT_GE
  int8_t slotWord = -1;  // word of s (p is the next one), -1 none
  CliCheck check = nullptr;
  // Used by the slot and port check and also by the limits in argsFit. When it is null, lineSp
  // writes nothing and the refusal gives no answer line.
  const char* refuse = nullptr;  // the row's input-error line
  CliLimit limit[2] = {{-1, 0}, {-1, 0}};
  CliAction action = nullptr;
  const char* text = nullptr;  // the action's line (its ON form)
  const char* text2 = nullptr; // its other form
  uint8_t* flag = nullptr;     // a switch the action sets
  uint8_t* flag2 = nullptr;
  uint32_t value = 0;          // a value the action writes (slot state, message byte)
  uint32_t value2 = 0;
  CliLineOp op = nullptr;      // the driver operation (its ON form)
  CliLineOp op2 = nullptr;

  // The count takes in the selecting words. SLI GAIN with slot, port and two values is six words,
  // hence eq(6).
  constexpr CliRow eq(int k) const { CliRow r = *this; r.count = CNT_EQ; r.n = static_cast<int8_t>(k); return r; }
  constexpr CliRow ge(int k) const { CliRow r = *this; r.count = CNT_GE; r.n = static_cast<int8_t>(k); return r; }
  // Words are numbered from 0 and the port is the word after the slot. In SLI OPMODE RING 1 2 the
  // slot is word 3 and the port word 4, so the row says sp(3, ...).
  constexpr CliRow sp(int word, CliCheck c, const char* line = nullptr) const {
    CliRow r = *this;
    r.slotWord = static_cast<int8_t>(word);
    r.check = c;
    r.refuse = line;
    return r;
  }
  // Both maxima are inclusive. Without a second word its limit keeps -1 and argsFit passes over
  // it.
  constexpr CliRow lim(int word, int max, int word2 = -1, int max2 = 0) const {
    CliRow r = *this;
    r.limit[0] = {static_cast<int8_t>(word), static_cast<int16_t>(max)};
    r.limit[1] = {static_cast<int8_t>(word2), static_cast<int16_t>(max2)};
    return r;
  }
  constexpr CliRow texts(const char* on, const char* off = nullptr) const {
    CliRow r = *this;
    r.text = on;
    r.text2 = off;
    return r;
  }
  constexpr CliRow flags(uint8_t* f, uint8_t* f2 = nullptr) const {
    CliRow r = *this;
    r.flag = f;
    r.flag2 = f2;
    return r;
  }
  constexpr CliRow val(uint32_t v, uint32_t v2 = 0) const {
    CliRow r = *this;
    r.value = v;
    r.value2 = v2;
    return r;
  }
  constexpr CliRow ops(CliLineOp on, CliLineOp off = nullptr) const {
    CliRow r = *this;
    r.op = on;
    r.op2 = off;
    return r;
  }
};

constexpr CliRow R(const char* w0, const char* w1, const char* w2, const char* w3, CliAction a) {
  CliRow r;
  r.words[0] = w0;
  r.words[1] = w1;
  r.words[2] = w2;
  r.words[3] = w3;
  r.action = a;
  return r;
}
constexpr CliRow R(const char* w0, CliAction a) { return R(w0, nullptr, nullptr, nullptr, a); }
constexpr CliRow R(const char* w0, const char* w1, CliAction a) { return R(w0, w1, nullptr, nullptr, a); }
constexpr CliRow R(const char* w0, const char* w1, const char* w2, CliAction a) {
  return R(w0, w1, w2, nullptr, a);
}

// The text goes through %s and not as the format, so a percent sign in it is written as it stands.
void line(const char* text) { CliSendLinef("%s", text); }
// A row's line with the slot and port (and a third number) filled in.
void lineSp(const char* fmt, int a, int b, int c = 0) {
  // Three numbers are always passed, and a format with fewer conversions ignores the rest. That
  // lets one call serve lines with a slot and port, lines with a third number, and lines with no
  // number at all.
  if (fmt) CliSendLinef(fmt, a, b, c);
}

// ---------------------------------------------------------------- checks
constexpr const char kSlotNoError[] = "SLOT No Error.";
constexpr const char kPortInputError[] = "Slot %d Port %d Input error.";

// The port exists on the slot's FXS card (4, 40 or 20 ports by its type).
bool sliCardPortFits(uint8_t s, uint8_t p) {
  switch (SlotCardType[s]) {
    case CARD_4SLU: return p <= 3;
    case CARD_40SLI: return p <= 39;
    case CARD_40SLI_20: return p <= 19;
    default: return false;
  }
}
bool trkPortFits(uint8_t s, uint8_t p) { return IsTrkCard(s) && p < kTrkPorts; }
// The port has a record in the FXS port table (min(SliPortCount, 4) per slot).
bool sliServed(uint8_t s, uint8_t p) { return s < kTolvSlotCount && IsSliCard(s) && p < SliServedPorts(s); }

// s > 3: the row's line with s and the slot count.
bool chkSlot(const CliCall& c) {
  // s is unsigned, so the upper bound is enough: -1 typed as the slot arrives as 255 and is
  // refused.
  if (c.s < kTolvSlotCount) return true;
  lineSp(c.row.refuse, c.s, kTolvSlotCount);
  return false;
}
// The slot check ("SLOT No Error."), then the port on the card.
bool chkSliLine(const CliCall& c) {
  // The comma writes the line and then yields false, which makes the refusal a single return.
  if (c.s >= kTolvSlotCount) return line(kSlotNoError), false;
  if (sliCardPortFits(c.s, c.p)) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
bool chkTrkLine(const CliCall& c) {
  if (c.s >= kTolvSlotCount) return line(kSlotNoError), false;
  if (trkPortFits(c.s, c.p)) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
// The slot check, then a port with a record (else the row's line, if any).
bool chkSliServed(const CliCall& c) {
  if (c.s >= kTolvSlotCount) return line(kSlotNoError), false;
  if (sliServed(c.s, c.p)) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
// s and p together: one line for either.
bool chkServedPort(const CliCall& c) {
  if (sliServed(c.s, c.p)) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
// Tests the numbers only and not the card in the slot. It serves FAKEMSG rows whose message still
// has to pass TolvLineMsgCheck in fakeSend.
bool chkLinePort(const CliCall& c) {
  if (c.s < kTolvSlotCount && c.p < kTolvSlotPorts) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
bool chkTrkPort(const CliCall& c) {
  if (c.s < kTolvSlotCount && trkPortFits(c.s, c.p)) return true;
  lineSp(c.row.refuse, c.s, c.p);
  return false;
}
// SLI GAIN: a 4-port FXS card and a port 0..3.
bool chkGain(const CliCall& c) {
  if (c.s >= kTolvSlotCount || SlotCardType[c.s] != CARD_4SLU) return line("Slot input error"), false;
  if (c.p >= kTolvSlotPorts) return line("Port input error"), false;
  return true;
}

// ---------------------------------------------------------------- general actions
void actHelp(const CliCall&) {
  static const char* const kHelp[] = {
      "WMEM ADDR BYTE", "READ ADDR", "READTEMP", "POWERCUT", "MONITOR ON/OFF", "FANHIGH",
      "FANLOW", "SETTEMP LOW HIGH CRIT FANLOW FANHIGH", "MSGR", "MSGT", "MSGO", "TSWT",
      "TSWO", "CIDR", "SHOWPARAM", "HOOKDSCT ON/OFF", "SPITRACE ON/OFF", "POWERRESET SLOT",
  };
  for (const char* h : kHelp) line(h);
}

void actShowParam(const CliCall&) {
  const TolvSliHookParam& h = SliHookParam;
  line("SLI HOOK DSC PARAM");
  CliSendLinef("hookOnTime   = %dms", static_cast<int>(h.hookOnTime));
  CliSendLinef("hookOffTime  = %dms", static_cast<int>(h.hookOffTime));
  CliSendLinef("hookFlashMin = %dms", static_cast<int>(h.hookFlashMin));
  CliSendLinef("hookFlashMax = %dms\n", static_cast<int>(h.hookFlashMax));
  line("SLI MW PARAM");
  CliSendLinef("mwType       = %d", SliMwParam.mwType);
  CliSendLinef("mwOnTime     = %dms", static_cast<int>(SliMwParam.mwOnTime));
  CliSendLinef("mwOffTime    = %dms\n", static_cast<int>(SliMwParam.mwOffTime));
  const TolvDspToneDetParam& d = DspToneDetParam;
  line("TONE DET PARAM");
  CliSendLinef("busyOnTime   = %dms", d.busyOnTime);
  CliSendLinef("busyOffTime  = %dms", d.busyOffTime);
  CliSendLinef("busyMargin   = %d", d.busyMargin);
  CliSendLinef("nuCongOnTime = %dms", d.nuCongOnTime);
  CliSendLinef("nuOffTime    = %dms", d.nuOffTime);
  CliSendLinef("nuCongMargin = %d\n", d.nuCongMargin);
  const TolvTrkTimerParam& t = TrkTimerParam;
  line("TRK TIMER");
  CliSendLinef("ringDetTime   = %dms", static_cast<int>(t.ringDetTime));
  CliSendLinef("noRingTime    = %dms", static_cast<int>(t.noRingTime));
  CliSendLinef("coDiscDetTime = %dms", static_cast<int>(t.coDiscDetTime));
  CliSendLinef("hookFlashTime = %dms", static_cast<int>(t.hookFlashTime));
}

// A switch: word 1 ON sets the row's flag and writes text, anything else
// clears it and writes text2.
void actSwitch(const CliCall& c) {
  // SPITRACE has no word count, so SPITRACE alone switches the trace off. HOOKDSCT asks for
  // exactly two words and does nothing without its argument.
  bool on = c.on(1);
  *c.row.flag = on ? 1 : 0;
  line(on ? c.row.text : c.row.text2);
}
// Sets the row's flags to its value and writes its text.
void actSet(const CliCall& c) {
  *c.row.flag = static_cast<uint8_t>(c.row.value);
  // Only MSGO names a second flag; it clears the receive and the transmit trace together.
  if (c.row.flag2) *c.row.flag2 = static_cast<uint8_t>(c.row.value);
  line(c.row.text);
}
void actCidr(const CliCall&) {
  if (CidRxTraceFlag) {
    line("CID Rx Trace Disabled.");
    CidRxTraceFlag = 0;
  } else {
    line("CID Rx Trace Enabled.");
    CidRxTraceFlag = 1;
  }
}
void actMonitor(const CliCall& c) {
  // The row asks for at least two words, so MONITOR alone changes nothing, while any second word
  // other than ON switches the monitor off.
  EnvMonitorEnabled = c.on(1) ? 1 : 0;
  line(EnvMonitorEnabled ? "Temperature, Fan Monitor On." : "Temperature, Fan Monitor Off.");
}
void actResetPower(const CliCall&) { PowerCtlReset(); }
void actReadTemp(const CliCall&) {
  int8_t t = 0;
  if (TempRead(&t) < 0)
    line("Temperature : err");
  else
    CliSendLinef("Temperature : %d", t);
}
void actReadFan(const CliCall&) {
  uint8_t v;
  FanReadReg5(0, &v);
  FanReadReg5(1, &v);
}
void actResetFan(const CliCall&) {
  FanConfigReset(0);
  FanConfigReset(1);
}
void actPowerCut(const CliCall&) {
  line("POWER CUT!!!");
  PowerCut();
}
void actFan(const CliCall& c) {
  // FANHIGH and FANLOW share this action. The row's value picks the driver function, is stored as
  // FanMode, and so must be one of the two FAN_MODE values.
  int (*set)(uint8_t) = c.row.value == FAN_MODE_HIGH ? FanSpeedHigh : FanSpeedLow;
  set(0);
  set(1);
  FanMode = static_cast<int>(c.row.value);
  line(c.row.text);
}
// Takes the five numbers in the order typed. The row's ge(6) makes sure all five are there, since
// a missing one would read as 0 and become a threshold.
void actSetTemp(const CliCall& c) {
  TempNormal = c.num(1);
  TempHigh = c.num(2);
  TempCrit = c.num(3);
  TempFanDown = c.num(4);
  TempFanUp = c.num(5);
  CliSendLinef("tLow:%d tHot:%d tCrit:%d tFanSpdDown:%d tFanSpdUp:%d", TempNormal, TempHigh, TempCrit, TempFanDown,
               TempFanUp);
}
void actRmem(const CliCall& c) {
  // The word was raised to upper case by CliLineSplit, so a to f arrive as A to F and a typed 0x
  // prefix as 0X.
  uint32_t addr = HexTextParse(c.word(1));
  CliSendLinef("0x%08X -> 0x%02X", addr, VaMemRead(addr));
}
void actWmem(const CliCall& c) {
  uint32_t addr = HexTextParse(c.word(1));
  // Only the low eight bits are kept, and the answer line shows this reduced value, not the text
  // that was typed.
  uint8_t v = static_cast<uint8_t>(HexTextParse(c.word(2)));
  VaMemWrite(addr, v);
  CliSendLinef("0x%08X <- 0x%02X", addr, v);
}
void actToneTest(const CliCall&) { mm_cptone_test(0, 0); }
void actUpdateBbd(const CliCall&) { CliUpdateBbd(); }
void actPowerReset(const CliCall& c) {
  CliSendLinef("SLOT %d Power Reset Triggered.", c.s);
  // The action only clears the timer and sets the state in SlotCtl; the answer line above it
  // reports the request, not a finished reset.
  SlotCtl[c.s].powerSeqTimerMs = 0;
  SlotCtl[c.s].slotState = SLOT_POWER_RESET;
}

// ---------------------------------------------------------------- SLOT
void actSlotStatus(const CliCall&) {
  line("    SLOT STATUS");
  for (int s = 0; s < kTolvSlotCount; s++) {
    CliSendLinef("SLOT 0x%02X STATUS : ", s);
    line(SlotStateName(SlotCtl[s].slotState));
  }
}
void slotTrigger(int s, uint32_t state) {
  TolvSlotCtl& c = SlotCtl[s];
  c.retryCount = 0;
  c.slotState = state;
  // The start's lines answer this command (a card's slot: an empty one takes
  // no step); a start this one replaces answers no more.
  CliAnswerDone(c.answerTo);
  // CliAnswerLater is called once for each slot with a card, so SLOT START ALL leaves a separate
  // pending answer per card. A slot with neither card type holds 0.
  c.answerTo = IsSliCard(static_cast<uint8_t>(s)) || IsTrkCard(static_cast<uint8_t>(s)) ? CliAnswerLater() : 0;
}
void actSlotAll(const CliCall& c) {
  for (int s = 0; s < kTolvSlotCount; s++) slotTrigger(s, c.row.value);
}
void actSlotOne(const CliCall& c) { slotTrigger(c.s, c.row.value); }

// ---------------------------------------------------------------- SLI, TRK
// Writes the row's line, then its driver operation on the line.
void actLineOp(const CliCall& c) {
  // Here the line is written before the driver operation; actLineOnOff does it the other way
  // round. The operation is called without a null test, so a row that uses this action must give
  // one with ops.
  lineSp(c.row.text, c.s, c.p);
  c.row.op(c.s, c.p);
}
// Word 2 ON: the ON operation and text; else the other pair.
void actLineOnOff(const CliCall& c) {
  // The state is word 2, which is why the rows of this action take the slot from word 3. Anything
  // but ON selects the second operation and text, so both must be given.
  bool on = c.on(2);
  (on ? c.row.op : c.row.op2)(c.s, c.p);
  lineSp(on ? c.row.text : c.row.text2, c.s, c.p);
}
void actCidTest(const CliCall& c) {
  SliCidTest(c.s, c.p);
  line("SLI CID Test Start.");
}
void actMwTest(const CliCall& c) {
  bool on = c.on(2);
  // Only records the request in the port's record. The index holds because chkServedPort has
  // already passed the slot and port.
  SliPortTable[c.s][c.p].mwReq = on ? 1 : 0;
  line(on ? "SLI MW Start." : "SLI MW Stop.");
}
void actCallWait(const CliCall& c) {
  SliPort& port = SliPortTable[c.s][c.p];
  port.cwActive = 1;
  port.cwPhase = 1;
  // Word 4 follows slot and port in words 2 and 3. The row's limit keeps it at or below
  // kMaxMsgPort.
  port.cwMsgPort = c.byte(4);
  line("SLI Call Waiting Tone Generated.");
}
// The two values are passed as int through num, not byte, so a negative value keeps its sign.
void actGain(const CliCall& c) { SliGainCmd4sli(c.s, c.p, c.num(4), c.num(5)); }
void actCoefSet(const CliCall& c) { CliTrkCoefSet(c.s, c.p); }

// ---------------------------------------------------------------- FAKEMSG
constexpr char kFakeDate[] = "07091705";       // month, day, hour, minute
constexpr char kFakeNumber[] = "01012345678";  // 11 digits
constexpr char kFakeName[] = "TEST CALL ID";   // 12 characters, three words
// Also the size of the buffer in FakeMsg, so no fake message may be longer than this; the others
// use 16, 30 or 32 bytes.
constexpr uint16_t kFakeRingLen = 99;
constexpr uint16_t kFakeShortLen = 16;

struct FakeMsg {
  // Zeroed before the constructor body runs, so an action needs to write only the fields that
  // differ from 0.
  uint8_t m[kFakeRingLen] = {};
  uint16_t len;
  FakeMsg(uint8_t s, uint8_t p, uint16_t length, uint8_t id, uint8_t type) : len(length) {
    // The header carries one running port number: the first port of the slot plus the port on the
    // card. Bytes 8 to 11 then select the service, and the actions fill in the rest from byte 12
    // on.
    MsgHeaderInit(m, static_cast<uint16_t>(SlotFirstPort[s] + p), len);
    m[8] = TFI_BLK_TOLV;
    m[9] = TFI_BLK_CALLB;
    m[10] = id;
    m[11] = type;
  }
};

// The message through the line-message check, then the row's line, then
// the handler. A message the check refuses writes the row's input-error
// line and reaches no handler.
void fakeSend(uint8_t s, uint8_t p, FakeMsg& f, TolvRxFn handler, const char* text, int ch = 0) {
  if (TolvLineMsgCheck(f.m, f.len) == 0) {
    lineSp(kPortInputError, s, p);
    return;
  }
  lineSp(text, s, p, ch);
  handler(f.m, f.len);
}

// SLI ring start (value 1) or stop (0), with the cadence value2 and the
// test caller ID.
void fakeRing(const CliCall& c, uint8_t s, uint8_t p) {
  FakeMsg f(s, p, kFakeRingLen, TFI_RX_SLI, 0);
  // For a stop the whole body stays zero; the cadence and caller ID are filled in only for a
  // start.
  if (c.row.value) {
    f.m[12] = 1;
    f.m[13] = static_cast<uint8_t>(c.row.value2);
    f.m[14] = 1;
    // Each text has its length in the byte before it, without the terminator: 8 at byte 16, 11 at
    // byte 33 and 12 at byte 66. The last field starts at byte 67 and has 32 bytes up to the
    // message end at 99, so a longer test text must still fit its field.
    f.m[16] = sizeof kFakeDate - 1;
    std::memcpy(f.m + 17, kFakeDate, sizeof kFakeDate - 1);
    f.m[33] = sizeof kFakeNumber - 1;
    std::memcpy(f.m + 34, kFakeNumber, sizeof kFakeNumber - 1);
    f.m[66] = sizeof kFakeName - 1;
    std::memcpy(f.m + 67, kFakeName, sizeof kFakeName - 1);
  }
  fakeSend(s, p, f, SliMsgSrv, c.row.text);
}
void actFakeRing(const CliCall& c) { fakeRing(c, c.s, c.p); }
void actFakeRingAll(const CliCall& c) {
  // The row has no slot words and no check, so the loop itself visits only FXS cards and ports
  // with a record. If the message check refuses one port, its error line is written and the loop
  // goes on.
  for (uint8_t s = 0; s < kTolvSlotCount; s++) {
    if (!IsSliCard(s)) continue;
    for (uint8_t p = 0; p < SliServedPorts(s); p++) fakeRing(c, s, p);
  }
}
void actFakeLoopOpen(const CliCall& c) {
  FakeMsg f(c.s, c.p, kFakeShortLen, TFI_RX_SLI, 1);
  f.m[14] = 0x07;  // 2000 ms, big-endian
  f.m[15] = 0xD0;
  fakeSend(c.s, c.p, f, SliMsgSrv, c.row.text);
}
void actFakeMw(const CliCall& c) {
  bool on = c.on(2);
  FakeMsg f(c.s, c.p, kFakeShortLen, TFI_RX_SLI, 2);
  f.m[12] = on ? 1 : 0;
  fakeSend(c.s, c.p, f, SliMsgSrv, on ? c.row.text : c.row.text2);
}
void actFakeToneGen(const CliCall& c) {
  FakeMsg f(c.s, c.p, kFakeShortLen, TFI_RX_TONE, 1);
  // Word 4 is the tone and word 5 the channel. The row's limits hold them to 0..11 and
  // 0..kMaxChannel before they go into the message.
  f.m[12] = c.byte(4);
  f.m[13] = c.byte(5);
  fakeSend(c.s, c.p, f, ToneMsgSrv, c.row.text);
}
void actFakeToneStop(const CliCall& c) {
  FakeMsg f(c.s, c.p, kFakeShortLen, TFI_RX_TONE, 0);
  // The channel goes into byte 13 as in the start message, but is typed as word 4 because a stop
  // names no tone.
  f.m[13] = c.byte(4);
  fakeSend(c.s, c.p, f, ToneMsgSrv, c.row.text);
}
void actFakeDialPulse(const CliCall& c) {
  FakeMsg f(c.s, c.p, 30, TFI_RX_DIALPULSE_SEND, 4);
  // Writes the digits 1, 2, 3, 4 into bytes 12 to 15.
  for (int i = 0; i < 4; i++) f.m[12 + i] = static_cast<uint8_t>(i + 1);
  fakeSend(c.s, c.p, f, TrkDialpulseSendMsgSrv, c.row.text);
}
void actFakeDtmfSend(const CliCall& c) {
  uint8_t ch = c.byte(4);
  FakeMsg f(c.s, c.p, 32, TFI_RX_DTMF_SEND, 0);
  f.m[13] = ch;
  // The digit count, matching the ten digits 0 to 9 that the loop puts into bytes 16 to 25. The
  // count and the loop bound must change together.
  f.m[14] = 10;
  for (int i = 0; i < 10; i++) f.m[16 + i] = static_cast<uint8_t>(i);
  fakeSend(c.s, c.p, f, DtmfSendMsgSrv, c.row.text, ch);
}
void actFakeToneDet(const CliCall& c) {
  bool on = c.on(2);
  // ON or OFF is word 2 here, so slot and port are words 3 and 4 and the channel is word 5, the
  // word the row's limit names.
  uint8_t ch = c.byte(5);
  FakeMsg f(c.s, c.p, kFakeShortLen, TFI_RX_TRUNK, 4);
  f.m[12] = on ? 1 : 0;
  f.m[13] = ch;
  fakeSend(c.s, c.p, f, TrkMsgSrv, on ? c.row.text : c.row.text2, ch);
}
void actFakePowerCut(const CliCall&) { CfgMsgPowerCutAlarm("POWER CUT by Command"); }

// ---------------------------------------------------------------- the table
// Rows are tried in order; the first whose words all match is the command
// (so each "ALL" row stands before the row of the same words with a slot).
constexpr const char kSlotInputError[] = "SLOT Number Input Error. Input:%d MAX:%d";
constexpr const char kSlotNumberError[] = "Slot Number Input Error.";
// One less than the number of channels, because argsFit refuses only values above the maximum.
constexpr int kMaxChannel = kDspChannelCount - 1;
constexpr int kMaxDetChannel = kDspChannelTsCount - 1;
constexpr int kMaxTone = 11;
constexpr int kMaxMsgPort = kMsgPortTsMapLen - 1;

// The search ends at the first matching row even if its count or arguments then fail, so a row
// with fewer words hides any later row that begins with the same words. A new row needs the fields
// its action reads: flags for actSet and actSwitch, ops for the line operations.
const CliRow kCliRows[] = {
    // general
    R("HELP", actHelp),
    R("SHOWPARAM", actShowParam),
    R("HOOKDSCT", actSwitch).eq(2).flags(&HookDscTrace).texts("HOOK DSC TRACE ENABLED", "HOOK DSC  TRACE DISABLED"),
    R("RESETPOWER", actResetPower),
    R("READTEMP", actReadTemp),
    R("READFAN", actReadFan),
    R("RESETFAN", actResetFan),
    R("POWERCUT", actPowerCut),
    R("MONITOR", actMonitor).ge(2),
    R("FANHIGH", actFan).val(FAN_MODE_HIGH).texts("Fan Speed Set to High"),
    R("FANLOW", actFan).val(FAN_MODE_LOW).texts("Fan Speed Set to Low"),
    R("SETTEMP", actSetTemp).ge(6),
    R("CIDR", actCidr),
    R("MSGR", actSet).flags(&RxMsgTraceFlag).val(1).texts("Rx Message Trace Enabled."),
    R("MSGT", actSet).flags(&TxMsgTraceFlag).val(1).texts("Tx Message Trace Enabled."),
    R("MSGO", actSet).flags(&RxMsgTraceFlag, &TxMsgTraceFlag).val(0).texts("Rx/Tx Message Trace Disabled."),
    R("TSWT", actSet).flags(&TswTrace).val(1).texts("TSW Trace Enabled."),
    R("TSWO", actSet).flags(&TswTrace).val(0).texts("TSW Trace Disabled."),
    R("SPITRACE", actSwitch).flags(&SpiTrace).texts("SPI TRACE ENABLED", "SPI TRACE DISABLED"),
    R("RMEM", actRmem),
    R("WMEM", actWmem),
    R("TONETEST", actToneTest),
    R("UPDATEBBD", actUpdateBbd),
    R("POWERRESET", actPowerReset).sp(1, chkSlot, kSlotNumberError),
    // SLOT
    R("SLOT", "STATUS", actSlotStatus),
    R("SLOT", "START", "ALL", actSlotAll).val(SLOT_INIT_TRIGGER),
    R("SLOT", "START", actSlotOne).sp(2, chkSlot, kSlotInputError).val(SLOT_INIT_TRIGGER),
    R("SLOT", "RECOVERY", "ALL", actSlotAll).val(SLOT_RECOVERY_REQ),
    R("SLOT", "RECOVERY", actSlotOne).sp(2, chkSlot, kSlotInputError).val(SLOT_RECOVERY_REQ),
    // SLI
    R("SLI", "OPMODE", "RING", actLineOp).sp(3, chkSliLine, kPortInputError).ops(SliLineModeRing)
        .texts("Slot %d Port %d OPMODE is set to Ringburst."),
    R("SLI", "OPMODE", "STANDBY", actLineOp).sp(3, chkSliLine, kPortInputError).ops(SliLineModeStandby)
        .texts("Slot %d Port %d OPMODE is set to Standby"),
    R("SLI", "OPMODE", "ACTIVE", actLineOp).sp(3, chkSliLine, kPortInputError).ops(SliLineModeActive)
        .texts("Slot %d Port %d OPMODE is set to Active"),
    R("SLI", "OPMODE", "DISABLED", actLineOp).sp(3, chkSliLine, kPortInputError).ops(SliLineModeDisabled)
        .texts("Slot %d Port %d OPMODE is set to Disabled"),
    R("SLI", "OPMODE", "PRS", actLineOp).sp(3, chkSliLine, kPortInputError).ops(SliLineModePrs)
        .texts("Slot %d Port %d OPMODE is set to PRS"),
    R("SLI", "CIDTEST", actCidTest).sp(2, chkServedPort, kPortInputError),
    R("SLI", "MWTEST", actMwTest).sp(3, chkServedPort),
    R("SLI", "PCM", actLineOnOff).sp(3, chkSliLine, kPortInputError).ops(SliPcmOn, SliPcmOff)
        .texts("S:%d P:%d PCM Enabled", "S:%d P:%d PCM Disabled"),
    R("SLI", "DTMFR", actLineOnOff).sp(3, chkSliLine, kPortInputError).ops(SliDtmfRcvOn, SliDtmfRcvOff)
        .texts("S:%d P:%d DTMF Receiver Enabled", "S:%d P:%d DTMF Receiver Disabled"),
    R("SLI", "CALLWAIT", actCallWait).sp(2, chkSliServed).lim(4, kMaxMsgPort),
    R("SLI", "GAIN", actGain).eq(6).sp(2, chkGain),
    // TRK
    R("TRK", "OPMODE", "HOOKOFF", actLineOp).sp(3, chkTrkLine, kPortInputError).ops(TrkHookOff)
        .texts("Slot %d Port %d OPMODE is set to HOOKOFF."),
    R("TRK", "OPMODE", "HOOKON", actLineOp).sp(3, chkTrkLine, kPortInputError).ops(TrkHookOn)
        .texts("Slot %d Port %d OPMODE is set to HOOKON."),
    R("TRK", "COEFSET", actCoefSet).eq(4).sp(2, chkTrkLine, kPortInputError),
    // FAKEMSG
    R("FAKEMSG", "SLIRING", "ON", "ALL", actFakeRingAll).val(1, 0)
        .texts("Slot %d Port %d Fake SLI Ring On Msg Generated."),
    R("FAKEMSG", "SLIRING", "ON", actFakeRing).sp(3, chkServedPort, kPortInputError).val(1, 0)
        .texts("Slot %d Port %d Fake SLI Ring On Msg Generated."),
    R("FAKEMSG", "SLIRING", "OFF", "ALL", actFakeRingAll).val(0)
        .texts("Slot %d Port %d Fake SLI Ring Off Msg Generated."),
    R("FAKEMSG", "SLIRING", "OFF", actFakeRing).sp(3, chkServedPort, kPortInputError).val(0)
        .texts("Slot %d Port %d Fake SLI Ring Off Msg Generated."),
    R("FAKEMSG", "SLINORING", "ON", actFakeRing).sp(3, chkServedPort, kPortInputError).val(1, kSliCadenceByCard)
        .texts("Slot %d Port %d Fake SLI Ring On Msg Generated."),
    R("FAKEMSG", "SLINORING", "OFF", actFakeRing).sp(3, chkServedPort, kPortInputError).val(0)
        .texts("Slot %d Port %d Fake SLI Ring Off Msg Generated."),
    R("FAKEMSG", "SLILOOPOPEN", actFakeLoopOpen).eq(4).sp(2, chkServedPort, kPortInputError)
        .texts("Slot %d Port %d Fake SLI Loop Open Msg Generated."),
    R("FAKEMSG", "SLIMW", actFakeMw).eq(5).sp(3, chkServedPort, kPortInputError)
        .texts("Slot %d Port %d Fake SLI MW On Msg Generated.", "Slot %d Port %d Fake SLI MW Off Msg Generated."),
    R("FAKEMSG", "TONEGEN", actFakeToneGen).eq(6).sp(2, chkLinePort, kPortInputError).lim(4, kMaxTone, 5, kMaxChannel)
        .texts("Slot %d Port %d Fake ToneGen Msg Generated."),
    R("FAKEMSG", "TONESTOP", actFakeToneStop).eq(5).sp(2, chkLinePort, kPortInputError).lim(4, kMaxChannel)
        .texts("Slot %d Port %d Fake ToneOff Msg Generated."),
    R("FAKEMSG", "DIALPULSE", actFakeDialPulse).sp(2, chkTrkPort, kPortInputError)
        .texts("Slot %d Port %d Fake Dialpulse Send Msg Generated."),
    R("FAKEMSG", "DTMFSEND", actFakeDtmfSend).sp(2, chkLinePort, kPortInputError).lim(4, kMaxChannel)
        .texts("Slot %d Port %d DSP %d Fake DTMF Send Msg Generated."),
    R("FAKEMSG", "TONEDET", actFakeToneDet).sp(3, chkTrkPort, kPortInputError).lim(5, kMaxDetChannel)
        .texts("Slot %d Port %d DSP %d Fake Tone Det Start Msg Generated.",
               "Slot %d Port %d DSP %d Fake Tone Det Stop Msg Generated."),
    R("FAKEMSG", "POWERCUT", actFakePowerCut),
};

bool rowMatches(const CliRow& r, const CliWords& w) {
  // Compares only the words the row names, so SLOT START also matches SLOT START 2 and the rest is
  // left to the count and argument checks. A word missing from the line is empty and equals no
  // selecting word.
  for (int i = 0; i < kCliSelWords && r.words[i]; i++)
    if (std::strcmp(r.words[i], w.word[i]) != 0) return false;
  return true;
}

bool countFits(const CliRow& r, int n) {
  switch (r.count) {
    case CNT_EQ: return n == r.n;
    case CNT_GE: return n >= r.n;
    default: return true;
  }
}

// The row's check and the ranges of its other arguments.
bool argsFit(const CliCall& c) {
  // The slot and port are judged first and a refusal ends here, so one bad line gets one answer
  // even when a limit is exceeded too. A row without a check goes straight to its limits.
  if (c.row.check && !c.row.check(c)) return false;
  for (const CliLimit& l : c.row.limit) {
    if (l.word < 0) continue;
    // For FAKEMSG TONEGEN 1 2 12 0, once slot and port have passed, word 4 gives 12, which is
    // above 11, and the row's line is written as Slot 1 Port 2 Input error.
    if (static_cast<int>(c.byte(l.word)) > l.max) {
      lineSp(c.row.refuse, c.s, c.p);
      return false;
    }
  }
  return true;
}

}  // namespace

void CliCmdProc(char* text) {
  if (text == nullptr || text[0] == '\0') return;
  CliWords w;
  // A warning only; the line is still looked up and may run. A line of blanks gives no words and
  // matches no row, since each row begins with a word.
  if (CliLineSplit(text, &w)) line("Alphanumeric character available only");
  for (const CliRow& r : kCliRows) {
    if (!rowMatches(r, w)) continue;
    // Returns instead of trying later rows, so a wrong word count ends the command without an
    // answer.
    if (!countFits(r, w.n)) return;
    uint8_t s = 0, p = 0;
    if (r.slotWord >= 0) {
      // Reduced to a byte before any check sees it, in the same way as CliCall::byte. Rows without
      // slot words run with slot and port 0.
      s = static_cast<uint8_t>(CliNumber(w.word[r.slotWord]));
      p = r.slotWord + 1 < kCliWordCount ? static_cast<uint8_t>(CliNumber(w.word[r.slotWord + 1])) : 0;
    }
    CliCall call{w, r, s, p};
    if (!argsFit(call)) {
      // Anybody who reaches the console can type these at will.
      static ULogLimit refusals{};
      // The limiter is static and shared by all refused commands, so it is named once, on the
      // first refusal.
      if (refusals.name()[0] == '\0') refusals.setName("tolv console");
      // The words go through uLogPeerText because CliLineSplit reports odd characters but leaves
      // them in the words.
      ULOG_LIMIT(&refusals, LOG_MIN, APP, "[CliCmdProc] %s %s: input refused", uLogPeerText(w.word[0]).c_str(),
                 uLogPeerText(w.word[1]).c_str());
      return;
    }
    r.action(call);
    return;
  }
}
