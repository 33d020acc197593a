// Log set-up (uLogOpen from QD_LOG_LEVEL.ini) and control (uLogSet and the
// keyword table, uLogClose).
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log/UCfg.h"
#include "log/UFailReason.h"
#include "log/ULog.h"
#include "log/ULogCtl.h"
#include "log/ULogState.h"
#include "platform/GwReport.h"

// Turns a block's section of the configuration file, and later run-time commands, into the
// logger's shared state: two bit masks, file names, size limits and the network target. uLogOpen
// collects mask bits over all lines of the section and stores them only after the last one.
// uLogSet changes the same masks through applyCommand, which looks each word up in this table,
// while uLogSetMasks does so on words its caller owns. The row with the empty name ends the table:
// uLogFindParam and uLogMaskNames stop there, so new rows go before it.
const ULogParam uLogParamTable[kULogParamRows + 1] = {
    // levels
    {"INFO", LOG_INFO, 0},
    {"WARN", LOG_WARN, 0},
    {"MIN", LOG_MIN, 0},
    {"MAJ", LOG_MAJ, 0},
    {"CRIT", LOG_CRIT, 0},
    {"DEB0", LOG_DEB0, 0},
    {"DEB1", LOG_DEB1, 0},
    {"DEB2", LOG_DEB2, 0},
    {"DEB3", LOG_DEB3, 0},
    {"MSGHD", LOG_MSGHD, 0},
    {"MSGBD", LOG_MSGBD, 0},
    // line format
    {"SEQNO", ulog::SEQNO, 0},
    {"YEAR", ulog::YEAR, 0},
    {"DATE", ulog::DATE, 0},
    {"ONCEOPEN", ulog::ONCEOPEN, 0},
    // destinations
    {"FILE", ulog::FILE, 0},
    {"NET", ulog::NET, 0},
    {"TTY", ulog::TTY, 0},
    // modules
    {"APP", APP, 1},
    {"LIBCFG", LIBCFG, 1},
    {"LIBSWC", 0x4, 1},
    {"LIBGEN", 0x8, 1},
    {"LIBCE", LIBCE, 1},
    {"LIBSK", LIBSK, 1},
    {"LIBTM", 0x40000, 1},
    {"LIBTCP", 0x80000, 1},
    {"LIBTRS", 0x100000, 1},
    {"LIBSEC", 0x200000, 1},
    {"LIBNET", 0x400000, 1},
    {"MOD04", 0x10, 1},
    {"MOD05", 0x20, 1},
    {"MOD06", 0x40, 1},
    {"MOD07", 0x80, 1},
    {"MOD08", 0x100, 1},
    {"MOD09", 0x200, 1},
    {"MOD10", 0x400, 1},
    {"MOD11", 0x800, 1},
    {"MOD12", 0x1000, 1},
    {"MOD13", 0x2000, 1},
    {"MOD14", 0x4000, 1},
    {"MOD15", 0x8000, 1},
    {"MOD23", 0x800000, 1},
    {"MOD24", 0x1000000, 1},
    {"MOD25", 0x2000000, 1},
    {"MOD26", 0x4000000, 1},
    {"MOD27", 0x8000000, 1},
    {"MOD28", 0x10000000, 1},
    {"MOD29", 0x20000000, 1},
    {"MOD30", 0x40000000, 1},
    {"MOD31", 0x80000000, 1},
    {"LIBALL", LIBCFG | 0x4 | 0x8 | LIBCE | LIBSK | 0x40000 | 0x80000 | 0x100000 | 0x200000 | 0x400000, 1},
    {"ALL", 0xffffffffu, 1},
    {"STK", 0x3e80ed78, 1},
    {"", 0, 0},
};

