#include "platform/GwSimBoard.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/GwClock.h"
#include "platform/GwReport.h"
#include "platform/GwTrustedFile.h"

using namespace gwsim;

// The layout is part of the file format: keep it byte for byte.
static_assert(sizeof(GwSimPort) == 24, "port record");
static_assert(sizeof(GwSimWrite) == 20, "write record");
static_assert(sizeof(GwSimFan) == 12, "fan record");
static_assert(sizeof(GwSimI2c) == 72, "i2c record");
static_assert(offsetof(GwSimState, i2c) == 32, "state header");
static_assert(offsetof(GwSimState, chips) == 104, "chip knobs");
static_assert(offsetof(GwSimState, ports) == 128, "ports");
static_assert(offsetof(GwSimState, log) == 128 + 3840, "log");
static_assert(offsetof(GwSimState, tsw) == 128 + 3840 + 81920, "time switch window");
static_assert(offsetof(GwSimState, board) == 128 + 3840 + 81920 + 0x80000, "board window");
static_assert(sizeof(GwSimState) == 128 + 3840 + 81920 + 2 * 0x80000, "state size");

namespace {


bool inWindow(uint32_t phys, uint32_t base) { return phys - base < kWindowLen; }

}  // namespace

void gwSimInitState(GwSimState* s) {
  std::memset(s, 0, sizeof *s);
  s->version = kVersion;
  s->size = sizeof *s;
  uint8_t* b = s->board;
  auto at = [b](uint32_t phys) -> uint8_t& { return b[phys - kBoardBase]; };
  at(kRegPcbVersion) = 0x01;
  at(kRegPldVersion) = 0x01;
  at(kRegResetCause) = 0x00;
  at(kRegSupply) = 0x0C;
  at(kRegPresence) = 0xFF;
  at(kRegIntSummary) = 0xFF;
  for (int slot = 0; slot < kSlots; slot++) {
    at(kRegCardId + slot) = 0xFF;
    at(kRegSlotReset + slot) = 0xFF;
    at(kRegSlotPower + slot) = 0xFF;
    at(kRegIntLines + slot) = 0xFF;
    at(kSpiBuf + 0x10 * slot + 4) = 0x01;   // buffered engine ready
    at(kSpiByte + 0x10 * slot + 1) = 0x01;  // byte engine ready
  }
  s->i2c.temperature = 25;
  for (auto& fan : s->i2c.fan) {
    fan.regs[4] = 0x14;  // configuration: bits 2 and 4 set, 1 and 3 clear
    fan.regs[6] = 11;    // high speed
  }
  // The magic goes in last: a half-written record is never taken.
  gwSimStore(&s->magic, kMagic);
}

GwSimBoard& gwSimBoard() {
  static GwSimBoard* board = new GwSimBoard();
  return *board;
}

GwSimBoard::~GwSimBoard() { detach(); }

void GwSimBoard::detach() {
  GwSimState* s = st_.exchange(nullptr);
  if (s) munmap(s, sizeof(GwSimState));
  if (holdFd_ >= 0) ::close(holdFd_);
  holdFd_ = -1;
  tswMapped_ = false;
  boardMapped_ = false;
}

bool GwSimBoard::attach() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!tried_) {
    tried_ = true;
    const char* env = std::getenv("GW_SIM_BOARD");
    attachLocked(env ? env : "", true);
  }
  return st_.load() != nullptr;
}

bool GwSimBoard::attachTo(const std::string& path, bool hold, bool create) {
  std::lock_guard<std::mutex> lock(mu_);
  detach();
  tried_ = true;
  return attachLocked(path, hold, create);
}

namespace {
// The in-use mark's lock: the whole file.
struct flock wholeFile(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fl;
}
}  // namespace

int gwSimBoardInUse(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // The lock a writer would need: any holder's shared lock is in its way.
  struct flock fl = wholeFile(F_WRLCK);
  int rc = fcntl(fd, F_OFD_GETLK, &fl);
  int e = errno;
  ::close(fd);
  if (rc != 0) {
    errno = e;
    return -1;
  }
  return fl.l_type == F_UNLCK ? 0 : 1;
}

