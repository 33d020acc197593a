// The simulated board: the board bus back end of development hosts.
//
// A register model of the board FPGA's two windows (time switch at
// 0x11800000, board control at 0x11C00000, 512 KiB each), the per-port line
// inputs of the slot cards, the simulated I2C devices and a ring log of
// register writes. All of it lives in one state record that several
// processes can share: GW_SIM_BOARD names a file that is mapped shared (a
// missing file is created with the defaults by the first process; a file of
// the wrong size or version, and one that another user may have made or
// changed (gwOpenShared OwnUnshared: a link, a second name, another owner,
// group or other write), is refused with a log line and the board stays
// closed). With GW_SIM_BOARD unset the process keeps a private board with
// the defaults and says so once.
//
// Register model (defaults in brackets):
//   0x11800000 + t      time-switch bytes, stored [0]
//   0x11C00800..802     PCB version, PLD version, reset cause, settable [1, 1, 0]
//   0x11C00804          supply status, settable [0x0C: both present and good]
//   0x11C00810          card presence, bit s 0 = card in slot s, settable [0xFF]
//   0x11C00811 + s      card ID of slot s, settable [0xFF]
//   0x11C00815 + s      slot reset, read back [0xFF]; a write tells the chips (0x00 held)
//   0x11C00819 + s      slot power, read back [0xFF: off]
//   0x11C00820          interrupt summary, settable [0xFF]
//   0x11C00821 + s      interrupt lines of slot s, settable [0xFF]
//   0x11C00831 + s      trunk status: bit p = ring input of port p (computed)
//   0x11C00840          power cut: writing 0 is recorded as "board off"
//   SPI engines         status registers read ready [1] (0 = busy, settable);
//                       a write to a buffered engine's length register, and
//                       the byte engine's data accesses, go to the slot's
//                       chips (GwSimChips.h)
//   0x11C00820..824     the interrupt registers also follow the chips
//   any other byte      plain memory [0]
//
// The layout of the state record is fixed: the same bytes on 32- and 64-bit
// hosts (only fixed-size integers, each at its natural alignment).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/GwBoardBus.h"
#include "platform/GwSimChips.h"
#include "platform/GwTrustedFile.h"

namespace gwsim {
constexpr uint32_t kMagic = 0x42535747;  // "GWSB" in the file's first bytes (little-endian hosts)
constexpr uint32_t kVersion = 1;
constexpr uint32_t kTswBase = 0x11800000;
constexpr uint32_t kBoardBase = 0x11C00000;
constexpr uint32_t kWindowLen = 0x80000;
constexpr int kSlots = 4;
constexpr int kPortsPerSlot = 40;
constexpr int kDigitRing = 16;
constexpr int kLogLen = 4096;

// Named registers of the board control window.
constexpr uint32_t kRegPcbVersion = 0x11C00800;
constexpr uint32_t kRegPldVersion = 0x11C00801;
constexpr uint32_t kRegResetCause = 0x11C00802;
constexpr uint32_t kRegSupply = 0x11C00804;
constexpr uint32_t kRegPresence = 0x11C00810;
constexpr uint32_t kRegCardId = 0x11C00811;    // + slot
constexpr uint32_t kRegSlotReset = 0x11C00815; // + slot
constexpr uint32_t kRegSlotPower = 0x11C00819; // + slot
constexpr uint32_t kRegIntSummary = 0x11C00820;
constexpr uint32_t kRegIntLines = 0x11C00821;  // + slot
constexpr uint32_t kRegTrunkStatus = 0x11C00831;  // + slot
constexpr uint32_t kRegPowerCut = 0x11C00840;
// SPI engines of slot s: buffered engine at kSpiBuf + 0x10 s, its transfer
// buffer at kSpiData + 0x100 s; byte engine at kSpiByte + 0x10 s.
constexpr uint32_t kSpiBuf = 0x11C00000;
constexpr uint32_t kSpiData = 0x11C00100;
constexpr uint32_t kSpiByte = 0x11C00040;
}  // namespace gwsim