namespace {

constexpr const char* kCfgName = "GW/config/QD_LOG_LEVEL.ini";
constexpr int kCmdLen = 512;

void copyText(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

// Bits of the keywords of one line: kind-0 rows whose names are listed.
uint32_t lineBits(const CfgLine& line, const char* key, bool levels) {
  uint32_t bits = 0;
  for (uint32_t i = 1; i < line.count; ++i) {
    const char* kw = line.tokens[i];
    // Level names carry a LOG_ prefix in the file, so it says LOG_INFO where a uLogSet command
    // says INFO. The strcmp is exact, so the caller passes the lower-case literal and not the
    // file's own spelling of the key. The closing null is cast because uLogStrToVal reads it as a
    // const char*.
    int v = levels ? uLogStrToVal(kw, "LOG_INFO", LOG_INFO, "LOG_WARN", LOG_WARN, "LOG_MIN", LOG_MIN, "LOG_MAJ",
                                  LOG_MAJ, "LOG_CRIT", LOG_CRIT, "LOG_DEB0", LOG_DEB0, "LOG_DEB1", LOG_DEB1,
                                  "LOG_DEB2", LOG_DEB2, "LOG_DEB3", LOG_DEB3, "LOG_MSGHD", LOG_MSGHD, "LOG_MSGBD",
                                  LOG_MSGBD, static_cast<const char*>(nullptr))
                   : std::strcmp(key, "logformat:") == 0
                       ? uLogStrToVal(kw, "SEQNO", ulog::SEQNO, "YEAR", ulog::YEAR, "DATE", ulog::DATE, "ONCEOPEN",
                                      ulog::ONCEOPEN, static_cast<const char*>(nullptr))
                       : uLogStrToVal(kw, "TTY", ulog::TTY, "NET", ulog::NET, "FILE", ulog::FILE,
                                      static_cast<const char*>(nullptr));
    // An unknown word adds no bits, and the rest of the line still counts.
    if (v == -1)
      uLogGen(LOG_MIN, __FILE__, __LINE__, "unknown loglevel(=%s)", kw);
    else
      bits |= static_cast<uint32_t>(v);
  }
  return bits;
}

// logsize: 0 means 2,000,000, above 100,000,000 means 100,000,000; a fifth
// goes to the budget of the compressed files. A value that is not a number
// or is negative leaves the settings alone.
void applyLogSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  // Parsing stops at the first character that is no digit, so "5M" counts as 5. A number too large
  // for long long comes back as LLONG_MAX and meets the upper cap below.
  long long v = std::strtoll(text, &end, 10);
  if (end == text || v < 0) {
    uLogGen(LOG_MIN, __FILE__, __LINE__, "invalid logsize");
    return;
  }
  if (v == 0) v = 2000000;
  if (v > 100000000) v = 100000000;
  // 5,000,000 splits into a budget of 1,000,000 and a logSize of 4,000,000; 0 becomes 400,000 and
  // 1,600,000. The cap above keeps both parts within int32_t.
  long long budget = v * 20 / 100;
  gzBudget = static_cast<int32_t>(budget);
  logSize = static_cast<int32_t>(v - budget);
}

// destfile: a leading "$NAME/" or "$(NAME)/" is replaced by the variable's
// value ("." when unset). Returns false for a reference with no path after it.
bool expandDestFile(const char* value, char* out, size_t size) {
  if (value[0] != '$') {
    copyText(out, size, value);
    return true;
  }
  const char* slash = std::strchr(value, '/');
  if (!slash) return false;
  std::string name;
  // Dropping the marks makes both spellings equal: "$(QD_HOME)/log/a.log" gives the name QD_HOME,
  // and the text after the first slash, "log/a.log", is appended to its value.
  for (const char* p = value; p < slash; ++p)
    if (*p != '$' && *p != '(' && *p != ')') name += *p;
  std::snprintf(out, size, "%s/%s", uCfgGetEnv(name.c_str()), slash + 1);
  return true;
}

// destDir, destBase and archivePath from destFile.
void deriveNames() {
  const char* slash = std::strrchr(destFile, '/');
  if (slash) {
    // The slash itself is counted: in "/GW/log/a.log" it stands at offset 7, so 8 bytes are copied
    // and destBase gets "a.log". destDir has the size of destFile, so the directory and its NUL
    // fit.
    size_t dirLen = static_cast<size_t>(slash - destFile) + 1;
    std::memcpy(destDir, destFile, dirLen);
    destDir[dirLen] = '\0';
    copyText(destBase, sizeof destBase, slash + 1);
  } else {
    copyText(destDir, sizeof destDir, "./");
    copyText(destBase, sizeof destBase, destFile);
  }
  // Built from blkName and instId alone, so both must be set before a destfile line is applied;
  // uLogOpen sets them first.
  std::string archive = std::string("/GW/log/") + blkName + std::to_string(instId) + ".log";
  copyText(archivePath, sizeof archivePath, archive.c_str());
}

void applyDestFile(const char* value, bool fallback) {
  char path[kULogPathLen];
  if (!expandDestFile(value, path, sizeof path)) {
    uLogGen(LOG_MIN, __FILE__, __LINE__, "invalid destfile (%s)", value);
    return;
  }
  if (fallback) {
    // Every instance that shares instance 0's section writes its own file.
    char* slash = std::strrchr(path, '/');
    // Only the directory of the configured path is kept: for block AKESTO, instance 3,
    // "/GW/log/any.log" becomes "/GW/log/AKESTO_3.log". A path without a slash keeps nothing and
    // gives "AKESTO_3.log".
    size_t keep = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    std::string own = std::string(path, keep) + blkName + "_" + std::to_string(instId) + ".log";
    copyText(destFile, sizeof destFile, own.c_str());
  } else {
    copyText(destFile, sizeof destFile, path);
  }
  deriveNames();
}

// Splits at the first colon: "loghost:7000" gives the host "loghost" and port 7000. Without a
// colon the port is 0. An overlong host is cut to fit destAddr with its NUL.
void applyDestAddr(const char* value) {
  const char* colon = std::strchr(value, ':');
  size_t hostLen = colon ? static_cast<size_t>(colon - value) : std::strlen(value);
  if (hostLen > sizeof destAddr - 1) hostLen = sizeof destAddr - 1;
  std::memcpy(destAddr, value, hostLen);
  destAddr[hostLen] = '\0';
  destPort = colon ? std::atoi(colon + 1) : 0;
}

void writeSummary(const char* cfgPath) {
  uLogGen(LOG_INFO, __FILE__, __LINE__,
          "uLogOpen(blkName=%s, instId=%d)\n\tcfgFile=%s\n\tlogLev=0x%08x, procMask=0x%08x, destFile=%s,\n"
          "\tdestAddr=%s, logSize=%d bytes",
          blkName, instId, cfgPath, logLev.load(), procMask.load(), destFile, destAddr, logSize);
}

// Applies one command to two words. Returns the unknown keyword, or null when
// every keyword was known (stopAtUnknown) / the end was reached. With live,
// each keyword takes effect in the logger's masks at once, so the lines that
// follow it (an unknown keyword's line, the closing lines) go where the
// changed masks send them.
const char* applyCommand(char* cmd, uint32_t& lev, uint32_t& mod, bool stopAtUnknown, bool report, bool live) {
  char* save = nullptr;
  // strtok_r writes NULs into cmd, so callers pass a private copy. Words act from left to right on
  // the result so far: "ALL -LIBSWC" sets every module bit and then clears 0x4, while the reverse
  // order leaves 0x4 set.
  for (char* tok = strtok_r(cmd, " ,\t\n", &save); tok; tok = strtok_r(nullptr, " ,\t\n", &save)) {
    bool clear = tok[0] == '-';
    const char* kw = (tok[0] == '-' || tok[0] == '+') ? tok + 1 : tok;
    const ULogParam* row = uLogFindParam(kw);
    if (!row) {
      if (report) uLogGen(LOG_WARN, __FILE__, __LINE__, "uLogSet() fail  :: unknown %s", kw);
      // The pointer leads into cmd, so it is valid only as long as the caller's buffer. Changes
      // made by earlier words stay in lev and mod.
      if (stopAtUnknown) return kw;
      continue;
    }
    // The row's kind picks the word: levels, line format and destinations share lev, and modules
    // go to mod.
    uint32_t& word = row->kind == 0 ? lev : mod;
    if (clear)
      word &= ~row->mask;
    else
      word |= row->mask;
    if (live) {
      logLev = lev;
      procMask = mod;
    }
  }
  return nullptr;
}

}  // namespace

