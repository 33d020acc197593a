// Commands on the board itself: the checksum check, the install command,
// the log archive, the USB package unpacking and the reboot.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "log/ULogPeerText.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"
#include "quorb/GwCmd.h"

namespace {

constexpr size_t kDigestLen = 128;  // hex digits of a SHA-512 digest

// The first whitespace-separated field of a line.
std::string firstField(const std::string& line) {
  size_t b = line.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = line.find_first_of(" \t\r\n", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool isDigest(const std::string& s) {
  return s.size() == kDigestLen && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The first line (at most 1023 characters) of a file of the process's own
// under /tmp; false when it cannot be opened as one.
bool readOwnFirstLine(const std::string& path, std::string* line, std::string* why) {
  int fd = gwOpenTrusted(path.c_str(), 022, why);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 0) return false;
  line->assign(buf, static_cast<size_t>(n));
  size_t nl = line->find('\n');
  if (nl != std::string::npos) line->erase(nl);
  return true;
}

// The removal of an unpack folder, by descriptors only: each folder is
// opened relative to the one above it and left again through its own "..",
// so that a tree of any depth goes, whatever the length of its whole path
// names, with one folder open at a time and no call nesting: the folders
// on the way down are a list on the heap, and there is no depth limit (the
// relative links of an archive let tar nest deeper than any one member
// name does). Links are removed, never followed, and nothing on another
// file system is entered, nor a folder that is already on the way down (a
// folder mounted below itself), so the walk ends. A folder the package
// left without access for its owner gets it back before it is entered (a
// user other than root needs that to remove what it holds); nobody else
// can reach the tree meanwhile, as its top folder is private.
struct RemoveLevel {
  dev_t dev;
  ino_t ino;
  std::string name;            // in the folder above
  std::set<std::string> kept;  // entries that could not be removed
};

// Opens the folder name in dirFd (giving its owner access first) and checks
// that it is the one seen by st; -1 on failure.
int openFolderAt(int dirFd, const char* name, const struct stat& st) {
  if ((st.st_mode & 0700) != 0700) ::fchmodat(dirFd, name, 0700, 0);
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// Removes name from the folder baseFd, with all it holds; false (logged)
// when anything is left.
bool removeFolderAt(int baseFd, const std::string& name, const std::string& shown) {
  static const char* kFn = "GwUnpackDir";
  struct stat st;
  if (::fstatat(baseFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(baseFd, name.c_str(), 0) == 0) return true;
    ULOG(LOG_WARN, APP, "[%s] can not remove %s: %s", kFn, shown.c_str(), std::strerror(errno));
    return false;
  }
  const dev_t topDev = st.st_dev;
  int fd = openFolderAt(baseFd, name.c_str(), st);
  if (fd < 0) {
    ULOG(LOG_WARN, APP, "[%s] can not open %s: %s", kFn, shown.c_str(), std::strerror(errno));
    return false;
  }
  std::vector<RemoveLevel> levels;
  levels.push_back({st.st_dev, st.st_ino, name, {}});
  std::set<std::pair<dev_t, ino_t>> onTheWay = {{st.st_dev, st.st_ino}};
  bool whole = true;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    whole = false;
  }
  while (dir != nullptr) {
    RemoveLevel& cur = levels.back();
    const int curFd = ::dirfd(dir);
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e != nullptr) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || cur.kept.count(n) != 0) continue;
      if (::fstatat(curFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          cur.kept.insert(n);
          whole = false;
        }
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(curFd, n, 0) != 0 && errno != ENOENT) {
          cur.kept.insert(n);
          whole = false;
        }
        continue;
      }
      if (st.st_dev != topDev || onTheWay.count({st.st_dev, st.st_ino}) != 0) {
        cur.kept.insert(n);
        whole = false;
        continue;
      }
      int child = openFolderAt(curFd, n, st);
      DIR* childDir = child >= 0 ? ::fdopendir(child) : nullptr;
      if (childDir == nullptr) {
        if (child >= 0) ::close(child);
        cur.kept.insert(n);
        whole = false;
        continue;
      }
      levels.push_back({st.st_dev, st.st_ino, n, {}});
      onTheWay.insert({st.st_dev, st.st_ino});
      ::closedir(dir);
      dir = childDir;
      continue;
    }
    // The folder has been read to its end: leave it and remove it.
    const std::string done = cur.name;
    if (levels.size() == 1) {
      ::closedir(dir);
      dir = nullptr;
      if (::unlinkat(baseFd, done.c_str(), AT_REMOVEDIR) != 0) whole = false;
      break;
    }
    const RemoveLevel& up = levels[levels.size() - 2];
    int parent = ::openat(curFd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat ps;
    bool same = parent >= 0 && ::fstat(parent, &ps) == 0 && ps.st_dev == up.dev && ps.st_ino == up.ino;
    ::closedir(dir);
    dir = nullptr;
    onTheWay.erase({levels.back().dev, levels.back().ino});
    levels.pop_back();
    if (!same) {
      // Moved away while being removed: nothing more is touched.
      if (parent >= 0) ::close(parent);
      whole = false;
      break;
    }
    // Read again from its start; what could not be removed is passed over.
    if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0) {
      levels.back().kept.insert(done);
      whole = false;
    }
    dir = ::fdopendir(parent);
    if (dir == nullptr) {
      ::close(parent);
      whole = false;
    }
  }
  if (!whole) ULOG(LOG_WARN, APP, "[%s] can not remove all of %s", kFn, shown.c_str());
  return whole;
}

