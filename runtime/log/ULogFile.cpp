// Log files: size rotation into numbered gzip files and tar archive
// generations, the history file, size-limited report files and raw lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/ULog.h"
#include "log/ULogState.h"
#include "platform/GwCommand.h"
#include "platform/GwPath.h"
#include "platform/GwTerm.h"
#include "platform/GwTrustedFile.h"

std::string uLogSysPath(const char* path) {
  if (!path) return "";
  const std::string& root = gwRoot();
  if (path[0] != '/' || root.empty()) return path;
  std::string p(path);
  if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/')) return p;
  return gwPath(p);
}

namespace {

// Moves source onto target; a missing source is no error. Prints the failure
// on a terminal in the given form ("rename(%s, %s):: err=%s\n" by default).
ULogMoveFn gMoveSeam = nullptr;  // tests only, under a test root

bool moveFile(const std::string& source, const std::string& target, const char* form = "rename(%s, %s):: err=%s\n") {
  const int rc = gMoveSeam && !gwRoot().empty() ? gMoveSeam(source.c_str(), target.c_str())
                                                : ::rename(source.c_str(), target.c_str());
  if (rc == 0 || errno == ENOENT) return true;
  const int err = errno;  // kept for the caller's report of the failure
  if (gwStdoutIsTerminal()) std::printf(form, source.c_str(), target.c_str(), std::strerror(err));
  errno = err;
  return false;
}

// A name the rotation counts, moves onto or moves away, looked at with
// another user's entry there taken back first (gwTakeBackName: moved aside
// whole, never followed or opened); the line saying what went where is added
// to *told. Returns what the name holds then; *st its status.
GwNameHeld lookTakingBack(const std::string& path, std::string* told, struct stat* st = nullptr) {
  std::string said;
  GwNameHeld h = gwTakeBackName(path.c_str(), st, &said);
  if (!said.empty() && told) *told += (told->empty() ? "" : "; ") + said;
  return h;
}

std::string joinArgv(const std::vector<GwArgv>& steps) {
  std::string s;
  for (const auto& st : steps) {
    if (!s.empty()) s += "; ";
    for (size_t i = 0; i < st.size(); ++i) s += (i ? " " : "") + st[i];
  }
  return s;
}

bool startBackground(const std::vector<GwArgv>& steps) {
  errno = 0;
  if (gwRunBackground(steps, true) >= 0) return true;
  if (gwStdoutIsTerminal())
    std::printf("Error : system cmd [%s] err=%s\n", joinArgv(steps).c_str(), std::strerror(errno ? errno : EINVAL));
  return false;
}

GwArgv niced(GwArgv argv) {
  argv.insert(argv.begin(), {"nice", "-n", "19"});
  return argv;
}

// The absolute form of a path, taken against the working directory now, so
// that the background steps do not depend on where they run.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return p;
  std::string rel = p;
  while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  return std::string(cwd) + "/" + rel;
}

// Opens a report file for appending (created when missing). These files
// live in shared folders such as /tmp and are written by a root process: a
// symbolic link in the file's place is not followed, a FIFO or a device
// there cannot block the open, and a file another user may have named (a
// second name of another file, a file of another owner) is refused before
// anything is written (errno EPERM); a file of another owner is taken back
// when this process runs as root (gwOpenSharedTakingBack), with one line.
std::FILE* openAppend(const std::string& path) {
  std::string told;
  int fd = gwOpenSharedTakingBack(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666, nullptr, &told);
  if (!told.empty()) ULOG(LOG_MAJ, APP, "[uLogFileOpen] %s", told.c_str());
  if (fd < 0) {
    if (errno == EPERM && gwStdoutIsTerminal())
      std::printf("[uLogFileOpen] %s refused: not a file of this user's alone\n", path.c_str());
    return nullptr;
  }
  std::FILE* fp = ::fdopen(fd, "a");
  if (!fp) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return fp;
}

