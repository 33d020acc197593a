// The USB upgrade path on a fake medium folder under the test root, with the
// real md5sum and tar, the stand-in install command and reboot, and fake
// ACFGB and APMB blocks that receive the response and the long-work flags.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "QuorbBlocks.h"
#include "platform/GwCommand.h"
#include "program/IpcMsg.h"
#include "quorb/GwCmd.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbUsb.h"
#include "transport/SkPTm.h"

namespace {

using quorbtest::FakeBlock;
using quorbtest::entOf;

class QuorbUsb : public quorbtest::QuorbRoot {
 protected:
  void SetUp() override {
    QuorbRoot::SetUp();
    quorbtest::loadQuorbMap(root);
    g_MySystemType = SYS_TYPE_NPU;
    cfgb = new FakeBlock(QUORB_BLK_ACFGB, entOf(quorbtest::kBlkCfgb));
    pmb = new FakeBlock(QUORB_BLK_APMB, entOf(quorbtest::kBlkPmb));
    ASSERT_EQ(::mkdir(at("/src").c_str(), 0755), 0);
    // The install stand-in also notes the owner and the text of the image
    // it is given, which is gone once the upgrade path ends.
    gwtest::writeFile(at("/bin/upgrade"), "#!/bin/sh\n"
                                          "echo \"upgrade $*\" >> '" + root + "/standin.log'\n"
                                          "{ stat -c %u \"$1\"; cat \"$1\"; echo; } >> '" + root + "/installed'\n"
                                          "stat -c %a \"${1%/*}\" >> '" + root + "/folder-modes'\n"
                                          "s=0; [ -f '" + root + "/upgrade.status' ] && s=$(cat '" + root + "/upgrade.status')\n"
                                          "exit $s\n");
    ASSERT_EQ(::chmod(at("/bin/upgrade").c_str(), 0755), 0);
  }
  void TearDown() override {
    delete cfgb;
    delete pmb;
    QuorbRoot::TearDown();
  }
  // A package on the medium holding the named members (each file's text is
  // its name), owned in the archive by another user.
  void package(const std::string& name, const std::vector<std::string>& members) {
    GwArgv argv = {"tar", "--owner=4242", "--group=4242", "-czf", at("/media/usb/" + name), "-C", at("/src")};
    for (const auto& m : members) {
      gwtest::writeFile(at("/src/" + m), m);
      argv.push_back(m);
    }
    GwCmdResult r;
    ASSERT_TRUE(gwRunCommand(argv, &r));
    ASSERT_TRUE(r.ok()) << r.output;
  }
  std::string md5(const std::string& name) {
    GwCmdResult r;
    gwRunCommand({"md5sum", at("/media/usb/" + name)}, &r);
    return r.output.substr(0, 32);
  }
  std::string memory() { return gwtest::readFile(at("/GW/config/usb_upgrade_pkg")); }
  // The stand-ins' log with the unpack folder's random part as XXXXXX.
  std::string standIns() const {
    return std::regex_replace(standInLog(), std::regex("/tmp/\\.quorb-usb\\.[A-Za-z0-9]{6}/"), "/tmp/.quorb-usb.XXXXXX/");
  }
  // What the install stand-in was given: "<owner uid>\n<text>\n" per run.
  std::string installed() const { return gwtest::readFile(at("/installed")); }
  static std::string ownImage(const std::string& text) { return std::to_string(::geteuid()) + "\n" + text + "\n"; }
  // The two long-work flags and the one response; its fields checked.
  void expectResponse(int result, int errType, const std::string& file) {
    uint32_t id = 0;
    std::string body;
    for (int flag : {1, 0}) {
      ASSERT_TRUE(pmb->next(&id, &body));
      EXPECT_EQ(id, OAMS_nfLongTimeProcessing);
      int32_t v = -1;
      ASSERT_EQ(body.size(), 4u);
      std::memcpy(&v, body.data(), 4);
      EXPECT_EQ(v, flag);
    }
    ASSERT_TRUE(cfgb->next(&id, &body));
    EXPECT_EQ(id, OAMS_rsGwUpgrade);
    ASSERT_EQ(body.size(), sizeof(GwUpgradeResponse));
    GwUpgradeResponse r;
    std::memcpy(&r, body.data(), sizeof(r));
    EXPECT_EQ(r.BoardType, SYS_TYPE_NPU);
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.Result, result);
    EXPECT_EQ(r.errType, errType);
    EXPECT_EQ(std::string(r.File, strnlen(r.File, sizeof(r.File))), file);
    EXPECT_TRUE(cfgb->quiet(10));
    EXPECT_TRUE(pmb->quiet(10));
  }

