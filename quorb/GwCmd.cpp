// The pieces the transfer and check commands share: time limits, the two
// ways of running a tool, checks of request values, URL encoding, password
// masking, files in /tmp, and the small name and number helpers.
#include "quorb/GwCmd.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "log/ULogPeerText.h"
#include "log/ULogState.h"
#include "messaging/CmUtil.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "quorb/QuorbState.h"

namespace {

// Ties a limit to the environment variable that overrides it and to the default in milliseconds.
struct LimitRow {
  GwLimit which;
  const char* var;
  int defMs;
};
const LimitRow kLimits[] = {
    {GwLimit::Download, "GW_QUORB_DOWNLOAD_TIMEOUT_MS", 600000},
    {GwLimit::Upload, "GW_QUORB_UPLOAD_TIMEOUT_MS", 600000},
    {GwLimit::Check, "GW_QUORB_CHECK_TIMEOUT_MS", 120000},
    {GwLimit::Upgrade, "GW_QUORB_UPGRADE_TIMEOUT_MS", 1800000},
    {GwLimit::Archive, "GW_QUORB_ARCHIVE_TIMEOUT_MS", 300000},
    {GwLimit::Reboot, "GW_QUORB_REBOOT_TIMEOUT_MS", 120000},
};

// A value without a row gets the first row, so a limit added to GwLimit but not to kLimits runs on
// the download variable and its 600000 ms.
const LimitRow& limitRow(GwLimit which) {
  for (const auto& r : kLimits)
    if (r.which == which) return r;
  return kLimits[0];
}

// Pieces of a tool's output line, as a reader with an 8192-byte buffer gets them.
constexpr size_t kPieceLen = 8191;

// Bytes from 0x80 up are neither control nor printable here, so UTF-8 text passes the password
// rule but not the path and name rules.
bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

std::string printableRule(const char* s) {
  for (const char* p = s; *p; ++p)
    if (!isPrintable(static_cast<unsigned char>(*p))) return "holds a character outside printable ASCII";
  return "";
}

// Like the other rules, it returns an empty string for an accepted value and otherwise a phrase
// that reads on after the field name in the gwRefuse log line.
std::string sftpRule(const char* s) {
  if (std::strpbrk(s, " \"'\\")) return "holds a blank, quote or backslash";
  return "";
}

}  // namespace

// ---------------------------------------------------------------- limits and runs

const char* gwLimitVar(GwLimit which) { return limitRow(which).var; }
int gwLimitDefaultMs(GwLimit which) { return limitRow(which).defMs; }

// The environment is read on each call. Unset or empty gives the default silently; "1500" gives
// 1500, while "0", "-5" and "1500ms" give the default with a warning.
int gwLimitMs(GwLimit which) {
  const LimitRow& r = limitRow(which);
  const char* v = std::getenv(r.var);
  if (v == nullptr || *v == '\0') return r.defMs;
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old error would otherwise make a good value look
  // out of range.
  errno = 0;
  long ms = std::strtol(v, &end, 10);
  // The INT_MAX test has to come before the cast, since long may be wider than int.
  if (errno != 0 || *end != '\0' || ms < 1 || ms > INT_MAX) {
    ULOG(LOG_WARN, APP, "[gwLimitMs] invalid %s (%s): %d ms used", r.var, v, r.defMs);
    return r.defMs;
  }
  return static_cast<int>(ms);
}

bool gwStatusRun(const GwArgv& argv, GwLimit limit, GwCmdResult* res, const std::vector<std::string>& env,
                 const std::string& stdinPath) {
  GwCmdOptions opt;
  opt.timeoutMs = gwLimitMs(limit);
  opt.maxOutput = 0;  // the output is not looked at
  opt.env = env;
  opt.stdinPath = stdinPath;
  return gwRunCommand(argv, res, opt);
}