// Maps the state file at `path`, creating it with the defaults when it is
// missing (and mayCreate); "" gives a private state. hold: the file is
// marked in use.
bool GwSimBoard::attachLocked(const std::string& path, bool hold, bool mayCreate) {
  const size_t size = sizeof(GwSimState);
  if (path.empty()) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      gwReport(GwReportLevel::Major, "[GwSimBoard] private board: mmap failed: %s", strerror(errno));
      return false;
    }
    gwSimInitState(static_cast<GwSimState*>(p));
    st_ = static_cast<GwSimState*>(p);
    gwReport(GwReportLevel::Info, "[GwSimBoard] GW_SIM_BOARD not set: using a private simulated board");
    return true;
  }
  // The board's inputs drive what the programs do (a temperature, a supply
  // failing): the file is taken only when nobody else can have made or
  // changed it, as the shared-folder opener demands (no link followed, one
  // name, this user's, no group or other write).
  struct stat sb;
  GwTrustFault fault = GwTrustFault::Ok;
  int fd = openBoardFile(path, &sb, &fault);
  if (fd < 0 && errno == ENOENT && fault == GwTrustFault::Ok && mayCreate) fd = create(path, &sb, &fault);
  if (fd < 0) {
    const int err = errno;
    if (fault != GwTrustFault::Ok || err == ELOOP)
      gwReport(GwReportLevel::Major, "[GwSimBoard] %s refused: %s; the board stays closed", path.c_str(),
               gwTrustFaultText(fault, sb, err, 022).c_str());
    else
      gwReport(GwReportLevel::Major, "[GwSimBoard] cannot open %s: %s", path.c_str(), strerror(err));
    return false;
  }
  if (static_cast<uint64_t>(sb.st_size) != size) {
    gwReport(GwReportLevel::Major, "[GwSimBoard] %s refused: size %lld, expected %zu", path.c_str(),
             static_cast<long long>(sb.st_size), size);
    ::close(fd);
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    gwReport(GwReportLevel::Major, "[GwSimBoard] %s: mmap failed: %s", path.c_str(), strerror(errno));
    ::close(fd);
    return false;
  }
  auto* s = static_cast<GwSimState*>(p);
  if (gwSimLoad(&s->magic) != kMagic || gwSimLoad(&s->version) != kVersion || gwSimLoad(&s->size) != size) {
    gwReport(GwReportLevel::Major, "[GwSimBoard] %s refused: not a simulated board of version %u", path.c_str(),
             kVersion);
    munmap(p, size);
    ::close(fd);
    return false;
  }
  // The in-use mark: a shared lock, so that every process of the board holds
  // one at once; it is never waited for (the query only tests for it).
  struct flock fl = wholeFile(F_RDLCK);
  if (hold && fcntl(fd, F_OFD_SETLK, &fl) != 0)
    gwReport(GwReportLevel::Major, "[GwSimBoard] %s: the board cannot be marked in use (gw_board_sim will not "
             "see this process): %s", path.c_str(), strerror(errno));
  if (hold) {
    holdFd_ = fd;
  } else {
    ::close(fd);
  }
  st_ = s;
  return true;
}

namespace {
GwSimBoard::CreateSeam gCreateSeam = nullptr;
}  // namespace

void GwSimBoard::setCreateSeam(CreateSeam seam) { gCreateSeam = seam; }

// Creates the state file complete under a temporary name and moves it into
// place without replacing a name there (or, where the folder's file system
// cannot do that, links it and removes the temporary name), so that a second
// process either finds no file or a whole one. A name that came first is
// opened as any board file is.
int GwSimBoard::create(const std::string& path, struct stat* st, GwTrustFault* fault) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  const size_t size = sizeof(GwSimState);
  void* p = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0)
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  gwSimInitState(static_cast<GwSimState*>(p));
  munmap(p, size);
  if (gCreateSeam) gCreateSeam(path, false);
  int rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  int e = errno;
  if (rc != 0 && e != EEXIST) {
    // A file system without the exclusive move: for the moment of the link
    // the file has two names, and a process opening it then refuses it.
    rc = link(tmp.c_str(), path.c_str());
    e = errno;
  }
  if (gCreateSeam && rc == 0) gCreateSeam(path, true);
  unlink(tmp.c_str());
  if (rc != 0 && e != EEXIST) {
    ::close(fd);
    errno = e;
    return -1;
  }
  if (rc == 0 && fstat(fd, st) == 0) return fd;
  // Another process was first: use its file.
  ::close(fd);
  return openBoardFile(path, st, fault);
}

// The board file's one opener: gwOpenShared OwnUnshared, read and write.
int GwSimBoard::openBoardFile(const std::string& path, struct stat* st, GwTrustFault* fault) {
  return gwOpenShared(path.c_str(), O_RDWR, 0, GwSharedNeed::OwnUnshared, st, fault);
}

GwSimState* GwSimBoard::state() {
  GwSimState* s = st_.load(std::memory_order_acquire);
  if (s) return s;
  return attach() ? st_.load() : nullptr;
}

