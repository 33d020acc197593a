#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CardDrv.h"
#include "CardDrvOps.h"
#include "control/Tolv.h"

namespace {

std::vector<std::string> gCalls;

void put(std::ostringstream& o, const uint8_t* p) { o << (p ? "p" : "null"); }
void put(std::ostringstream& o, char* p) { o << (p ? "p" : "null"); }
void put(std::ostringstream& o, uint8_t* p) { o << (p ? "p" : "null"); }
template <class T>
void put(std::ostringstream& o, T v) { o << +v; }

template <class... A>
void rec(const char* name, A... a) {
  std::ostringstream o;
  o << name << "(";
  int i = 0;
  ((o << (i++ ? "," : ""), put(o, a)), ...);
  o << ")";
  gCalls.push_back(o.str());
}

// Recording tables: every entry logs its name and arguments; the results
// are 7 (DXT), 8 (VXT) and 9 (trunk), so a test sees them passed on.
#define R(res, name) [](auto... a) { rec(name, a...); return res; }
#define V(name) [](auto... a) { rec(name, a...); }

DxtDrvOps dxtRec() {
  DxtDrvOps t{};
  t.portCount = R(7, "SliPortCount4sli");
  t.cardInit = R(7, "SliCardInit4sli");
  t.cardErrCheck = R(7, "SliCardErrCheck4sli");
  t.lineModeActive = V("SliLineModeActive4sli");
  t.lineModeStandby = V("SliLineModeStandby4sli");
  t.lineModeDisabled = V("SliLineModeDisabled4sli");
  t.lineModePrs = V("SliLineModePrs4sli");
  t.lineModeRing = V("SliLineModeRing4sli");
  t.ringStart = V("SliNormalMwStart4sli");
  t.ringStop = V("SliRingStop4sli");
  t.toneGenStart = V("SliToneGenStart4sli");
  t.toneGenStop = V("SliToneGenStop4sli");
  t.gainSet = V("SliGainSet4sli");
  t.cidSend = V("SliCidSend4sli");
  t.cidStop = V("SliCidStop4sli");
  t.cidsOn = V("SliCidsOn4sli");
  t.cidsOff = V("SliCidsOff4sli");
  t.offHookGet = R(7, "SliOffHookGet4sli");
  t.digitGet = R(7, "SliDigitGet4sli");
  t.portEventPoll = R(7, "SliPortEventPoll4sli");
  t.cidBusyGet = R(7, "SliCidBusyGet4sli");
  t.dtmfRcvOn = V("SliDtmfRcvOn4sli");
  t.dtmfRcvOff = V("SliDtmfRcvOff4sli");
  t.pcmOn = V("SliPcmOn4sli");
  t.pcmOff = V("SliPcmOff4sli");
  t.bbdSelect = V("SliBbdSelect4sli");
  t.drvReset = V("SliDrvReset4sli");
  t.drvTimerStart = R(7, "SliDrvTimerStart4sli");
  t.gainCmd = V("SliGainCmd4sli");
  t.bbdCheck = R(7, "DxtBbdCheck");
  return t;
}

VxtDrvOps vxtRec() {
  VxtDrvOps t{};
  t.portCount = R(8, "SliPortCount40sli");
  t.portCount20 = R(8, "SliPortCount20sli");
  t.cardInit = R(8, "SliCardInit40sli");
  t.cardErrCheck = R(8, "SliCardErrCheck40sli");
  t.lineModeActive = V("SliLineModeActive40sli");
  t.lineModeStandby = V("SliLineModeStandby40sli");
  t.lineModeDisabled = V("SliLineModeDisabled40sli");
  t.lineModePrs = V("SliLineModePrs40sli");
  t.lineModeRing = V("SliLineModeRing40sli");
  t.ringStart = V("SliRingStart40sli");
  t.ringStop = V("SliRingStop40sli");
  t.toneGenStart = V("SliToneGenStart40sli");
  t.toneGenStop = V("SliToneGenStop40sli");
  t.gainSet = V("SliGainSet40sli");
  t.cidSend = V("SliCidSend40sli");
  t.cidStop = V("SliCidStop40sli");
  t.cidsOn = V("SliCidsOn40sli");
  t.cidsOff = V("SliCidsOff40sli");
  t.offHookGet = R(8, "SliOffHookGet40sli");
  t.digitGet = R(8, "SliDigitGet40sli");
  t.portEventPoll = R(8, "SliPortEventPoll40sli");
  t.cidBusyGet = R(8, "SliCidBusyGet40sli");
  t.pcmOn = V("SliPcmOn40sli");
  t.pcmOff = V("SliPcmOff40sli");
  t.hookParamSet = V("SliHookParamSet40sli");
  t.hookFlashGet = R(8, "SliHookFlashGet40sli");
  t.hookStateGet = R(8, "SliHookStateGet40sli");
  t.bbdSelect = V("SliBbdSelect40sli");
  t.drvReset = V("SliDrvReset40sli");
  t.drvTimerStart = V("SliDrvTimerStart40sli");
  return t;
}

TrkDrvOps trkRec() {
  TrkDrvOps t{};
  t.portCount = R(9, "TrkPortCount4trk");
  t.cardInit = R(9, "init_4trk");
  t.cardRecovery = R(9, "recovery_4trk");
  t.hookOn = V("TrkHookOn4trk");
  t.hookOff = V("TrkHookOff4trk");
  t.gainSet = V("set_trk_gain_level_4trk");
  t.ringGet = R(9, "TrkRingGet4trk");
  t.polarityGet = R(9, "TrkPolarityGet4trk");
  t.loopCurrentGet = R(9, "TrkLoopCurrentGet4trk");
  t.cardErrCheck = R(9, "TrkCardErrCheck4trk");
  t.chipEtcvalInit = V("TrkChipEtcvalInit4trk");
  t.coefSelect = V("TrkCoefSelect4trk");
  t.coefSet = V("TrkCoefSet4trk");
  return t;
}
#undef R
#undef V

constexpr int kVoid = -1000;  // an operation without a result
uint8_t gSlot;
uint8_t gDigit;
char gText[kCardErrTextLen];
const uint8_t gCid[3] = {1, 2, 3};

// One operation: the call (on gSlot), the driver call it makes for each
// kind of card ("" = none; {t} stands for the card type), and its result
// for a slot it does not route.
struct Op {
  const char* name;
  std::function<int()> call;
  const char* dxt;
  const char* vxt;
  const char* trk;
  int unrouted;
};

int v(std::function<void()> f) { return f(), kVoid; }
#define S gSlot

const std::vector<Op>& ops() {
  static const std::vector<Op> t = {
      {"IsSliCard", [] { return IsSliCard(S); }, "", "", "", 0},
      {"Is40SliCard", [] { return Is40SliCard(S); }, "", "", "", 0},
      {"IsVxtCard", [] { return IsVxtCard(S); }, "", "", "", 0},
      {"IsTrkCard", [] { return IsTrkCard(S); }, "", "", "", 0},
      {"SliPortCount", [] { return SliPortCount(S); }, "SliPortCount4sli(2)", "SliPortCount{n}sli(2)", "", 0},
      {"TrkPortCount", [] { return TrkPortCount(S); }, "", "", "TrkPortCount4trk(2)", 0},
      {"SliCardInit", [] { return SliCardInit(S, 1, 16, 1000, 500, 300, 800); }, "SliCardInit4sli(2,1,16)",
       "SliCardInit40sli(2,{t},1,16,1000,500,300,800)", "", 0},
      {"TrkCardInit", [] { return TrkCardInit(S, 0, 16); }, "", "", "init_4trk(2,0,16)", 2},
      {"TrkCardRecovery", [] { return TrkCardRecovery(S, 1, 16); }, "", "", "recovery_4trk(2,1,16)", 2},
      {"SliCardErrCheck", [] { return SliCardErrCheck(S, gText); }, "SliCardErrCheck4sli(2,p)",
       "SliCardErrCheck40sli(2,{t},p)", "", 0},
      {"TrkCardErrCheck", [] { return TrkCardErrCheck(S, gText); }, "", "", "TrkCardErrCheck4trk(2,p)", 0},
      {"SliOffHookGet", [] { return SliOffHookGet(S, 3); }, "SliOffHookGet4sli(2,3)", "SliOffHookGet40sli(2,3)", "", 0},
      {"SliHookStateGet", [] { return SliHookStateGet(S, 3); }, "", "SliHookStateGet40sli(2,3)", "", 0},
      {"SliHookFlashGet", [] { return SliHookFlashGet(S, 3); }, "", "SliHookFlashGet40sli(2,3)", "", 0},
      {"SliDigitGet", [] { return SliDigitGet(S, 3, &gDigit); }, "SliDigitGet4sli(2,3,p)", "SliDigitGet40sli(2,3,p)",
       "", 0},
      {"SliPortEventPoll", [] { return SliPortEventPoll(S, 3); }, "SliPortEventPoll4sli(2,3)",
       "SliPortEventPoll40sli(2,3)", "", 0},
      {"SliCidBusyGet", [] { return SliCidBusyGet(S, 3); }, "SliCidBusyGet4sli(2,3)", "SliCidBusyGet40sli(2,3)", "", 0},
      {"SliLineModeActive", [] { return v([] { SliLineModeActive(S, 3); }); }, "SliLineModeActive4sli(2,3)",
       "SliLineModeActive40sli(2,3)", "", kVoid},
      {"SliLineModeStandby", [] { return v([] { SliLineModeStandby(S, 3); }); }, "SliLineModeStandby4sli(2,3)",
       "SliLineModeStandby40sli(2,3)", "", kVoid},
      {"SliLineModeDisabled", [] { return v([] { SliLineModeDisabled(S, 3); }); }, "SliLineModeDisabled4sli(2,3)",
       "SliLineModeDisabled40sli(2,3)", "", kVoid},
      {"SliLineModeRing", [] { return v([] { SliLineModeRing(S, 3); }); }, "SliLineModeRing4sli(2,3)",
       "SliLineModeRing40sli(2,3)", "", kVoid},
      {"SliLineModePrs", [] { return v([] { SliLineModePrs(S, 3); }); }, "SliLineModePrs4sli(2,3)",
       "SliLineModePrs40sli(2,3)", "", kVoid},
      {"SliRingStart", [] { return v([] { SliRingStart(S, 3, 1000, 3000); }); },
       "SliNormalMwStart4sli(2,3,1000,3000)", "SliRingStart40sli(2,3,1000,3000)", "", kVoid},
      {"SliRingStop", [] { return v([] { SliRingStop(S, 3); }); }, "SliRingStop4sli(2,3)", "SliRingStop40sli(2,3)", "",
       kVoid},
      {"SliToneGenStart", [] { return v([] { SliToneGenStart(S, 3, 400, 450, -19); }); },
       "SliToneGenStart4sli(2,3,400,450,-19)", "SliToneGenStart40sli(2,3,400,450,-19)", "", kVoid},
      {"SliToneGenStop", [] { return v([] { SliToneGenStop(S, 3); }); }, "SliToneGenStop4sli(2,3)",
       "SliToneGenStop40sli(2,3)", "", kVoid},
      {"SliGainSet", [] { return v([] { SliGainSet(S, 3, 5, 6); }); }, "SliGainSet4sli(2,3,5,6)",
       "SliGainSet40sli(2,3,5,6)", "", kVoid},
      {"SliCidSend", [] { return v([] { SliCidSend(S, 3, 1, gCid, 2, gCid, 3, gCid); }); },
       "SliCidSend4sli(2,3,1,p,2,p,3,p)", "SliCidSend40sli(2,3,1,p,2,p,3,p)", "", kVoid},
      {"SliCidStop", [] { return v([] { SliCidStop(S, 3); }); }, "SliCidStop4sli(2,3)", "SliCidStop40sli(2,3)", "", kVoid},
      {"SliCidsOn", [] { return v([] { SliCidsOn(S, 3); }); }, "SliCidsOn4sli(2,3)", "SliCidsOn40sli(2,3)", "", kVoid},
      {"SliCidsOff", [] { return v([] { SliCidsOff(S, 3); }); }, "SliCidsOff4sli(2,3)", "SliCidsOff40sli(2,3)", "", kVoid},
      {"SliHookParamSet", [] { return v([] { SliHookParamSet(S, 3, 1000, 500, 300, 800); }); }, "",
       "SliHookParamSet40sli(2,3,1000,500,300,800)", "", kVoid},
      {"SliPcmOn", [] { return v([] { SliPcmOn(S, 3); }); }, "SliPcmOn4sli(2,3)", "", "", kVoid},
      {"SliPcmOff", [] { return v([] { SliPcmOff(S, 3); }); }, "SliPcmOff4sli(2,3)", "", "", kVoid},
      {"SliDtmfRcvOn", [] { return v([] { SliDtmfRcvOn(S, 3); }); }, "SliDtmfRcvOn4sli(2,3)", "", "", kVoid},
      {"SliDtmfRcvOff", [] { return v([] { SliDtmfRcvOff(S, 3); }); }, "SliDtmfRcvOff4sli(2,3)", "", "", kVoid},
      {"SliPcmOn40", [] { return v([] { SliPcmOn40(S, 3); }); }, "", "SliPcmOn40sli(2,3)", "", kVoid},
      {"SliPcmOff40", [] { return v([] { SliPcmOff40(S, 3); }); }, "", "SliPcmOff40sli(2,3)", "", kVoid},
      {"TrkHookOn", [] { return v([] { TrkHookOn(S, 3); }); }, "", "", "TrkHookOn4trk(2,3)", kVoid},
      {"TrkHookOff", [] { return v([] { TrkHookOff(S, 3); }); }, "", "", "TrkHookOff4trk(2,3)", kVoid},
      {"TrkGainSet", [] { return v([] { TrkGainSet(S, 3, 4, 5, 6); }); }, "", "", "set_trk_gain_level_4trk(2,3,4,5,6)",
       kVoid},
      {"TrkRingGet", [] { return TrkRingGet(S, 3); }, "", "", "TrkRingGet4trk(2,3)", 0},
      {"TrkPolarityGet", [] { return TrkPolarityGet(S, 3); }, "", "", "TrkPolarityGet4trk(2,3)", 0},
      {"TrkLoopCurrentGet", [] { return TrkLoopCurrentGet(S, 3); }, "", "", "TrkLoopCurrentGet4trk(2,3)", 0},
  };
  return t;
}
#undef S

std::string subst(std::string text, uint8_t type) {
  for (auto [key, val] : {std::pair<std::string, std::string>{"{t}", std::to_string(type)},
                          {"{n}", type == 4 ? "20" : "40"}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), val);
  }
  return text;
}