// The mode, owner and identity of a folder: equal before and after an unpack
// when tar left the folder itself alone.
bool sameFolder(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid;
}

}  // namespace

GwUnpackDir::GwUnpackDir() {
  std::string tmpl = gwPath("/tmp/.quorb-usb.XXXXXX");
  if (::mkdtemp(&tmpl[0]) == nullptr) return;
  mName = tmpl.substr(tmpl.rfind('/') + 1);
}

GwUnpackDir::~GwUnpackDir() {
  if (mName.empty()) return;
  int tmpFd = ::open(gwPath("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmpFd < 0) {
    ULOG(LOG_WARN, APP, "[GwUnpackDir] can not open /tmp to remove %s: %s", mName.c_str(), std::strerror(errno));
    return;
  }
  removeFolderAt(tmpFd, mName, "/tmp/" + mName);
  ::close(tmpFd);
}

int GwCheck(const char* name) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwCheck";
  std::string why = gwCheckName(name, false);
  if (why.empty() && std::strlen(name) < 4) why = "too short to name a checksum file";
  if (!why.empty()) return gwRefuse(kFn, "name", why, kGwErrCheck);
  // sha512sum opens the package by name: only a file of the process's own.
  if (!gwTrustedTmpFile(kFn, name)) return kGwErrCheck;
  std::string text = std::string("sha512sum /tmp/") + name + " | awk '{print $1}'";
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> cmd: %s", kFn, uLogPeerText(text).c_str());
  GwCmdResult res;
  std::vector<std::string> lines;
  gwOutputRun({"sha512sum", gwPath(std::string("/tmp/") + name)}, GwLimit::Check, &res, &lines);
  if (!res.started) {
    ULOG(LOG_WARN, APP, "[%s] sha512sum >> popen(%s): fail", kFn, uLogPeerText(text).c_str());
    return kGwErrCheck;
  }
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> popen(%s): succ", kFn, uLogPeerText(text).c_str());
  std::string first = lines.empty() ? "" : lines[0];
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> result: %s", kFn, uLogPeerText(first).c_str());
  gwLogTimeout(kFn, "sha512sum", res, GwLimit::Check);
  // sha512sum marks a line whose file name it had to escape with a leading '\'.
  if (!first.empty() && first[0] == '\\') first.erase(0, 1);
  std::string pkgSum = firstField(first);
  if (!res.ok() || !isDigest(pkgSum)) {
    ULOG(LOG_WARN, APP, "[%s] sha512sum >> no digest (%s)", kFn, gwRunText(res).c_str());
    return kGwErrCheck;
  }
  std::string shaName = std::string(name, std::strlen(name) - 3) + "sha";
  std::string shaPath = "/tmp/" + shaName;
  std::string line;
  if (!readOwnFirstLine(gwPath(shaPath), &line, &why)) {
    ULOG(LOG_WARN, APP, "[%s] can not open file(%s)", kFn, uLogPeerText(shaPath).c_str());
    return kGwErrCheck;
  }
  ULOG(LOG_DEB2, APP, "[%s] get >> file sha512sum (%s)", kFn, uLogPeerText(line).c_str());
  std::string shaSum = firstField(line);
  if (!isDigest(shaSum)) {
    ULOG(LOG_WARN, APP, "[%s] get >> no digest in file(%s)", kFn, uLogPeerText(shaPath).c_str());
    return kGwErrCheck;
  }
  if (pkgSum.compare(0, kDigestLen, shaSum, 0, kDigestLen) == 0) {
    ULOG(LOG_INFO, APP, "[%s] compare (PkgChkSum:%s, ShaChkSum:%s) >> eqaul", kFn, pkgSum.c_str(), shaSum.c_str());
    return 0;
  }
  ULOG(LOG_INFO, APP, "[%s] compare (PkgChkSum:%s, ShaChkSum:%s) >> not equal", kFn, pkgSum.c_str(), shaSum.c_str());
  return kGwErrCheck;
}