void GwSimBoard::reset() {
  GwSimState* s = state();
  if (!s) return;
  uint32_t seq = gwSimLoad(&s->logNext);
  gwSimInitState(s);
  gwSimStore(&s->logNext, seq);  // seq keeps counting, so readers see no old writes again
  for (auto& w : s->log) gwSimStore(&w.seq, 0u);
}

int GwSimBoard::open() {
  if (!attach()) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}

bool GwSimBoard::map(uint32_t phys, uint32_t len) {
  if (!attach()) {
    errno = ENODEV;
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if ((phys == kTswBase || phys == kBoardBase) && len > 0 && len <= kWindowLen) {
    (phys == kTswBase ? tswMapped_ : boardMapped_) = true;
    return true;
  }
  errno = EINVAL;
  return false;
}

uint8_t* GwSimBoard::byteAt(uint32_t phys) {
  GwSimState* s = state();
  if (!s) return nullptr;
  if (inWindow(phys, kTswBase)) return s->tsw + (phys - kTswBase);
  if (inWindow(phys, kBoardBase)) return s->board + (phys - kBoardBase);
  return nullptr;
}

GwSimPort* GwSimBoard::port(int slot, int p) {
  GwSimState* s = state();
  if (!s || slot < 0 || slot >= kSlots || p < 0 || p >= kPortsPerSlot) return nullptr;
  return &s->ports[slot][p];
}

uint8_t GwSimBoard::peek(uint32_t phys) {
  if (phys - kRegTrunkStatus < kSlots) {
    int slot = static_cast<int>(phys - kRegTrunkStatus);
    uint8_t bits = 0;
    for (int p = 0; p < 8; p++)
      if (ring(slot, p)) bits |= static_cast<uint8_t>(1u << p);
    return bits;
  }
  uint8_t* b = byteAt(phys);
  return b ? gwSimLoad(b) : 0xFF;
}

void GwSimBoard::poke(uint32_t phys, uint8_t value) {
  uint8_t* b = byteAt(phys);
  if (b) gwSimStore(b, value);
}

bool GwSimBoard::mapped(uint32_t phys) const {
  if (inWindow(phys, kTswBase)) return tswMapped_.load(std::memory_order_relaxed);
  if (inWindow(phys, kBoardBase)) return boardMapped_.load(std::memory_order_relaxed);
  return false;
}

uint8_t GwSimBoard::read8(uint32_t phys) {
  if (!mapped(phys) || !state()) return 0xFF;
  uint32_t off = phys - kSpiByte;
  if (off < 0x10 * kSlots && off % 0x10 == 0) {
    // Reading the byte engine's data register starts a read cycle; the
    // answer lands in its receive register.
    poke(phys + 2, byteRead(static_cast<int>(off / 0x10)));
  }
  if (phys == kRegIntSummary || phys - kRegIntLines < kSlots)
    return static_cast<uint8_t>(peek(phys) & ~interruptBits(phys));
  return peek(phys);
}

void GwSimBoard::write8(uint32_t phys, uint8_t value) {
  if (!mapped(phys) || !state()) return;
  record(phys, value);
  poke(phys, value);
  if (phys == kRegPowerCut && value == 0) {
    GwSimState* s = st_.load();
    gwSimStore(&s->boardOff, 1u);
    __atomic_add_fetch(&s->boardOffCount, 1u, __ATOMIC_ACQ_REL);
    return;
  }
  if (phys - kRegSlotReset < static_cast<uint32_t>(kSlots)) {
    int slot = static_cast<int>(phys - kRegSlotReset);
    std::lock_guard<std::mutex> lock(chipMu_);
    if (!spi_[slot]) {
      rack_.sync(slot, peek(kRegCardId + slot));
      rack_.resetLine(slot, value == 0);
    }
    return;
  }
  uint32_t off = phys - kSpiBuf;
  if (off < 0x10 * kSlots && off % 0x10 == 2) {
    int slot = static_cast<int>(off / 0x10);
    spiTransfer(slot, peek(phys - 1), peek(phys + 1) == 0xFF, value,
                st_.load()->board + (kSpiData - kBoardBase) + 0x100 * slot);
    return;
  }
  off = phys - kSpiByte;
  if (off < 0x10 * kSlots && off % 0x10 == 0) byteWrite(static_cast<int>(off / 0x10), value);
}

// ---- the slots' chips

void GwSimBoard::spiTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf) {
  std::lock_guard<std::mutex> lock(chipMu_);
  GwSimSpiXfer x{static_cast<uint8_t>(slot), static_cast<uint8_t>(chip), read ? GwSimSpiXfer::Read : GwSimSpiXfer::Write,
                 len, {}, {}};
  x.sent.assign(buf, buf + (read ? 2 : std::min(len + 2, 0x100)));
  if (GwSimSpiModel* m = spi_[slot]) {
    m->bufferedTransfer(slot, chip, read, len, buf);
  } else {
    rack_.sync(slot, peek(kRegCardId + slot));
    rack_.bufferedTransfer(slot, chip, read, len, buf, knob(st_.load()->chips.fault, slot));
  }
  if (read) x.got.assign(buf, buf + len);
  rack_.record(std::move(x));
}