  FakeBlock* cfgb = nullptr;
  FakeBlock* pmb = nullptr;
  SkPTmInfo info{};
};

TEST_F(QuorbUsb, GreatestPackageIsInstalledOnceAndTheBoardRebooted) {
  package("jvx-sys-2.4.0.5.tgz", {"jvx-sysn-2.4.0.5.img"});
  package("jvx-sys-2.4.0.6.tgz", {"jvx-sysn-2.4.0.6.img", "notes.txt"});
  info.mTmID = 3;
  EXPECT_EQ(cbCheckUSB(&info), 1);
  expectResponse(1, 0, "jvx-sysn-2.4.0.6.img");
  EXPECT_EQ(standIns(), rooted("upgrade @/tmp/.quorb-usb.XXXXXX/jvx-sysn-2.4.0.6.img\nsync \nsync \nreboot \n"));
  EXPECT_EQ(memory(), md5("jvx-sys-2.4.0.6.tgz") + "\njvx-sys-2.4.0.6.tgz\n");
  // The archive's owners are not restored; the unpacked package is gone.
  EXPECT_EQ(installed(), ownImage("jvx-sysn-2.4.0.6.img"));
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  std::string log = logText();
  for (const char* line : {"[cbCheckUSB] skPTm->mTmID=3",
                           "[cbCheckUSB] Package(jvx-sys-2.4.0.6.tgz) Found (Pattern:/media/usb/jvx-sys*.tgz)",
                           "[IsPrevPkgName] can not open file(/GW/config/usb_upgrade_pkg)",
                           "[UsbUpgradeNpu] usb upgrade start >> Package: jvx-sys-2.4.0.6.tgz",
                           "[UsbUpgradeNpu] GwUpgrade(jvx-sysn-2.4.0.6.img)",
                           "[UsbUpgradeNpu] Send Msg >> BoardType: 1, position: 0, Result: 1, errType: 0",
                           "[UsbUpgradeNpu] My BoardType=1, position=0 >> UPGRADE SUCCESS (jvx-sysn-2.4.0.6.img)",
                           "[UsbUpgradeNpu] GwReboot()"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // Found again: nothing but the note.
  clearLog();
  gwtest::writeFile(at("/standin.log"), "");
  EXPECT_EQ(cbCheckUSB(&info), 1);
  EXPECT_NE(logText().find("[UsbUpgradeNpu] already upgraded >> Package: jvx-sys-2.4.0.6.tgz"), std::string::npos);
  EXPECT_NE(logText().find("[IsPrevPkgName] compare >> eqaul"), std::string::npos);
  EXPECT_EQ(standInLog(), "");
  EXPECT_TRUE(cfgb->quiet());
  EXPECT_TRUE(pmb->quiet(10));
}

TEST_F(QuorbUsb, FailedUpgradeAnswersWithoutRebootAndCountsAsHandled) {
  struct {
    const char* what;
    std::vector<std::string> members;  // empty: not an archive
    int installStatus;
    int errType;
    const char* file;
    const char* line;
  } cases[] = {
      {"no image", {"readme.txt"}, 0, 4, "", "[UsbUpgradeNpu] GwDecompress() >> FAIL"},
      {"not an archive", {}, 0, 4, "", "[UsbUpgradeNpu] GwDecompress() >> FAIL"},
      {"install fails", {"jvx-sysn-3.img"}, 1, 2, "jvx-sysn-3.img", "[UsbUpgradeNpu] GwUpgrade() >> FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"/media/usb/jvx-sys-3.tgz", "/GW/config/usb_upgrade_pkg"}) ::unlink(at(f).c_str());
    if (c.members.empty())
      gwtest::writeFile(at("/media/usb/jvx-sys-3.tgz"), std::string("broken ") + c.what);
    else
      package("jvx-sys-3.tgz", c.members);
    gwtest::writeFile(at("/upgrade.status"), std::to_string(c.installStatus) + "\n");
    gwtest::writeFile(at("/standin.log"), "");
    clearLog();
    EXPECT_EQ(cbCheckUSB(&info), 1);
    expectResponse(0, c.errType, c.file);
    EXPECT_EQ(standInLog().find("reboot"), std::string::npos);
    EXPECT_EQ(standInLog().empty(), c.installStatus == 0);
    EXPECT_NE(logText().find(c.line), std::string::npos);
    EXPECT_NE(logText().find(std::string("[UsbUpgradeNpu] My BoardType=1, position=0 >> UPGRADE FAIL (") + c.file + ")"),
              std::string::npos);
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
    // The package counts as handled.
    clearLog();
    EXPECT_EQ(cbCheckUSB(&info), 1);
    EXPECT_NE(logText().find("already upgraded >> Package: jvx-sys-3.tgz"), std::string::npos);
    EXPECT_TRUE(cfgb->quiet(10));
  }

  // A response that cannot be sent is logged, and the path goes on.
  ::unlink(at("/GW/config/usb_upgrade_pkg").c_str());
  CeConn* saved = BlkTable[QUORB_BLK_ACFGB].conn;
  BlkTable[QUORB_BLK_ACFGB].conn = nullptr;
  clearLog();
  UsbUpgradeNpu("jvx-sys-3.tgz");
  BlkTable[QUORB_BLK_ACFGB].conn = saved;
  EXPECT_NE(logText().find("[UsbUpgradeNpu] sendMsgtoBlk(GCFGB, &GwUpgradeResponse) - fail"), std::string::npos);
  EXPECT_NE(logText().find("UPGRADE FAIL"), std::string::npos);
  uint32_t id;
  std::string body;
  EXPECT_TRUE(pmb->next(&id, &body));
  EXPECT_TRUE(pmb->next(&id, &body));
}

// The image installed is the package's own: an image left in /tmp, of the
// process's own and greater, or a link another user may have put there, is
// neither installed nor in the way. The package's folder goes afterwards.
TEST_F(QuorbUsb, ThePackagesOwnImageIsInstalledWhateverLiesInTmp) {
  package("jvx-sys-5.tgz", {"jvx-sysn-1.img"});
  gwtest::writeFile(at("/tmp/jvx-sysn-zzz.img"), "stale");
  ASSERT_EQ(::symlink(at("/src/jvx-sysn-1.img").c_str(), at("/tmp/jvx-sysn-zzzz.img").c_str()), 0);
  EXPECT_EQ(cbCheckUSB(&info), 1);
  expectResponse(1, 0, "jvx-sysn-1.img");
  EXPECT_EQ(standIns(), rooted("upgrade @/tmp/.quorb-usb.XXXXXX/jvx-sysn-1.img\nsync \nsync \nreboot \n"));
  EXPECT_EQ(installed(), ownImage("jvx-sysn-1.img"));
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  EXPECT_EQ(gwtest::readFile(at("/tmp/jvx-sysn-zzz.img")), "stale");
}

// The unpack folder stays private and the process's own, whatever the
// package holds for "./": tar keeps the folder's own mode, and a folder that
// changed all the same while tar ran (here a tar that changes it after its
// unpack) refuses the package.
TEST_F(QuorbUsb, TheUnpackFolderStaysPrivateWhateverThePackageHolds) {
  ASSERT_EQ(::mkdir(at("/dot").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(at("/dot").c_str(), 0777), 0);
  gwtest::writeFile(at("/dot/jvx-sysn-7.img"), "seven");
  GwCmdResult r;
  ASSERT_TRUE(gwRunCommand({"tar", "--owner=4242", "--group=4242", "-czf", at("/media/usb/jvx-sys-7.tgz"), "-C",
                            at("/dot"), "."},
                           &r))
      << r.output;
  ASSERT_TRUE(gwRunCommand({"tar", "-tvzf", at("/media/usb/jvx-sys-7.tgz")}, &r));
  ASSERT_NE(r.output.find("drwxrwxrwx"), std::string::npos) << r.output;
  const struct passwd* pw = ::getpwnam("nobody");
  const std::string uid = std::to_string(::geteuid());
  struct {
    const char* what;
    const char* afterTar;  // a command run on the folder after the real tar; null: the real tar alone
    bool asRootOnly;
    int errType;
    std::string line;
  } cases[] = {
      {"the archive's ./ of mode 0777", nullptr, false, 0, "[UsbUpgradeNpu] GwDecompress() >> SUCCESS"},
      {"the folder opened up meanwhile", "chmod 0777", false, 4,
       "changed while unpacking (mode 0777, owner " + uid + "): package refused"},
      {"the folder given to another user meanwhile", "chown nobody", true, 4,
       "changed while unpacking (mode 0700, owner " + std::to_string(pw ? pw->pw_uid : 0) + "): package refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asRootOnly && (::geteuid() != 0 || pw == nullptr)) continue;  // only root can give a folder away
    ::unlink(at("/bin/tar").c_str());
    if (c.afterTar) {
      // The test root's bin is first on PATH: the real tar is found after it.
      gwtest::writeFile(at("/bin/tar"), std::string("#!/bin/sh\n"
                                                    "PATH=${PATH#*:} tar \"$@\" || exit $?\n"
                                                    "while [ $# -gt 1 ]; do [ \"$1\" = -C ] && d=$2; shift; done\n") +
                                            c.afterTar + " \"$d\"\n");
      ASSERT_EQ(::chmod(at("/bin/tar").c_str(), 0755), 0);
    }
    for (const char* f : {"/GW/config/usb_upgrade_pkg", "/folder-modes", "/installed"}) ::unlink(at(f).c_str());
    gwtest::writeFile(at("/standin.log"), "");
    clearLog();
    EXPECT_EQ(cbCheckUSB(&info), 1);
    ::unlink(at("/bin/tar").c_str());
    if (c.errType == 0) {
      expectResponse(1, 0, "jvx-sysn-7.img");
      EXPECT_EQ(installed(), ownImage("seven"));
      EXPECT_EQ(gwtest::readFile(at("/folder-modes")), "700\n");
    } else {
      expectResponse(0, c.errType, "");
      EXPECT_EQ(standInLog(), "");
      EXPECT_EQ(logText().find("[GwDecompress] decompress >> success"), std::string::npos);
    }
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  }
}

// Whatever the package holds, its unpack folder goes whole, also where a
// member's name is so long that the whole path names of its files pass
// PATH_MAX: a 1 MB file in folders 2036 deep (member names of up to 4088
// bytes), a folder stored without access, and links to a file and a folder
// outside (removed, not followed).
// On success, on a failed install, without an image, and with an archive
// cut short.
TEST_F(QuorbUsb, TheUnpackFolderGoesWholeWhateverThePackageHolds) {
  std::string deep;
  for (int i = 0; i < 2036; i++) deep += "d/";
  ASSERT_EQ(::mkdir(at("/outside").c_str(), 0755), 0);
  gwtest::writeFile(at("/outside/keep.txt"), "keep");
  ASSERT_EQ(::mkdir(at("/src/locked").c_str(), 0755), 0);
  gwtest::writeFile(at("/src/locked/inner.txt"), "inner");
  ASSERT_EQ(::symlink(at("/outside/keep.txt").c_str(), at("/src/to-file").c_str()), 0);
  ASSERT_EQ(::symlink(at("/outside").c_str(), at("/src/to-folder").c_str()), 0);
  std::mt19937 gen(60);
  std::string big(1 << 20, '\0');
  for (char& ch : big) ch = static_cast<char>(gen());
  gwtest::writeFile(at("/src/big.bin"), big);
  gwtest::writeFile(at("/src/jvx-sysn-8.img"), "eight");
  struct {
    const char* what;
    bool image;
    int installStatus;
    bool cutShort;
    int errType;
  } cases[] = {
      {"installed", true, 0, false, 0},
      {"install fails", true, 1, false, 2},
      {"no image", false, 0, false, 4},
      {"archive cut short", true, 0, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tarFile = at("/media/jvx-sys-8.tar");
    const std::string pkg = at("/media/usb/jvx-sys-8.tgz");
    for (const std::string& f : {tarFile, pkg, at("/GW/config/usb_upgrade_pkg")}) ::unlink(f.c_str());
    // Every member but the image under the deep folders (the name changed
    // as it is stored; links keep their targets), the locked folder stored
    // without access.
    const std::string into = "s|^|" + deep + "|S";
    std::vector<GwArgv> steps = {
        {"tar", "-cf", tarFile, "-C", at("/src"), "--transform", into, "big.bin", "to-file", "to-folder"},
        {"tar", "-rf", tarFile, "--mode=0", "-C", at("/src"), "--transform", into, "locked"}};
    if (c.image) steps.push_back({"tar", "-rf", tarFile, "-C", at("/src"), "jvx-sysn-8.img"});
    steps.push_back({"gzip", tarFile});
    GwCmdResult r;
    for (const GwArgv& step : steps) ASSERT_TRUE(gwRunCommand(step, &r)) << r.output;
    ASSERT_EQ(::rename((tarFile + ".gz").c_str(), pkg.c_str()), 0);
    if (c.cutShort) {
      ASSERT_EQ(::truncate(pkg.c_str(), static_cast<off_t>(gwtest::readFile(pkg).size() * 3 / 4)), 0);
    }
    gwRunCommand({"tar", "-tzf", pkg}, &r);  // fails on the one cut short, after listing what it holds
    ASSERT_NE(r.output.find(deep + "big.bin"), std::string::npos);
    gwtest::writeFile(at("/upgrade.status"), std::to_string(c.installStatus) + "\n");
    gwtest::writeFile(at("/standin.log"), "");
    clearLog();
    EXPECT_EQ(cbCheckUSB(&info), 1);
    expectResponse(c.errType == 0 ? 1 : 0, c.errType, c.errType == 4 ? "" : "jvx-sysn-8.img");
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
    EXPECT_EQ(logText().find("[GwUnpackDir]"), std::string::npos) << logText();
    EXPECT_EQ(gwtest::readFile(at("/outside/keep.txt")), "keep");
  }
}

TEST_F(QuorbUsb, MemoryFileOfTheLastPackage) {
  package("jvx-sys-4.tgz", {"jvx-sysn-4.img"});
  const std::string d = md5("jvx-sys-4.tgz");
  ASSERT_EQ(d.size(), 32u);
  const std::string path = at("/GW/config/usb_upgrade_pkg");
  struct {
    const char* what;
    std::string before;  // "<none>": no file
    int result;
    const char* line;
  } cases[] = {
      {"missing", "<none>", 0, "[IsPrevPkgName] can not open file(/GW/config/usb_upgrade_pkg)"},
      {"same digest", d + "\njvx-sys-old.tgz\n", 1, "[IsPrevPkgName] compare >> eqaul"},
      {"same digest, no line end", d, 1, "compare >> eqaul"},
      {"other digest", std::string(32, '0') + "\njvx-sys-4.tgz\n", 0, "[IsPrevPkgName] compare >> not equal"},
      {"empty", "", 0, "compare >> not equal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    if (c.before != "<none>") gwtest::writeFile(path, c.before);
    clearLog();
    EXPECT_EQ(IsPrevPkgName("jvx-sys-4.tgz"), c.result);
    EXPECT_EQ(gwtest::readFile(path), d + "\njvx-sys-4.tgz\n");
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    EXPECT_NE(logText().find("[IsPrevPkgName] set >> current md5sum(" + d + ")"), std::string::npos);
    EXPECT_NE(logText().find("[IsPrevPkgName] md5sum >> cmd: md5sum /media/usb/jvx-sys-4.tgz | awk '{print $1}'"),
              std::string::npos);
  }

  // md5sum failing, twice: no digest, so never taken for the package
  // handled before (an empty line 1 would otherwise match the next time).
  standIn(at("/bin/md5sum"));
  gwtest::writeFile(at("/md5sum.status"), "1\n");
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(IsPrevPkgName("jvx-sys-4.tgz"), 0);
    EXPECT_EQ(gwtest::readFile(path), "\njvx-sys-4.tgz\n");
  }
  ::unlink(at("/bin/md5sum").c_str());

  // md5sum cannot be started.
  const char* p = std::getenv("PATH");
  std::string savedPath = p ? p : "";
  setenv("PATH", at("/bin").c_str(), 1);
  gwtest::writeFile(path, d + "\njvx-sys-4.tgz\n");
  clearLog();
  EXPECT_EQ(IsPrevPkgName("jvx-sys-4.tgz"), 0);
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(gwtest::readFile(path), "\njvx-sys-4.tgz\n");
  EXPECT_NE(logText().find("[IsPrevPkgName] md5sum >> popen(md5sum /media/usb/jvx-sys-4.tgz | awk '{print $1}'): fail"),
            std::string::npos);

  // A write that fails leaves the old file whole, and no temporary file:
  // no descriptor is left for the new file (nor for md5sum's pipe, nor for
  // the log).
  gwtest::writeFile(path, "old\nfile\n");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit few = saved;
  few.rlim_cur = static_cast<rlim_t>(lowest);
  clearLog();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  int r = IsPrevPkgName("jvx-sys-4.tgz");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(gwtest::readFile(path), "old\nfile\n");
  GwCmdResult ls;
  gwRunCommand({"ls", at("/GW/config")}, &ls);
  EXPECT_EQ(gwtest::countOf(ls.output, "usb_upgrade_pkg"), 1) << ls.output;
}

TEST_F(QuorbUsb, NoMediumOrNoPackage) {
  EXPECT_EQ(cbCheckUSB(&info), 1);
  EXPECT_NE(logText().find("[cbCheckUSB] Package Not Found (Pattern:/media/usb/jvx-sys*.tgz)"), std::string::npos);
  ASSERT_EQ(::rmdir(at("/media/usb").c_str()), 0);
  clearLog();
  EXPECT_EQ(cbCheckUSB(&info), 1);
  EXPECT_EQ(logText().find("Package"), std::string::npos);
  EXPECT_EQ(standInLog(), "");
  EXPECT_TRUE(cfgb->quiet(10));
  EXPECT_TRUE(pmb->quiet(10));
}

}  // namespace