struct Tables : ::testing::Test {
  DxtDrvOps dxt = dxtRec();
  VxtDrvOps vxt = vxtRec();
  TrkDrvOps trk = trkRec();
  void SetUp() override {
    CardDrvUseTables(&dxt, &vxt, &trk);
    gCalls.clear();
  }
  void TearDown() override {
    CardDrvUseTables(nullptr, nullptr, nullptr);
    SlotCardTypeSetDefaults();
  }
};

// The card-type tests of the first rows, by type: IsSli, Is40Sli, IsVxt, IsTrk.
int typeTest(const std::string& op, uint8_t type) {
  bool dxt = type == 0xF8, vxt = type == 4 || type == 5, trk = type == 0xF9;
  if (op == "IsSliCard") return dxt || vxt;
  if (op == "Is40SliCard" || op == "IsVxtCard") return vxt;
  if (op == "IsTrkCard") return trk;
  return -1;
}

TEST_F(Tables, EachOperationRoutesByTheSlotsCardType) {
  for (uint8_t type : {0xF8, 5, 4, 0xF9, 0xFF, 0xFB}) {
    for (int slot = 0; slot < kTolvSlotCount; slot++) SlotCardType[slot] = 0xFF;
    SlotCardType[2] = type;
    gSlot = 2;
    for (const Op& op : ops()) {
      SCOPED_TRACE(std::string(op.name) + " type " + std::to_string(type));
      gCalls.clear();
      int r = op.call();
      const char* want = type == 0xF8 ? op.dxt : type == 4 || type == 5 ? op.vxt : type == 0xF9 ? op.trk : "";
      int routedResult = type == 0xF8 ? 7 : type == 0xF9 ? 9 : 8;
      if (*want) {
        ASSERT_EQ(gCalls.size(), 1u);
        EXPECT_EQ(gCalls[0], subst(want, type));
        if (op.unrouted != kVoid) {
          EXPECT_EQ(r, routedResult);
        }
      } else {
        EXPECT_TRUE(gCalls.empty()) << gCalls[0];
        int t = typeTest(op.name, type);
        EXPECT_EQ(r, t >= 0 ? t : op.unrouted);
      }
    }
  }
}