const ULogParam* uLogFindParam(const char* name) {
  if (!name) return nullptr;
  // Case does not matter. An empty name matches no row, so a lone "+" or "-" in a command counts
  // as unknown.
  for (const ULogParam* row = uLogParamTable; row->name[0]; ++row)
    if (strcasecmp(row->name, name) == 0) return row;
  return nullptr;
}

// The arguments after text are pairs of a const char* and an int, closed by a null const char*.
// The first match wins; -1 means no match, so no keyword can usefully carry that value.
int uLogStrToVal(const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  int result = -1;
  for (const char* kw = va_arg(ap, const char*); kw; kw = va_arg(ap, const char*)) {
    int value = va_arg(ap, int);
    if (text && strcasecmp(kw, text) == 0) {
      result = value;
      break;
    }
  }
  va_end(ap);
  return result;
}

// The platform layer's report lines go to this log from now on.
static void platformReport(GwReportLevel level, const char* text) {
  // Any level other than Major and Minor is logged as LOG_INFO. The text goes through "%s", so a
  // percent sign in it is not taken as a format.
  uint32_t lev = level == GwReportLevel::Major ? LOG_MAJ : level == GwReportLevel::Minor ? LOG_MIN : LOG_INFO;
  ULOG(lev, APP, "%s", text);
}