int GwUpgrade(const char* name, const GwUnpackDir* from) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwUpgrade";
  std::string why = gwCheckName(name, false);
  if (why.empty() && from != nullptr && from->name().empty()) why = "its unpack folder was not made";
  if (!why.empty()) return gwRefuse(kFn, "name", why, kGwErrUpgrade);
  const std::string file = from != nullptr ? from->name() + "/" + name : std::string(name);
  // The install command opens the package by name: only a file of the
  // process's own, tested again here, after the checksum run.
  if (!gwTrustedTmpFile(kFn, file)) return kGwErrUpgrade;
  std::string text = "upgrade /tmp/" + file;
  ULOG(LOG_INFO, APP, "[%s] upgrade >> cmd: %s", kFn, uLogPeerText(text).c_str());
  GwCmdResult res;
  gwStatusRun({"upgrade", gwPath("/tmp/" + file)}, GwLimit::Upgrade, &res);
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> popen(%s): fail", kFn, uLogPeerText(text).c_str());
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> fail", kFn);
    return kGwErrUpgrade;
  }
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> popen(%s): succ", kFn, uLogPeerText(text).c_str());
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> result: %s", kFn, gwRunText(res).c_str());
  gwLogTimeout(kFn, "upgrade", res, GwLimit::Upgrade);
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> fail", kFn);
    return kGwErrUpgrade;
  }
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> success", kFn);
  return 0;
}

// GNU tar's exit status 1 after --create means that some files changed
// while they were packed: the archive holds each as it was read. The logs
// packed are being written to as they are packed, so that is no failure,
// as long as nothing else went wrong: every line tar wrote is a member's
// name or a "file changed as we read it" line (status 1 is also what a
// failed gzip under -z answers, with a line of its own). A log that is
// gone by the time tar reads it (any local user may make and remove
// /tmp/*.log between the listing and the read) is a status 2, otherwise
// fatal: taken as done when its only other lines are that member's
// "Cannot stat: No such file or directory" and tar's closing line. What
// was packed is told in *how.
bool packedAsRead(const GwCmdResult& res, std::string* how) {
  if (!res.started || res.timedOut || (res.exitStatus != 1 && res.exitStatus != 2)) return false;
  auto endsWith = [](const std::string& line, const std::string& end) {
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  };
  static const std::string kChanged = ": file changed as we read it";
  static const std::string kGone = ": Cannot stat: No such file or directory";
  static const std::string kRemoved = ": File removed before we read it";
  static const std::string kClosing = "tar: Exiting with failure status due to previous errors";
  bool changed = false, gone = false;
  size_t at = 0;
  while (at < res.output.size()) {
    size_t nl = res.output.find('\n', at);
    const std::string line = res.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? res.output.size() : nl + 1;
    if (line.empty() || line.compare(0, 4, "tmp/") == 0) continue;
    if (line == kClosing && res.exitStatus == 2) continue;
    if (line.compare(0, 9, "tar: tmp/") != 0) return false;
    if (endsWith(line, kChanged)) {
      changed = true;
    } else if (endsWith(line, kGone) || endsWith(line, kRemoved)) {
      gone = true;
    } else {
      return false;
    }
  }
  if (res.exitStatus == 2 && !gone) return false;
  if (!changed && !gone) return false;
  *how = changed && gone ? "logs changed or gone while packed, packed as read"
         : changed       ? "logs changed while packed, packed as read"
                         : "logs gone before they were read, the others packed";
  return true;
}

