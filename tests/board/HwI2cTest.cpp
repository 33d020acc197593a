/*
 * Drives the I2C helper calls against a simulated board and checks return codes, messages and the
 * board's own state. The fixture gives each test a temporary root, board file and log, so a test
 * can change the simulated devices directly through shared state or from a second process on the
 * same board file. Device access generally takes two steps: select a mux branch, then address the
 * device behind it. The selection is board state, so it stays in force for later calls and for
 * other processes, which is why the last tests hold the bus lock.
 */
#include "board/HwI2c.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwSimBoard.h"

namespace {

// Standard error of fn, as text.
std::string captureStderr(const std::string& scratch, const std::function<void()>& fn) {
  // Text already buffered must go to the real stderr before the descriptor is swapped. The flush
  // after fn does the reverse: without it, fn's last output could miss the scratch file.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDERR_FILENO);
  ::close(fd);
  fn();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text = gwtest::readFile(scratch);
  unlink(scratch.c_str());
  return text;
}

class HwI2c : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRoot_ = gwRoot();
    gwSetRoot(dir.path);
    ASSERT_TRUE(gwSimBoard().attachTo(dir.file("board")));
    log_.redirect(dir.file("log"), LOG_MIN | ulog::FILE);
  }
  // The message set is process-wide and one test ends with Quorb selected, so it is put back here.
  // The board is detached while the test root is still in force.
  void TearDown() override {
    log_.restore();
    HwI2cSetTexts(HwI2cTexts::Tolv);
    gwSimBoard().attachTo("");
    gwSetRoot(savedRoot_);
  }
  GwSimI2c& dev() { return gwSimBoard().state()->i2c; }
  // Gives the address of the failure byte in the live board state, so a write takes effect at
  // once. A name that matches none of the comparisons yields the open switch, which is how "open"
  // works.
  uint8_t* failSwitch(const std::string& name) {
    GwSimI2c& d = dev();
    return name == "mux" ? &d.muxFail : name == "sensor" ? &d.sensorFail : name == "fan1" ? &d.fan[0].fail
         : name == "fan2" ? &d.fan[1].fail : name == "power" ? &d.powerFail : &d.openFail;
  }
  std::string err(const std::function<void()>& fn) { return captureStderr(dir.file("err"), fn); }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
  // Runs the simulator tool as a separate process on the fixture's board file. The file option
  // goes in front, so {"temp", "71"} becomes --file, the board path, temp, 71.
  GwCmdResult tool(GwArgv args) {
    args.insert(args.begin(), {"--file", dir.file("board")});
    args = gwtest::programArgv(std::string(GW_BINARY_DIR) + "/tools/gw_board_sim", args);
    GwCmdResult r;
    GwCmdOptions o;
    o.timeoutMs = gwtest::scaledMs(20000);
    gwRunCommand(args, &r, o);
    return r;
  }

  gwtest::TempDir dir;
  std::string savedRoot_;
  gwtest::SavedLog log_;
};

TEST_F(HwI2c, TemperatureBehindTheSensorBranch) {
  dev().temperature = -5;
  EXPECT_EQ(HwI2cMuxSelect(0x04), 0);
  EXPECT_EQ(HwI2cReadWord(0x49, 0), -1) << "the sensor is not on the selected branch";
  EXPECT_EQ(HwI2cMuxSelect(0x02), 0);
  EXPECT_EQ(HwI2cSelectPointer(0), 0);
  int word = HwI2cReadWord(0x49, 0);
  // Must come before the cast: a failed read of -1 masked with 0xFF would look like -1 degrees.
  // The low byte carries the signed temperature, so -5 arrives as 0xFB, or 251, and the cast turns
  // it back.
  ASSERT_GE(word, 0);
  EXPECT_EQ(static_cast<int8_t>(word & 0xFF), -5);
  EXPECT_EQ(dev().mux, 0x02) << "the selection outlives the descriptor";
}

TEST_F(HwI2c, FanControllersFollowTheirSpeedSetting) {
  struct {
    uint8_t branch;
    uint8_t speed;
    // Both fan controllers answer at 0x1B and only the branch tells them apart. The second one's
    // last row leaves 80 in both counts and branch 0x08 selected, which the checks after the loop
    // rely on.
    int count;
  } cases[] = {{0x04, 11, 80}, {0x04, 3, 40}, {0x08, 3, 40}, {0x08, 7, 0}, {0x08, 11, 80}};
  for (const auto& c : cases) {
    ASSERT_EQ(HwI2cMuxSelect(c.branch), 0);
    ASSERT_EQ(HwI2cWriteByte(0x1B, 6, c.speed), 0);
    EXPECT_EQ(HwI2cReadByte(0x1B, 0), c.count) << int(c.branch) << " " << int(c.speed);
    EXPECT_EQ(HwI2cReadByte(0x1B, 1), c.count);
  }
  // A count set from outside stays as set.
  ASSERT_TRUE(tool({"fancount", "2", "1", "55"}).ok());
  EXPECT_EQ(HwI2cReadByte(0x1B, 1), 55);
  EXPECT_EQ(HwI2cReadByte(0x1B, 0), 80);
  // Configuration register default and the power controller (no branch).
  ASSERT_EQ(HwI2cMuxSelect(0x04), 0);
  EXPECT_EQ(HwI2cReadByte(0x1B, 4), 0x14);
  EXPECT_EQ(HwI2cWriteByte(0x40, 0x12, 0xFF), 0);
  EXPECT_EQ(dev().power[0x12], 0xFF);
  EXPECT_EQ(HwI2cWriteWord(0x40, 0x10, 0x1234), 0);
  // Only the low byte of 0x1234 is expected back from this word read.
  EXPECT_EQ(HwI2cReadWord(0x40, 0x10), 0x34);
}