int uLogOpen(const char* blk, int inst, const char* cfgPath) {
  gwSetReporter(platformReport);
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  copyText(blkName, sizeof blkName, blk);
  instId = inst;

  std::string path = cfgPath ? cfgPath : std::string(uCfgGetEnv("QD_HOME")) + "/" + kCfgName;
  char section[kCfgNameLen];
  std::snprintf(section, sizeof section, "%s_%d", blkName, instId);
  CfgLineList lines;
  bool fallback = false;
  if (!uCfgGetSection(path.c_str(), section, &lines)) {
    // Empties the list before the second lookup, so that nothing from the first attempt mixes with
    // instance 0's lines.
    lines.mClear();
    std::snprintf(section, sizeof section, "%s_0", blkName);
    if (!uCfgGetSection(path.c_str(), section, &lines)) {
      uLogGen(LOG_WARN, __FILE__, __LINE__, "uLogOpen()::uCfgGetSection(%s) fail ==> Open Fail", path.c_str());
      // access is asked again only to word the reason: when it fails, errno tells why the file
      // cannot be read; when it succeeds, the section is what is missing.
      if (::access(path.c_str(), R_OK) != 0)
        uFailReasonSet("%s cannot be read: %s", path.c_str(), std::strerror(errno));
      else if (instId != 0)
        uFailReasonSet("%s has neither section [%s_%d] nor [%s_0]", path.c_str(), blkName, instId, blkName);
      else
        uFailReasonSet("%s has no section [%s_0]", path.c_str(), blkName);
      return 0;
    }
    fallback = true;
  }

  // Levels, format and destinations gather in one word, so repeated lines add up. Until the loop
  // ends the old masks hold, and they decide where complaints about unknown keywords go.
  uint32_t word = 0, modules = 0;
  bool create = false;
  for (auto* node = lines.mHead; node; node = node->mNext) {
    const CfgLine& line = *node->mItem;
    if (line.count < 2) continue;  // no key, or a key without a value
    const char* key = line.tokens[0];
    const char* value = line.tokens[1];
    if (strcasecmp(key, "loglevel:") == 0) {
      word |= lineBits(line, "loglevel:", true);
    } else if (strcasecmp(key, "logformat:") == 0) {
      word |= lineBits(line, "logformat:", false);
    } else if (strcasecmp(key, "destmask:") == 0) {
      word |= lineBits(line, "destmask:", false);
    } else if (strcasecmp(key, "logsize:") == 0) {
      applyLogSize(value);
    } else if (strcasecmp(key, "destfile:") == 0) {
      applyDestFile(value, fallback);
    } else if (strcasecmp(key, "destaddr:") == 0) {
      applyDestAddr(value);
    } else if (strcasecmp(key, "oldcount:") == 0) {
      int n = std::atoi(value);
      // atoi gives 0 for text that is no number, so such a value also ends as 1 generation.
      oldCount = n < 1 ? 1 : n;
    } else if (strcasecmp(key, "fileflag:") == 0) {
      if (strcasecmp(value, "CREATE") == 0) create = true;
    } else if (strcasecmp(key, "procmask:") == 0) {
      for (uint32_t i = 1; i < line.count; ++i) {
        // The table holds level, format and destination names too; the kind test keeps a word such
        // as INFO out of the module mask.
        const ULogParam* row = uLogFindParam(line.tokens[i]);
        if (row && row->kind == 1)
          modules |= row->mask;
        else
          uLogGen(LOG_MIN, __FILE__, __LINE__, "unknown loglevel (%s)", line.tokens[i]);
      }
    }
  }
  // The collected word replaces the old mask as a whole. With no known keyword in the section it
  // is 0, and the mask in force stays.
  if (word) logLev = word;
  if (modules) procMask = modules;
  if (word & ulog::NET) {
    // Done after the loop because the destaddr line may follow the destmask line. 0 is the
    // socket's starting value and -1 a failed set-up, so only a positive number is closed.
    if (logNetSock > 0) ::close(logNetSock);
    logNetSock = uLogNetEstablishClient(destAddr, destPort);
  }

  writeSummary(path.c_str());
  if (logLev.load() & ulog::ONCEOPEN) uLogGen(LOG_INFO, __FILE__, __LINE__, "ONCEOPEN detected");
  // Must come before the unlink below, since it saves the tail of the log that CREATE removes.
  uLogFnHistory(destFile);
  if (create) {
    // The kept-open descriptor still points at the file about to go.
    if (logOnceFd >= 0) {
      ::close(logOnceFd);
      logOnceFd = -1;
    }
    ::unlink(uLogSysPath(destFile).c_str());
    // The first summary went away with the old file, so it is written again for the new one.
    writeSummary(path.c_str());
  }
  return 1;
}

