// The USB upgrade path: the look at the medium, the upgrade from a package
// found there, and the memory of the last package handled.
#include "quorb/QuorbUsb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "log/CmFuncTrace.h"
#include "log/ULog.h"
#include "platform/GwPath.h"
#include "program/IpcMsg.h"
#include "quorb/GwCmd.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbState.h"
#include "transport/SkPTm.h"

namespace {

constexpr const char* kMedium = "/media/usb";
constexpr const char* kMemoryDir = "/GW/config";
constexpr const char* kMemoryFile = "/GW/config/usb_upgrade_pkg";
constexpr size_t kMd5Len = 32;

bool isMd5(const std::string& s) {
  return s.size() == kMd5Len &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The first whitespace-separated field of a line.
std::string firstField(const std::string& line) {
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = line.find_first_of(" \t\r", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Line 1 of the memory file, to 32 characters; false when it cannot be opened.
bool readPrevious(std::string* digest) {
  std::FILE* f = std::fopen(gwPath(kMemoryFile).c_str(), "re");
  if (f == nullptr) return false;
  char buf[kMd5Len + 2] = {};
  if (std::fgets(buf, sizeof(buf), f) == nullptr) buf[0] = '\0';
  std::fclose(f);
  buf[std::strcspn(buf, "\r\n")] = '\0';
  digest->assign(buf);
  return true;
}

// Writes the whole text as the memory file: a temporary file in the same
// folder, flushed and synced, renamed over the old one, then the folder
// synced. A power cut or a failed write leaves the old file whole.
bool writeMemory(const std::string& text) {
  const std::string dir = gwPath(kMemoryDir);
  std::string tmp = gwPath(kMemoryFile) + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t at = 0;
  while (ok && at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(name.data(), gwPath(kMemoryFile).c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

int IsPrevPkgName(const char* package) {
  CM_FUNC_TRACE();
  static const char kFn[] = "IsPrevPkgName";
  const std::string pkg = package ? package : "";
  const std::string text = std::string("md5sum ") + kMedium + "/" + pkg + " | awk '{print $1}'";
  ULOG(LOG_DEB0, APP, "[%s] md5sum >> cmd: %s", kFn, text.c_str());
  GwCmdResult res;
  std::vector<std::string> lines;
  gwOutputRun({"md5sum", gwPath(std::string(kMedium) + "/" + pkg)}, GwLimit::Check, &res, &lines);
  std::string current;
  bool ran = res.started;
  if (!ran) {
    ULOG(LOG_WARN, APP, "[%s] md5sum >> popen(%s): fail", kFn, text.c_str());
  } else {
    ULOG(LOG_DEB0, APP, "[%s] md5sum >> popen(%s): succ", kFn, text.c_str());
    gwLogTimeout(kFn, "md5sum", res, GwLimit::Check);
    // Only a digest counts: the error text of a failed run is none, and a
    // package without one is never taken for one handled before.
    std::string field = lines.empty() ? "" : firstField(lines[0]).substr(0, kMd5Len);
    if (res.ok() && isMd5(field)) current = field;
    else ran = false;
    ULOG(LOG_DEB0, APP, "[%s] md5sum >> result: %s", kFn, current.c_str());
  }
  int result = 0;
  if (ran) {
    std::string previous;
    if (!readPrevious(&previous)) {
      ULOG(LOG_WARN, APP, "[%s] can not open file(%s)", kFn, kMemoryFile);
    } else {
      ULOG(LOG_DEB2, APP, "[%s] get >> previous md5sum(%s)", kFn, previous.c_str());
      if (previous == current) {
        ULOG(LOG_INFO, APP, "[%s] compare >> eqaul", kFn);
        result = 1;
      } else {
        ULOG(LOG_DEB0, APP, "[%s] compare >> not equal", kFn);
      }
    }
  }
  if (!writeMemory(current + "\n" + pkg + "\n")) {
    ULOG(LOG_WARN, APP, "[%s] set >> can not create file(%s)", kFn, kMemoryFile);
    return 0;
  }
  ULOG(LOG_DEB0, APP, "[%s] set >> current md5sum(%s)", kFn, current.c_str());
  return result;
}

void UsbUpgradeNpu(const char* package) {
  CM_FUNC_TRACE();
  static const char kFn[] = "UsbUpgradeNpu";
  std::string why = gwCheckName(package, false);
  if (!why.empty()) {
    gwRefuse(kFn, "package", why, kGwErrDecompress);
    return;
  }
  if (IsPrevPkgName(package) == 1) {
    ULOG(LOG_WARN, APP, "[%s] already upgraded >> Package: %s", kFn, package);
    return;
  }
  ULOG(LOG_INFO, APP, "[%s] usb upgrade start >> Package: %s", kFn, package);
  SendLongTimeProcToPlsmb(1);
  ULOG(LOG_INFO, APP, "[%s] Recv Msg >> Package: %s", kFn, package);
  ULOG(LOG_INFO, APP, "[%s] GwDecompress(%s)", kFn, package);
  char image[kGwNameBufLen] = {};
  int errType = 0;
  {
    // The package's files stay in its own folder until the install ends,
    // and go with it whatever the outcome.
    GwUnpackDir unpacked;
    errType = GwDecompress(package, image, unpacked);
    if (errType == 0) {
      ULOG(LOG_INFO, APP, "[%s] GwDecompress() >> SUCCESS", kFn);
      ULOG(LOG_INFO, APP, "[%s] GwUpgrade(%s)", kFn, image);
      errType = GwUpgrade(image, &unpacked);
      if (errType == 0)
        ULOG(LOG_INFO, APP, "[%s] GwUpgrade() >> SUCCESS", kFn);
      else
        ULOG(LOG_WARN, APP, "[%s] GwUpgrade() >> FAIL", kFn);
    } else {
      ULOG(LOG_WARN, APP, "[%s] GwDecompress() >> FAIL", kFn);
    }
  }
  GwUpgradeResponse rsp;
  std::memset(&rsp, 0, sizeof(rsp));
  rsp.BoardType = g_MySystemType;
  rsp.position = 0;
  rsp.Result = errType == 0 ? 1 : 0;
  rsp.errType = errType;
  // The reply names the image in its fixed field, cut to fit (the rest of
  // the field stays zero).
  std::memcpy(rsp.File, image, strnlen(image, sizeof(rsp.File) - 1));
  ULOG(LOG_INFO, APP, "[%s] Send Msg >> BoardType: %d, position: %d, Result: %d, errType: %d", kFn, rsp.BoardType,
       rsp.position, rsp.Result, rsp.errType);
  if (!sendMsgtoBlk(QUORB_BLK_ACFGB, &rsp, sizeof(rsp), OAMS_rsGwUpgrade))
    ULOG(LOG_WARN, APP, "[%s] sendMsgtoBlk(GCFGB, &GwUpgradeResponse) - fail", kFn);
  SendLongTimeProcToPlsmb(0);
  if (errType != 0) {
    ULOG(LOG_MAJ, APP, "[%s] My BoardType=%d, position=%d >> UPGRADE FAIL (%s)", kFn, g_MySystemType, 0, image);
    return;
  }
  ULOG(LOG_INFO, APP, "[%s] My BoardType=%d, position=%d >> UPGRADE SUCCESS (%s)", kFn, g_MySystemType, 0, image);
  ULOG(LOG_INFO, APP, "[%s] GwReboot()", kFn);
  GWReboot();
}

int cbCheckUSB(SkPTmInfo* info) {
  CM_FUNC_TRACE();
  static const char kFn[] = "cbCheckUSB";
  ULOG(LOG_DEB3, APP, "[cbCheckUSB] skPTm->mTmID=%d", info ? static_cast<int>(info->mTmID) : 0);
  struct stat st;
  if (::stat(gwPath(kMedium).c_str(), &st) != 0) return 1;
  char pattern[64];
  std::snprintf(pattern, sizeof(pattern), "%s/jvx-sys*.tgz", kMedium);
  char package[kGwNameBufLen] = {};
  if (GetFileNameByPattern(pattern, package)) {
    ULOG(LOG_DEB2, APP, "[%s] Package(%s) Found (Pattern:%s)", kFn, package, pattern);
    UsbUpgradeNpu(package);
  } else {
    ULOG(LOG_DEB2, APP, "[%s] Package Not Found (Pattern:%s)", kFn, pattern);
  }
  return 1;
}