// openAppend for the size-limited openers, saying on a terminal why it failed.
std::FILE* openAppendOrSay(const std::string& path) {
  std::FILE* fp = openAppend(path);
  if (!fp && gwStdoutIsTerminal()) std::printf("[uLogFileOpen] fopen()::err=%s\n", std::strerror(errno));
  return fp;
}

// A compressed file the archive may pack and then remove: a regular file of
// this user with one name. A link, a second name of another file or another
// user's file put beside a log in a shared folder is neither packed (its
// target's text would leave in the archive) nor removed.
bool ownMember(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_uid == gwEffectiveUid();
}

// Makes a file that a tool of the archive step writes by name the program's
// own first (gwCreateShared): tar and cp then write into this new file of
// ours, never through a link or into a file someone else put at the name.
bool claimForTool(const std::string& path) {
  int fd = gwCreateShared(path.c_str(), 0666);
  if (fd < 0) {
    if (gwStdoutIsTerminal())
      std::printf("[uLogRotate] %s refused for the archive: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

bool hasSuffix(const std::string& s, const char* suf) {
  size_t n = std::strlen(suf);
  return s.size() >= n && s.compare(s.size() - n, n, suf) == 0;
}

// Tells the lines of a take-back made outside the writer's own steps.
void tellTakenBack(const char* who, const std::string& told) {
  if (!told.empty()) ULOG(LOG_MAJ, APP, "[%s] %s", who, told.c_str());
}

}  // namespace

void uLogSetMoveSeam(ULogMoveFn fn) { gMoveSeam = fn; }

bool uLogShiftOwn(const std::string& source, const std::string& target, std::string* told, const char* form) {
  lookTakingBack(target, told);
  ::unlink(target.c_str());  // an older generation of ours, or what could not be moved aside
  if (lookTakingBack(source, told) != GwNameHeld::OwnFile) return true;
  return form ? moveFile(source, target, form) : moveFile(source, target);
}

int uLogRotate(std::string* told) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  if (logOnceFd >= 0) {
    ::close(logOnceFd);
    logOnceFd = -1;
  }
  const std::string file = absolute(uLogSysPath(destFile));
  auto numbered = [&file](int k) { return file + "." + std::to_string(k); };

  // Count and size the compressed files, "<log>.N.gz" from N = 0 up to the
  // number the log moves to: the first whose two names (the moved log and
  // its .gz) hold nothing. Only regular files of this user with one name
  // are counted and sized (at most kULogMaxGz). Whatever else stands at
  // these names in a folder others may write (another user's file, a link,
  // a folder, a second name of a file) is taken back first, and is neither
  // counted nor sized where it stays: a large file of someone else's would
  // otherwise make every rotation archive, each archive replacing the one
  // before. An earlier moved log that gzip has not compressed yet (or could
  // not) keeps its name, so its lines are never overwritten, nor is
  // anything that stays at a name; and the count goes on past its number,
  // so that the compressed files after it still count.
  int n = 0;
  long long total = 0;
  int slot = 0;
  for (; slot < 2 * kULogMaxGz; ++slot) {
    struct stat st;
    const GwNameHeld gz = lookTakingBack(numbered(slot) + ".gz", told, &st);
    if (gz == GwNameHeld::OwnFile && n < kULogMaxGz) {
      ++n;
      total += st.st_size;
    }
    if (gz == GwNameHeld::Nothing && lookTakingBack(numbered(slot), told) == GwNameHeld::Nothing) break;
  }
  if (slot >= 2 * kULogMaxGz) {
    if (gwStdoutIsTerminal()) std::printf("[uLogRotate] no free number for %s\n", file.c_str());
    errno = EEXIST;
    return 0;
  }
  long long average = n > 0 ? total / n : 0;
  const std::string moved = numbered(slot);

  if (n < kULogMaxGz && (n + 2) * average <= gzBudget) {
    if (!moveFile(file, moved)) return 0;
    return startBackground({niced({"gzip", "-f", "--", moved})}) ? 1 : 0;
  }

  // Archive step. The log moves first, so that a move that fails (a folder
  // another user made at its name) leaves every archive generation as it
  // was; then the older generations shift, each only a file of our own, onto
  // a name taken back. Where a shift fails the archive is not made: the
  // moved log is compressed, every compressed file stays for the next
  // rotation, and the rotation is done.
  if (!moveFile(file, moved)) return 0;
  const std::string stem = uLogSysPath(archivePath);
  for (int g = oldCount; g >= 2; --g) {
    std::string target = stem + ".old." + std::to_string(g) + ".tar";
    std::string source = g == 2 ? stem + ".old.tar" : stem + ".old." + std::to_string(g - 1) + ".tar";
    if (!uLogShiftOwn(source, target, told)) return startBackground({niced({"gzip", "-f", "--", moved})}) ? 1 : 0;
  }

  // The log's directory and name, from the absolute path.
  size_t slash = file.rfind('/');
  const std::string dir = file.substr(0, slash + 1);
  const std::string base = file.substr(slash + 1);
  const std::string movedGz = base + "." + std::to_string(slot) + ".gz";

  // The compressed files to pack: those of our own present now, and the
  // one the first step makes. A .gz whose source, a file of our own, is
  // still there is being written by the gzip of an earlier rotation: it
  // stays for the next archive, neither packed cut nor removed (anything
  // else at the source's name is taken back and holds nothing up).
  std::vector<std::string> members;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.compare(0, base.size(), base) != 0 || !hasSuffix(name, ".gz")) continue;
      if (!ownMember(dir + name)) continue;
      if (lookTakingBack(dir + name.substr(0, name.size() - 3), told) == GwNameHeld::OwnFile) continue;
      members.push_back(name);
    }
    ::closedir(d);
  }
  if (std::find(members.begin(), members.end(), movedGz) == members.end()) members.push_back(movedGz);
  std::sort(members.begin(), members.end());

  const std::string localTar = dir + base + ".old.tar";
  const std::string archive = stem + ".old.tar";
  // Without both files of our own the archive is not made: the moved log is
  // compressed, and every compressed file stays for the next rotation.
  const bool haveLocal = claimForTool(localTar);
  if (!haveLocal || !claimForTool(archive)) {
    if (haveLocal) ::unlink(localTar.c_str());
    return startBackground({niced({"gzip", "-f", "--", moved})}) ? 1 : 0;
  }
  std::vector<GwArgv> steps;
  steps.push_back(niced({"gzip", "-f", "--", moved}));
  GwArgv tar = niced({"tar", "-cf", localTar, "-C", dir, "--"});
  tar.insert(tar.end(), members.begin(), members.end());
  steps.push_back(tar);
  steps.push_back(niced({"cp", "--", localTar, archive}));
  // The compressed files go only once the archive is written and copied
  // (the run stops at the first failing step).
  GwArgv rm = {"rm", "-f", "--"};
  for (const auto& m : members) rm.push_back(dir + m);
  steps.push_back(rm);
  steps.push_back(niced({"rm", "-f", "--", localTar}));
  return startBackground(steps) ? 1 : 0;
}