// Splits whatever output the run left, even when the run itself failed. lines may be null when
// only res matters; otherwise its former content is dropped.
bool gwOutputRun(const GwArgv& argv, GwLimit limit, GwCmdResult* res, std::vector<std::string>* lines,
                 const std::vector<std::string>& env, const std::string& stdinPath) {
  GwCmdOptions opt;
  opt.timeoutMs = gwLimitMs(limit);
  opt.env = env;
  opt.stdinPath = stdinPath;
  bool ok = gwRunCommand(argv, res, opt);
  if (lines) {
    lines->clear();
    const std::string& out = res->output;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      size_t end = nl == std::string::npos ? out.size() : nl;
      std::string line = out.substr(at, end - at);
      // The p == 0 case keeps an empty line as one empty piece. A line of 10000 bytes becomes
      // pieces of 8191 and 1809, and one of exactly 8191 stays whole.
      for (size_t p = 0; p == 0 || p < line.size(); p += kPieceLen) lines->push_back(line.substr(p, kPieceLen));
      // Stepping past the newline means a final one adds no empty line: "a\n\nb\n" gives "a", ""
      // and "b".
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
  }
  return ok;
}

// The order decides the wording: a run that has both the timeout flag and a signal is reported as
// a timeout, and the exit status is used only when nothing else applies.
std::string gwRunText(const GwCmdResult& res) {
  if (!res.started) return "not started";
  if (res.timedOut) return "timeout";
  if (res.termSignal != 0) return "signal " + std::to_string(res.termSignal);
  return std::to_string(res.exitStatus);
}

// ---------------------------------------------------------------- encoding and masking

std::string gwPercentEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned so that the shift and mask below give an index of 0 to 15 for bytes above
  // 0x7f too: 0xE9 becomes %E9.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string gwMaskPassword(const std::string& text, const std::string& password) {
  // An empty search text matches at every position, so without this return the mask would be
  // inserted throughout the text.
  if (password.empty()) return text;
  std::string out = text;
  // The encoded form goes first. With the password "%", the text "%25" is masked whole; the plain
  // form first would leave "****25".
  std::string forms[] = {gwPercentEncode(password, false), password};
  for (const auto& f : forms) {
    // The search resumes after the four stars just written, so a password such as "*" cannot match
    // its own mask and loop forever.
    for (size_t at = out.find(f); at != std::string::npos; at = out.find(f, at + 4)) out.replace(at, f.size(), "****");
  }
  return out;
}

// ---------------------------------------------------------------- request values

std::string gwCheckAddress(const char* addr) {
  // Accepts host names and dotted IPv4 addresses; a colon is refused, so neither an IPv6 literal
  // nor "host:port" gets through. A leading '-' could be read as an option by a tool.
  if (addr == nullptr || *addr == '\0') return "empty";
  if (std::strlen(addr) > 253) return "too long";
  if (*addr == '-') return "starts with '-'";
  for (const char* p = addr; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '.' && c != '-') return "holds a character other than letters, digits, '.' and '-'";
  }
  return "";
}

std::string gwCheckPort(int port) { return port >= 1 && port <= 65535 ? "" : "outside 1 to 65535"; }

// Null and empty both pass, meaning that no user was given. Past the '-' test the rule is the one
// for passwords.
std::string gwCheckUser(const char* user) {
  if (user == nullptr) return "";
  if (*user == '-') return "starts with '-'";
  return gwCheckPassword(user);
}

std::string gwCheckPassword(const char* password) {
  if (password == nullptr) return "";
  for (const char* p = password; *p; ++p)
    if (isCtl(static_cast<unsigned char>(*p))) return "holds a control character";
  return "";
}

std::string gwCheckPath(const char* path, bool forSftp) {
  if (path == nullptr || *path == '\0') return "empty";
  if (*path == '-') return "starts with '-'";
  std::string why = printableRule(path);
  if (!why.empty()) return why;
  std::string p(path);
  size_t at = 0;
  // The bound includes the end of the string, so the segment after a last slash is looked at as
  // well. In "a/.." the second segment spans 2 to 4 and is refused, while "a..b" is a single
  // segment and passes.
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string::npos) slash = p.size();
    if (p.compare(at, slash - at, "..") == 0 && slash - at == 2) return "holds a '..' segment";
    at = slash + 1;
  }
  return forSftp ? sftpRule(path) : "";
}