void GwSimBoard::byteWrite(int slot, uint8_t value) {
  std::lock_guard<std::mutex> lock(chipMu_);
  if (GwSimSpiModel* m = spi_[slot]) {
    m->byteWrite(slot, value);
  } else {
    rack_.sync(slot, peek(kRegCardId + slot));
    rack_.byteWrite(slot, value, knob(st_.load()->chips.fault, slot));
  }
  rack_.record({static_cast<uint8_t>(slot), 0, GwSimSpiXfer::ByteWrite, 0, {value}, {}});
}

uint8_t GwSimBoard::byteRead(int slot) {
  std::lock_guard<std::mutex> lock(chipMu_);
  uint8_t v;
  if (GwSimSpiModel* m = spi_[slot]) {
    v = m->byteRead(slot);
  } else {
    rack_.sync(slot, peek(kRegCardId + slot));
    v = rack_.byteRead(slot, knob(st_.load()->chips.fault, slot));
  }
  rack_.record({static_cast<uint8_t>(slot), 0, GwSimSpiXfer::ByteRead, 0, {}, {v}});
  return v;
}

// The bits the chips pull low in an interrupt register.
uint8_t GwSimBoard::interruptBits(uint32_t phys) {
  std::lock_guard<std::mutex> lock(chipMu_);
  GwSimState* s = st_.load();
  uint8_t bits = 0;
  for (int slot = 0; slot < kSlots; slot++) {
    if (phys != kRegIntSummary && phys != kRegIntLines + static_cast<uint32_t>(slot)) continue;
    rack_.sync(slot, peek(kRegCardId + slot));
    uint8_t pending = rack_.pendingMask(slot, knob(s->chips.irq, slot));
    if (phys != kRegIntSummary)
      bits = rack_.isKind(slot, GwSimChipKind::Dxt) ? pending : 0;
    else if (rack_.isKind(slot, GwSimChipKind::Dxt) && pending)
      bits |= static_cast<uint8_t>(1u << slot);
    else if (rack_.isKind(slot, GwSimChipKind::Vxt))
      bits |= pending;
  }
  return bits;
}

uint8_t GwSimBoard::knob(const uint8_t* field, int slot) { return gwSimLoad(field + slot); }

size_t GwSimBoard::chipCount(int slot) {
  if (slot < 0 || slot >= kSlots || !state()) return 0;
  std::lock_guard<std::mutex> lock(chipMu_);
  rack_.sync(slot, peek(kRegCardId + slot));
  return rack_.chipCount(slot);
}

void GwSimBoard::setChipFault(int slot, uint8_t mask) {
  if (GwSimState* s = state(); s && slot >= 0 && slot < kSlots) gwSimStore(&s->chips.fault[slot], mask);
}
uint8_t GwSimBoard::chipFault(int slot) {
  GwSimState* s = state();
  return s && slot >= 0 && slot < kSlots ? knob(s->chips.fault, slot) : 0;
}
void GwSimBoard::setChipIrq(int slot, uint8_t mask) {
  if (GwSimState* s = state(); s && slot >= 0 && slot < kSlots) gwSimStore(&s->chips.irq[slot], mask);
}
uint8_t GwSimBoard::chipIrq(int slot) {
  GwSimState* s = state();
  return s && slot >= 0 && slot < kSlots ? knob(s->chips.irq, slot) : 0;
}

std::vector<GwSimSpiXfer> GwSimBoard::spiTransfers() {
  std::lock_guard<std::mutex> lock(chipMu_);
  return rack_.transfers();
}

void GwSimBoard::clearSpiTransfers() {
  std::lock_guard<std::mutex> lock(chipMu_);
  rack_.clearTransfers();
}

