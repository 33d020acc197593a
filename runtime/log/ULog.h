// The process logger: one writer (uLogGen) for every log line, guarded at
// each call site by the level mask logLev and the module mask procMask.
//
//   ULOG(LOG_MIN, APP, "[procSwVer] Send Fail Dest %x", dest);
//
// A masked call evaluates none of its arguments.
#pragma once
#include <atomic>
#include <cstdint>

// Level bits of logLev.
constexpr uint32_t LOG_INFO = 0x100;
constexpr uint32_t LOG_WARN = 0x200;
constexpr uint32_t LOG_MIN = 0x400;
constexpr uint32_t LOG_MAJ = 0x800;
constexpr uint32_t LOG_CRIT = 0x1000;
constexpr uint32_t LOG_DEB0 = 0x10000;
constexpr uint32_t LOG_DEB1 = 0x20000;
constexpr uint32_t LOG_DEB2 = 0x40000;
constexpr uint32_t LOG_DEB3 = 0x80000;
constexpr uint32_t LOG_MSGHD = 0x100000;
constexpr uint32_t LOG_MSGBD = 0x200000;

// Line-format and destination bits of logLev. They live in a namespace
// because FILE would otherwise hide the C library's stream type.
namespace ulog {
constexpr uint32_t FILE = 0x1;      // append to destFile
constexpr uint32_t NET = 0x2;       // UDP log collector
constexpr uint32_t TTY = 0x4;       // standard output
constexpr uint32_t SEQNO = 0x10;    // sequence number
constexpr uint32_t YEAR = 0x20;     // four-digit year
constexpr uint32_t DATE = 0x40;     // month and day
constexpr uint32_t ONCEOPEN = 0x80; // keep the log file open between lines
}  // namespace ulog

// Module bits of procMask.
constexpr uint32_t APP = 0x1;
constexpr uint32_t LIBCFG = 0x2;
constexpr uint32_t LIBCE = 0x10000;
constexpr uint32_t LIBSK = 0x20000;

// Process-wide logger state (written by uLogOpen/uLogSet, read by the writer).
extern std::atomic<uint32_t> logLev;    // 0 at start: nothing is written
extern std::atomic<uint32_t> procMask;  // all ones at start

#define ULOG(level, module, ...)                                           \
  do {                                                                     \
    if ((logLev.load(std::memory_order_relaxed) & (level)) &&              \
        (procMask.load(std::memory_order_relaxed) & (module)))             \
      uLogGen((level), __FILE__, __LINE__, __VA_ARGS__);                   \
  } while (0)

// True when a ULOG call with this level and module would write.
inline bool uLogOn(uint32_t level, uint32_t module) {
  return (logLev.load(std::memory_order_relaxed) & level) && (procMask.load(std::memory_order_relaxed) & module);
}

// Writes one line; file and line are the caller's position (not printed).
// Returns 1 when the line was handled, 0 when a rotation step failed.
int uLogGen(uint32_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The older variant: the bare text, rotation by renames only.
int uLogGenOld(uint32_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Log set-up and control (ULogOpen.cpp).
// Opens the log of one block instance from its section of QD_LOG_LEVEL.ini
// (cfgPath nullptr: "<QD_HOME>/GW/config/QD_LOG_LEVEL.ini"). 1, or 0 when
// neither "<blk>_<inst>" nor "<blk>_0" exists.
int uLogOpen(const char* blk, int inst, const char* cfgPath);
// Applies a mask command ("-DEB3 +TTY APP,LIBSK"). 1, or 0 on an unknown
// keyword when errBuf is given (it then holds "'%s' UNKNOWN PARAMETER").
int uLogSet(const char* cmd, char* errBuf);
// Writes "uLogClose"; closes nothing. Returns 1.
int uLogClose();
