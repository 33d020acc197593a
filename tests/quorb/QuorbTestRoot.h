// A test root for the utility process: the system's folders under a
// temporary root, stand-ins for the commands that change the machine
// (upgrade, sync, reboot, pkill, the restart script) that record their
// arguments, those folders first on PATH, and the log sent to a file.
#pragma once
#include <glob.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwStandIn.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "platform/GwPath.h"
#include "platform/GwTrustedFile.h"

namespace quorbtest {

class QuorbRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    root = tmp.path;
    for (const char* d : {"/GW", "/GW/config", "/tmp", "/media", "/media/usb", "/bin", "/mnt"})
      ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
    for (const char* s : {"upgrade", "sync", "reboot", "pkill"}) standIn(root + "/bin/" + s);
    standIn(root + "/GW/config/restart_system.sh");
    savedRoot = gwRoot();
    gwSetRoot(root);
    const char* p = std::getenv("PATH");
    savedPath = p ? p : "/usr/bin:/bin";
    setenv("PATH", (root + "/bin:" + savedPath).c_str(), 1);
    log.save();
    gwtest::captureLog(root + "/quorb.log", 0xf1f00u);  // every level
  }
  void TearDown() override {
    gwSetTrustedOwner(static_cast<uid_t>(-1));
    log.restore();
    setenv("PATH", savedPath.c_str(), 1);
    gwSetRoot(savedRoot);
  }

  // A stand-in that appends "<name> <arguments>" to <root>/standin.log and
  // exits with the number in <root>/<name>.status (0 without one).
  void standIn(const std::string& path) { gwtest::writeStandIn(path, root); }
  // The path under the root of a system path ("/tmp/a.tgz").
  std::string at(const std::string& sys) const { return root + sys; }
  std::string logText() const { return gwtest::readFile(root + "/quorb.log"); }
  std::string standInLog() const { return gwtest::readFile(root + "/standin.log"); }
  // A text with each '@' replaced by the root (for tables of argument lines).
  std::string rooted(const std::string& text) const {
    std::string out;
    for (char c : text) out += c == '@' ? root : std::string(1, c);
    return out;
  }
  void clearLog() const { gwtest::writeFile(root + "/quorb.log", ""); }
  // The USB packages' unpack folders left in /tmp (their names).
  std::vector<std::string> unpackFolders() const {
    std::vector<std::string> names;
    glob_t g{};
    if (::glob(at("/tmp/.quorb-usb.*").c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; i++) names.push_back(g.gl_pathv[i]);
    ::globfree(&g);
    return names;
  }

  // How a file under /tmp is made for the trusted-file cases: one of the
  // process's own (0644), or one that another user could have made or
  // written.
  enum class Made { Own, GroupWritable, OtherWritable, Link, HardLink, OtherUser };
  struct MadeCase {
    const char* what;
    Made how;
    const char* reason;  // in the refusal's log line; null for a good file
  };
  static const std::vector<MadeCase>& madeCases() {
    static const std::vector<MadeCase> cases = {
        {"own file", Made::Own, nullptr},
        {"group-writable", Made::GroupWritable, "mode 0664 has refused bits 0020"},
        {"writable by others", Made::OtherWritable, "mode 0646 has refused bits 0002"},
        {"symbolic link", Made::Link, "a symbolic link"},
        {"second name", Made::HardLink, "has 2 hard links"},
        {"another user's", Made::OtherUser, "not by this user"},
    };
    return cases;
  }
  // Makes /tmp/<name> holding text. Another user's file: root gives it to
  // nobody; any other user keeps it and demands another owner instead (the
  // trusted-file test's seam, until the next makeTmp or the end of the test).
  void makeTmp(const std::string& name, Made how, const std::string& text) const {
    gwSetTrustedOwner(static_cast<uid_t>(-1));
    std::string path = at("/tmp/" + name);
    ::unlink(path.c_str());
    if (how == Made::Link || how == Made::HardLink) {
      const std::string target = at("/link-target");
      ::unlink(target.c_str());
      gwtest::writeFile(target, text);
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      ASSERT_EQ(how == Made::Link ? ::symlink(target.c_str(), path.c_str()) : ::link(target.c_str(), path.c_str()), 0);
      return;
    }
    gwtest::writeFile(path, text);
    mode_t mode = how == Made::GroupWritable ? 0664 : how == Made::OtherWritable ? 0646 : 0644;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (how != Made::OtherUser) return;
    const struct passwd* pw = ::getpwnam("nobody");
    const uid_t other = pw && pw->pw_uid != ::geteuid() ? pw->pw_uid : ::geteuid() + 1;
    if (::geteuid() == 0)
      ASSERT_EQ(::chown(path.c_str(), other, pw ? pw->pw_gid : other), 0);
    else
      gwSetTrustedOwner(other);
  }

  gwtest::TempDir tmp{"quorb_"};
  std::string root;

 private:
  std::string savedRoot;
  std::string savedPath;
  gwtest::SavedLog log;
};

}  // namespace quorbtest
