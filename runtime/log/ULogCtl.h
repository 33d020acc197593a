// Log set-up and control: the keyword table of the masks and the functions
// around uLogOpen, uLogSet and uLogClose (declared in log/ULog.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "log/ULog.h"

// One row of the keyword table: kind 0 names a logLev bit, kind 1 a procMask
// bit or group.
struct ULogParam {
  char name[40];
  uint32_t mask;
  int kind;
};

constexpr int kULogParamRows = 53;  // rows before the terminating row
// The table, ended by a row with an empty name.
extern const ULogParam uLogParamTable[kULogParamRows + 1];

// The first row whose name equals name without regard to case, or null.
const ULogParam* uLogFindParam(const char* name);

// Pairs of keyword (text) and value (int) ended by a null keyword: the value
// of the first keyword equal to text without regard to case, or -1.
int uLogStrToVal(const char* text, ...);

// uLogSet with the size of the error buffer: the text written there is cut to
// errSize bytes. The form of log/ULog.h writes at most kULogSetErrLen bytes.
constexpr size_t kULogSetErrLen = 128;
int uLogSet(const char* cmd, char* errBuf, size_t errSize);

// The command syntax of uLogSet applied to the caller's two words; unknown
// keywords are skipped. Writes the OLD and NEW lines at LOG_INFO. Returns 1.
int uLogSetMasks(const char* cmd, uint32_t& levelWord, uint32_t& moduleWord);

// Names of the rows sharing a bit with the words (kind-0 rows against the
// level word, then kind-1 rows against the module word), each followed by a
// blank, in a buffer of 1024 bytes per thread that the next call reuses.
const char* uLogMaskNames(uint32_t levelWord, uint32_t moduleWord);

// The file the lines go to, under the system root; "" while the FILE
// destination is off.
std::string uLogFileName();