void GwSimBoard::record(uint32_t phys, uint8_t value) {
  GwSimState* s = st_.load();
  uint32_t seq = __atomic_add_fetch(&s->logNext, 1u, __ATOMIC_ACQ_REL);
  GwSimWrite& w = s->log[(seq - 1) % kLogLen];
  struct timeval tv;
  gwGetTimeOfDay(&tv);
  gwSimStore(&w.seq, 0u);  // being written
  gwSimStore(&w.addr, phys);
  gwSimStore(&w.value, static_cast<uint32_t>(value));
  gwSimStore(&w.sec, static_cast<uint32_t>(tv.tv_sec));
  gwSimStore(&w.usec, static_cast<uint32_t>(tv.tv_usec));
  gwSimStore(&w.seq, seq);
}

std::vector<GwSimWrite> GwSimBoard::writes(uint32_t afterSeq) {
  std::vector<GwSimWrite> out;
  GwSimState* s = state();
  if (!s) return out;
  uint32_t last = gwSimLoad(&s->logNext);
  uint32_t first = last > static_cast<uint32_t>(kLogLen) ? last - kLogLen + 1 : 1;
  if (afterSeq + 1 > first) first = afterSeq + 1;
  for (uint32_t seq = first; seq != last + 1 && seq <= last; seq++) {
    const GwSimWrite& w = s->log[(seq - 1) % kLogLen];
    GwSimWrite copy{gwSimLoad(&w.seq), gwSimLoad(&w.addr), gwSimLoad(&w.sec), gwSimLoad(&w.usec), gwSimLoad(&w.value)};
    if (copy.seq == seq && gwSimLoad(&w.seq) == seq) out.push_back(copy);
  }
  return out;
}

uint32_t GwSimBoard::lastSeq() {
  GwSimState* s = state();
  return s ? gwSimLoad(&s->logNext) : 0;
}

bool GwSimBoard::boardOff() {
  GwSimState* s = state();
  return s && gwSimLoad(&s->boardOff) != 0;
}

void GwSimBoard::setSpiModel(int slot, GwSimSpiModel* model) {
  if (slot >= 0 && slot < kSlots) spi_[slot] = model;
}

#define GW_SIM_PORT_FLAG(set, get, field)                       \
  void GwSimBoard::set(int slot, int p, bool on) {              \
    if (GwSimPort* pp = port(slot, p)) gwSimStore(&pp->field, static_cast<uint8_t>(on ? 1 : 0)); \
  }                                                             \
  bool GwSimBoard::get(int slot, int p) {                       \
    GwSimPort* pp = port(slot, p);                              \
    return pp && gwSimLoad(&pp->field) != 0;                           \
  }
GW_SIM_PORT_FLAG(setHook, hook, hook)
GW_SIM_PORT_FLAG(setRing, ring, ring)
GW_SIM_PORT_FLAG(setPolarity, polarity, polarity)
GW_SIM_PORT_FLAG(setLoopCurrent, loopCurrent, loopCurrent)
#undef GW_SIM_PORT_FLAG

// One producer (the tool or a test) and one consumer (the driver) per port.
bool GwSimBoard::pushDigit(int slot, int p, uint8_t digit) { return pushDigits(slot, p, &digit, 1); }

// The room is checked before any digit is written, and the tail moves once
// after the last: the consumer, which only frees places, never sees a part.
bool GwSimBoard::pushDigits(int slot, int p, const uint8_t* digits, size_t n) {
  GwSimPort* pp = port(slot, p);
  if (!pp) return false;
  const size_t tail = gwSimLoad(&pp->digitTail) % kDigitRing;
  const int waiting = digitsWaiting(slot, p);
  if (n > static_cast<size_t>(kDigitRing - 1 - waiting)) return false;
  for (size_t i = 0; i < n; i++) gwSimStore(&pp->digits[(tail + i) % kDigitRing], digits[i]);
  gwSimStore(&pp->digitTail, static_cast<uint8_t>((tail + n) % kDigitRing));
  return true;
}

int GwSimBoard::digitsWaiting(int slot, int p) {
  GwSimPort* pp = port(slot, p);
  if (!pp) return 0;
  const int tail = gwSimLoad(&pp->digitTail) % kDigitRing, head = gwSimLoad(&pp->digitHead) % kDigitRing;
  return (tail - head + kDigitRing) % kDigitRing;
}

bool GwSimBoard::popDigit(int slot, int p, uint8_t* digit) {
  GwSimPort* pp = port(slot, p);
  if (!pp) return false;
  uint8_t head = gwSimLoad(&pp->digitHead);
  if (head == gwSimLoad(&pp->digitTail)) return false;
  if (digit) *digit = gwSimLoad(&pp->digits[head % kDigitRing]);
  gwSimStore(&pp->digitHead, static_cast<uint8_t>((head + 1) % kDigitRing));
  return true;
}
