// Commands on the board itself: the checksum check, the install command,
// the log archive, the USB package unpacking and the reboot.
#include <ftw.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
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

// The removal of an unpack folder: a folder the package left without access
// for its owner is opened up first (a user other than root needs that to
// remove what it holds); links are removed, never followed.
thread_local bool tUnreadSeen = false;

int openUp(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DNR) tUnreadSeen = true;
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, 0700);
  return 0;
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void removeFolder(const std::string& path) {
  // Each pass opens up one more level of folders that could not be read.
  for (int pass = 0; pass < 64; pass++) {
    tUnreadSeen = false;
    ::nftw(path.c_str(), openUp, 16, FTW_PHYS | FTW_MOUNT);
    if (!tUnreadSeen) break;
  }
  ::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace

GwUnpackDir::GwUnpackDir() {
  std::string tmpl = gwPath("/tmp/.quorb-usb.XXXXXX");
  if (::mkdtemp(&tmpl[0]) == nullptr) return;
  mName = tmpl.substr(tmpl.rfind('/') + 1);
}

GwUnpackDir::~GwUnpackDir() {
  if (!mName.empty()) removeFolder(gwPath("/tmp/" + mName));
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
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> cmd: %s", kFn, text.c_str());
  GwCmdResult res;
  std::vector<std::string> lines;
  gwOutputRun({"sha512sum", gwPath(std::string("/tmp/") + name)}, GwLimit::Check, &res, &lines);
  if (!res.started) {
    ULOG(LOG_WARN, APP, "[%s] sha512sum >> popen(%s): fail", kFn, text.c_str());
    return kGwErrCheck;
  }
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> popen(%s): succ", kFn, text.c_str());
  std::string first = lines.empty() ? "" : lines[0];
  ULOG(LOG_DEB0, APP, "[%s] sha512sum >> result: %s", kFn, first.c_str());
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
    ULOG(LOG_WARN, APP, "[%s] can not open file(%s)", kFn, shaPath.c_str());
    return kGwErrCheck;
  }
  ULOG(LOG_DEB2, APP, "[%s] get >> file sha512sum (%s)", kFn, line.c_str());
  std::string shaSum = firstField(line);
  if (!isDigest(shaSum)) {
    ULOG(LOG_WARN, APP, "[%s] get >> no digest in file(%s)", kFn, shaPath.c_str());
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
  ULOG(LOG_INFO, APP, "[%s] upgrade >> cmd: %s", kFn, text.c_str());
  GwCmdResult res;
  gwStatusRun({"upgrade", gwPath("/tmp/" + file)}, GwLimit::Upgrade, &res);
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> popen(%s): fail", kFn, text.c_str());
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> fail", kFn);
    return kGwErrUpgrade;
  }
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> popen(%s): succ", kFn, text.c_str());
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> result: %s", kFn, gwRunText(res).c_str());
  gwLogTimeout(kFn, "upgrade", res, GwLimit::Upgrade);
  if (!res.ok()) {
    ULOG(LOG_DEB0, APP, "[%s] upgrade >> fail", kFn);
    return kGwErrUpgrade;
  }
  ULOG(LOG_DEB0, APP, "[%s] upgrade >> success", kFn);
  return 0;
}

int GwCompress(const char* name) {
  CM_FUNC_TRACE();
  static const char* kFn = "GwCompress";
  std::string why = gwCheckTmpName(name, false);
  if (!why.empty()) return gwRefuse(kFn, "name", why, kGwErrUpgrade);
  std::string text = std::string("tar -czvf /tmp/") + name + " /tmp/*.log";
  ULOG(LOG_INFO, APP, "[%s] compress >> cmd: %s", kFn, text.c_str());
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
    ULOG(LOG_WARN, APP, "[%s] can not create file(/tmp/%s)", kFn, name);
    return kGwErrUpgrade;
  }
  GwCmdResult res;
  gwStatusRun(argv, GwLimit::Archive, &res);
  if (!res.started) {
    ULOG(LOG_DEB0, APP, "[%s] compress >> popen(%s): fail", kFn, text.c_str());
  } else {
    ULOG(LOG_DEB0, APP, "[%s] compress >> popen(%s): succ", kFn, text.c_str());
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
  // Owners stored in the archive are not restored: the files are the process's.
  GwArgv argv = {"tar", "-xzf", gwPath(std::string("/media/usb/") + package), "-C", gwPath(folder), "--no-same-owner"};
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
