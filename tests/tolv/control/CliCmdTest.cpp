// The console's command interpreter over the card-driver fake, the
// simulated board and I2C devices, and files in a temporary system root:
// the word splitter, every command's exact lines, refused arguments that
// change nothing, the fake line messages and the two file loads.
#include "control/CliCmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "EnvMonTestUtil.h"
#include "common/GwTestUtil.h"
#include "cards/CardDrv.h"
#include "control/CliSrv.h"
#include "control/DspChannel.h"
#include "control/Sli.h"
#include "control/TolvEnvMon.h"
#include "control/TolvMsg.h"
#include "control/Trk.h"
#include "control/Tsw.h"
#include "control/VaMem.h"
#include "fake/CardDrvFake.h"
#include "platform/GwClock.h"

namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- words
TEST(CliWords, SplitUpperCaseAndWarning) {
  // The rows fix the splitter's limits: ten words are kept from twelve, and a long word is cut to
  // 31 characters while the next one is still found. Only blanks separate, so a tab stays inside
  // its word and raises the warning, as "!" does, but "-" and "." do not.
  struct Case {
    const char* line;
    std::vector<std::string> words;
    int odd;
  } cases[] = {
      {"help", {"HELP"}, 0},
      {"SLOT  STATUS", {"SLOT", "STATUS"}, 0},
      {"   lead  and trail   ", {"LEAD", "AND", "TRAIL"}, 0},
      {"HELP!", {"HELP!"}, 1},
      {"a-1 b.2", {"A-1", "B.2"}, 0},
      {"tab\tword", {"TAB\tWORD"}, 1},
      {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, 0},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 X", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "X"}, 0},
      {"", {}, 0},
      {"    ", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // CliLineSplit() takes a writable buffer, so each literal is copied before the call.
    std::string buf = c.line;
    CliWords w;
    EXPECT_EQ(CliLineSplit(buf.data(), &w), c.odd);
    ASSERT_EQ(w.n, static_cast<int>(c.words.size()));
    for (int i = 0; i < w.n; i++) EXPECT_EQ(w.word[i], c.words[static_cast<size_t>(i)]);
    // Words past the count must be empty strings, because a command may read an argument that was
    // not typed: RMEM alone reports address 0.
    for (int i = w.n; i < kCliWordCount; i++) EXPECT_STREQ(w.word[i], "");
  }
}

TEST(CliWords, Numbers) {
  struct Case {
    const char* word;
    int value;
  } cases[] = {{"0", 0},   {"42", 42},  {"-1", -1}, {"+7", 7},           {"12AB", 12},
               {"AB", 0},  {"", 0},     {"-", 0},   {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
               {"260", 260}};
  // Reading stops at the first character that is no digit, so 12AB gives 12 and AB gives 0, and
  // values beyond an int become its bound. 260 stays whole here; the cut to a byte happens in the
  // slot commands.
  for (const Case& c : cases) EXPECT_EQ(CliNumber(c.word), c.value) << c.word;
  EXPECT_EQ(CliNumber(nullptr), 0);
}

// ---------------------------------------------------------------- fixture
Lines gOut;
// The output hook is a plain function with no context argument, so the lines gather in a global.
// Each is copied into a string, and the caller may reuse its buffer.
void capture(const char* line) { gOut.push_back(line); }

// Everything a refused command must leave as it was.
struct Snapshot {
  std::vector<uint8_t> bytes;
  // Only the lengths of the three records are kept. Equal lengths mean nothing was added, as long
  // as nobody clears a record between two snapshots.
  size_t calls, sent, writes;
  static void add(std::vector<uint8_t>& v, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
  }
  static Snapshot take() {
    Snapshot s;
    // The tables are compared as raw memory, so a change in any field shows up without the test
    // naming the field.
    add(s.bytes, SlotCtl, sizeof SlotCtl);
    add(s.bytes, SliPortTable, sizeof SliPortTable);
    add(s.bytes, TrkPortTable, sizeof TrkPortTable);
    add(s.bytes, DspChannel, sizeof DspChannel);
    // This adds the pointer itself, not the image it points to: a changed selection is noticed,
    // changed image bytes are not.
    add(s.bytes, &DxtBbdImage, sizeof DxtBbdImage);
    add(s.bytes, &DxtBbdImageSize, sizeof DxtBbdImageSize);
    uint8_t flags[] = {HookDscTrace, SpiTrace, RxMsgTraceFlag, TxMsgTraceFlag, TswTrace, CidRxTraceFlag,
                       EnvMonitorEnabled};
    add(s.bytes, flags, sizeof flags);
    s.calls = CardDrvFakeCalls().size();
    s.sent = tolvtest::SendRecorder::sent.size();
    s.writes = gwSimBoard().writes().size();
    return s;
  }
  bool operator==(const Snapshot& o) const {
    return bytes == o.bytes && calls == o.calls && sent == o.sent && writes == o.writes;
  }
};

// Commands act on global tables and switches, so SetUp clears them and routes console output to
// gOut. A test then fits cards with cards(), runs a line with run(), and looks at the returned
// lines, the fake driver's calls and the tables.
struct CliCmdFixture : tolvtest::BoardFixture {
  void SetUp() override {
    BoardFixture::SetUp();
    // Parents stand before their children in the list because mkdir makes one level at a time.
    for (const char* d : {"mnt", "mnt/nand0", "mnt/nand0/GW", "mnt/nand1", "mnt/nand1/GW"})
      ::mkdir(dir.file(d).c_str(), 0755);
    CliSetOutput(capture);
    CardDrvFakeReset();
    std::memset(SliPortTable, 0, sizeof SliPortTable);
    std::memset(TrkPortTable, 0, sizeof TrkPortTable);
    DspServiceInit();
    SliHookParam = SliHookParamDefaults();
    DxtBbdImage = nullptr;
    DxtBbdImageSize = 0;
    HookDscTrace = SpiTrace = RxMsgTraceFlag = TxMsgTraceFlag = TswTrace = CidRxTraceFlag = 0;
    gOut.clear();
  }
  void TearDown() override {
    // Taking the hook out keeps console output of later tests from landing in gOut.
    CliSetOutput(nullptr);
    HookDscTrace = SpiTrace = RxMsgTraceFlag = TxMsgTraceFlag = TswTrace = CidRxTraceFlag = 0;
    DxtBbdImage = nullptr;
    DxtBbdImageSize = 0;
    BoardFixture::TearDown();
  }
  // Cards by slot (CARD_NONE for an empty slot), every card's slot in service.
  void cards(std::vector<uint8_t> types) {
    // Slots not named are filled with CARD_NONE, so cards({}) empties the whole board.
    types.resize(kTolvSlotCount, CARD_NONE);
    for (int s = 0; s < kTolvSlotCount; s++) {
      SlotCardType[s] = types[static_cast<size_t>(s)];
      SlotCtl[s].slotState = types[static_cast<size_t>(s)] == CARD_NONE ? SLOT_BLOCK : SLOT_SERVICE;
    }
  }
  // Runs one line; the console lines it wrote.
  static Lines run(const std::string& text) {
    // Clearing first means the result holds this line's output alone. It is returned by value, so
    // two runs can be compared in one expression.
    gOut.clear();
    std::vector<char> buf(text.begin(), text.end());
    // The interpreter gets a writable copy that ends in NUL, as a console line buffer would.
    buf.push_back('\0');
    CliCmdProc(buf.data());
    return gOut;
  }
  static std::vector<std::string> calls() {
    std::vector<std::string> v;
    for (const auto& c : CardDrvFakeCalls()) v.push_back(c.text);
    return v;
  }
  void writeFile(const std::string& rel, const std::string& bytes) {
    // Mode "wb" truncates, so writing the same path again replaces the file, which the size-limit
    // tests rely on. Through a symbolic link it would write to the link's target.
    FILE* f = fopen(dir.file(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
};

// ---------------------------------------------------------------- general commands
TEST_F(CliCmdFixture, HelpAndUnknownWords) {
  Lines help = {"WMEM ADDR BYTE", "READ ADDR", "READTEMP", "POWERCUT", "MONITOR ON/OFF", "FANHIGH",
                "FANLOW", "SETTEMP LOW HIGH CRIT FANLOW FANHIGH", "MSGR", "MSGT", "MSGO", "TSWT",
                "TSWO", "CIDR", "SHOWPARAM", "HOOKDSCT ON/OFF", "SPITRACE ON/OFF", "POWERRESET SLOT"};
  EXPECT_EQ(run("help"), help);
  EXPECT_EQ(run("  HeLp  "), help);
  // The odd character stays part of the word, so HELP! is not HELP: the warning appears and no
  // command runs.
  EXPECT_EQ(run("HELP!"), Lines{"Alphanumeric character available only"});
  EXPECT_EQ(run(""), Lines{});
  EXPECT_EQ(run("   "), Lines{});
  EXPECT_EQ(run("NOSUCH 1 2"), Lines{});
  EXPECT_EQ(run("SLOT NOSUCH"), Lines{});
  // Keywords must match as a whole; RING is an operating mode, RINGING is not. Such lines are
  // dropped without a message.
  EXPECT_EQ(run("SLI OPMODE RINGING 0 0"), Lines{});
  EXPECT_EQ(run("FAKEMSG SLIRING MAYBE 0 0"), Lines{});
  // The warning is written once and the line still runs.
  Lines warned = run("msgr#,");
  EXPECT_EQ(warned, Lines{"Alphanumeric character available only"});
  // Here the odd characters form a second word, which TSWT ignores, so the warning is followed by
  // the command's own line.
  Lines tsw = run("TSWT ;;");
  EXPECT_EQ(tsw, (Lines{"Alphanumeric character available only", "TSW Trace Enabled."}));
  EXPECT_EQ(TswTrace, 1);
  // A null line has to return quietly; the test would crash here otherwise.
  CliCmdProc(nullptr);
}

TEST_F(CliCmdFixture, ShowParamWithDefaults) {
  // The last entry of a group can carry its own line end, which shows as an empty line on the
  // console. It belongs to the expected text.
  Lines want = {"SLI HOOK DSC PARAM", "hookOnTime   = 1000ms", "hookOffTime  = 500ms", "hookFlashMin = 300ms",
                "hookFlashMax = 800ms\n", "SLI MW PARAM", "mwType       = 0", "mwOnTime     = 1000ms",
                "mwOffTime    = 1000ms\n", "TONE DET PARAM", "busyOnTime   = 500ms", "busyOffTime  = 500ms",
                "busyMargin   = 10", "nuCongOnTime = 250ms", "nuOffTime    = 250ms", "nuCongMargin = 10\n",
                "TRK TIMER", "ringDetTime   = 100ms", "noRingTime    = 4000ms", "coDiscDetTime = 2000ms",
                "hookFlashTime = 500ms"};
  EXPECT_EQ(run("SHOWPARAM"), want);
}

// The switches and trace commands: lines, and the switch they leave.
TEST_F(CliCmdFixture, Switches) {
  // Rows that act start from the opposite value; rows that must do nothing have the same value
  // before and after. The commands differ in strictness: HOOKDSCT needs exactly one argument,
  // while SPITRACE without one means off and extra words are ignored. MSGO appears twice because
  // it clears two switches and a row watches only one.
  struct Case {
    const char* line;
    Lines out;
    uint8_t* flag;
    uint8_t before, after;
  } cases[] = {
      {"HOOKDSCT ON", {"HOOK DSC TRACE ENABLED"}, &HookDscTrace, 0, 1},
      {"HOOKDSCT OFF", {"HOOK DSC  TRACE DISABLED"}, &HookDscTrace, 1, 0},
      {"HOOKDSCT X", {"HOOK DSC  TRACE DISABLED"}, &HookDscTrace, 1, 0},
      {"HOOKDSCT ON EXTRA", {}, &HookDscTrace, 0, 0},
      {"HOOKDSCT", {}, &HookDscTrace, 1, 1},
      {"SPITRACE ON", {"SPI TRACE ENABLED"}, &SpiTrace, 0, 1},
      {"SPITRACE", {"SPI TRACE DISABLED"}, &SpiTrace, 1, 0},
      {"SPITRACE ON MORE", {"SPI TRACE ENABLED"}, &SpiTrace, 0, 1},
      {"MONITOR OFF", {"Temperature, Fan Monitor Off."}, &EnvMonitorEnabled, 1, 0},
      {"MONITOR ON", {"Temperature, Fan Monitor On."}, &EnvMonitorEnabled, 0, 1},
      {"MONITOR", {}, &EnvMonitorEnabled, 1, 1},
      {"CIDR", {"CID Rx Trace Enabled."}, &CidRxTraceFlag, 0, 1},
      {"CIDR", {"CID Rx Trace Disabled."}, &CidRxTraceFlag, 1, 0},
      {"MSGR", {"Rx Message Trace Enabled."}, &RxMsgTraceFlag, 0, 1},
      {"MSGT", {"Tx Message Trace Enabled."}, &TxMsgTraceFlag, 0, 1},
      {"MSGO", {"Rx/Tx Message Trace Disabled."}, &RxMsgTraceFlag, 1, 0},
      {"MSGO", {"Rx/Tx Message Trace Disabled."}, &TxMsgTraceFlag, 1, 0},
      {"TSWT", {"TSW Trace Enabled."}, &TswTrace, 0, 1},
      {"TSWO", {"TSW Trace Disabled."}, &TswTrace, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    *c.flag = c.before;
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_EQ(*c.flag, c.after);
  }
}

TEST_F(CliCmdFixture, BoardEnvironmentAndPower) {
  i2c().temperature = 41;
  EXPECT_EQ(run("READTEMP"), Lines{"Temperature : 41"});
  i2c().temperature = -5;
  EXPECT_EQ(run("READTEMP"), Lines{"Temperature : -5"});
  i2c().sensorFail = 1;
  EXPECT_EQ(run("READTEMP"), Lines{"Temperature : err"});
  i2c().sensorFail = 0;

  EXPECT_EQ(run("SETTEMP 60 65 80 40 55"), (Lines{"tLow:60 tHot:65 tCrit:80 tFanSpdDown:40 tFanSpdUp:55"}));
  EXPECT_EQ(TempNormal, 60);
  EXPECT_EQ(TempHigh, 65);
  EXPECT_EQ(TempCrit, 80);
  EXPECT_EQ(TempFanDown, 40);
  EXPECT_EQ(TempFanUp, 55);
  // Four numbers are one too few: no line is written and the limits set above stay.
  EXPECT_EQ(run("SETTEMP 1 2 3 4"), Lines{});
  EXPECT_EQ(TempNormal, 60);
  // A sixth number is ignored, a word without digits counts as 0, and the values are neither
  // range-checked nor compared with each other.
  EXPECT_EQ(run("SETTEMP 1000 -3 x 4 5 6"), (Lines{"tLow:1000 tHot:-3 tCrit:0 tFanSpdDown:4 tFanSpdUp:5"}));

  EXPECT_EQ(run("FANLOW"), Lines{"Fan Speed Set to Low"});
  EXPECT_EQ(FanMode, FAN_MODE_LOW);
  EXPECT_EQ(i2c().fan[0].regs[kFanRegSpeed], kFanSpeedLowValue);
  EXPECT_EQ(i2c().fan[1].regs[kFanRegSpeed], kFanSpeedLowValue);
  EXPECT_EQ(run("FANHIGH"), Lines{"Fan Speed Set to High"});
  EXPECT_EQ(FanMode, FAN_MODE_HIGH);
  EXPECT_EQ(i2c().fan[1].regs[kFanRegSpeed], kFanSpeedHighValue);
  EXPECT_EQ(run("RESETFAN"), (Lines{"Fan1 Config Reset Complete", "Fan2 Config Reset Complete"}));
  i2c().fan[1].fail = 1;
  // The second fan's failure is not announced on the console; its line is simply absent, while the
  // first fan is still reset.
  EXPECT_EQ(run("RESETFAN"), Lines{"Fan1 Config Reset Complete"});
  i2c().fan[1].fail = 0;
  // READFAN writes nothing to the console, so the growing transfer count is the evidence that it
  // reached the bus.
  uint32_t before = i2c().transfers;
  EXPECT_EQ(run("READFAN"), Lines{});
  EXPECT_GT(i2c().transfers, before);
  EXPECT_EQ(run("RESETPOWER"), Lines{});
  EXPECT_EQ(i2c().power[kPowerCtlResetReg], 0xFF);

  // Checked first so that the result after POWERCUT means something. The command comes last
  // because the board is off from then on.
  EXPECT_FALSE(gwSimBoard().boardOff());
  EXPECT_EQ(run("POWERCUT"), Lines{"POWER CUT!!!"});
  EXPECT_TRUE(gwSimBoard().boardOff());
}

TEST_F(CliCmdFixture, RegisterReadAndWrite) {
  gwSimBoard().poke(0x11C00800, 0x5A);
  EXPECT_EQ(run("RMEM 11C00800"), Lines{"0x11C00800 -> 0x5A"});
  EXPECT_EQ(run("rmem 11c00800"), Lines{"0x11C00800 -> 0x5A"});
  // The 0x prefix stops the hex digits: address 0, outside the windows.
  EXPECT_EQ(run("RMEM 0X11C00800"), Lines{"0x00000000 -> 0xFF"});
  // Only the low byte is written: 1A5 becomes A5.
  EXPECT_EQ(run("WMEM 11C00861 1A5"), Lines{"0x11C00861 <- 0xA5"});
  EXPECT_EQ(writesTo(0x11C00861), std::vector<uint32_t>{0xA5});
  EXPECT_EQ(run("WMEM 12345678 01"), Lines{"0x12345678 <- 0x01"});
  // The missing address is an empty word, which reads as 0.
  EXPECT_EQ(run("RMEM"), Lines{"0x00000000 -> 0xFF"});
}

TEST_F(CliCmdFixture, SlotCommands) {
  cards({CARD_4SLU, CARD_4TRU});
  SlotCtl[2].slotState = SLOT_INIT_FAIL;
  // 42 is no known state, which makes the status list fall back to UNKNOWN.
  SlotCtl[3].slotState = 42;
  EXPECT_EQ(run("SLOT STATUS"),
            (Lines{"    SLOT STATUS", "SLOT 0x00 STATUS : ", "SERVICE", "SLOT 0x01 STATUS : ", "SERVICE",
                   "SLOT 0x02 STATUS : ", "INIT FAIL", "SLOT 0x03 STATUS : ", "UNKNOWN"}));
  EXPECT_EQ(run("SLOT  STATUS"), run("SLOT STATUS"));

  for (auto& c : SlotCtl) c.retryCount = 3;
  EXPECT_EQ(run("SLOT START 4"), Lines{"SLOT Number Input Error. Input:4 MAX:4"});
  // The slot number is cut to a byte before the check, so 260 is reported as 4 and -1 as 255.
  EXPECT_EQ(run("SLOT START 260"), Lines{"SLOT Number Input Error. Input:4 MAX:4"});
  EXPECT_EQ(run("SLOT START -1"), Lines{"SLOT Number Input Error. Input:255 MAX:4"});
  // Beyond an int the number is its bound before the byte is taken.
  EXPECT_EQ(run("SLOT START 4294967296"), Lines{"SLOT Number Input Error. Input:255 MAX:4"});
  EXPECT_EQ(SlotCtl[0].slotState, SLOT_SERVICE);
  // 256 cut to a byte is 0, a valid slot, so this line does start slot 0. The neighbour's retry
  // count of 3 shows that only the addressed slot is reset.
  EXPECT_EQ(run("SLOT START 256"), Lines{});
  EXPECT_EQ(SlotCtl[0].slotState, SLOT_INIT_TRIGGER);
  EXPECT_EQ(SlotCtl[0].retryCount, 0u);
  EXPECT_EQ(SlotCtl[1].retryCount, 3u);
  EXPECT_EQ(run("SLOT RECOVERY 1"), Lines{});
  EXPECT_EQ(SlotCtl[1].slotState, SLOT_RECOVERY_REQ);
  EXPECT_EQ(run("SLOT RECOVERY 9"), Lines{"SLOT Number Input Error. Input:9 MAX:4"});
  EXPECT_EQ(run("SLOT RECOVERY ALL"), Lines{});
  // ALL covers the empty slots 2 and 3 too, not only those with a card.
  for (const auto& c : SlotCtl) EXPECT_EQ(c.slotState, SLOT_RECOVERY_REQ);
  EXPECT_EQ(run("SLOT START ALL"), Lines{});
  for (const auto& c : SlotCtl) {
    EXPECT_EQ(c.slotState, SLOT_INIT_TRIGGER);
    EXPECT_EQ(c.retryCount, 0u);
  }

  // A leftover time must be cleared along with the state change, since the power-reset steps are
  // timed from the start of the sequence.
  SlotCtl[2].powerSeqTimerMs = 1234;
  EXPECT_EQ(run("POWERRESET 2"), Lines{"SLOT 2 Power Reset Triggered."});
  EXPECT_EQ(SlotCtl[2].slotState, SLOT_POWER_RESET);
  EXPECT_EQ(SlotCtl[2].powerSeqTimerMs, 0u);
  EXPECT_EQ(run("POWERRESET 4"), Lines{"Slot Number Input Error."});
}

TEST_F(CliCmdFixture, ToneTestSendsTheToneCommands) {
  EXPECT_EQ(run("TONETEST"), Lines{});
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(tolvtest::SendRecorder::sent.empty());
  for (const auto& s : tolvtest::SendRecorder::sent) {
    EXPECT_EQ(s.index, TOLV_BLK_ADSPB);
    EXPECT_EQ(s.body.size(), kDspMsgLen);
  }
}

// ---------------------------------------------------------------- SLI and TRK
TEST_F(CliCmdFixture, LineCommandsReachTheDrivers) {
  // The layout gives the rows their upper port limits: port 3 on the four-port cards, 39 on slot 1
  // and 19 on slot 3.
  cards({CARD_4SLU, CARD_40SLI, CARD_4TRU, CARD_40SLI_20});
  struct Case {
    const char* line;
    Lines out;
    std::vector<std::string> calls;
  } cases[] = {
      {"SLI OPMODE RING 0 3", {"Slot 0 Port 3 OPMODE is set to Ringburst."}, {"SliLineModeRing(0,3)"}},
      {"SLI OPMODE STANDBY 0 1", {"Slot 0 Port 1 OPMODE is set to Standby"}, {"SliLineModeStandby(0,1)"}},
      {"SLI OPMODE ACTIVE 1 39", {"Slot 1 Port 39 OPMODE is set to Active"}, {"SliLineModeActive(1,39)"}},
      {"SLI OPMODE DISABLED 3 19", {"Slot 3 Port 19 OPMODE is set to Disabled"}, {"SliLineModeDisabled(3,19)"}},
      {"sli opmode prs 0 0", {"Slot 0 Port 0 OPMODE is set to PRS"}, {"SliLineModePrs(0,0)"}},
      {"SLI PCM ON 0 2", {"S:0 P:2 PCM Enabled"}, {"SliPcmOn(0,2)"}},
      {"SLI PCM OFF 0 2", {"S:0 P:2 PCM Disabled"}, {"SliPcmOff(0,2)"}},
      {"SLI DTMFR ON 0 1", {"S:0 P:1 DTMF Receiver Enabled"}, {"SliDtmfRcvOn(0,1)"}},
      {"SLI DTMFR X 0 1", {"S:0 P:1 DTMF Receiver Disabled"}, {"SliDtmfRcvOff(0,1)"}},
      {"TRK OPMODE HOOKOFF 2 3", {"Slot 2 Port 3 OPMODE is set to HOOKOFF."}, {"TrkHookOff(2,3)"}},
      {"TRK OPMODE HOOKON 2 0", {"Slot 2 Port 0 OPMODE is set to HOOKON."}, {"TrkHookOn(2,0)"}},
      {"SLI GAIN 0 3 -40 10", {"SLOT:0 PORT:3 Gain Set Success"}, {"SliGainCmd4sli(0,3,-40,10)"}},
      {"SLI GAIN 0 1 241 0", {"Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10"},
       {"SliGainCmd4sli(0,1,241,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The fake collects calls until told otherwise, so they are dropped before each row. The last
    // gain row shows that the range is not tested before the driver: 241 reaches SliGainCmd4sli()
    // and the error line appears as well.
    CardDrvFakeClearCalls();
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(CliCmdFixture, PortRecordCommands) {
  cards({CARD_4SLU, CARD_40SLI});
  EXPECT_EQ(run("SLI MWTEST ON 0 2"), Lines{"SLI MW Start."});
  EXPECT_EQ(SliPortTable[0][2].mwReq, 1);
  EXPECT_EQ(run("SLI MWTEST OFF 0 2"), Lines{"SLI MW Stop."});
  EXPECT_EQ(SliPortTable[0][2].mwReq, 0);
  EXPECT_EQ(run("SLI MWTEST ON 1 3"), Lines{"SLI MW Start."});
  EXPECT_EQ(SliPortTable[1][3].mwReq, 1);

  // 127 is the highest accepted last argument; the refusal table below holds 128.
  EXPECT_EQ(run("SLI CALLWAIT 0 1 127"), Lines{"SLI Call Waiting Tone Generated."});
  EXPECT_EQ(SliPortTable[0][1].cwActive, 1);
  EXPECT_EQ(SliPortTable[0][1].cwPhase, 1u);
  EXPECT_EQ(SliPortTable[0][1].cwMsgPort, 127);

  EXPECT_EQ(run("SLI CIDTEST 0 3"), Lines{"SLI CID Test Start."});
  EXPECT_EQ(SliPortTable[0][3].ringReq, 1);
  EXPECT_EQ(SliPortTable[0][3].cidNumberLen, 11);
  EXPECT_EQ(SliPortTable[0][3].portState, SLI_PORT_RINGING);
}

// Every refused form: its line, and nothing changed anywhere.
TEST_F(CliCmdFixture, RefusedArgumentsChangeNothing) {
  // Many rows stand one step past a limit: slot 4, port 4 on a four-port card, port 40 on a
  // 40-port card, tone 12, DSP channel 82, or 64 for tone detection. Port 4 of the 40-port card is
  // refused by the commands that work on port records, though OPMODE accepts it. Other rows name a
  // card of the wrong kind or an empty slot, or give a wrong number of arguments. The wording
  // differs by command, and some refuse silently.
  struct Case {
    const char* line;
    Lines out;
  } cases[] = {
      {"SLI OPMODE RING 0 4", {"Slot 0 Port 4 Input error."}},
      {"SLI OPMODE RING 4 0", {"SLOT No Error."}},
      {"SLI OPMODE ACTIVE 1 40", {"Slot 1 Port 40 Input error."}},
      {"SLI OPMODE ACTIVE 3 20", {"Slot 3 Port 20 Input error."}},
      {"SLI OPMODE STANDBY 2 0", {"Slot 2 Port 0 Input error."}},
      {"SLI OPMODE PRS -1 0", {"SLOT No Error."}},
      {"SLI CIDTEST 0 4", {"Slot 0 Port 4 Input error."}},
      {"SLI CIDTEST 4 0", {"Slot 4 Port 0 Input error."}},
      {"SLI CIDTEST 1 4", {"Slot 1 Port 4 Input error."}},
      {"SLI CIDTEST 2 0", {"Slot 2 Port 0 Input error."}},
      {"SLI MWTEST ON 0 4", {}},
      {"SLI MWTEST ON 1 5", {}},
      {"SLI MWTEST ON 4 0", {}},
      {"SLI PCM ON 4 0", {"SLOT No Error."}},
      {"SLI PCM ON 0 4", {"Slot 0 Port 4 Input error."}},
      {"SLI DTMFR ON 0 200", {"Slot 0 Port 200 Input error."}},
      {"SLI DTMFR OFF 7 0", {"SLOT No Error."}},
      {"SLI CALLWAIT 4 0 1", {"SLOT No Error."}},
      {"SLI CALLWAIT 0 4 1", {}},
      {"SLI CALLWAIT 1 4 1", {}},
      {"SLI CALLWAIT 0 0 128", {}},
      {"SLI GAIN 1 0 0 0", {"Slot input error"}},
      {"SLI GAIN 4 0 0 0", {"Slot input error"}},
      {"SLI GAIN 0 4 0 0", {"Port input error"}},
      {"SLI GAIN 0 0 0", {}},
      {"SLI GAIN 0 0 0 0 0", {}},
      {"TRK OPMODE HOOKOFF 0 0", {"Slot 0 Port 0 Input error."}},
      {"TRK OPMODE HOOKON 2 4", {"Slot 2 Port 4 Input error."}},
      {"TRK OPMODE HOOKON 4 0", {"SLOT No Error."}},
      {"TRK COEFSET 2 4", {"Slot 2 Port 4 Input error."}},
      {"TRK COEFSET 1 0", {"Slot 1 Port 0 Input error."}},
      {"TRK COEFSET 2 0 9", {}},
      {"POWERRESET 255", {"Slot Number Input Error."}},
      {"FAKEMSG SLIRING ON 0 4", {"Slot 0 Port 4 Input error."}},
      {"FAKEMSG SLIRING ON 4 0", {"Slot 4 Port 0 Input error."}},
      {"FAKEMSG SLIRING OFF 2 0", {"Slot 2 Port 0 Input error."}},
      {"FAKEMSG SLINORING ON 1 4", {"Slot 1 Port 4 Input error."}},
      {"FAKEMSG SLINORING OFF 3 0", {"Slot 3 Port 0 Input error."}},
      {"FAKEMSG SLILOOPOPEN 0 9", {"Slot 0 Port 9 Input error."}},
      {"FAKEMSG SLILOOPOPEN 0 0 1", {}},
      {"FAKEMSG SLIMW ON 2 0", {"Slot 2 Port 0 Input error."}},
      {"FAKEMSG SLIMW ON 0 0 1", {}},
      {"FAKEMSG TONEGEN 4 0 1 1", {"Slot 4 Port 0 Input error."}},
      {"FAKEMSG TONEGEN 0 4 1 1", {"Slot 0 Port 4 Input error."}},
      {"FAKEMSG TONEGEN 0 0 12 1", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG TONEGEN 0 0 1 82", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG TONEGEN 0 0 1", {}},
      {"FAKEMSG TONESTOP 0 5 1", {"Slot 0 Port 5 Input error."}},
      {"FAKEMSG TONESTOP 0 0 82", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG DIALPULSE 0 0", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG DIALPULSE 2 4", {"Slot 2 Port 4 Input error."}},
      {"FAKEMSG DIALPULSE 6 0", {"Slot 6 Port 0 Input error."}},
      {"FAKEMSG DTMFSEND 0 1 82", {"Slot 0 Port 1 Input error."}},
      {"FAKEMSG DTMFSEND 0 4 5", {"Slot 0 Port 4 Input error."}},
      {"FAKEMSG DTMFSEND 4 1 5", {"Slot 4 Port 1 Input error."}},
      {"FAKEMSG TONEDET ON 0 0 1", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG TONEDET OFF 0 0 1", {"Slot 0 Port 0 Input error."}},
      {"FAKEMSG TONEDET ON 2 4 1", {"Slot 2 Port 4 Input error."}},
      {"FAKEMSG TONEDET ON 2 0 64", {"Slot 2 Port 0 Input error."}},
      {"FAKEMSG TONEDET OFF 2 0 200", {"Slot 2 Port 0 Input error."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The board is set up afresh for each row, so a row that did change something cannot spoil the
    // next one.
    cards({CARD_4SLU, CARD_40SLI, CARD_4TRU, CARD_NONE});
    std::memset(SliPortTable, 0, sizeof SliPortTable);
    // Taken after the preparation above, so that only the command itself can make a difference.
    Snapshot before = Snapshot::take();
    EXPECT_EQ(run(c.line), c.out);
    EXPECT_TRUE(Snapshot::take() == before);
  }
}

// A refused line's words in the log: a line end, a carriage return or a
// terminal control typed into a word is shown escaped inside the refusal's
// line, and no line of the log begins with what the word tried to forge.
TEST_F(CliCmdFixture, RefusedWordsStayInsideTheirLogLine) {
  // The console's refusals share one rate limit: a clock set back gives
  // this test a burst of its own.
  gwSetClock(gwManualClock);
  gwManualClockSet(1000, 0);
  // Shaped like the time at the start of a log line, so an unescaped line end before it would make
  // the rest look like a separate entry.
  const std::string forged = "14:08:00.0000";
  struct Case {
    std::string line;
    std::string shown;  // the refusal's line as the log shows it
  } cases[] = {
      {"POWERRESET 255\n" + forged + "\tCRI", "[CliCmdProc] POWERRESET 255\\n14:08:00.0000\\tCRI: input refused\n"},
      {"POWERRESET 255\r\n" + forged, "[CliCmdProc] POWERRESET 255\\r\\n14:08:00.0000: input refused\n"},
      {"POWERRESET 255\x1b[2K\r" + forged, "[CliCmdProc] POWERRESET 255\\x1b[2K\\r14:08:00.0000: input refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The control character raises the warning, and the number still reads as 255 because reading
    // stops there. The line is therefore refused for its slot, which is what puts the typed words
    // into the log.
    EXPECT_EQ(run(c.line), Lines({"Alphanumeric character available only", "Slot Number Input Error."}));
    EXPECT_EQ(logCount(c.shown), 1) << logText();
  }
  EXPECT_EQ(gwtest::forgedLogLine(logText(), forged), "") << logText();
  // The clock is a global, so tests that run later need the normal one back. The checks above are
  // EXPECTs, so a failure among them still reaches this line.
  gwSetClock(nullptr);
}

// ---------------------------------------------------------------- FAKEMSG
TEST_F(CliCmdFixture, FakeSliMessages) {
  cards({CARD_4SLU, CARD_4TRU, CARD_40SLI_20});
  EXPECT_EQ(run("FAKEMSG SLIRING ON 0 1"), Lines{"Slot 0 Port 1 Fake SLI Ring On Msg Generated."});
  // A reference into the table, so the checks below see the record as the command left it.
  const SliPort& p = SliPortTable[0][1];
  EXPECT_EQ(p.portState, SLI_PORT_RINGING);
  EXPECT_EQ(p.ringReq, 1);
  EXPECT_EQ(p.ringCadence, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.cidDate), p.cidDateLen), "07091705");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.cidNumber), p.cidNumberLen), "01012345678");
  std::string name(reinterpret_cast<const char*>(p.cidName), p.cidNameLen);
  EXPECT_EQ(name.size(), 12u);
  EXPECT_EQ(std::count(name.begin(), name.end(), ' '), 2);
  EXPECT_EQ(run("FAKEMSG SLIRING OFF 0 1"), Lines{"Slot 0 Port 1 Fake SLI Ring Off Msg Generated."});
  EXPECT_EQ(SliPortTable[0][1].portState, SLI_PORT_RING_END);

  EXPECT_EQ(run("FAKEMSG SLINORING ON 2 3"), Lines{"Slot 2 Port 3 Fake SLI Ring On Msg Generated."});
  // SLINORING prints the same text as SLIRING; the difference is in the record, where the cadence
  // is kSliCadenceByCard instead of 0.
  EXPECT_EQ(SliPortTable[2][3].ringCadence, kSliCadenceByCard);
  EXPECT_EQ(run("FAKEMSG SLINORING OFF 2 3"), Lines{"Slot 2 Port 3 Fake SLI Ring Off Msg Generated."});

  SliPortTable[0][2].portState = SLI_PORT_TALK;
  EXPECT_EQ(run("FAKEMSG SLILOOPOPEN 0 2"), Lines{"Slot 0 Port 2 Fake SLI Loop Open Msg Generated."});
  // The port was put in TALK above; the message moves it on to the start of the loop opening and
  // stores a time of 2000.
  EXPECT_EQ(SliPortTable[0][2].portState, SLI_PORT_LOOP_OPEN_START);
  EXPECT_EQ(SliPortTable[0][2].loopOpenTime, 2000u);

  EXPECT_EQ(run("FAKEMSG SLIMW ON 0 3"), Lines{"Slot 0 Port 3 Fake SLI MW On Msg Generated."});
  EXPECT_EQ(SliPortTable[0][3].mwReq, 1);
  EXPECT_EQ(run("FAKEMSG SLIMW OFF 0 3"), Lines{"Slot 0 Port 3 Fake SLI MW Off Msg Generated."});
  EXPECT_EQ(SliPortTable[0][3].mwReq, 0);
}

TEST_F(CliCmdFixture, FakeRingAllStopsAtTheRecords) {
  cards({CARD_4SLU, CARD_4TRU, CARD_40SLI});
  Lines want;
  // Slot 1 holds a trunk card and is passed over. Slot 2 has 40 ports, but only ports 0 to 3 are
  // rung, which gives eight lines in all.
  for (int s : {0, 2})
    for (int p = 0; p < 4; p++)
      want.push_back("Slot " + std::to_string(s) + " Port " + std::to_string(p) + " Fake SLI Ring On Msg Generated.");
  EXPECT_EQ(run("FAKEMSG SLIRING ON ALL"), want);
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(SliPortTable[0][p].ringReq, 1);
    EXPECT_EQ(SliPortTable[2][p].ringReq, 1);
    EXPECT_EQ(SliPortTable[1][p].ringReq, 0);
  }
  Lines off = run("FAKEMSG SLIRING OFF ALL");
  ASSERT_EQ(off.size(), 8u);
  // Four lines belong to each slot, so index 5 is the second line of slot 2, its port 1.
  EXPECT_EQ(off[5], "Slot 2 Port 1 Fake SLI Ring Off Msg Generated.");
  EXPECT_EQ(SliPortTable[2][3].portState, SLI_PORT_RING_END);
  cards({});
  EXPECT_EQ(run("FAKEMSG SLIRING ON ALL"), Lines{});
}

TEST_F(CliCmdFixture, FakeDspAndTrunkMessages) {
  cards({CARD_4SLU, CARD_4TRU});
  EXPECT_EQ(run("FAKEMSG DTMFSEND 0 1 5"), Lines{"Slot 0 Port 1 DSP 5 Fake DTMF Send Msg Generated."});
  EXPECT_EQ(DspChannel[5].dtmfActive, 1);
  // The line port is slot times four plus port: 0 * 4 + 1 here, and 4 for slot 1 port 0 further
  // down.
  EXPECT_EQ(DspChannel[5].linePort, 1);
  // Counts the digits waiting in the ring. Adding the ring length before the modulo keeps the
  // result right when the write index has wrapped below the read index.
  EXPECT_EQ((DspChannel[5].digitWr + kDspDigitRingLen - DspChannel[5].digitRd) % kDspDigitRingLen, 10);
  // 81 is the last DSP channel accepted; the refusal table has 82.
  EXPECT_EQ(run("FAKEMSG DTMFSEND 0 1 81"), Lines{"Slot 0 Port 1 DSP 81 Fake DTMF Send Msg Generated."});

  EXPECT_EQ(run("FAKEMSG TONEGEN 1 2 11 7"), Lines{"Slot 1 Port 2 Fake ToneGen Msg Generated."});
  EXPECT_EQ(DspChannel[7].cpToneReq, 1);
  EXPECT_EQ(DspChannel[7].cpToneIdx, 11);
  EXPECT_EQ(run("FAKEMSG TONESTOP 1 2 7"), Lines{"Slot 1 Port 2 Fake ToneOff Msg Generated."});
  EXPECT_EQ(DspChannel[7].cpToneStop, 1);

  EXPECT_EQ(run("FAKEMSG DIALPULSE 1 3"), Lines{"Slot 1 Port 3 Fake Dialpulse Send Msg Generated."});
  const TrkPort& t = TrkPortTable[1][3];
  // The count is asserted before the ring is read, so the comparison below looks only at digits
  // that were written.
  ASSERT_EQ(t.dialWr, 4);
  EXPECT_EQ(std::vector<uint8_t>(t.dialRing, t.dialRing + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  EXPECT_EQ(run("FAKEMSG TONEDET ON 1 0 63"), Lines{"Slot 1 Port 0 DSP 63 Fake Tone Det Start Msg Generated."});
  EXPECT_EQ(DspChannel[63].toneIndReq, 1);
  EXPECT_EQ(DspChannel[63].linePort, 4);
  EXPECT_EQ(run("FAKEMSG TONEDET OFF 1 0 63"), Lines{"Slot 1 Port 0 DSP 63 Fake Tone Det Stop Msg Generated."});
  EXPECT_EQ(DspChannel[63].toneIndStop, 1);

  tolvtest::SendRecorder::sent.clear();
  EXPECT_EQ(run("FAKEMSG POWERCUT"), Lines{});
  std::vector<std::string> sent = sentSummary(false);
  ASSERT_EQ(sent.size(), 1u);
  // rfind() with position 0 can match only at the start, so this tests for the prefix "45/".
  EXPECT_EQ(sent[0].rfind("45/", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find(" POWER CUT by Command"), std::string::npos) << sent[0];
}

// ---------------------------------------------------------------- UPDATEBBD
TEST_F(CliCmdFixture, UpdateBbdTakesOnlyAnImageThatPassesTheCheck) {
  const std::string file = "mnt/nand0/GW/dxt_bbd";
  EXPECT_EQ(run("UPDATEBBD"), Lines{"File not found. update /mnt/nand0/GW/dxt_bbd file!"});
  EXPECT_EQ(DxtBbdImage, nullptr);

  // A failing image: its code, the selection stays.
  std::string image(402, '\x5A');
  writeFile(file, image);
  // The check's result is set by hand in the fake, so the image bytes need not form a real image.
  // The recorded call shows which length was handed over.
  CardDrvFakeSetResult("DxtBbdCheck", 263);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"BBD check failed: 263"});
  EXPECT_EQ(DxtBbdImage, nullptr);
  EXPECT_EQ(DxtBbdImageSize, 0u);
  EXPECT_EQ(calls(), std::vector<std::string>{"DxtBbdCheck(402)"});

  // A passing one replaces the buffer and the selection.
  CardDrvFakeSetResult("DxtBbdCheck", kDxtBbdCheckGood);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"BBD Read End. Size:402. Input SLOT START CMD!"});
  EXPECT_EQ(DxtBbdImage, DxtBbdUpdateBuf);
  EXPECT_EQ(DxtBbdImageSize, 402u);
  // The whole buffer is compared, not just the size, so a short or shifted copy would be noticed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DxtBbdUpdateBuf), 402), image);

  // A later failing one leaves that image whole.
  writeFile(file, std::string(10, '\x11'));
  CardDrvFakeSetResult("DxtBbdCheck", 259);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"BBD check failed: 259"});
  EXPECT_EQ(DxtBbdImageSize, 402u);
  // The first byte is still that of the 402-byte image: a refused file must not reach
  // DxtBbdUpdateBuf, because DxtBbdImage points into it.
  EXPECT_EQ(DxtBbdUpdateBuf[0], 0x5A);

  // Exactly the buffer is taken; one byte more is refused unchecked.
  CardDrvFakeSetResult("DxtBbdCheck", kDxtBbdCheckGood);
  writeFile(file, std::string(kDxtBbdUpdateMax, '\x22'));
  EXPECT_EQ(run("UPDATEBBD"), Lines{"BBD Read End. Size:10240. Input SLOT START CMD!"});
  writeFile(file, std::string(kDxtBbdUpdateMax + 1, '\x33'));
  CardDrvFakeClearCalls();
  EXPECT_EQ(run("UPDATEBBD"), Lines{"File too large. Size:10241 MAX:10240"});
  // The size is refused before DxtBbdCheck() is called, and the 10240-byte image loaded just
  // before stays selected.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(DxtBbdImageSize, kDxtBbdUpdateMax);
  EXPECT_EQ(DxtBbdUpdateBuf[0], 0x22);

  // A symbolic link or a folder in the file's place is not followed.
  ASSERT_EQ(::unlink(dir.file(file).c_str()), 0);
  writeFile("elsewhere", std::string(100, '\x44'));
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(file).c_str()), 0);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"File not found. update /mnt/nand0/GW/dxt_bbd file!"});
  ASSERT_EQ(::unlink(dir.file(file).c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file(file).c_str(), 0755), 0);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"File not found. update /mnt/nand0/GW/dxt_bbd file!"});
  ASSERT_EQ(::rmdir(dir.file(file).c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a command that treated
  // it as an ordinary file would hang here.
  ASSERT_EQ(::mkfifo(dir.file(file).c_str(), 0600), 0);
  EXPECT_EQ(run("UPDATEBBD"), Lines{"File not found. update /mnt/nand0/GW/dxt_bbd file!"});
  EXPECT_EQ(DxtBbdImageSize, kDxtBbdUpdateMax);
}

// ---------------------------------------------------------------- TRK COEFSET
// A coefficient text: each section's tag, then its data bytes as two hex
// digits and a blank each, 13 characters after the tag's "(".
std::string section(const std::string& tag, const std::vector<uint8_t>& data) {
  // A three-character tag such as "(80" and ten dashes make 13 characters, so the first digit
  // stands at offset 13 from the bracket.
  std::string s = tag + std::string(10, '-');  // data starts 13 after the "("
  // Room for two digits, the blank and the closing NUL.
  char b[4];
  for (uint8_t d : data) {
    snprintf(b, sizeof b, "%02X ", d);
    s += b;
  }
  return s + "\n";
}

// Formats one record as the console shows it, including the blank after the last byte, so the
// strings can be compared directly.
std::string setLine(const uint8_t* rec) {
  std::string s;
  char b[4];
  for (int i = 0; i < kTrkCoefRecordLen; i++) {
    snprintf(b, sizeof b, "%02X ", rec[i]);
    s += b;
  }
  return s;
}

TEST_F(CliCmdFixture, CoefficientTextSections) {
  uint8_t set[kTrkCoefSetLen];
  // No text: the built-in set.
  TrkCoefSetFromText("", 0, set);
  EXPECT_EQ(0, std::memcmp(set, TrkCoefDefaultSet, sizeof set));
  // A record is a head of three bytes followed by data, so this is the 15th data byte of record 2.
  // In the head of record 0, 80 02 FF, the second byte matches its two data bytes; for record 11
  // that byte is 0.
  EXPECT_EQ(set[2 * kTrkCoefRecordLen + 3 + 14], 0x01);
  EXPECT_EQ(set[11 * kTrkCoefRecordLen + 1], 0);

  std::vector<uint8_t> d84(15), d50 = {0x77};
  for (int i = 0; i < 15; i++) d84[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  // The tags choose the records: (80 fills record 0, (84 record 2 and (50 record 8.
  std::string good = section("(80", {0x12, 0x34}) + section("(84", d84) + section("(50", d50);
  TrkCoefSetFromText(good.data(), static_cast<uint32_t>(good.size()), set);
  EXPECT_EQ(set[3], 0x12);
  EXPECT_EQ(set[4], 0x34);
  EXPECT_EQ(0, std::memcmp(set + 2 * kTrkCoefRecordLen + 3, d84.data(), 15));
  EXPECT_EQ(set[8 * kTrkCoefRecordLen + 3], 0x77);
  // Untouched records and the heads keep their bytes.
  EXPECT_EQ(0, std::memcmp(set + kTrkCoefRecordLen, TrkCoefDefaultSet + kTrkCoefRecordLen, kTrkCoefRecordLen));
  // The text supplies data only; the head in front of it must survive the load.
  EXPECT_EQ(set[0], 0x80);
  EXPECT_EQ(set[1], 2);
  EXPECT_EQ(set[2], 0xFF);

  // In the (80 text the digits stand at offsets 13, 14, 16 and 17. Replacing 16 or 17 spoils only
  // the second byte, and cutting to 17 characters drops its last digit.
  struct Bad {
    const char* what;
    std::string text;
  } bad[] = {
      {"bad digit", section("(80", {0x12, 0x34}).replace(16, 1, "G")},
      {"blank digit", section("(80", {0x12, 0x34}).replace(13, 1, " ")},
      {"text ends in the data", section("(80", {0x12, 0x34}).substr(0, 17)},
      {"tag at the very end", "xxxx(80"},
      {"tag only in part", "(8"},
      {"tag missing", section("(81", {0x12, 0x34})},
      {"a NUL in the data", section("(80", {0x12, 0x34}).replace(17, 1, std::string(1, '\0'))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    TrkCoefSetFromText(b.text.data(), static_cast<uint32_t>(b.text.size()), set);
    // One bad digit refuses the whole section, so the valid first byte 0x12 is not taken either.
    // As set still holds the earlier good load at the first row, this also shows that each call
    // starts again from the default set.
    EXPECT_EQ(0, std::memcmp(set, TrkCoefDefaultSet, sizeof set));
  }
  // Lower-case digits are hex digits too; the first tag counts.
  std::string twice = section("(96", {0xab, 0xcd}) + section("(96", {0x01, 0x02});
  TrkCoefSetFromText(twice.data(), static_cast<uint32_t>(twice.size()), set);
  EXPECT_EQ(set[6 * kTrkCoefRecordLen + 3], 0xAB);
  EXPECT_EQ(set[6 * kTrkCoefRecordLen + 4], 0xCD);
}

TEST_F(CliCmdFixture, TrkCoefSetLoadsShowsAndProgramsTheSet) {
  cards({CARD_4SLU, CARD_4TRU});
  const std::string file = "mnt/nand1/GW/trk_coef";
  EXPECT_EQ(run("TRK COEFSET 1 2"), Lines{"File not found. update /mnt/nand1/GW/trk_coef file!"});
  EXPECT_TRUE(calls().empty());

  // Two complete sections change records 1 and 4. The last one is cut short, so record 2 has to
  // keep its default.
  std::string text = section("(82", {0xEE, 0xDD}) + section("(8A", std::vector<uint8_t>(14, 0x3C)) + "(84 short";
  writeFile(file, text);
  Lines out = run("trk coefset 1 2");
  // Two heading lines, twelve records and two closing lines make 16.
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], "TRK Coef Read End. Size:" + std::to_string(text.size()));
  EXPECT_EQ(out[1], "Updated Coeff Table");
  uint8_t want[kTrkCoefSetLen];
  std::memcpy(want, TrkCoefDefaultSet, sizeof want);
  want[kTrkCoefRecordLen + 3] = 0xEE;
  want[kTrkCoefRecordLen + 4] = 0xDD;
  // Skips the head of record 4 and fills its 14 data bytes.
  std::memset(want + 4 * kTrkCoefRecordLen + 3, 0x3C, 14);
  for (int r = 0; r < kTrkCoefRecords; r++) EXPECT_EQ(out[2 + static_cast<size_t>(r)], setLine(want + r * kTrkCoefRecordLen));
  // Written out literally, so that a fault in setLine() cannot hide one in the command's own
  // formatting.
  EXPECT_EQ(out[2], "80 02 FF C4 B0 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
  EXPECT_EQ(out[14], "Trk Coeff Set start");
  EXPECT_EQ(out[15], "Trk Coef Set Complete!");
  EXPECT_EQ(calls(), std::vector<std::string>{"TrkCoefSet4trk(1,2)"});

  // The driver's result 0 means failure, and the closing line has to report it.
  CardDrvFakeSetResult("TrkCoefSet4trk", 0);
  EXPECT_EQ(run("TRK COEFSET 1 2").back(), "Trk Coef Set Fail!");

  // Too long: refused before anything is parsed or programmed.
  writeFile(file, std::string(kTrkCoefTextMax + 1, 'x'));
  CardDrvFakeClearCalls();
  EXPECT_EQ(run("TRK COEFSET 1 2"), Lines{"File too large. Size:1501 MAX:1500"});
  EXPECT_TRUE(calls().empty());
  // Exactly 1500 characters are still accepted. The text has no tag in it, which is no reason to
  // refuse the file.
  writeFile(file, std::string(kTrkCoefTextMax, 'x'));
  EXPECT_EQ(run("TRK COEFSET 1 2")[0], "TRK Coef Read End. Size:1500");

  ASSERT_EQ(::unlink(dir.file(file).c_str()), 0);
  // The link's target holds a text that loaded properly above, so the refusal can only come from
  // the link itself.
  writeFile("coef", text);
  ASSERT_EQ(::symlink(dir.file("coef").c_str(), dir.file(file).c_str()), 0);
  CardDrvFakeClearCalls();
  EXPECT_EQ(run("TRK COEFSET 1 2"), Lines{"File not found. update /mnt/nand1/GW/trk_coef file!"});
  EXPECT_TRUE(calls().empty());
}

}  // namespace
