/*
 * Tests the four-channel trunk driver against the SLAC model by comparing whole byte streams. The
 * helpers build the expected traffic as "w XX" and "r XX" entries, from one register up to a
 * channel's full programming, and stream() gives what really crossed the bus. The model's
 * mismatchAt(k, n) corrupts n read-back bytes from the k-th on, so many cases rest on counting
 * read-backs: one channel's programming has 72, of which 65 belong to its coefficient set. Calls
 * go to the driver directly and through the dispatch layer, which picks it by SlotCardType.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "CardDrvOps.h"
#include "TrkBoard.h"

using namespace trktest;

namespace {

using Stream = std::vector<std::string>;

void add(Stream& s, std::initializer_list<unsigned> writes) {
  for (unsigned w : writes) s.push_back("w " + hex2(w));
}
// A register is read back through its command plus one: reg(s, 0x46, 0x92, 0x92) adds w 46, w 92,
// w 47, r 92.
void reg(Stream& s, unsigned cmd, unsigned value, unsigned answer) {
  add(s, {cmd, value, cmd + 1});
  s.push_back("r " + hex2(answer));
}
// The records of a set, each written and read back (the model answers what
// was written; 0x55 its low 5 bits and no fault).
void set(Stream& s, const TrkCoefSetImage& img) {
  for (const auto& r : img.rec) {
    // A record of length 0 ends the set, so an empty set adds nothing.
    if (r.length == 0) break;
    add(s, {r.command});
    for (int i = 0; i < r.length; i++) add(s, {r.data[i]});
    add(s, {r.command + 1u});
    // Example for 0x54: written 0xE4 comes back as (0xE4 & 0x1F) | 0x40 = 0x44.
    for (int i = 0; i < r.length; i++) s.push_back("r " + hex2(r.command == 0x54 ? (r.data[i] & 0x1F) | 0x40 : r.data[i]));
  }
}
// One channel's programming as init (or recovery) sends it.
Stream channel(uint8_t p, uint8_t firstTs, uint32_t law, bool init) {
  // The channel select must come first, since the registers after it go to the channels in the
  // mask. Read-backs per channel are 2 for 0x4A and 0x54, 65 for the set and 5 for the registers
  // after it, 72 in all. The 0x52 write of init has no read-back and so does not shift the count.
  Stream s;
  reg(s, 0x4A, 1u << p, 1u << p);
  reg(s, 0x54, 0x04, 0x44);
  if (init) add(s, {0x52, 0x0F});
  set(s, TrkCoefTable[init ? 202 : 212]);
  // Each channel takes two time slots: with firstTs 8 the ports get 8, 10, 12 and 14, the same for
  // 0x40 and 0x42.
  const unsigned ts = firstTs + 2u * p;
  reg(s, 0x40, ts, ts);
  reg(s, 0x42, ts, ts);
  reg(s, 0x44, 0x40, 0x40);
  reg(s, 0x60, law ? 0x7F : 0x3F, law ? 0x7F : 0x3F);
  reg(s, 0x70, 0x00, 0x00);
  add(s, {0x0E});
  return s;
}
Stream cat(Stream a, const Stream& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Trk : TrkBoard {};

// The number is (a mod 3) * 81 + (b mod 9) * 9 + (c mod 9), which keeps it within 0 to 242. For 5,
// 13, 9 that is 2 * 81 + 4 * 9 + 0 = 198, and 255 three times gives 0 + 27 + 3 = 30.
TEST_F(Trk, SetNumberWrapsEachIndex) {
  struct {
    uint8_t a, b, c;
    int set;
  } cases[] = {{0, 0, 0, 0},     {2, 4, 4, 202}, {2, 5, 5, 212},     {5, 13, 9, 198},
               {2, 4, 0, 198},   {2, 8, 8, 242}, {3, 9, 9, 0},       {255, 255, 255, 30},
               {1, 0, 17, 89}};
  for (const auto& c : cases)
    EXPECT_EQ(TrkCoefSetNumber(c.a, c.b, c.c), c.set) << +c.a << "," << +c.b << "," << +c.c;
  EXPECT_EQ(TrkCoefSetNumber(kTrkInitCoef[0], kTrkInitCoef[1], kTrkInitCoef[2]), 202);
  EXPECT_EQ(TrkCoefSetNumber(kTrkRecoveryCoef[0], kTrkRecoveryCoef[1], kTrkRecoveryCoef[2]), 212);
}

// The country selection, directly and through the dispatch layer, and the
// driver reset that puts the table of codes 1 and 82 back whatever was chosen.
TEST_F(Trk, CountryTables) {
  auto holds = [](ChipImageId id) { return std::memcmp(TrkCoefTable, ChipImages[id].data, sizeof TrkCoefTable) == 0; };
  // The sizes have to agree before holds() may compare sizeof TrkCoefTable bytes of an image.
  ASSERT_EQ(ChipImages[kImgTrkCoefOther].size, sizeof TrkCoefTable);
  struct {
    uint16_t country;
    ChipImageId table;
  } cases[] = {{1, kImgTrkCoef1And82}, {82, kImgTrkCoef1And82}, {61, kImgTrkCoef61},  {27, kImgTrkCoefOther},
               {44, kImgTrkCoefOther}, {0, kImgTrkCoefOther},   {0xFFFF, kImgTrkCoefOther}, {62, kImgTrkCoefOther}};
  for (bool viaDispatch : {false, true}) {
    for (const auto& c : cases) {
      viaDispatch ? TrkCoefSelect(c.country) : TrkCoefSelect4trk(c.country);
      EXPECT_TRUE(holds(c.table)) << c.country;
    }
  }
  // Both values are moved off their reset state first, so the checks below can tell that
  // TrkDrvReset changed them.
  TrkCoefSelect(61);
  TrkPcmLaw = 1;
  TrkDrvReset();
  EXPECT_TRUE(holds(kImgTrkCoef1And82));
  EXPECT_EQ(TrkPcmLaw, 0u);
  // At start-up the selection comes first, then the reset: KOR/USA stands.
  TrkCoefSelect(61);
  TrkDrvReset();
  EXPECT_TRUE(holds(kImgTrkCoef1And82));
  EXPECT_TRUE(bus.spiTransfers().empty());  // no chip is touched
}

// Checks one init on three levels: the order of register writes with the waits between them, the
// exact SPI stream, and the registers the chip ends up with. The two cases differ in slot, law and
// first time slot, so a value fixed in the driver would show.
TEST_F(Trk, InitPowersResetsAndProgramsTheFourChannels) {
  struct {
    uint8_t slot, firstTs;
    uint32_t law;
  } cases[] = {{1, 8, 1}, {2, 16, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(+c.slot);
    bus.clearSpiTransfers();
    gLines.clear();
    sleeper.waits.clear();
    const uint32_t seq0 = bus.lastSeq();
    EXPECT_EQ(init_4trk(c.slot, c.law, c.firstTs), 1);
    EXPECT_EQ(TrkPcmLaw, c.law);

    // Power on, wait, reset pulse with its waits, 0x04, wait, then SPI only.
    auto w = bus.writes(seq0);
    ASSERT_GE(w.size(), 4u);
    // For slot 1 these are 0x11C0081A, 0x11C00816 and 0x11C00050.
    const uint32_t power = 0x11C00819 + c.slot, reset = 0x11C00815 + c.slot, data = 0x11C00040 + 0x10 * c.slot;
    EXPECT_EQ(w[0].addr, power);
    EXPECT_EQ(w[0].value, 0x00u);
    EXPECT_EQ(w[1].addr, reset);
    EXPECT_EQ(w[1].value, 0x00u);
    EXPECT_EQ(w[2].addr, reset);
    EXPECT_EQ(w[2].value, 0xFFu);
    EXPECT_EQ(w[3].addr, data);
    EXPECT_EQ(w[3].value, 0x04u);
    for (size_t i = 4; i < w.size(); i++) ASSERT_EQ(w[i].addr, data) << i;
    // Each wait is tied to the write before it: power on, reset low and the 0x04 command. The
    // release of the reset, w[2], has no wait of its own.
    std::vector<std::pair<uint32_t, uint32_t>> waits = {
        {w[0].seq, 100000}, {w[1].seq, 100000}, {w[3].seq, 100000}};
    EXPECT_EQ(sleeper.waits, waits);

    Stream want = {"w 04"};
    reg(want, 0x46, 0x92, 0x92);
    for (uint8_t p = 0; p < 4; p++) want = cat(want, channel(p, c.firstTs, c.law, true));
    EXPECT_EQ(stream(), want);

    SlacModel& m = slac(c.slot);
    // This counts the 0x04 command, which reached the chip once.
    EXPECT_EQ(m.resets(), 1);
    for (int p = 0; p < 4; p++) {
      EXPECT_EQ(m.reg(p, 0x40)[0], c.firstTs + 2 * p);
      EXPECT_EQ(m.reg(p, 0x42)[0], c.firstTs + 2 * p);
      EXPECT_EQ(m.reg(p, 0x60)[0], c.law ? 0x7F : 0x3F);
      EXPECT_EQ(m.reg(p, 0x52)[0], 0x0F);
      EXPECT_EQ(m.activations(p), 1);
      const TrkCoefRecord& r = TrkCoefTable[202].rec[4];  // a coefficient register no later step rewrites
      EXPECT_EQ(std::memcmp(m.reg(p, r.command), r.data, r.length), 0);
    }
    char line[64];
    snprintf(line, sizeof line, "SLOT%d TRK4 init success.", c.slot);
    ASSERT_EQ(gLines.size(), 1u);
    // The number in brackets after the function name is left open; the rest of the line must match
    // exactly.
    EXPECT_TRUE(std::regex_match(gLines[0], std::regex(std::string("init_4trk\\(\\d+\\) ") + line))) << gLines[0];
    EXPECT_NE(logText().find(gLines[0]), std::string::npos);
  }
}

// Any mismatch, or no chip answering, fails the init without a line; a
// mismatch in a coefficient record is logged by the set write.
TEST_F(Trk, InitFailsSilently) {
  // k counts read-back bytes over the whole init. Byte 1 is the 0x47, bytes 2 and 3 are channel
  // 0's 0x4B and 0x55, and its set starts at 4, so 5 lies inside the set. The last 0x71 is byte 1
  // + 4 * 72 = 289.
  struct {
    const char* what;
    uint32_t k;  // read-back byte to corrupt (0: none)
    uint8_t cardId;
    int setLines;
  } cases[] = {{"0x47", 1, 0xF9, 0}, {"first 0x4B", 2, 0xF9, 0}, {"a set byte", 5, 0xF9, 1},
               {"last 0x71", 4 * 72 + 1, 0xF9, 0}, {"no chip", 0, 0xFF, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gwtest::writeFile(dir.file("log"), "");
    bus.poke(gwsim::kRegCardId + 1, c.cardId);
    // slac() expects a model in the slot, so it must not be called for the case without a chip.
    if (c.cardId == 0xF9) slac(1).mismatchAt(c.k);
    gLines.clear();
    EXPECT_EQ(init_4trk(1, 0, 8), 2);
    EXPECT_TRUE(gLines.empty());
    std::string text = logText();
    EXPECT_EQ(text.find("TRK4"), std::string::npos);
    // Without a chip all 11 records of the set differ on each of the four channels, which gives 44
    // lines. It also shows that init carries on to the last channel after a mismatch.
    EXPECT_EQ(gwtest::countOf(text, "Init_trkSLAC("), c.setLines * (c.cardId == 0xF9 ? 1 : 11));
  }
  EXPECT_EQ(init_4trk(4, 0, 32), 2);  // no slot 4: no register is touched
}

TEST_F(Trk, RecoveryProgramsTheChannelsAgainOnly) {
  ASSERT_EQ(init_4trk(1, 1, 8), 1);
  bus.clearSpiTransfers();
  gLines.clear();
  sleeper.waits.clear();
  const uint32_t seq0 = bus.lastSeq();
  EXPECT_EQ(recovery_4trk(1, 0, 8), 1);
  // The law argument 0 still reaches the channels, as the expected stream below has 0x3F for 0x60,
  // but the global keeps init's value.
  EXPECT_EQ(TrkPcmLaw, 1u);  // kept from init
  EXPECT_TRUE(sleeper.waits.empty());
  for (const auto& w : bus.writes(seq0)) ASSERT_EQ(w.addr, 0x11C00050u);  // no power or reset write
  // Unlike init, recovery does not read 0x46 back, so its read-backs number exactly 4 * 72 = 288.
  Stream want = {"w 46", "w 92"};
  for (uint8_t p = 0; p < 4; p++) want = cat(want, channel(p, 8, 0, false));
  EXPECT_EQ(stream(), want);
  EXPECT_EQ(slac(1).resets(), 1);
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(gLines[0], "4TRK Recovery Start");
  EXPECT_TRUE(std::regex_match(gLines[1], std::regex("recovery_4trk\\(\\d+\\) SLOT1 TRK4 Recovery success\\.")));
  EXPECT_NE(logText().find(gLines[1]), std::string::npos);
}

// The count runs over all four channels: 256 mismatches must not wrap to 0.
TEST_F(Trk, RecoveryReportsItsMismatchCount) {
  // Here byte 1 is the first 0x4B and byte 2 the 0x55, so 3 to 67 is the whole set of channel 0.
  // The run of 1000 is cut short by the end of the read-backs, at 288.
  struct {
    uint32_t k, n;
    int count;
  } cases[] = {{1, 1, 1}, {3, 65, 65}, {1, 256, 256}, {1, 1000, 4 * 72}};
  powerOn(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    slac(1).mismatchAt(c.k, c.n);
    gLines.clear();
    gwtest::writeFile(dir.file("log"), "");
    EXPECT_EQ(TrkCardRecovery(1, 0, 8), 2);
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_TRUE(std::regex_match(gLines[1], std::regex("recovery_4trk\\(\\d+\\) SLOT1 TRK4 Recovery fail\\. fail count:" +
                                                       std::to_string(c.count))))
        << gLines[1];
    EXPECT_NE(logText().find(gLines[1]), std::string::npos);
  }
}

TEST_F(Trk, InitTrkSlacCountsAndLogsPerRecord) {
  powerOn(1);
  // The channel is selected by hand because Init_trkSLAC writes to whichever channel is selected;
  // 0x02 is channel 1.
  Trk4SpiWrite(1, 0x4A);
  Trk4SpiWrite(1, 0x02);
  slac(1).mismatchAt(1, 3);  // record 0 (one byte) and both bytes of record 1
  // The result counts bytes and the log counts records: 1 + 2 wrong bytes give 3, with two lines.
  EXPECT_EQ(Init_trkSLAC(1, 2, 4, 4), 3);
  EXPECT_EQ(gwtest::countOf(logText(), "Init_trkSLAC("), 2);
  EXPECT_EQ(std::memcmp(slac(1).reg(1, TrkCoefTable[202].rec[2].command), TrkCoefTable[202].rec[2].data,
                        TrkCoefTable[202].rec[2].length),
            0);
  // A set outside the format (a replaced image) is not walked: one mismatch.
  TrkCoefTable[202].rec[3].length = 16;
  bus.clearSpiTransfers();
  EXPECT_EQ(Init_trkSLAC(1, 2, 4, 4), 1);
  // The format is checked before the first record goes out, so even the valid records 0 to 2 are
  // not sent.
  EXPECT_TRUE(bus.spiTransfers().empty());
}

TEST_F(Trk, GainLevelWritesOneSetAndThePcmLaw) {
  ASSERT_EQ(init_4trk(1, 1, 8), 1);
  struct {
    uint32_t k;  // 1: the 0x4B read-back, 2..66 the set, 67 the PCM law read-back
    bool errorLine;
  } cases[] = {{0, false}, {1, true}, {40, true}, {67, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    gwtest::writeFile(dir.file("log"), "");
    bus.clearSpiTransfers();
    slac(1).mismatchAt(c.k);
    // The indexes wrap as in the set number test: 5 mod 3 = 2, 13 mod 9 = 4 and 9 mod 9 = 0 give 2
    // * 81 + 4 * 9 = 198.
    TrkGainSet(1, 3, 5, 13, 9);  // set 198
    Stream want;
    reg(want, 0x4A, 0x08, 0x08);
    set(want, TrkCoefTable[198]);
    // TrkGainSet takes no law. The 0x7F comes from TrkPcmLaw, which the init above set to 1.
    reg(want, 0x60, 0x7F, 0x7F);
    Stream got = stream();
    // Answers are cut down to "r" because the corrupted byte differs from the expected one. Their
    // number and place in the stream are still compared.
    for (auto& s : got) s = s[0] == 'r' ? "r" : s;
    for (auto& s : want) s = s[0] == 'r' ? "r" : s;
    EXPECT_EQ(got, want);  // no closing 0x0E
    // A wrong answer to the select or to the set is logged, while one to the PCM law, byte 67, is
    // not.
    EXPECT_EQ(std::regex_search(logText(), std::regex("set_trk_gain_level_4trk\\(\\d+\\) Error\\.")), c.errorLine);
  }
  const TrkCoefRecord& r = TrkCoefTable[198].rec[8];
  EXPECT_EQ(std::memcmp(slac(1).reg(3, r.command), r.data, r.length), 0);
  EXPECT_EQ(slac(1).reg(3, 0x60)[0], 0x7F);
}

// Off hook clears bit 2 of register 0x52, 0xFB against 0xFF. Loop current shows off hook only: on
// hook the answer is 0xF7 even with current flowing, and its bit 1 set reads as no current. Off
// hook the same inputs give 0xF1, where bit 1 is clear and current reads 1.
TEST_F(Trk, HookPolarityAndLoopCurrent) {
  powerOn(1);
  struct {
    bool offHook, polarity, current;
    int polarityGet, currentGet;
  } cases[] = {{false, false, false, 0, 0}, {false, true, true, 1, 0}, {true, false, true, 0, 1},
               {true, true, false, 1, 0},   {true, true, true, 1, 1}};
  for (uint8_t port = 0; port < 4; port++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(port) + (c.offHook ? " off" : " on") + (c.polarity ? " pol" : "") +
                   (c.current ? " current" : ""));
      bus.setPolarity(1, port, c.polarity);
      bus.setLoopCurrent(1, port, c.current);
      c.offHook ? TrkHookOff(1, port) : TrkHookOn(1, port);
      EXPECT_EQ(slac(1).reg(port, 0x52)[0], c.offHook ? 0xFB : 0xFF);
      EXPECT_EQ(TrkPolarityGet(1, port), c.polarityGet);
      EXPECT_EQ(TrkLoopCurrentGet(1, port), c.currentGet);
      EXPECT_EQ(TrkPolarityGet4trk(1, port), c.polarityGet);
      EXPECT_EQ(TrkLoopCurrentGet4trk(1, port), c.currentGet);
    }
  }
  // Another port's inputs stay its own.
  for (uint8_t port = 0; port < 4; port++) bus.setPolarity(1, port, false);
  bus.setPolarity(1, 2, true);
  EXPECT_EQ(TrkPolarityGet(1, 1), 0);
  bus.clearSpiTransfers();
  TrkHookOff(1, 2);
  EXPECT_EQ(TrkPolarityGet(1, 2), 1);
  // Each access selects the port again and closes with 0x06. The answer 0xF9 has bit 3 set for the
  // polarity and bit 1 clear, as the loop current is still on from the last case above.
  EXPECT_EQ(stream(), (Stream{"w 4A", "w 04", "w 52", "w FB", "w 06", "w 4A", "w 04", "w 53", "r F9", "w 06"}));
}

TEST_F(Trk, HookTraceLines) {
  powerOn(1);
  SpiTrace = 1;
  TrkHookOn(1, 2);
  EXPECT_EQ(gLines, (std::vector<std::string>{"0x11C00050 <- 0x4A", "0x11C00050 <- 0x04", "0x11C00050 <- 0x52",
                                              "0x11C00050 <- 0xFF", "0x11C00050 <- 0x06"}));
  gLines.clear();
  bus.setLoopCurrent(2, 0, true);
  powerOn(2);
  TrkHookOff(2, 0);
  EXPECT_EQ(TrkLoopCurrentGet(2, 0), 1);
  EXPECT_EQ(gLines.size(), 10u);
  EXPECT_EQ(gLines[8], "0x11C00060 -> 0xF1");
}

TEST_F(Trk, RingBits) {
  for (uint8_t port = 0; port < 4; port++) {
    bus.setRing(1, port, true);
    for (uint8_t q = 0; q < 4; q++) {
      EXPECT_EQ(TrkRingGet(1, q), q == port ? 1 : 0);
      EXPECT_EQ(TrkRingGet4trk(1, q), q == port ? 1 : 0);
      EXPECT_EQ(TrkRingGet(2, q), 0);
    }
    bus.setRing(1, port, false);
  }
  bus.setRing(2, 3, true);
  EXPECT_EQ(TrkRingGet(2, 3), 1);
  // A port or slot out of range answers 0, even while slot 2 port 3 is ringing.
  EXPECT_EQ(TrkRingGet4trk(2, 9), 0);
  EXPECT_EQ(TrkRingGet4trk(4, 3), 0);
  EXPECT_TRUE(bus.spiTransfers().empty());  // a board register, not the SLAC
}

// Bit 5 set in the 0x55 answer means CF and bit 6 clear means CI. 0x64 has both bits set and is
// CF, 0x04 has neither and is CI, and 0x20 meets both conditions, so CF wins. The low five bits
// play no part: 0x40 and 0x5F are both good.
TEST_F(Trk, FaultScan) {
  struct {
    int status[4];  // 0x55 answers (-1: the model's own, 0x44)
    int result;
    const char* text;
  } cases[] = {
      {{-1, -1, -1, -1}, 0, ""},
      {{0x64, -1, -1, -1}, 1, "Slot:1 Port:0 CF"},
      {{0x44, 0xFF, 0x40, 0x5F}, 1, "Slot:1 Port:1 CF"},
      {{-1, 0x04, -1, -1}, 1, "Slot:1 Port:1 CI"},
      {{-1, -1, 0x20, -1}, 1, "Slot:1 Port:2 CF"},  // both conditions: CF
      {{-1, 0x00, 0x24, -1}, 1, "Slot:1 Port:1 CI"},  // the first faulty channel
      {{-1, -1, -1, 0x1F}, 1, "Slot:1 Port:3 CI"},
  };
  ASSERT_EQ(init_4trk(1, 0, 8), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (int ch = 0; ch < 4; ch++) slac(1).ioStatus(ch, c.status[ch]);
    gwtest::writeFile(dir.file("log"), "");
    // The preset text shows that the caller's buffer is written on a fault only, so callers must
    // look at the result first.
    char text[50] = "unchanged";
    EXPECT_EQ(TrkCardErrCheck(1, text), c.result);
    std::string log = logText();
    if (c.result) {
      EXPECT_STREQ(text, c.text);
      EXPECT_EQ(gwtest::countOf(log, c.text), 1);
    } else {
      EXPECT_STREQ(text, "unchanged");
      EXPECT_EQ(log.find("Slot:"), std::string::npos);
    }
  }
  // Each channel's read: select, 0x55 and one read, 0x06.
  for (int ch = 0; ch < 4; ch++) slac(1).ioStatus(ch, -1);
  bus.clearSpiTransfers();
  char text[50];
  EXPECT_EQ(TrkCardErrCheck4trk(1, text), 0);
  Stream want;
  for (unsigned p = 0; p < 4; p++) {
    add(want, {0x4A, 1u << p, 0x55});
    want.push_back("r 44");
    add(want, {0x06});
  }
  EXPECT_EQ(stream(), want);
}

// 0x55 is compared on its low 5 bits: 0x64 passes init and then shows CF;
// 0x44 passes and shows nothing.
TEST_F(Trk, StatusLowFiveBitsAtInit) {
  // Init and the scan look at separate bits. 0x45 fails init, since 0x45 & 0x1F = 5 and not 4, yet
  // the scan finds nothing because bit 5 is clear and bit 6 set. 0xE4 does the opposite.
  struct {
    int status;
    int init, scan;
  } cases[] = {{0x64, 1, 1}, {0x44, 1, 0}, {0x45, 2, 0}, {0xE4, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    powerOn(1);
    slac(1).ioStatus(0, c.status);
    EXPECT_EQ(TrkCardInit(1, 0, 8), c.init);
    char text[50];
    EXPECT_EQ(TrkCardErrCheck(1, text), c.scan);
    if (c.scan) {
      EXPECT_STREQ(text, "Slot:1 Port:0 CF");
    }
  }
}

// A set given as raw bytes is checked in full before the chip is touched. A bad slot, port,
// pointer or format therefore gives the fail line with no write at all, while a wrong read-back
// gives the same line after the whole set was sent.
TEST_F(Trk, ConsoleCoefficientSet) {
  powerOn(2);
  auto setOf = [](int n) {
    std::vector<uint8_t> v(kTrkCoefSetLen);
    std::memcpy(v.data(), &TrkCoefTable[n], kTrkCoefSetLen);
    return v;
  };
  std::vector<uint8_t> good = setOf(17);
  std::vector<uint8_t> status54 = setOf(17);
  // A record takes 18 bytes: the command at 0, the length at 1 and the data from 3 on. The written
  // 0xE4 reads back as 0x44, which passes because both have 0x04 in their low five bits.
  status54[0] = 0x54;  // record 0 becomes a 0x54 write of 0xE4
  status54[1] = 1;
  status54[3] = 0xE4;
  std::vector<uint8_t> tooLong = setOf(17);
  // Byte 5 * 18 + 1 = 91 is the length of record 5. A record has room for 15 data bytes, so 16 is
  // one too many.
  tooLong[5 * 18 + 1] = 16;
  std::vector<uint8_t> noEnd = setOf(17);
  for (int r = 0; r < 12; r++) noEnd[r * 18 + 1] = 1;
  std::vector<uint8_t> empty(kTrkCoefSetLen, 0);
  std::vector<uint8_t> console(TrkCoefDefaultSet, TrkCoefDefaultSet + kTrkCoefSetLen);
  struct {
    const char* what;
    const std::vector<uint8_t>* set;
    uint8_t slot, port;
    uint32_t k;
    const char* line;
    bool writes;
  } cases[] = {
      {"good", &good, 2, 1, 0, "Trk Coef Set Complete!", true},
      {"0x54 on its low 5 bits", &status54, 2, 1, 0, "Trk Coef Set Complete!", true},
      {"first record differs", &good, 2, 1, 1, "Trk Coef Set Fail!", true},
      {"last byte differs", &good, 2, 1, 65, "Trk Coef Set Fail!", true},
      {"a record of 16 bytes", &tooLong, 2, 1, 0, "Trk Coef Set Fail!", false},
      {"no terminator", &noEnd, 2, 1, 0, "Trk Coef Set Fail!", false},
      {"empty set", &empty, 2, 0, 0, "Trk Coef Set Complete!", true},
      {"the console's default set", &console, 2, 3, 0, "Trk Coef Set Complete!", true},
      {"port 4", &good, 2, 4, 0, "Trk Coef Set Fail!", false},
      {"slot 4", &good, 4, 0, 0, "Trk Coef Set Fail!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No read-back precedes the set here, so k = 1 is its first byte and 65 its last.
    slac(2).mismatchAt(c.k);
    bus.clearSpiTransfers();
    gLines.clear();
    TrkCoefSet4trk(c.slot, c.port, c.set->data());
    EXPECT_EQ(gLines, std::vector<std::string>{c.line});
    Stream w = writesOnly();
    if (!c.writes) {
      EXPECT_TRUE(w.empty());
      continue;
    }
    // The set alone: neither the PCM law nor the closing 0x0E follows it.
    Stream want = {"w 46", "w 92", "w 4A", "w " + hex2(1u << c.port)};
    TrkCoefSetImage img;
    std::memcpy(&img, c.set->data(), sizeof img);
    set(want, img);
    // writesOnly() leaves the answers out, so they are dropped from the expected stream too.
    want.erase(std::remove_if(want.begin(), want.end(), [](const std::string& x) { return x[0] == 'r'; }), want.end());
    EXPECT_EQ(w, want);
  }
  // Record 2 of the good set carries the 15 bytes of 0x84, and they must have landed in port 1's
  // registers.
  EXPECT_EQ(std::memcmp(slac(2).reg(1, 0x84), &good[2 * 18 + 3], 15), 0);
  gLines.clear();
  TrkCoefSet4trk(2, 1, nullptr);
  EXPECT_EQ(gLines, std::vector<std::string>{"Trk Coef Set Fail!"});
}

// The dispatch layer reaches this driver on a 0xF9 slot only.
TEST_F(Trk, DispatchRoutesTheTrunkSlot) {
  EXPECT_EQ(TrkPortCount(1), 4);
  EXPECT_EQ(TrkCardInit(1, 1, 8), 1);
  EXPECT_EQ(TrkCardRecovery(1, 1, 8), 1);
  char text[50];
  EXPECT_EQ(TrkCardErrCheck(1, text), 0);
  bus.setRing(1, 0, true);
  bus.setPolarity(1, 0, true);
  bus.setLoopCurrent(1, 0, true);
  TrkHookOff(1, 0);
  EXPECT_EQ(TrkRingGet(1, 0), 1);
  EXPECT_EQ(TrkPolarityGet(1, 0), 1);
  EXPECT_EQ(TrkLoopCurrentGet(1, 0), 1);
  // The simulated trunk card stays in place and just SlotCardType changes, so a call that got past
  // the dispatch layer would reach a live chip. Ring, polarity and loop current are still on from
  // above, so the zeros below cannot come from idle inputs.
  for (uint8_t type : {0xFF, 0xF8, 5, 4, 0xFB}) {
    SCOPED_TRACE(+type);
    SlotCardType[1] = type;
    bus.clearSpiTransfers();
    const uint32_t seq0 = bus.lastSeq();
    EXPECT_EQ(TrkPortCount(1), 0);
    EXPECT_EQ(TrkCardInit(1, 1, 8), 2);
    EXPECT_EQ(TrkCardRecovery(1, 1, 8), 2);
    // With this fault set, a scan that reached the driver would return 1.
    slac(1).ioStatus(0, 0x64);
    EXPECT_EQ(TrkCardErrCheck(1, text), 0);
    EXPECT_EQ(TrkRingGet(1, 0), 0);
    EXPECT_EQ(TrkPolarityGet(1, 0), 0);
    EXPECT_EQ(TrkLoopCurrentGet(1, 0), 0);
    TrkHookOn(1, 0);
    TrkGainSet(1, 0, 1, 2, 3);
    // TrkHookOn and TrkGainSet are not checked by a result, so the empty transfer list is what
    // shows they were stopped.
    EXPECT_TRUE(bus.spiTransfers().empty());
    EXPECT_TRUE(bus.writes(seq0).empty());
    slac(1).ioStatus(0, -1);
  }
  EXPECT_EQ(TrkDrvTable.coefSelect, &TrkCoefSelect4trk);
  EXPECT_EQ(TrkDrvTable.chipEtcvalInit, &TrkChipEtcvalInit4trk);
}

}  // namespace