TEST_F(HwI2c, FailuresGiveMinusOneAndTheirTexts) {
  struct {
    const char* sw;
    // A result of 99 means the preparing branch selection failed, so it can't be mistaken for the
    // -1 expected from the call under test.
    std::function<int()> call;
    const char* tolvErr;
    const char* quorbErr;
    const char* logLine;
  } cases[] = {
      {"sensor", [] { return HwI2cMuxSelect(0x02) == 0 ? HwI2cSelectPointer(0) : 99; },
       "Warning - device select write failed\n", "Warning - Select Pointer failed\n", nullptr},
      {"sensor", [] { return HwI2cMuxSelect(0x02) == 0 ? HwI2cReadWord(0x49, 0) : 99; }, "Error: Read failed\n",
       "Error: Read Word failed\n", nullptr},
      {"power", [] { return HwI2cWriteWord(0x40, 0, 1); }, "Error: Write failed\n", "Error: Write Word failed\n",
       nullptr},
      {"fan1", [] { return HwI2cMuxSelect(0x04) == 0 ? HwI2cReadByte(0x1B, 0) : 99; }, "Error: Read failed\n",
       "Error: Read failed\n", nullptr},
      {"fan2", [] { return HwI2cMuxSelect(0x08) == 0 ? HwI2cWriteByte(0x1B, 6, 3) : 99; },
       "Error: Write failed\n", "Error: Write failed\n", nullptr},
      {"mux", [] { return HwI2cMuxSelect(0x02); }, "", "", "Warning - write failed"},
      {"open", [] { return HwI2cReadByte(0x40, 0); }, "", "", "Error: Could not open i2c device driver"},
  };
  // The same failures run under both message sets: the return code must stay -1 while the stderr
  // wording changes. The mux and open rows expect an empty stderr, as their texts go to the log.
  for (HwI2cTexts texts : {HwI2cTexts::Tolv, HwI2cTexts::Quorb}) {
    HwI2cSetTexts(texts);
    for (const auto& c : cases) {
      uint8_t* sw = failSwitch(c.sw);
      *sw = 1;
      int rc = 0;
      std::string e = err([&] { rc = c.call(); });
      *sw = 0;
      EXPECT_EQ(rc, -1) << c.sw;
      EXPECT_EQ(e, texts == HwI2cTexts::Tolv ? c.tolvErr : c.quorbErr) << c.sw;
    }
  }
  std::string log = logText();
  EXPECT_NE(log.find("Warning - write failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Warning - Select failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Error: Could not open i2c device driver"), std::string::npos) << log;
  // Every path closed its descriptor: the bus works again.
  EXPECT_EQ(HwI2cMuxSelect(0x02), 0);
}

TEST_F(HwI2c, SlaveAddressOutOfRangeGivesMinusErrno) {
  int fd = HwI2cOpen();
  ASSERT_GE(fd, 0);
  int rc = 0;
  // Slave addresses have 7 bits, so 0x7F is the highest and 0x80 is the first one refused. This
  // call reports the negative errno, unlike the -1 of the higher-level helpers.
  std::string e = err([&] { rc = HwI2cSetSlaveAddr(fd, 0x80, 1); });
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_EQ(e, "Error: Could not set address to 0x80: Invalid argument\n");
  EXPECT_EQ(HwI2cSetSlaveAddr(fd, 0x40, 0), 0);
  union i2c_smbus_data d;
  d.byte = 7;
  EXPECT_EQ(HwI2cSmbusAccess(fd, I2C_SMBUS_WRITE, 3, I2C_SMBUS_BYTE_DATA, &d), 0);
  EXPECT_EQ(dev().power[3], 7);
  gwI2cBus().close(fd);
}

TEST_F(HwI2c, DevicesSetFromASecondProcess) {
  ASSERT_TRUE(tool({"temp", "71"}).ok());
  // Held across selection and reads so that no other lock user can switch the branch between them.
  // The tool must still finish while it is held, and its change must show in the next read without
  // attaching again.
  GwI2cLock lock;
  ASSERT_EQ(HwI2cMuxSelect(0x02), 0);
  EXPECT_EQ(HwI2cReadWord(0x49, 0) & 0xFF, 71);
  ASSERT_TRUE(tool({"fail", "sensor", "on"}).ok());
  EXPECT_EQ(HwI2cReadWord(0x49, 0), -1);
}

TEST_F(HwI2c, LockSerialisesTwoProcesses) {
  // One pipe tells the parent that the child has the lock, the other tells the child to let go, so
  // the order doesn't depend on timing.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      GwI2cLock lock;
      HwI2cMuxSelect(0x08);  // another program's selection
      char c = lock.held() ? 'L' : 'F';
      (void)!write(toParent[1], &c, 1);
      (void)!read(toChild[0], &c, 1);
    }
    // Skips destructors, so the lock needs the inner scope to be released first. It also keeps the
    // child from running the fixture's teardown on the parent's files.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  // A flock belongs to the open file description, so a fresh open competes with the child's lock.
  // LOCK_NB makes the attempt fail at once instead of waiting.
  int fd = ::open(gwI2cLockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << "held by the other process";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(fd);
  (void)!write(toChild[1], "x", 1);
  {
    GwI2cLock lock;  // waits until the child has let go
    EXPECT_TRUE(lock.held());
    // The child's branch is still selected after its lock is gone: the lock orders the users but
    // doesn't restore the mux.
    EXPECT_EQ(dev().mux, 0x08);
    ASSERT_EQ(HwI2cMuxSelect(0x02), 0);  // each user selects its own branch inside the lock
    EXPECT_GE(HwI2cReadWord(0x49, 0), 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int f : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(f);
}

}  // namespace