// One line port's inputs (24 bytes).
struct GwSimPort {
  uint8_t hook;         // 1: loop closed (off-hook) on an FXS port
  uint8_t ring;         // 1: ring voltage seen on a trunk port
  uint8_t polarity;     // line polarity bit of a trunk port
  uint8_t loopCurrent;  // 1: loop current flows on a trunk port
  uint8_t spare;
  uint8_t digitHead;    // next digit to take
  uint8_t digitTail;    // next free place
  uint8_t pad;
  uint8_t digits[gwsim::kDigitRing];  // dialled digits (DTMF codes), oldest first
};

// One recorded register write (20 bytes). seq counts from 1.
struct GwSimWrite {
  uint32_t seq;
  uint32_t addr;
  uint32_t sec;
  uint32_t usec;
  uint32_t value;
};

// A simulated fan controller (12 bytes).
struct GwSimFan {
  uint8_t regs[8];      // 0, 1 tachometer counts; 4 configuration; 5; 6 speed
  uint8_t countSet[2];  // 1: the count of input i is set, not derived from reg 6
  uint8_t fail;         // 1: every transfer fails
  uint8_t pad;
};

// The simulated I2C devices (72 bytes).
struct GwSimI2c {
  uint8_t mux;          // the multiplexer's control byte (kept across open and close)
  uint8_t muxFail;
  int8_t temperature;   // the sensor's whole degrees Celsius
  uint8_t sensorPointer;
  uint8_t sensorFail;
  uint8_t openFail;     // the bus device cannot be opened
  uint8_t powerFail;
  uint8_t pad;
  GwSimFan fan[2];      // behind branches 0x04 and 0x08
  uint8_t power[32];    // the power controller's registers
  uint32_t transfers;   // transfers served
  uint32_t pad2;
};

// The knobs of the slots' chips (8 bytes): bit c = chip select c.
struct GwSimChipKnobs {
  uint8_t fault[gwsim::kSlots];  // the chip answers nothing
  uint8_t irq[gwsim::kSlots];    // the chip's interrupt line is held low
};

// The whole shared state.
struct GwSimState {
  uint32_t magic;
  uint32_t version;
  uint32_t size;
  uint32_t boardOff;       // 1 after a write of 0 to the power-cut register
  uint32_t boardOffCount;
  uint32_t logNext;        // seq of the last write recorded
  uint32_t pad[2];
  GwSimI2c i2c;
  GwSimChipKnobs chips;
  uint8_t pad3[16];
  GwSimPort ports[gwsim::kSlots][gwsim::kPortsPerSlot];
  GwSimWrite log[gwsim::kLogLen];
  uint8_t tsw[gwsim::kWindowLen];
  uint8_t board[gwsim::kWindowLen];
};