std::string uLogFileName() {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  // Without the FILE bit no log file is in use, and the empty string says so.
  if (!(logLev.load() & ulog::FILE)) return "";
  return uLogSysPath(destFile);
}

int uLogSet(const char* cmd, char* errBuf, size_t errSize) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  const uint32_t oldLev = logLev.load(), oldMask = procMask.load();
  char copy[kCmdLen];
  copyText(copy, sizeof copy, cmd);
  uLogGen(LOG_WARN, __FILE__, __LINE__, "uLogSet() cmd   :: %s", copy);

  uint32_t lev = oldLev, mod = oldMask;
  // An error buffer also selects strict handling: with one, the first unknown word ends the
  // command; without one, unknown words are logged and skipped, and the call returns 1.
  const char* unknown = applyCommand(copy, lev, mod, errBuf != nullptr, true, true);
  logLev = lev;
  procMask = mod;
  // Words before the unknown one have already taken effect and are not rolled back: "TTY XYZ"
  // returns 0 with TTY switched on.
  if (unknown) {
    if (errSize > 0) std::snprintf(errBuf, errSize, "'%s' UNKNOWN PARAMETER", unknown);
    return 0;
  }
  uLogGen(LOG_WARN, __FILE__, __LINE__, "uLogSet() done   : OLD logLev=0x%08x, procMask=0x%08x", oldLev, oldMask);
  uLogGen(LOG_WARN, __FILE__, __LINE__, "uLogSet() done   : NEW logLev=0x%08x, procMask=0x%08x", logLev.load(),
          procMask.load());
  return 1;
}

// This form passes no size, so a non-null errBuf must have room for kULogSetErrLen bytes.
int uLogSet(const char* cmd, char* errBuf) { return uLogSet(cmd, errBuf, errBuf ? kULogSetErrLen : 0); }

int uLogSetMasks(const char* cmd, uint32_t& levelWord, uint32_t& moduleWord) {
  const uint32_t oldLev = levelWord, oldMod = moduleWord;
  char copy[kCmdLen];
  copyText(copy, sizeof copy, cmd);
  // Works on the caller's words only, leaving the logger's masks alone, and skips unknown words
  // without a line.
  applyCommand(copy, levelWord, moduleWord, false, false, false);
  uLogGen(LOG_INFO, __FILE__, __LINE__, "uLogSet() done   : OLD logLev=0x%08x, procMask=0x%08x", oldLev, oldMod);
  uLogGen(LOG_INFO, __FILE__, __LINE__, "uLogSet() done   : NEW logLev=0x%08x, procMask=0x%08x", levelWord,
          moduleWord);
  return 1;
}

const char* uLogMaskNames(uint32_t levelWord, uint32_t moduleWord) {
  static thread_local char names[1024];  // per thread: the console thread may ask too
  names[0] = '\0';
  size_t len = 0;
  for (int kind = 0; kind < 2; ++kind) {
    uint32_t word = kind == 0 ? levelWord : moduleWord;
    for (const ULogParam* row = uLogParamTable; row->name[0]; ++row) {
      // One shared bit is enough to list a row, so a module word of 0x4 names LIBSWC and also the
      // groups LIBALL and ALL. Levels, formats and destinations come before modules. The text
      // holds until the same thread calls again.
      if (row->kind != kind || !(row->mask & word)) continue;
      int n = std::snprintf(names + len, sizeof names - len, "%s ", row->name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof names - len) {
        names[len] = '\0';  // no room for a whole name
        return names;
      }
      len += static_cast<size_t>(n);
    }
  }
  return names;
}

int uLogClose() {
  // Only logs a closing line; descriptors and masks stay as they are.
  uLogGen(LOG_INFO, __FILE__, __LINE__, "uLogClose");
  return 1;
}