int GwCompress(const char* name) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwCompress";
  std::string why = gwCheckTmpName(name, false);
  if (!why.empty()) return gwRefuse(kFn, "name", why, kGwErrUpgrade);
  std::string text = std::string("tar -czvf /tmp/") + name + " /tmp/*.log";
  ULOG(LOG_INFO, APP, "[%s] compress >> cmd: %s", kFn, uLogPeerText(text).c_str());
  std::string archive = gwPath(std::string("/tmp/") + name);
  // The members carry the board's own paths (tmp/a.log) whatever the root:
  // tar runs from the root with names relative to it.
  GwArgv argv = {"tar", "-czvf", archive, "-C", gwPath("/")};
  glob_t g;
  std::memset(&g, 0, sizeof g);
  if (::glob(gwPath("/tmp/*.log").c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    std::vector<std::string> logs;
    for (size_t i = 0; i < g.gl_pathc; i++) {
      std::string p = g.gl_pathv[i];
      logs.push_back("tmp/" + p.substr(p.rfind('/') + 1));
    }
    std::sort(logs.begin(), logs.end());
    argv.insert(argv.end(), logs.begin(), logs.end());
  }
  ::globfree(&g);
  if (!gwCreateTmpFile(name)) {
    ULOG(LOG_WARN, APP, "[%s] can not create file(/tmp/%s)", kFn, uLogPeerText(name).c_str());
    return kGwErrUpgrade;
  }
  GwCmdResult res;
  // The output is read: tar's lines tell a file that changed while packed.
  gwOutputRun(argv, GwLimit::Archive, &res, nullptr);
  std::string how;
  if (packedAsRead(res, &how)) {
    ULOG(LOG_INFO, APP, "[%s] compress >> %s", kFn, how.c_str());
    res.exitStatus = 0;
  }
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] compress >> popen(%s): fail", kFn, uLogPeerText(text).c_str());
  } else {
    ULOG(LOG_DEB0, APP, "[%s] compress >> popen(%s): succ", kFn, uLogPeerText(text).c_str());
    ULOG(LOG_DEB0, APP, "[%s] compress >> result: %s", kFn, gwRunText(res).c_str());
    gwLogTimeout(kFn, "compress", res, GwLimit::Archive);
  }
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] compress >> fail", kFn);
    ::unlink(archive.c_str());  // no half-made archive is left for an upload
    return kGwErrUpgrade;
  }
  ULOG(LOG_DEB0, APP, "[%s] compress >> success", kFn);
  return 0;
}

