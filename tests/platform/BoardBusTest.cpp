#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/GwTestUtil.h"
#include "platform/GwBoardBus.h"
#include "platform/GwClock.h"
#include "platform/GwCommand.h"
#include "platform/GwReport.h"
#include "platform/GwSimBoard.h"

namespace {

std::vector<std::string>* gReports = nullptr;
void collect(GwReportLevel, const char* text) {
  if (gReports) gReports->push_back(text);
}
struct ReportCapture {
  std::vector<std::string> lines;
  ReportCapture() {
    gReports = &lines;
    gwSetReporter(collect);
  }
  ~ReportCapture() {
    gwSetReporter(nullptr);
    gReports = nullptr;
  }
  bool has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A private board with both windows mapped.
struct PrivateBoard {
  GwSimBoard b;
  PrivateBoard() {
    b.attachTo("");
    b.map(gwsim::kTswBase, gwsim::kWindowLen);
    b.map(gwsim::kBoardBase, gwsim::kWindowLen);
  }
};

TEST(GwDevMemBus, MapsWindowsOfTheDeviceFile) {
  gwtest::TempDir dir;
  std::string dev = dir.file("mem");
  // A sparse file stands in for the device: offsets are physical addresses.
  int fd = ::open(dev.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(ftruncate(fd, 0x11C80000), 0);
  ::close(fd);

  GwDevMemBus missing(dir.file("none"));
  EXPECT_EQ(missing.open(), -1);
  EXPECT_FALSE(missing.map(0x11800000, 0x80000));
  EXPECT_EQ(missing.read8(0x11800000), 0xFF);

  GwDevMemBus bus(dev);
  ASSERT_EQ(bus.open(), 0);
  ASSERT_TRUE(bus.map(0x11800000, 0x80000));
  bus.close();  // the window stays
  bus.write8(0x11800005, 0x5A);
  bus.write8(0x1187FFFF, 0x77);
  bus.write8(0x11C00000, 0x11);  // not mapped: dropped
  EXPECT_EQ(bus.read8(0x11800005), 0x5A);
  EXPECT_EQ(bus.read8(0x1187FFFF), 0x77);
  EXPECT_EQ(bus.read8(0x11880000), 0xFF);
  EXPECT_EQ(bus.read8(0x11C00000), 0xFF);
  fd = ::open(dev.c_str(), O_RDONLY);
  uint8_t at5 = 0, atBoard = 1;
  EXPECT_EQ(pread(fd, &at5, 1, 0x11800005), 1);
  EXPECT_EQ(pread(fd, &atBoard, 1, 0x11C00000), 1);
  ::close(fd);
  EXPECT_EQ(at5, 0x5A);
  EXPECT_EQ(atBoard, 0);
}

// What the start-up line names, for each back end.
TEST(GwBoardBackEnd, TextNamesTheBackEndAndItsStateFile) {
  struct {
    bool real;
    const char* file;
    const char* text;
  } cases[] = {
      {true, nullptr, "real board bus (/dev/mem) and I2C devices (/dev/i2c-*)"},
      {true, "/tmp/b", "real board bus (/dev/mem) and I2C devices (/dev/i2c-*)"},
      {false, nullptr, "simulated board, private state (GW_SIM_BOARD not set)"},
      {false, "", "simulated board, private state (GW_SIM_BOARD not set)"},
      {false, "/tmp/gw_board", "simulated board, state file /tmp/gw_board (GW_SIM_BOARD)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gwBoardBackEndText(c.real, c.file), c.text) << c.real << " " << c.file;
}

// A development host never has the real bus: the build's choice is the
// simulated board; an installed back end answers for itself.
TEST(GwBoardBackEnd, SimulatedUnlessTheInstalledBackEndIsReal) {
  EXPECT_FALSE(kGwRealBoardBuild);
  EXPECT_TRUE(gwBoardBusSimulated());
  EXPECT_STREQ(gwBoardBus().name(), "simulated");
  gwtest::TempDir dir;
  GwDevMemBus file(dir.file("mem"));
  gwSetBoardBus(&file);
  EXPECT_FALSE(gwBoardBusSimulated());
  GwSimBoard sim;
  gwSetBoardBus(&sim);
  EXPECT_TRUE(gwBoardBusSimulated());
  gwSetBoardBus(nullptr);
}

// The start-up line comes once per process, however often it is asked for.
TEST(GwBoardBackEnd, ReportedOnce) {
  ReportCapture cap;
  gwBoardBackEndReport();
  gwBoardBackEndReport();
  size_t n = 0;
  for (const auto& l : cap.lines) n += l.rfind("board back end: simulated board", 0) == 0;
  EXPECT_EQ(n, 1u);
}

TEST(GwSimBoard, DefaultsOfThePrivateBoard) {
  ReportCapture cap;
  PrivateBoard pb;
  EXPECT_TRUE(cap.has("GW_SIM_BOARD not set"));
  struct {
    uint32_t addr;
    uint8_t value;
  } cases[] = {
      {0x11800000, 0x00}, {0x1180005F, 0x00}, {0x11C00800, 0x01}, {0x11C00801, 0x01}, {0x11C00802, 0x00},
      {0x11C00804, 0x0C}, {0x11C00810, 0xFF}, {0x11C00811, 0xFF}, {0x11C00814, 0xFF}, {0x11C00815, 0xFF},
      {0x11C00819, 0xFF}, {0x11C00820, 0xFF}, {0x11C00821, 0xFF}, {0x11C00824, 0xFF}, {0x11C00831, 0x00},
      {0x11C00004, 0x01}, {0x11C00034, 0x01}, {0x11C00041, 0x01}, {0x11C00860, 0x00}, {0x117FFFFF, 0xFF},
      {0x11C80000, 0xFF},
  };
  for (const auto& c : cases) EXPECT_EQ(pb.b.read8(c.addr), c.value) << std::hex << c.addr;
}

TEST(GwSimBoard, UnmappedWindowReadsFFAndDropsWrites) {
  GwSimBoard b;
  b.attachTo("");
  b.map(gwsim::kTswBase, gwsim::kWindowLen);
  EXPECT_EQ(b.read8(0x11C00804), 0xFF);
  b.write8(0x11C00860, 0x12);
  EXPECT_EQ(b.peek(0x11C00860), 0x00);
  EXPECT_EQ(b.lastSeq(), 0u);
  EXPECT_FALSE(b.map(0x11C00001, 16));
}

TEST(GwSimBoard, RegisterSideEffects) {
  PrivateBoard pb;
  GwSimBoard& b = pb.b;
  b.setRing(2, 0, true);
  b.setRing(2, 3, true);
  EXPECT_EQ(b.read8(0x11C00833), 0x09);
  EXPECT_EQ(b.read8(0x11C00831), 0x00);
  b.write8(0x11C00833, 0x00);  // a computed register ignores writes
  EXPECT_EQ(b.read8(0x11C00833), 0x09);

  b.write8(0x11C00815, 0x00);
  b.write8(0x11C0081A, 0x00);
  EXPECT_EQ(b.read8(0x11C00815), 0x00);
  EXPECT_EQ(b.read8(0x11C0081A), 0x00);

  EXPECT_FALSE(b.boardOff());
  b.write8(0x11C00840, 0x01);
  EXPECT_FALSE(b.boardOff());
  b.write8(0x11C00840, 0x00);
  EXPECT_TRUE(b.boardOff());
}

TEST(GwSimBoard, WriteLogRecordsAddressValueAndTime) {
  PrivateBoard pb;
  GwSimBoard& b = pb.b;
  gwManualClockSet(5000, 250);
  gwSetClock(gwManualClock);
  b.write8(0x11800003, 0x5F);
  gwManualClockAdvanceMs(10);
  b.write8(0x11C00860, 0xFE);
  gwSetClock(nullptr);
  auto w = b.writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].seq, 1u);
  EXPECT_EQ(w[0].addr, 0x11800003u);
  EXPECT_EQ(w[0].value, 0x5Fu);
  EXPECT_EQ(w[0].sec, 5000u);
  EXPECT_EQ(w[0].usec, 250u);
  EXPECT_EQ(w[1].addr, 0x11C00860u);
  EXPECT_EQ(w[1].usec, 10250u);
  EXPECT_EQ(b.writes(1).size(), 1u);

  // The ring keeps the latest writes.
  for (int i = 0; i < gwsim::kLogLen + 10; i++) b.write8(0x11800000 + (i % 96), static_cast<uint8_t>(i));
  w = b.writes();
  ASSERT_EQ(w.size(), static_cast<size_t>(gwsim::kLogLen));
  EXPECT_EQ(w.back().seq, b.lastSeq());
  EXPECT_EQ(w.front().seq, b.lastSeq() - gwsim::kLogLen + 1);
}

struct RecordingChip : GwSimSpiModel {
  int slot = -1, chip = -1, len = -1;
  bool read = false;
  std::vector<uint8_t> sent;
  std::vector<uint8_t> bytes;
  void bufferedTransfer(int s, int c, bool r, uint8_t l, uint8_t* buf) override {
    slot = s, chip = c, read = r, len = l;
    sent.assign(buf, buf + 2);
    if (r)
      for (int i = 0; i < l; i++) buf[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void byteWrite(int, uint8_t v) override { bytes.push_back(v); }
  uint8_t byteRead(int) override { return 0x3C; }
};

TEST(GwSimBoard, SpiEnginesReachTheSlotsChipModel) {
  PrivateBoard pb;
  GwSimBoard& b = pb.b;
  RecordingChip chip;
  b.setSpiModel(1, &chip);
  // A buffered read on slot 1, chip 1: header 0x12 0x34, 3 bytes.
  b.write8(0x11C00010, 0);
  b.write8(0x11C00011, 1);
  b.write8(0x11C00013, 0xFF);
  b.write8(0x11C00200, 0x12);
  b.write8(0x11C00201, 0x34);
  b.write8(0x11C00012, 3);
  EXPECT_EQ(chip.slot, 1);
  EXPECT_EQ(chip.chip, 1);
  EXPECT_TRUE(chip.read);
  EXPECT_EQ(chip.len, 3);
  EXPECT_EQ(chip.sent, (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(b.read8(0x11C00202), 0xA2);
  // The byte engine of slot 1.
  b.write8(0x11C00050, 0x8A);
  EXPECT_EQ(chip.bytes, (std::vector<uint8_t>{0x8A}));
  b.read8(0x11C00050);
  EXPECT_EQ(b.read8(0x11C00052), 0x3C);
  // Another slot has no model: plain bytes.
  b.write8(0x11C00002, 5);
  EXPECT_EQ(chip.len, 3);
  b.setSpiModel(1, nullptr);
}

TEST(GwSimBoard, SharedFileCreatedOnceAndRefusedWhenWrong) {
  gwtest::TempDir dir;
  std::string path = dir.file("board");
  GwSimBoard first, second;
  ASSERT_TRUE(first.attachTo(path));
  EXPECT_EQ(first.peek(0x11C00804), 0x0C);
  first.poke(0x11C00811, 0xF8);
  first.setHook(0, 2, true);
  ASSERT_TRUE(second.attachTo(path));  // the existing file, not new defaults
  EXPECT_EQ(second.peek(0x11C00811), 0xF8);
  EXPECT_TRUE(second.hook(0, 2));

  // Each file a board would act on although it is wrong for it: the wrong
  // size or version, or one that another user may have made or changed
  // (a link, a second name, another owner, group or other write, a FIFO).
  // Refused with its reason; the file (a link's target) is left as it is.
  enum class Put { Content, Link, SecondName, OtherOwner, Mode, Fifo };
  const std::string good = gwtest::readFile(path);
  std::string badVersion = good;
  badVersion[4] = 9;  // version word
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  struct Case {
    const char* name;
    Put put;
    std::string content;
    mode_t mode;
    const char* reason;
  } bad[] = {
      {"short", Put::Content, std::string(100, '\0'), 0600, "size 100"},
      {"version", Put::Content, badVersion, 0600, "not a simulated board"},
      {"link", Put::Link, good, 0600, "a symbolic link"},
      {"second name", Put::SecondName, good, 0600, "has 2 hard links"},
      {"another user's", Put::OtherOwner, good, 0600, "not by this user"},
      {"group-writable", Put::Mode, good, 0620, "refused bits 0020"},
      {"other-writable", Put::Mode, good, 0602, "refused bits 0002"},
      {"FIFO", Put::Fifo, "", 0600, "not a regular file"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    if (c.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    std::string p = dir.file(c.name);
    std::string kept = p;  // the file whose text must stay
    if (c.put == Put::Fifo) {
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else if (c.put == Put::Link || c.put == Put::SecondName) {
      kept = p + ".target";
      gwtest::writeFile(kept, c.content);
      ASSERT_EQ(c.put == Put::Link ? ::symlink(kept.c_str(), p.c_str()) : ::link(kept.c_str(), p.c_str()), 0);
    } else {
      gwtest::writeFile(p, c.content);
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
      if (c.put == Put::OtherOwner) {
        ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
    }
    ReportCapture cap;
    GwSimBoard b;
    EXPECT_FALSE(b.attachTo(p));
    EXPECT_TRUE(cap.has(p + " refused: "));
    EXPECT_TRUE(cap.has(c.reason)) << (cap.lines.empty() ? "" : cap.lines[0]);
    EXPECT_EQ(b.open(), -1);
    EXPECT_EQ(b.read8(0x11C00804), 0xFF);
    if (c.put != Put::Fifo) {
      EXPECT_EQ(gwtest::readFile(kept), c.content) << "a refused file is left as it is";
    }
  }
}

// A second process making or opening the same board file at the moment the
// first moves its new file into place (played through the creation seam):
// one whose file stood at the name just before the move keeps it (the move
// replaces no name: the first uses that file and its values), and one that
// opens the name just after the move finds a whole file with one name (a
// file linked into place would have two until its temporary name goes, and
// be refused).
struct SeamPlay {
  bool placed = false;  // the moment the case plays at
  bool done = false;
  bool attached = false;
  uint8_t seen = 0;
  std::string reports;
};
SeamPlay gSeamPlay;
void playSecondProcess(const std::string& path, bool placed) {
  if (gSeamPlay.done || placed != gSeamPlay.placed) return;
  gSeamPlay.done = true;
  ReportCapture cap;
  GwSimBoard second;
  gSeamPlay.attached = second.attachTo(path, false, !placed);
  if (gSeamPlay.attached && !placed) second.poke(0x11C00811, 0xF9);  // the first process's file, its value
  if (gSeamPlay.attached) gSeamPlay.seen = second.peek(0x11C00804);
  for (const std::string& l : cap.lines) gSeamPlay.reports += l + "\n";
}

TEST(GwSimBoard, ABoardFileMadeAtOnceByTwoProcessesIsWholeAndReplacesNone) {
  for (bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "opened just after the move" : "made just before the move");
    gwtest::TempDir dir;
    const std::string path = dir.file("board");
    gSeamPlay = SeamPlay();
    gSeamPlay.placed = placed;
    GwSimBoard::setCreateSeam(playSecondProcess);
    GwSimBoard first;
    const bool ok = first.attachTo(path);
    GwSimBoard::setCreateSeam(nullptr);
    ASSERT_TRUE(gSeamPlay.done);
    EXPECT_TRUE(gSeamPlay.attached) << gSeamPlay.reports;
    EXPECT_EQ(gSeamPlay.reports, "");
    EXPECT_EQ(gSeamPlay.seen, 0x0C);
    ASSERT_TRUE(ok);
    // The one file at the name, with one name; the other's value kept.
    EXPECT_EQ(first.peek(0x11C00811), placed ? 0xFF : 0xF9);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
}

std::string tool() { return std::string(GW_BINARY_DIR) + "/tools/gw_board_sim"; }

GwCmdResult runTool(const std::string& path, GwArgv args) {
  args.insert(args.begin(), {"--file", path});
  args = gwtest::programArgv(tool(), args);
  GwCmdResult r;
  GwCmdOptions o;
  o.timeoutMs = gwtest::scaledMs(20000);
  gwRunCommand(args, &r, o);
  return r;
}

TEST(GwSimBoard, DrivenFromASecondProcess) {
  gwtest::TempDir dir;
  std::string path = dir.file("board");
  GwSimBoard b;
  ASSERT_TRUE(b.attachTo(path));
  b.map(gwsim::kBoardBase, gwsim::kWindowLen);

  struct {
    GwArgv args;
  } steps[] = {
      {{"card", "1", "0xF8"}}, {{"supply", "0x0D"}}, {{"hook", "1", "3", "on"}},
      {{"ring", "2", "1", "on"}}, {{"digits", "1", "3", "5*0"}}, {{"chipfault", "1", "2"}},
      {{"chipirq", "1", "1"}},
  };
  for (const auto& s : steps) {
    GwCmdResult r = runTool(path, s.args);
    ASSERT_TRUE(r.ok()) << s.args[0] << ": " << r.output;
  }
  EXPECT_EQ(b.read8(0x11C00812), 0xF8);
  EXPECT_EQ(b.read8(0x11C00810), 0xFD);
  EXPECT_EQ(b.read8(0x11C00804), 0x0D);
  EXPECT_TRUE(b.hook(1, 3));
  EXPECT_EQ(b.read8(0x11C00833), 0x02);
  uint8_t d;
  std::vector<int> digits;
  while (b.popDigit(1, 3, &d)) digits.push_back(d);
  EXPECT_EQ(digits, (std::vector<int>{5, 11, 10}));
  // The card's chips attach in this process; the knobs are shared.
  EXPECT_EQ(b.chipCount(1), 2u);
  EXPECT_EQ(b.chipFault(1), 0x02);
  EXPECT_EQ(b.read8(0x11C00820), 0xFD);  // slot 1's chip 0 wants service
  EXPECT_EQ(b.read8(0x11C00822), 0xFE);

  b.write8(0x11C00860, 0xF3);
  b.write8(0x11C00840, 0x00);
  GwCmdResult log = runTool(path, {"log"});
  ASSERT_TRUE(log.ok()) << log.output;
  EXPECT_NE(log.output.find("1 0x11C00860 0xF3 "), std::string::npos) << log.output;
  EXPECT_NE(log.output.find("2 0x11C00840 0x00 "), std::string::npos) << log.output;
  GwCmdResult status = runTool(path, {"status"});
  EXPECT_EQ(status.output, "board off; last register write: seq 2\n");
  // The power back: the board is on again, its registers and log kept.
  ASSERT_TRUE(runTool(path, {"poweron"}).ok());
  EXPECT_FALSE(b.boardOff());
  EXPECT_EQ(runTool(path, {"status"}).output, "board on; last register write: seq 2\n");
  EXPECT_EQ(b.read8(0x11C00812), 0xF8);
  // A register by its full 32-bit address, and the log after a seq: the
  // numbers pass the tool's range check on a 32-bit board too.
  GwCmdResult got = runTool(path, {"get", "0x11C00812"});
  EXPECT_EQ(got.output, "0xF8\n") << got.output;
  ASSERT_TRUE(runTool(path, {"set", "0x11C00813", "0xF9"}).ok());
  EXPECT_EQ(b.read8(0x11C00813), 0xF9);
  GwCmdResult after = runTool(path, {"log", "1"});
  EXPECT_EQ(after.output.find("1 0x11C00860"), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("2 0x11C00840 0x00 "), std::string::npos) << after.output;

  struct {
    GwArgv args;
  } refused[] = {{{"hook", "0", "40", "on"}},
                 {{"digits", "0", "0", "12x"}},
                 {{"digits", "0", "0", "1234567890*#*0#1"}},  // one more than the queue holds
                 {{"get", "0x100000000"}}};
  for (const auto& s : refused) EXPECT_FALSE(runTool(path, s.args).ok()) << s.args[0];
  EXPECT_FALSE(b.popDigit(0, 0, &d)) << "a refused digit string dials none of its digits";
  ASSERT_TRUE(runTool(path, {"digits", "0", "0", "1234567890*#*0#"}).ok());
  digits.clear();
  while (b.popDigit(0, 0, &d)) digits.push_back(d);
  EXPECT_EQ(digits, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 10, 12}));
}

// The digits a port's queue holds, and the room beside them, also once the
// queue has run past the ring's last place and its tail has wrapped to the
// start while its head has not: a number that fits is taken whole, one
// digit more than the room is refused with nothing queued, and the digits
// come out in the order queued.
TEST(GwSimBoard, DigitQueueCountsAcrossTheRingsEnd) {
  constexpr int kHeld = gwsim::kDigitRing - 1;  // the ring keeps one place free
  struct {
    const char* what;
    int taken;   // digits queued and taken first: where the head stands
    int queued;  // then queued: the count asked for
  } cases[] = {
      {"not wrapped", 0, 9},
      {"tail wrapped past the start", gwsim::kDigitRing - 4, 9},
      {"tail wrapped onto the start", 4, gwsim::kDigitRing - 4},
      {"head on the last place, one digit", kHeld, 1},
      {"wrapped and full", kHeld, kHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBoard pb;
    GwSimBoard& b = pb.b;
    std::vector<uint8_t> first(static_cast<size_t>(c.taken), 1);
    ASSERT_TRUE(b.pushDigits(2, 5, first.data(), first.size()));
    for (uint8_t d; b.popDigit(2, 5, &d);) {
    }
    std::vector<uint8_t> keys;
    for (int i = 0; i < kHeld; i++) keys.push_back(static_cast<uint8_t>(i % 12 + 1));
    ASSERT_TRUE(b.pushDigits(2, 5, keys.data(), static_cast<size_t>(c.queued)));
    EXPECT_EQ(b.digitsWaiting(2, 5), c.queued);
    const int room = kHeld - c.queued;
    EXPECT_FALSE(b.pushDigits(2, 5, keys.data(), static_cast<size_t>(room + 1))) << "one more than the room";
    EXPECT_EQ(b.digitsWaiting(2, 5), c.queued);
    EXPECT_TRUE(b.pushDigits(2, 5, keys.data() + c.queued, static_cast<size_t>(room)));
    EXPECT_EQ(b.digitsWaiting(2, 5), kHeld);
    std::vector<uint8_t> out;
    for (uint8_t d; b.popDigit(2, 5, &d);) out.push_back(d);
    EXPECT_EQ(out, keys);
    EXPECT_EQ(b.digitsWaiting(2, 5), 0);
  }
}

// Digits on a line that is on hook are queued as on any line, and the tool
// says in one line that no call hears them there; on a lifted handset it
// says nothing.
TEST(GwSimBoard, ToolTellsOfDigitsQueuedOnALineOnHook) {
  gwtest::TempDir dir;
  std::string path = dir.file("board");
  GwSimBoard b;
  ASSERT_TRUE(b.attachTo(path));  // a program has the board: only the digits' own line
  ASSERT_TRUE(runTool(path, {"card", "0", "0xF8"}).ok());
  struct {
    bool offHook;
    const char* keys;
    const char* out;
  } cases[] = {
      {true, "123", ""},
      {false, "5",
       "gw_board_sim: digits: slot 0 port 2 is on hook: the digit is queued, but no call hears it while the line "
       "stays on hook (lift its handset first: hook 0 2 on)\n"},
      {false, "*#07",
       "gw_board_sim: digits: slot 0 port 2 is on hook: the 4 digits are queued, but no call hears them while the "
       "line stays on hook (lift its handset first: hook 0 2 on)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    b.setHook(0, 2, c.offHook);
    GwCmdResult r = runTool(path, {"digits", "0", "2", c.keys});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, c.out);
    EXPECT_EQ(b.digitsWaiting(0, 2), static_cast<int>(strlen(c.keys)));
    for (uint8_t d; b.popDigit(0, 2, &d);) {
    }
  }
}

// A bad argument of every command: status 2, one line on standard error
// naming the word and its range (the port's from the card in the slot), and
// nothing changed on the board; the good neighbours of the bad numbers work.
// A number of digits that does not fit beside those waiting: status 1, and
// none of its digits queued.
TEST(GwSimBoard, ToolRefusesABadArgumentWithOneLineNamingIt) {
  gwtest::TempDir dir;
  std::string path = dir.file("board");
  GwSimBoard b;
  ASSERT_TRUE(b.attachTo(path));
  // Slot 0: a 4-port FXS card; 1: a trunk card; 2: a 40-port card, which
  // gets chip models only in slot 0; 3: no card.
  for (GwArgv card : {GwArgv{"card", "0", "0xF8"}, GwArgv{"card", "1", "0xF9"}, GwArgv{"card", "2", "5"}})
    ASSERT_TRUE(runTool(path, card).ok()) << card[2];
  // Slot 0's port 1 has 10 digits waiting: room for 5 more.
  ASSERT_TRUE(runTool(path, {"digits", "0", "1", "1234567890"}).ok());

  struct {
    GwArgv args;
    const char* line;  // the reason's line, without its "gw_board_sim: " and line end
    int status = 2;    // a bad word 2; a number the port's queue cannot take 1
  } bad[] = {
      {{"hook", "5", "0", "on"}, "hook: slot 5 is out of range 0..3"},
      {{"hook", "0", "4", "on"}, "hook: port 4 is out of range 0..3 (slot 0 holds a 4-port FXS card, ID 0xF8)"},
      {{"digits", "0", "9", "1"}, "digits: port 9 is out of range 0..3 (slot 0 holds a 4-port FXS card, ID 0xF8)"},
      {{"ring", "1", "4", "on"}, "ring: port 4 is out of range 0..3 (slot 1 holds a trunk card, ID 0xF9)"},
      {{"loop", "2", "40", "on"}, "loop: port 40 is out of range 0..39 (slot 2 holds a 40-port FXS card, ID 0x05)"},
      {{"polarity", "3", "40", "off"}, "polarity: port 40 is out of range 0..39"},
      {{"hook", "0", "x", "on"}, "hook: port 'x' is not a number"},
      {{"hook", "0", "1"}, "hook: no on|off given (hook SLOT PORT on|off)"},
      {{"hook", "0", "1", "up"}, "hook: 'up' is neither on nor off"},
      {{"hook", "0", "1", "on", "2"}, "hook: a word too many: '2' (hook SLOT PORT on|off)"},
      {{"card", "4", "0xF8"}, "card: slot 4 is out of range 0..3"},
      {{"card", "3", "0x100"}, "card: card ID 0x100 is out of range 0x0..0xFF"},
      {{"nocard", "-1"}, "nocard: slot -1 is out of range 0..3"},
      {{"chipfault", "0", "4"},
       "chipfault: mask 4 is out of range 0x0..0x3 (slot 0 holds a 4-port FXS card, ID 0xF8: chips 0..1)"},
      {{"chipirq", "1", "1"},
       "chipirq: mask 1 is out of range 0x0..0x0 (slot 1 holds a trunk card, ID 0xF9: no chip with an interrupt line)"},
      {{"chipirq", "3", "0x100"}, "chipirq: mask 0x100 is out of range 0x0..0xFF"},
      {{"supply", "256"}, "supply: value 256 is out of range 0x0..0xFF"},
      {{"get", "0x100000000"}, "get: address 0x100000000 is out of range 0x0..0xFFFFFFFF"},
      {{"get", "0x11880000"},
       "get: address 0x11880000 is in neither register window (0x11800000..0x1187FFFF, 0x11C00000..0x11C7FFFF)"},
      {{"set", "0x10", "1"},
       "set: address 0x10 is in neither register window (0x11800000..0x1187FFFF, 0x11C00000..0x11C7FFFF)"},
      {{"set", "0x11C00804", "0x1FF"}, "set: value 0x1FF is out of range 0x0..0xFF"},
      {{"temp", "128"}, "temp: degrees 128 is out of range -128..127"},
      {{"temp", "99999999999999999999"}, "temp: degrees 99999999999999999999 is out of range -128..127"},
      {{"fancount", "3", "0", "10"}, "fancount: fan 3 is out of range 1..2"},
      {{"fancount", "1", "2", "10"}, "fancount: input 2 is out of range 0..1"},
      {{"fancount", "1", "0", "256"}, "fancount: count 256 is out of range 0..255"},
      {{"fail", "fan3", "on"}, "fail: no device 'fan3' (mux, sensor, fan1, fan2, power or open)"},
      {{"log", "-1"}, "log: seq -1 is out of range 0..4294967295"},
      {{"status", "now"}, "status: a word too many: 'now' (status)"},
      {{"digits", "0", "0", "12x"}, "digits: 'x' is not a digit (0-9, * or #)"},
      {{"digits", "0", "0", ""}, "digits: an empty number: no digit given (0-9, * or #, up to 15)"},
      {{"digits", "0", "0", "1234567890*#*0#1"}, "digits: 16 digits given: at most 15 at a time"},
      {{"digits", "0", "1", "123456"},
       "digits: 6 digits do not fit: slot 0 port 1 has 10 of 15 waiting (room for 5); none queued", 1},
  };
  const std::string before(reinterpret_cast<const char*>(b.state()), sizeof(GwSimState));
  for (const auto& c : bad) {
    GwCmdResult r = runTool(path, c.args);
    EXPECT_EQ(r.exitStatus, c.status) << c.line;
    EXPECT_EQ(r.output, std::string("gw_board_sim: ") + c.line + "\n");
  }
  EXPECT_TRUE(before == std::string(reinterpret_cast<const char*>(b.state()), sizeof(GwSimState)))
      << "a refused command changes nothing";
  // The 5 that fit are taken whole, after the 10 waiting.
  ASSERT_TRUE(runTool(path, {"digits", "0", "1", "*#*0#"}).ok());
  std::vector<int> dialled;
  for (uint8_t d; b.popDigit(0, 1, &d);) dialled.push_back(d);
  EXPECT_EQ(dialled, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 10, 12}));
  GwCmdResult unknown = runTool(path, {"warp", "9"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_EQ(unknown.output.rfind("gw_board_sim: no command 'warp'\nusage: gw_board_sim ", 0), 0u) << unknown.output;

  struct {
    GwArgv args;
    const char* out = "";  // what the tool says of it
  } good[] = {{{"hook", "0", "3", "on"}},
              {{"ring", "1", "3", "on"}},
              {{"loop", "2", "39", "on"}},
              {{"digits", "3", "39", "7"},
               "gw_board_sim: digits: slot 3 port 39 is on hook: the digit is queued, but no call hears it while the "
               "line stays on hook (lift its handset first: hook 3 39 on)\n"},
              {{"chipfault", "0", "3"}},
              {{"chipirq", "2", "0xFF"}},
              {{"set", "0x1187FFFF", "0x5A"}},
              {{"temp", "-128"}}};
  for (const auto& g : good) {
    GwCmdResult r = runTool(path, g.args);
    EXPECT_TRUE(r.ok()) << g.args[0] << ": " << r.output;
    EXPECT_EQ(r.output, g.out) << g.args[0];
  }
  EXPECT_TRUE(b.hook(0, 3));
  EXPECT_TRUE(b.ring(1, 3));
  EXPECT_TRUE(b.loopCurrent(2, 39));
  uint8_t d = 0;
  EXPECT_TRUE(b.popDigit(3, 39, &d));
  EXPECT_EQ(d, 7);
  EXPECT_EQ(b.chipFault(0), 0x03);
  EXPECT_EQ(b.chipIrq(2), 0xFF);
  EXPECT_EQ(b.peek(0x1187FFFF), 0x5A);
  EXPECT_EQ(b.state()->i2c.temperature, -128);
}

// The board file of a run that has ended: `status` says that no program
// has it open (status 1, no "board on"), and init and every command that
// changes the board say the same (status 0, the change waits in the file),
// while a process that has it attached, in this process or another, makes
// it answer as before.
TEST(GwSimBoard, ToolStatusTellsWhenNoProgramUsesTheBoard) {
  gwtest::TempDir dir;
  std::string path = dir.file("board");
  const std::string unused = "gw_board_sim: no program has the board " + path + " open now";
  const std::string demo = " (a running demo prints its board's file)\n";
  auto expectUnused = [&](const char* when) {
    GwCmdResult r = runTool(path, {"status"});
    EXPECT_EQ(r.exitStatus, 1) << when;
    EXPECT_EQ(r.output.rfind(unused, 0), 0u) << when << ": " << r.output;
    EXPECT_EQ(r.output.find("board on"), std::string::npos) << when;
    EXPECT_EQ(gwtest::countOf(r.output, "\n"), 1) << when;
  };
  // The tool makes the file but does not count as a program of it; its
  // inputs wait for one.
  GwCmdResult init = runTool(path, {"init"});
  if (gwSimBoardInUse(path) < 0 && errno == EINVAL) GTEST_SKIP() << "the system has no open-file-description locks";
  EXPECT_TRUE(init.ok()) << init.output;
  EXPECT_NE(init.output.find("board on; last register write: seq 0\n"), std::string::npos) << init.output;
  EXPECT_NE(init.output.find(unused + "; the file was made now, with the defaults" + demo), std::string::npos)
      << init.output;
  expectUnused("made by the tool");
  const struct {
    GwArgv args;
    bool changes;
  } commands[] = {
      {{"hook", "0", "1", "on"}, true},  {{"digits", "0", "1", "12"}, true}, {{"card", "2", "0xF8"}, true},
      {{"temp", "30"}, true},            {{"fail", "mux", "off"}, true},     {{"set", "0x11C00804", "0"}, true},
      {{"poweron"}, true},               {{"init"}, true},                   {{"get", "0x11C00804"}, false},
      {{"log"}, false},
  };
  for (const auto& c : commands) {
    GwCmdResult r = runTool(path, c.args);
    EXPECT_TRUE(r.ok()) << c.args[0] << ": " << r.output;
    EXPECT_EQ(r.output.find(unused) != std::string::npos, c.changes) << c.args[0] << ": " << r.output;
    if (c.changes && c.args[0] != std::string("init")) {
      EXPECT_EQ(r.output, unused + demo) << c.args[0];
    }
  }
  EXPECT_EQ(runTool(dir.file("typo"), {"hook", "0", "1", "off"}).output,
            "gw_board_sim: no program has the board " + dir.file("typo") + " open now; the file was made now, with "
            "the defaults" + demo);

  // Another process attaches it and is killed, as a run's programs end.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    GwSimBoard* held = new GwSimBoard();
    char ok = held->attachTo(path) && held->hook(0, 1) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char got = 0;
  struct pollfd p = {ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, gwtest::scaledMs(20000)), 1);
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(got, 'y');
  GwCmdResult status = runTool(path, {"status"});
  EXPECT_TRUE(status.ok()) << status.output;
  EXPECT_EQ(status.output, "board on; last register write: seq 0\n");
  kill(pid, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  expectUnused("after its program was killed");

  // A board of this process: in use while attached, no more once detached.
  GwSimBoard b;
  ASSERT_TRUE(b.attachTo(path));
  EXPECT_EQ(runTool(path, {"status"}).output, "board on; last register write: seq 0\n");
  EXPECT_EQ(gwSimBoardInUse(path), 1);
  ASSERT_TRUE(b.attachTo(""));
  expectUnused("after it was detached");
  EXPECT_EQ(gwSimBoardInUse(path), 0);
  EXPECT_EQ(gwSimBoardInUse(dir.file("none")), -1);
}

// The commands that only read the board, on a name no file has (a typo):
// each says so and ends with status 1, and makes no file.
TEST(GwSimBoard, ToolReadsNoBoardFileThatIsNotThere) {
  gwtest::TempDir dir;
  const std::string path = dir.file("typo");
  const GwArgv reads[] = {{"status"}, {"get", "0x11C00804"}, {"log"}, {"log", "5"}};
  for (const auto& args : reads) {
    GwCmdResult r = runTool(path, args);
    EXPECT_EQ(r.exitStatus, 1) << args[0];
    EXPECT_EQ(r.output, "gw_board_sim: no board file " + path + ": " + args[0] +
                            " reads a board and makes none (init, a command that sets an input or a program with "
                            "GW_SIM_BOARD makes it)\n")
        << args[0];
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << args[0] << " made the file";
  }
  // A command that sets an input still makes it, with the defaults.
  EXPECT_TRUE(runTool(path, {"temp", "30"}).ok());
  EXPECT_EQ(runTool(path, {"get", "0x11C00804"}).exitStatus, 0);
}

}  // namespace