// Loads and stores of the shared state's fields: other processes change
// them at any time.
template <typename T>
inline T gwSimLoad(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void gwSimStore(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// A chip model behind one slot's SPI engines (the card drivers' tests add them).
class GwSimSpiModel {
 public:
  virtual ~GwSimSpiModel() = default;
  // A buffered-engine transfer: `buf` is the slot's 256-byte transfer buffer
  // (the bytes to send from offset 0; a read leaves its answer there).
  virtual void bufferedTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf) = 0;
  // The byte engine: a byte sent, and a read cycle (its answer).
  virtual void byteWrite(int slot, uint8_t value) { (void)slot, (void)value; }
  virtual uint8_t byteRead(int slot) { (void)slot; return 0xFF; }
};

class GwSimBoard : public GwBoardBus {
 public:
  GwSimBoard() = default;
  ~GwSimBoard() override;
  const char* name() const override { return "simulated"; }
  bool simulated() const override { return true; }
  int open() override;
  bool map(uint32_t phys, uint32_t len) override;
  void close() override {}
  uint8_t read8(uint32_t phys) override;
  void write8(uint32_t phys, uint8_t value) override;

  // Attaches the state (GW_SIM_BOARD or a private one); true when usable.
  // open() and every input function attach on first use.
  bool attach();
  // Attaches to the file at `path` ("" = a private state) in place of the
  // environment's choice; drops any earlier state. For tests and the tool.
  // hold: the file is marked in use for as long as it stays attached
  // (gwSimBoardInUse), as attach() marks a program's board; the tool,
  // which only sets inputs and reads the state, passes false. create: a
  // missing file is made with the defaults; else it is not (false, reported).
  bool attachTo(const std::string& path, bool hold = true, bool create = true);
  // Sets every value back to its default and empties the write log.
  void reset();
  // The raw state (nullptr when not attached or refused).
  GwSimState* state();

  // Inputs and register values, without side effects or logging. An
  // address outside both windows reads 0xFF.
  uint8_t peek(uint32_t phys);
  void poke(uint32_t phys, uint8_t value);

  // Per-port inputs (slot 0..3, port 0..39; others ignored / read 0).
  void setHook(int slot, int port, bool offHook);
  bool hook(int slot, int port);
  void setRing(int slot, int port, bool on);
  bool ring(int slot, int port);
  void setPolarity(int slot, int port, bool on);
  bool polarity(int slot, int port);
  void setLoopCurrent(int slot, int port, bool on);
  bool loopCurrent(int slot, int port);
  // Queues a dialled digit; false when the port's ring is full.
  bool pushDigit(int slot, int port, uint8_t digit);
  // Queues n dialled digits, all or none: false, with nothing queued, when
  // they do not all fit. The consumer sees them together.
  bool pushDigits(int slot, int port, const uint8_t* digits, size_t n);
  // Digits the port's ring holds now (0 for no such port).
  int digitsWaiting(int slot, int port);
  // Takes the oldest digit; false when there is none.
  bool popDigit(int slot, int port, uint8_t* digit);

  // The write log: the writes with seq greater than `afterSeq` still in the
  // ring, oldest first. lastSeq() is the seq of the latest write.
  std::vector<GwSimWrite> writes(uint32_t afterSeq = 0);
  uint32_t lastSeq();
  bool boardOff();

  // The slot's chip model in place of the chips its card ID attaches
  // (nullptr: the attached chips again). In-process only.
  void setSpiModel(int slot, GwSimSpiModel* model);

  // The chips attached from the slot's card-ID input (attaching them now
  // when the input changed), and their knobs in the shared state.
  size_t chipCount(int slot);
  void setChipFault(int slot, uint8_t mask);
  uint8_t chipFault(int slot);
  void setChipIrq(int slot, uint8_t mask);
  uint8_t chipIrq(int slot);
  // The SPI transfers of this process (the latest 1024), oldest first.
  std::vector<GwSimSpiXfer> spiTransfers();
  void clearSpiTransfers();

  // Tests only: called as a new board file is made, just before it is
  // moved into place (placed false) and just after (placed true, its
  // temporary name not yet removed), so that a test can play a second
  // process there; nullptr: none.
  using CreateSeam = void (*)(const std::string& path, bool placed);
  static void setCreateSeam(CreateSeam seam);

 private:
  GwSimPort* port(int slot, int port);
  uint8_t* byteAt(uint32_t phys);
  bool mapped(uint32_t phys) const;
  void record(uint32_t phys, uint8_t value);
  void detach();
  bool attachLocked(const std::string& path, bool hold, bool mayCreate = true);
  static int create(const std::string& path, struct stat* st, GwTrustFault* fault);
  static int openBoardFile(const std::string& path, struct stat* st, GwTrustFault* fault);
  void spiTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf);
  void byteWrite(int slot, uint8_t value);
  uint8_t byteRead(int slot);
  uint8_t interruptBits(uint32_t phys);
  uint8_t knob(const uint8_t* field, int slot);

  std::mutex mu_;  // guards attaching
  std::atomic<GwSimState*> st_{nullptr};
  bool tried_ = false;
  int holdFd_ = -1;  // the open file that holds the in-use mark, while attached
  std::atomic<bool> tswMapped_{false};
  std::atomic<bool> boardMapped_{false};
  std::atomic<GwSimSpiModel*> spi_[gwsim::kSlots] = {};
  std::mutex chipMu_;  // guards rack_
  GwSimChipRack rack_{this};
};

// The process's simulated board (also the default board bus off the board).
GwSimBoard& gwSimBoard();
// Fills a state record with the defaults.
void gwSimInitState(GwSimState* st);
// Whether a process has the board file at `path` attached and marked in use
// (each process that attaches it does, but gw_board_sim): 1 yes; 0 no, the
// file of a run that has ended or of none started yet; -1 it cannot be told
// (errno: the file cannot be opened, or the system has no such locks).
// The mark is a shared open-file-description lock on the whole file, held
// on a descriptor that stays open while the state is mapped, so it ends
// with the process however it ends.
int gwSimBoardInUse(const std::string& path);