TEST_F(Tables, ASlotAboveThreeGetsTheUnroutedResults) {
  for (int slot = 0; slot < kTolvSlotCount; slot++) SlotCardType[slot] = 0xF8;
  for (uint8_t slot : {4, 200, 255}) {
    gSlot = slot;
    for (const Op& op : ops()) {
      SCOPED_TRACE(std::string(op.name) + " slot " + std::to_string(slot));
      gCalls.clear();
      int r = op.call();
      EXPECT_TRUE(gCalls.empty());
      EXPECT_EQ(r, typeTest(op.name, 0xFF) >= 0 ? 0 : op.unrouted);
    }
  }
}

TEST_F(Tables, DriverWideOperationsReachTheirDriverWithNoCard) {
  for (int slot = 0; slot < kTolvSlotCount; slot++) SlotCardType[slot] = 0xFF;
  SliBbdSelect(82);
  SliDrvReset();
  EXPECT_EQ(SliDrvTimerStart(), 7);
  TrkDrvReset();
  TrkCoefSelect(1);
  uint8_t set[kTrkCoefSetLen] = {};
  TrkCoefSet4trk(1, 2, set);
  SliGainCmd4sli(0, 3, -2, 4);
  EXPECT_EQ(DxtBbdCheck(set, 402), 7);
  // The FXS ones reach the 40-port driver too, after the 4-port one; the
  // timer start keeps the 4-port driver's result.
  std::vector<std::string> want = {"SliBbdSelect4sli(82)",  "SliBbdSelect40sli(82)",   "SliDrvReset4sli()",
                                   "SliDrvReset40sli()",    "SliDrvTimerStart4sli()", "SliDrvTimerStart40sli()",
                                   "TrkChipEtcvalInit4trk()", "TrkCoefSelect4trk(1)", "TrkCoefSet4trk(1,2,p)",
                                   "SliGainCmd4sli(0,3,-2,4)", "DxtBbdCheck(p,402)"};
  EXPECT_EQ(gCalls, want);
}

// The drivers' own tables: a 4-port FXS slot reaches its driver, and the
// poll timer reports that it is not attached while there is no timer set.
TEST_F(Tables, DriverTablesWithoutATimerSet) {
  CardDrvUseTables(nullptr, nullptr, nullptr);
  SlotCardType[1] = 0xF8;
  EXPECT_EQ(SliPortCount(1), 4);
  EXPECT_EQ(TrkPortCount(1), 0);
  EXPECT_EQ(TrkCardInit(1, 0, 8), 2);
  EXPECT_EQ(IsSliCard(1), 1);
  EXPECT_EQ(SliDrvTimerStart(), 0);
  // A 4-byte image fails the check.
  const uint8_t image[4] = {};
  EXPECT_NE(DxtBbdCheck(image, sizeof image), kDxtBbdCheckGood);
  SliBbdSelect(82);
  TrkDrvReset();
}

}  // namespace
