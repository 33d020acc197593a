// Board bus seam: every access to a board register (the FPGA's register
// windows, the SPI engines of the line cards) goes through read8/write8 by
// physical address.
//
// An ARM build (the board's own) maps windows of /dev/mem and opens the
// /dev/i2c-* devices. Every other build, and an ARM build made with
// GW_SIM_HARDWARE (one run on a host under an emulator), has the simulated
// board (GwSimBoard.h); /dev/mem is never opened there. Tests may install
// any back end with gwSetBoardBus.
//
// Use: open() once, map() each window the caller needs, close() (mappings
// stay), then read8/write8. An address in no mapped window reads 0xFF and
// its writes are dropped.
#pragma once
#include <cstdint>
#include <string>

// true in a build whose board bus and I2C devices are the board's own.
#if (defined(__arm__) || defined(__aarch64__)) && !defined(GW_SIM_HARDWARE)
constexpr bool kGwRealBoardBuild = true;
#else
constexpr bool kGwRealBoardBuild = false;
#endif

class GwBoardBus {
 public:
  virtual ~GwBoardBus() = default;
  // Short name for log lines ("devmem", "simulated").
  virtual const char* name() const = 0;
  // true for the simulated board: what is written there reaches no chip.
  virtual bool simulated() const { return false; }
  // Opens the device. 0, or -1 with errno set.
  virtual int open() = 0;
  // Makes [phys, phys + len) reachable. false (errno set) on failure.
  virtual bool map(uint32_t phys, uint32_t len) = 0;
  // Closes the device descriptor; mapped windows stay usable.
  virtual void close() = 0;
  virtual uint8_t read8(uint32_t phys) = 0;
  virtual void write8(uint32_t phys, uint8_t value) = 0;
};

// The back end of this process: the installed one, else the build's choice
// (the /dev/mem back end on ARM, the simulated board elsewhere).
GwBoardBus& gwBoardBus();
// Tests: installs a back end (nullptr restores the build's choice). The
// caller keeps ownership.
void gwSetBoardBus(GwBoardBus* bus);
// true while this process's board bus is the simulated board.
bool gwBoardBusSimulated();

// The back end of the build's choice, as the start-up line names it: "real
// board bus (/dev/mem) and I2C devices (/dev/i2c-*)", or "simulated board,
// state file <file> (GW_SIM_BOARD)" / "simulated board, private state
// (GW_SIM_BOARD not set)" for simFile null or empty.
std::string gwBoardBackEndText(bool real, const char* simFile);
// Logs once per process which back end the build's choice is:
// "board back end: " and the text above. For the programs that reach the
// board, at start-up.
void gwBoardBackEndReport();

// The /dev/mem back end. The device path is a parameter so that tests can
// map a plain file; on the board it is gwPath("/dev/mem").
class GwDevMemBus : public GwBoardBus {
 public:
  explicit GwDevMemBus(std::string devPath);
  ~GwDevMemBus() override;
  const char* name() const override { return "devmem"; }
  int open() override;
  bool map(uint32_t phys, uint32_t len) override;
  void close() override;
  uint8_t read8(uint32_t phys) override;
  void write8(uint32_t phys, uint8_t value) override;

 private:
  struct Window {
    uint32_t base = 0;
    uint32_t len = 0;
    volatile uint8_t* mem = nullptr;
  };
  volatile uint8_t* find(uint32_t phys) const;
  static constexpr int kMaxWindows = 8;
  std::string path_;
  int fd_ = -1;
  Window win_[kMaxWindows];
  int count_ = 0;
};