std::FILE* uLogFileOpen(const char* path, int32_t limit) {
  if (!path) return nullptr;
  const std::string p = uLogSysPath(path);
  const std::string old = p + ".old";
  if (limit < 0) limit = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::FILE* fp = openAppendOrSay(p);
    if (!fp) return nullptr;
    struct stat st;
    if (attempt > 0 || ::fstat(fileno(fp), &st) != 0 || st.st_size <= limit) return fp;
    std::fclose(fp);
    std::string told;
    const bool shifted = uLogShiftOwn(p, old, &told, "[uLogFileOpen] rename(%s, %s)::err=%s\n");
    tellTakenBack("uLogFileOpen", told);
    if (!shifted) return nullptr;
  }
  return nullptr;
}

void uLogFileClose(std::FILE* fp) {
  if (fp) std::fclose(fp);
}

std::FILE* uLogFileOpenGen(const char* path, int32_t limit, int generations, int* newFile) {
  if (!path) return nullptr;
  const std::string p = uLogSysPath(path);
  if (limit < 0) limit = 0;
  if (generations < 1) generations = 1;
  auto genName = [&p](int g) {
    char suf[32];
    std::snprintf(suf, sizeof suf, ".old.%02d", g);
    return p + suf;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::FILE* fp = openAppendOrSay(p);
    if (!fp) return nullptr;
    struct stat st;
    if (::fstat(fileno(fp), &st) != 0) return fp;
    if (newFile && st.st_size == 0) {
      *newFile = 1;
      return fp;
    }
    if (attempt > 0 || st.st_size <= limit) return fp;
    std::fclose(fp);
    std::string told;
    bool shifted = true;
    for (int g = generations; g >= 1 && shifted; --g)
      shifted = uLogShiftOwn(g == 1 ? p : genName(g - 1), genName(g), &told);
    tellTakenBack("uLogFileOpen", told);
    if (!shifted) return nullptr;
  }
  return nullptr;
}