// Accepts one bare file name that can be put after a directory without leaving it, hence no slash
// and no "." or "..".
std::string gwCheckName(const char* name, bool forSftp) {
  if (name == nullptr || *name == '\0') return "empty";
  if (std::strlen(name) > 255) return "too long";
  if (std::strchr(name, '/')) return "holds a '/'";
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return "is '.' or '..'";
  if (*name == '-') return "starts with '-'";
  std::string why = printableRule(name);
  if (!why.empty()) return why;
  return forSftp ? sftpRule(name) : "";
}

// The entries are fnmatch patterns, not plain names. The list is built anew on each call because
// the last entry depends on the logger's current directory and base name.
std::vector<std::string> gwReservedTmpPatterns() {
  // Files of the system in /tmp that a root-owned file of that name would
  // turn on or feed: the reboot marker, the test-mode ini, the fatal-signal
  // report, the debugger batch files, and log files with their rotations.
  std::vector<std::string> pats = {"need_reboot", "PLOVEX.ini", "XCRITLOG", "skgdbcmd", "skdbxcmd", "*.log", "*.log.*"};
  // The logger's own files when its log lives in /tmp.
  if (std::strcmp(destDir, "/tmp/") == 0 && destBase[0] != '\0') {
    std::string own;
    for (const char* p = destBase; *p; ++p) {
      // Escapes pattern characters so that the base name matches literally: "a*b" becomes "a\*b",
      // and the star added afterwards covers any suffix.
      if (std::strchr("*?[\\", *p)) own += '\\';
      own += *p;
    }
    pats.push_back(own + "*");
  }
  return pats;
}

// Without flags, '*' also matches a leading dot or nothing at all, so ".log" is reserved just as
// "x.log" and "x.log.1" are. Case counts.
bool gwIsReservedTmpName(const char* name) {
  if (name == nullptr) return false;
  for (const auto& p : gwReservedTmpPatterns())
    if (::fnmatch(p.c_str(), name, 0) == 0) return true;
  return false;
}

std::string gwCheckTmpName(const char* name, bool forSftp) {
  // The general rules come first, which also settles null before the pattern match; the reserved
  // names are tried only on a name that is otherwise acceptable.
  std::string why = gwCheckName(name, forSftp);
  if (why.empty() && gwIsReservedTmpName(name)) why = "is one of the system's own files in /tmp";
  return why;
}

// Hands the code back so that a caller can log and return in one statement. The log gets the field
// and the reason, not the refused value.
int gwRefuse(const char* fn, const char* field, const std::string& why, int code) {
  ULOG(LOG_WARN, APP, "[%s] refused %s: %s", fn, field, why.c_str());
  return code;
}

// The number is looked up again from limit, not taken from res, so pass the same limit the run was
// started with.
void gwLogTimeout(const char* fn, const char* what, const GwCmdResult& res, GwLimit limit) {
  if (res.timedOut) ULOG(LOG_WARN, APP, "[%s] %s >> time limit of %d ms reached", fn, what, gwLimitMs(limit));
}

// Opens the file only to learn whether gwOpenTrusted accepts it; no descriptor is handed on. The
// name is put after /tmp/ as it stands, so it must be a bare file name.
bool gwTrustedTmpFile(const char* fn, const std::string& name) {
  std::string why;
  int fd = gwOpenTrusted(gwPath("/tmp/" + name).c_str(), 022, &why);
  if (fd < 0) {
    ULOG(LOG_WARN, APP, "[%s] can not open file(/tmp/%s): %s", fn, uLogPeerText(name).c_str(), why.c_str());
    return false;
  }
  ::close(fd);
  return true;
}