int GwDecompress(const char* package, char* image, const GwUnpackDir& into) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwDecompress";
  std::string why = gwCheckName(package, false);
  if (why.empty() && image == nullptr) why = "no buffer for the image name";
  if (!why.empty()) return gwRefuse(kFn, "package", why, kGwErrDecompress);
  if (into.name().empty()) {
    ULOG(LOG_WARN, APP, "[%s] can not create a folder in /tmp to unpack into", kFn);
    return kGwErrDecompress;
  }
  // The package is unpacked where no one else can put or change a file, and
  // its image is looked for there only.
  const std::string folder = "/tmp/" + into.name() + "/";
  std::string text = std::string("tar -xzf /media/usb/") + package + " -C " + folder;
  // The folder as it is before the unpack, seen through a descriptor of the
  // folder itself (no link in its place): private, and the process's own.
  const std::string folderPath = gwPath("/tmp/" + into.name());
  struct stat before;
  int folderFd = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool privateBefore = folderFd >= 0 && ::fstat(folderFd, &before) == 0 && (before.st_mode & 07777) == 0700 &&
                       before.st_uid == ::geteuid();
  if (folderFd >= 0) ::close(folderFd);
  if (!privateBefore) {
    ULOG(LOG_WARN, APP, "[%s] the unpack folder %s is not a private folder of this user", kFn, folder.c_str());
    return kGwErrDecompress;
  }
  // Owners stored in the archive are not restored: the files are the
  // process's. The folder's own mode and owner are kept whatever the
  // archive holds for "./": the image is installed by name from it.
  GwArgv argv = {"tar", "-xzf", gwPath(std::string("/media/usb/") + package), "-C", gwPath(folder)};
  argv.insert(argv.end(), {"--no-same-owner", "--no-overwrite-dir"});
  GwCmdResult res;
  gwStatusRun(argv, GwLimit::Archive, &res);
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] decompress >> popen(%s): fail", kFn, text.c_str());
    ULOG(LOG_DEB0, APP, "[%s] decompress >> fail", kFn);
    return kGwErrDecompress;
  }
  ULOG(LOG_DEB0, APP, "[%s] decompress >> popen(%s): succ", kFn, text.c_str());
  ULOG(LOG_DEB0, APP, "[%s] decompress >> result: %s", kFn, gwRunText(res).c_str());
  gwLogTimeout(kFn, "decompress", res, GwLimit::Archive);
  // The folder by name as it is now: the same folder, mode and owner as
  // before, or nothing in it is taken.
  struct stat after {};
  if (::lstat(folderPath.c_str(), &after) != 0 || !sameFolder(before, after)) {
    ULOG(LOG_WARN, APP, "[%s] the unpack folder %s changed while unpacking (mode %04o, owner %u): package refused",
         kFn, folder.c_str(), static_cast<unsigned>(after.st_mode & 07777), static_cast<unsigned>(after.st_uid));
    return kGwErrDecompress;
  }
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] decompress >> fail", kFn);
    return kGwErrDecompress;
  }
  ULOG(LOG_DEB0, APP, "[%s] decompress >> success", kFn);
  if (!GetFileNameByPattern((folder + "jvx-sysn*.img").c_str(), image)) {
    ULOG(LOG_DEB0, APP, "[%s] decompress >> fail", kFn);
    return kGwErrDecompress;
  }
  ULOG(LOG_DEB0, APP, "[%s] decompress >> %s", kFn, image);
  return 0;
}

int GWReboot() {
  CM_FUNC_TRACE();
  static const char* kFn = "GwReboot";
  static const char* kText = "sync;sync;reboot";
  // The three commands of the line, one after the other; as in the line,
  // a failing sync does not stop the reboot, and the outcome is reboot's.
  GwCmdResult res;
  gwStatusRun({"sync"}, GwLimit::Reboot, &res);
  gwStatusRun({"sync"}, GwLimit::Reboot, &res);
  gwStatusRun({"reboot"}, GwLimit::Reboot, &res);
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] reboot >> popen(%s): fail", kFn, kText);
    ULOG(LOG_DEB0, APP, "[%s] reboot >> fail", kFn);
    return kGwErrReboot;
  }
  ULOG(LOG_DEB0, APP, "[%s] reboot >> popen(%s): succ", kFn, kText);
  ULOG(LOG_DEB0, APP, "[%s] reboot >> result: %s", kFn, gwRunText(res).c_str());
  gwLogTimeout(kFn, "reboot", res, GwLimit::Reboot);
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] reboot >> fail", kFn);
    return kGwErrReboot;
  }
  ULOG(LOG_DEB0, APP, "[%s] reboot >> success", kFn);
  return 0;
}