int uLogFnHistory(const char* path) {
  if (!path) return 0;
  char hist[256];
  std::snprintf(hist, sizeof hist, "%s.history", path);
  const std::string p = uLogSysPath(path);
  // Read only from the log's own file: not through a link in its place nor
  // from a second name of another file, whose tail would otherwise be
  // copied into the history, and never waiting on a FIFO there.
  int inFd = gwOpenShared(p.c_str(), O_RDONLY, 0, GwSharedNeed::Own);
  std::FILE* in = inFd >= 0 ? ::fdopen(inFd, "r") : nullptr;
  if (!in && inFd >= 0) {
    int err = errno;
    ::close(inFd);
    errno = err;
  }
  if (!in) {
    if (gwStdoutIsTerminal()) std::printf("%s open(%s) fail : %s\n", "[uLogFnHistory]", path, std::strerror(errno));
    return 0;
  }
  struct stat st;
  if (::fstat(fileno(in), &st) == 0 && st.st_size > kULogHistoryTail)
    fseeko(in, st.st_size - kULogHistoryTail, SEEK_SET);  // off_t: a long is 32 bits on the board
  char chunk[1024];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    std::FILE* out = uLogFileOpen(hist, logSize / 2);
    if (!out) break;
    std::fwrite(chunk, 1, got, out);
    uLogFileClose(out);
  }
  if (std::FILE* out = uLogFileOpen(hist, logSize / 2)) {
    std::fputs("\nSTART A NEW LOG SESSION ------------------------------------------\n\n", out);
    uLogFileClose(out);
  }
  std::fclose(in);
  return 1;
}

int uLogRaw(const char* name, const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(uLogMutex());
  std::unique_ptr<char[]> rec(new char[kULogBufLen]);
  std::memset(rec.get(), 0, kULogNameField);
  std::snprintf(rec.get(), kULogNameField, "%s", name ? name : "");

  std::FILE* fp = nullptr;
  if (logLev.load() & ulog::FILE) {
    const std::string p = uLogSysPath(destFile);
    fp = openAppend(p);
    struct stat st;
    if (fp && ::fstat(fileno(fp), &st) == 0 && st.st_size > logSize) {
      std::fclose(fp);
      fp = nullptr;
      std::string told;
      const bool shifted = uLogShiftOwn(p, p + ".old", &told, "[uLogRaw] rename(%s, %s)::err=%s");
      tellTakenBack("uLogRaw", told);
      if (!shifted) return 0;
      fp = openAppend(p);
    }
    if (!fp) {
      if (gwStdoutIsTerminal()) std::printf("[uLogRaw] fopen()::err=%s", std::strerror(errno));
      return 0;
    }
  }

  int pos = kULogNameField;
  va_list ap;
  va_start(ap, format);
  pos = uLogAppendText(rec.get(), pos, format, ap);
  va_end(ap);

  if (fp) std::fwrite(rec.get() + kULogNameField, 1, static_cast<size_t>(pos - kULogNameField), fp);
  if (logNetSock > 0) uLogNetSend(logNetSock, rec.get(), pos);
  if (fp) std::fclose(fp);
  return 1;
}