// The note in told is logged before the result is tested, so it is not lost when the creation
// fails.
bool gwCreateTmpFile(const std::string& name) {
  std::string told;
  int fd = gwCreateSharedTakingBack(gwPath("/tmp/" + name).c_str(), 0600, &told);
  // Another user's entry at a name a request makes predictable: taken back.
  if (!told.empty())
    ULOG_LIMIT(ULOG_SITE("quorb /tmp names taken back"), LOG_MAJ, APP, "[gwCreateTmpFile] %s",
               uLogPeerText(told).c_str());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---------------------------------------------------------------- helpers

const char* FindLastString(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  // Must be caught before the loop: strstr finds an empty pattern at every position, and stepping
  // on by one would run past the terminator.
  if (*pattern == '\0') return text;
  const char* last = nullptr;
  // Advancing by one character finds overlapping matches too: "aa" in "aaa" is found at 0 and then
  // at 1.
  for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + 1, pattern)) last = p;
  return last;
}

char* FindLastString(char* text, const char* pattern) {
  // The cast to const char* selects the other overload; without it this function would call itself
  // endlessly.
  return const_cast<char*>(FindLastString(static_cast<const char*>(text), pattern));
}

// On success out receives the name without its directory and must have room for kGwNameBufLen
// bytes. On a return of 0 it is left untouched.
int GetFileNameByPattern(const char* pattern, char* out) {
  CM_FUNC_TRACE();
  static const char* kFn = "GetFileNameByPattern";
  if (pattern == nullptr || out == nullptr) return 0;
  // Only text for the log lines; no shell is started, the matching is done by glob.
  std::string text = std::string("ls -alr ") + pattern + " | awk '{print $9}'";
  glob_t g;
  std::memset(&g, 0, sizeof g);
  int rc = ::glob(gwPath(pattern).c_str(), GLOB_NOSORT, nullptr, &g);
  // No match is not an error here: the loop below is skipped, best stays empty and the result is
  // 0.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    ULOG(LOG_DEB3, APP, "[%s] popen(%s): fail", kFn, text.c_str());
    ::globfree(&g);
    return 0;
  }
  ULOG(LOG_DEB3, APP, "[%s] popen(%s): succ", kFn, text.c_str());
  // The greatest usable name in byte order; a name with a blank or a control
  // character cannot be handed on whole, so it is passed over.
  std::string best;
  for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) {
    std::string p = g.gl_pathv[i];
    std::string base = p.substr(p.rfind('/') + 1);
    bool usable = !base.empty() && base.size() <= kGwNameBufLen - 1;
    for (unsigned char c : base)
      if (c <= 0x20 || c >= 0x7f) usable = false;
    // Whole paths are compared, so when the pattern spans directories the directory decides first:
    // "/b/a" wins over "/a/z".
    if (usable && (best.empty() || std::strcmp(p.c_str(), best.c_str()) > 0)) best = p;
  }
  ::globfree(&g);
  const std::string& root = gwRoot();
  // Takes the root prefix off again, so the log shows the path as the caller wrote it.
  if (!root.empty() && best.compare(0, root.size(), root) == 0) best.erase(0, root.size());
  ULOG(LOG_DEB3, APP, "[%s] result: [%s:%d]", kFn, best.c_str(), static_cast<int>(best.size()));
  if (best.empty()) return 0;
  std::string base = best.substr(best.rfind('/') + 1);
  std::memcpy(out, base.c_str(), base.size() + 1);
  return 1;
}

// The system type selects the file that holds the number; a type not listed gives -1 without any
// file being read.
int GetBoardPosition() {
  const char* file = nullptr;
  switch (g_MySystemType) {
    case 3:
      file = "/GW/config/ecu_info";
      break;
    case 4:
    case 5:
      file = "/GW/config/pru_info";
      break;
    case 6:
    case 110:
      file = "/GW/config/vpu_info";
      break;
    default:
      return -1;
  }
  return readNumberFile(file, "Error :Cannot open ECU information", "Error : Cannot read ECU information", LOG_WARN);
}
