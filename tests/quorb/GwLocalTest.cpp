// The commands on the board itself with the real sha512sum and tar and the
// stand-ins of the test root, and the name and number helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/GwRecordingRunner.h"
#include "platform/GwCommand.h"
#include "quorb/GwCmd.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbTestRoot.h"

namespace {

using quorbtest::QuorbRoot;

// SHA-512 of "package\n".
std::string digestOf(const std::string& path) {
  GwCmdResult r;
  gwRunCommand({"sha512sum", path}, &r);
  return r.output.substr(0, 128);
}

using Local = QuorbRoot;

TEST_F(Local, CheckComparesTwoWholeDigests) {
  gwtest::writeFile(at("/tmp/jvx.tgz"), "package\n");
  ::chmod(at("/tmp/jvx.tgz").c_str(), 0600);
  const std::string d = digestOf(at("/tmp/jvx.tgz"));
  ASSERT_EQ(d.size(), 128u);
  std::string other = d;
  other[127] = other[127] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string sha;  // content of /tmp/jvx.sha; "<none>" when there is none
    int result;
    std::string logLine;
  } cases[] = {
      {"bare digest", d + "\n", 0, "[GwCheck] compare (PkgChkSum:" + d + ", ShaChkSum:" + d + ") >> eqaul"},
      {"digest, blanks, name", d + "  jvx.tgz\n", 0, ">> eqaul"},
      {"other digest", other + "\n", 5, "[GwCheck] compare (PkgChkSum:" + d + ", ShaChkSum:" + other + ") >> not equal"},
      {"short digest", d.substr(0, 127) + "\n", 5, "[GwCheck] get >> no digest in file(/tmp/jvx.sha)"},
      {"digest glued to more", d + "ab\n", 5, "[GwCheck] get >> no digest in file(/tmp/jvx.sha)"},
      {"error text", "sha512sum: jvx.tgz: No such file or directory\n", 5, "no digest in file"},
      {"empty file", "", 5, "no digest in file"},
      {"no file", "<none>", 5, "[GwCheck] can not open file(/tmp/jvx.sha)"},
      // The server's text stays inside the line that shows it.
      {"control bytes and a forged line", "\x1b[2K\r14:08:00.0000 CRI forged\r\n", 5,
       "[GwCheck] get >> file sha512sum (\\x1b[2K\\r14:08:00.0000 CRI forged\\r)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearLog();
    ::unlink(at("/tmp/jvx.sha").c_str());
    if (c.sha != "<none>") {
      gwtest::writeFile(at("/tmp/jvx.sha"), c.sha);
      ::chmod(at("/tmp/jvx.sha").c_str(), 0600);
    }
    EXPECT_EQ(GwCheck("jvx.tgz"), c.result);
    std::string log = logText();
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_NE(log.find("[GwCheck] sha512sum >> cmd: sha512sum /tmp/jvx.tgz | awk '{print $1}'"), std::string::npos);
    EXPECT_EQ(gwtest::forgedLogLine(log, "14:08:00.0000"), "") << log;
  }
}

TEST_F(Local, CheckFailsWithoutADigestOfThePackage) {
  gwtest::writeFile(at("/tmp/link-target"), std::string(128, 'a') + "\n");
  struct Case {
    const char* what;
    const char* name;
    const char* logLine;
  } cases[] = {
      {"no package", "gone.tgz", "[GwCheck] can not open file(/tmp/gone.tgz): No such file or directory"},
      {"name too short", "a.b", "[GwCheck] refused name:"},
      {"name with '/'", "../x.tgz", "[GwCheck] refused name:"},
      {"checksum file is a link", "lnk.tgz", "[GwCheck] can not open file(/tmp/lnk.sha)"},
  };
  gwtest::writeFile(at("/tmp/lnk.tgz"), "x");
  ASSERT_EQ(::symlink(at("/tmp/link-target").c_str(), at("/tmp/lnk.sha").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearLog();
    EXPECT_EQ(GwCheck(c.name), 5);
    EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
  }
  // A digest-looking error from a tool that failed is no digest either.
  gwtest::RecordingRunner rr;
  rr.reply("sha512sum", gwtest::Reply(1, std::string(128, 'a') + "  x\n"));
  gwtest::writeFile(at("/tmp/aaa.tgz"), "x");
  gwtest::writeFile(at("/tmp/aaa.sha"), std::string(128, 'a') + "\n");
  clearLog();
  EXPECT_EQ(GwCheck("aaa.tgz"), 5);
  EXPECT_EQ(rr.runs.size(), 1u);
  EXPECT_NE(logText().find("[GwCheck] sha512sum >> no digest (1)"), std::string::npos) << logText();
}

// sha512sum and the install command open the package by name: it passes the
// trusted-file test before each is given the name. A package that another
// user made or could write is refused with one line and no tool runs; the
// operations fail as after a failed tool.
TEST_F(Local, ToolsAreGivenOnlyAPackageOfItsOwn) {
  const std::string digest(128, 'a');
  for (const auto& c : madeCases()) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeTmp("jvx.tgz", c.how, "package\n"));
    gwtest::writeFile(at("/tmp/jvx.sha"), digest + "\n");
    ::chmod(at("/tmp/jvx.sha").c_str(), 0600);
    clearLog();
    gwtest::RecordingRunner rr;
    rr.reply("sha512sum", gwtest::Reply(0, digest + "  " + at("/tmp/jvx.tgz") + "\n"));
    EXPECT_EQ(GwCheck("jvx.tgz"), c.reason ? 5 : 0);
    EXPECT_EQ(GwUpgrade("jvx.tgz"), c.reason ? 2 : 0);
    std::string log = logText();
    if (c.reason) {
      EXPECT_TRUE(rr.runs.empty());
      for (const char* fn : {"GwCheck", "GwUpgrade"})
        EXPECT_EQ(gwtest::countOf(log, std::string("[") + fn + "] can not open file(/tmp/jvx.tgz): "), 1) << log;
      EXPECT_EQ(gwtest::countOf(log, c.reason), 2) << log;
      EXPECT_EQ(log.find(">> cmd:"), std::string::npos) << log;
    } else {
      EXPECT_EQ(rr.lines(), (std::vector<std::string>{rooted("sha512sum @/tmp/jvx.tgz"), rooted("upgrade @/tmp/jvx.tgz")}));
      EXPECT_EQ(log.find("can not open file"), std::string::npos) << log;
    }
  }
}

TEST_F(Local, UpgradeRunsTheInstallCommand) {
  struct Case {
    const char* status;
    int result;
    const char* logLine;
  } cases[] = {{"0", 0, "[GwUpgrade] upgrade >> success"}, {"3", 2, "[GwUpgrade] upgrade >> fail"}};
  gwtest::writeFile(at("/tmp/jvx.tgz"), "package\n");
  for (const auto& c : cases) {
    clearLog();
    gwtest::writeFile(at("/standin.log"), "");
    gwtest::writeFile(at("/upgrade.status"), c.status);
    EXPECT_EQ(GwUpgrade("jvx.tgz"), c.result);
    EXPECT_EQ(standInLog(), rooted("upgrade @/tmp/jvx.tgz\n"));
    std::string log = logText();
    EXPECT_NE(log.find("[GwUpgrade] upgrade >> cmd: upgrade /tmp/jvx.tgz"), std::string::npos);
    EXPECT_NE(log.find("[GwUpgrade] upgrade >> popen(upgrade /tmp/jvx.tgz): succ"), std::string::npos);
    EXPECT_NE(log.find(std::string("[GwUpgrade] upgrade >> result: ") + c.status), std::string::npos);
    EXPECT_NE(log.find(c.logLine), std::string::npos);
  }
  EXPECT_EQ(GwUpgrade("../etc/x"), 2);
}

TEST_F(Local, RebootRunsSyncSyncReboot) {
  struct Case {
    const char* status;
    bool standIn;
    int result;
    const char* logLine;
  } cases[] = {{"0", true, 0, "[GwReboot] reboot >> success"},
               {"1", true, 3, "[GwReboot] reboot >> fail"},
               {"0", false, 3, "[GwReboot] reboot >> popen(sync;sync;reboot): fail"}};
  for (const auto& c : cases) {
    clearLog();
    gwtest::writeFile(at("/standin.log"), "");
    gwtest::writeFile(at("/reboot.status"), c.status);
    if (!c.standIn) ::unlink(at("/bin/reboot").c_str());  // the runner refuses the real one
    EXPECT_EQ(GWReboot(), c.result);
    EXPECT_EQ(standInLog(), c.standIn ? "sync \nsync \nreboot \n" : "sync \nsync \n");
    EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
  }
}

TEST_F(Local, CompressPacksTheLogFiles) {
  gwtest::writeFile(at("/tmp/b.log"), "b");
  gwtest::writeFile(at("/tmp/a.log"), "a");
  gwtest::writeFile(at("/tmp/c.txt"), "c");
  EXPECT_EQ(GwCompress("log_NPU.tar.gz"), 0);
  GwCmdResult r;
  ASSERT_TRUE(gwRunCommand({"tar", "-tzf", at("/tmp/log_NPU.tar.gz")}, &r));
  EXPECT_EQ(r.output, "tmp/a.log\ntmp/b.log\n");  // the board's paths, not the root's
  EXPECT_TRUE(gwtest::exists(at("/tmp/a.log")));
  std::string log = logText();
  EXPECT_NE(log.find("[GwCompress] compress >> cmd: tar -czvf /tmp/log_NPU.tar.gz /tmp/*.log"), std::string::npos);
  EXPECT_NE(log.find("[GwCompress] compress >> success"), std::string::npos);

  // Nothing to pack, or a name the system owns: 2, no archive left.
  ::unlink(at("/tmp/a.log").c_str());
  ::unlink(at("/tmp/b.log").c_str());
  EXPECT_EQ(GwCompress("log_NPU.tar.gz"), 2);
  EXPECT_FALSE(gwtest::exists(at("/tmp/log_NPU.tar.gz")));
  EXPECT_EQ(GwCompress("need_reboot"), 2);
  EXPECT_FALSE(gwtest::exists(at("/tmp/need_reboot")));
}

// A file that a tool writes by name in /tmp (the log archive that tar
// makes, a download) is made the process's own first: a link there is
// removed, never followed, and a second name of another file or another
// user's file is replaced by a new file of ours, which the tool then writes.
TEST_F(Local, ToolsWriteIntoTmpFilesOfTheirOwn) {
  using Made = QuorbRoot::Made;
  ASSERT_EQ(::chmod(at("/tmp").c_str(), 01777), 0);
  gwtest::writeFile(at("/tmp/a.log"), "a");
  enum class Tool { Compress, Download };
  for (Tool tool : {Tool::Compress, Tool::Download}) {
    for (const auto& m : madeCases()) {
      if (m.how != Made::Link && m.how != Made::HardLink && m.how != Made::OtherUser) continue;
      if (m.how == Made::OtherUser && ::geteuid() != 0) continue;  // only root can give a file away
      const char* name = tool == Tool::Compress ? "log_NPU.tar.gz" : "p.tgz";
      SCOPED_TRACE(std::string(name) + ", " + m.what);
      makeTmp(name, m.how, "untouched");
      const std::string path = at(std::string("/tmp/") + name);
      // The file is regular, of one name, ours and 0600 as the tool finds it
      // (the download's stand-in looks) and as tar leaves it.
      auto own = [&] {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
               st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
      };
      bool ownWhenRun = false;
      if (tool == Tool::Compress) {
        EXPECT_EQ(GwCompress(name), 0);  // the real tar
        GwCmdResult r;
        ASSERT_TRUE(gwRunCommand({"tar", "-tzf", path}, &r)) << r.output;
        EXPECT_EQ(r.output, "tmp/a.log\n");
        ownWhenRun = own();
      } else {
        gwtest::RecordingRunner rr;
        rr.reply("wget", gwtest::Reply(0, "", [&](const gwtest::RecordedRun&) {
                   ownWhenRun = own() && gwtest::readFile(path).empty();
                   gwtest::writeFile(path, "package");  // as the tool writes it: by name
                 }));
        EXPECT_EQ(GwDownload(1, "192.0.2.10", 80, "", "", "p.tgz", name), 0);
        EXPECT_EQ(gwtest::readFile(path), "package");
      }
      EXPECT_TRUE(ownWhenRun);
      if (m.how != Made::OtherUser) {
        EXPECT_EQ(gwtest::readFile(at("/link-target")), "untouched");
        struct stat st;
        ASSERT_EQ(::stat(at("/link-target").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
      }
    }
  }
}

// An 8 MB log at path, and GwCompress's status with act() run at tar's
// first read of it (inotify), while tar still reads the rest; *acted tells
// whether act() ran and did its part.
int compressActingAtTheFirstRead(const std::string& path, const std::function<bool()>& act, bool* acted) {
  // Big and varied enough that tar and gzip take a while over it.
  std::string text;
  for (int k = 0; text.size() < (8u << 20); ++k) text += "line " + std::to_string(k * 2654435761u) + "\n";
  gwtest::writeFile(path, text);
  *acted = false;
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, path.c_str(), IN_ACCESS) < 0) {
    if (in >= 0) ::close(in);
    return -1;
  }
  std::thread actor([&] {
    struct pollfd p = {in, POLLIN, 0};
    if (::poll(&p, 1, gwtest::scaledMs(20000)) == 1) *acted = act();
  });
  const int rc = GwCompress("log_NPU.tar.gz");
  actor.join();
  ::close(in);
  return rc;
}

// A log that grows while tar packs it (the programs write their logs all
// the time) makes GNU tar end with status 1, "file changed as we read it":
// the archive holds the file as it was read, and the backup is made. The
// test appends to the log at tar's first read of it (inotify), while tar
// still reads the rest.
TEST_F(Local, ALogGrowingWhilePackedIsPackedAsRead) {
  const std::string log = at("/tmp/grows.log");
  bool appended = false;
  const int rc = compressActingAtTheFirstRead(log, [&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, "grown\n", 6) == 6;
    if (fd >= 0) ::close(fd);
    return done;
  }, &appended);
  ASSERT_TRUE(appended);
  EXPECT_EQ(rc, 0) << logText();
  EXPECT_NE(logText().find("[GwCompress] compress >> logs changed while packed, packed as read"), std::string::npos)
      << logText();
  EXPECT_NE(logText().find("[GwCompress] compress >> success"), std::string::npos);
  GwCmdResult r;
  ASSERT_TRUE(gwRunCommand({"tar", "-tzf", at("/tmp/log_NPU.tar.gz")}, &r));
  EXPECT_EQ(r.output, "tmp/grows.log\n");
}

// A log that another local user removes between the listing and tar's read
// of it fails no backup: the others are packed.
TEST_F(Local, ALogGoneBeforeItIsReadLeavesTheOthersPacked) {
  const std::string second = at("/tmp/b.log");
  gwtest::writeFile(second, "soon gone\n");
  bool removed = false;
  const int rc = compressActingAtTheFirstRead(at("/tmp/a.log"), [&] { return ::unlink(second.c_str()) == 0; }, &removed);
  ASSERT_TRUE(removed);
  EXPECT_EQ(rc, 0) << logText();
  EXPECT_NE(logText().find("[GwCompress] compress >> logs gone before they were read, the others packed"),
            std::string::npos)
      << logText();
  GwCmdResult r;
  ASSERT_TRUE(gwRunCommand({"tar", "-tzf", at("/tmp/log_NPU.tar.gz")}, &r));
  EXPECT_EQ(r.output, "tmp/a.log\n");
}

// The package is unpacked into a private folder of its own, and the image
// is the greatest of that package: an image left in /tmp (of its own, or a
// link another user may have put there) is never taken. The folder goes
// with the object, whatever it holds.
TEST_F(Local, DecompressUnpacksIntoAPrivateFolderAndFindsThePackagesImage) {
  std::string src = at("/src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  gwtest::writeFile(src + "/jvx-sysn-1.img", "1");
  gwtest::writeFile(src + "/jvx-sysn-2.img", "2");
  ASSERT_EQ(::mkdir((src + "/docs").c_str(), 0755), 0);
  gwtest::writeFile(src + "/docs/readme", "r");
  for (const char* own : {"PLOVEX.ini", "need_reboot", "x.log"}) gwtest::writeFile(src + "/" + own, "own");
  // docs is stored as a folder its owner cannot open either.
  const std::string tarFile = at("/media/jvx-sys-2.tar");
  GwCmdResult r;
  for (const GwArgv& step : {GwArgv{"tar", "-cf", tarFile, "-C", src, "jvx-sysn-1.img", "jvx-sysn-2.img", "PLOVEX.ini",
                                    "need_reboot", "x.log"},
                             GwArgv{"tar", "-rf", tarFile, "--mode=0", "-C", src, "docs"}, GwArgv{"gzip", tarFile}})
    ASSERT_TRUE(gwRunCommand(step, &r)) << r.output;
  ASSERT_EQ(::rename((tarFile + ".gz").c_str(), at("/media/usb/jvx-sys-2.tgz").c_str()), 0);
  gwtest::writeFile(at("/tmp/jvx-sysn-zzz.img"), "stale");
  ASSERT_EQ(::symlink(at("/src/jvx-sysn-1.img").c_str(), at("/tmp/jvx-sysn-zzzz.img").c_str()), 0);
  {
    GwUnpackDir dir;
    ASSERT_FALSE(dir.name().empty());
    const std::string folder = at("/tmp/" + dir.name());
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    char image[kGwNameBufLen] = {};
    EXPECT_EQ(GwDecompress("jvx-sys-2.tgz", image, dir), 0);
    EXPECT_STREQ(image, "jvx-sysn-2.img");
    EXPECT_EQ(gwtest::readFile(folder + "/jvx-sysn-2.img"), "2");
    // Nothing of the package lands in /tmp itself.
    for (const char* own : {"jvx-sysn-1.img", "jvx-sysn-2.img", "PLOVEX.ini", "need_reboot", "x.log"})
      EXPECT_FALSE(gwtest::exists(at("/tmp/") + own)) << own;
    std::string log = logText();
    EXPECT_NE(log.find("[GwDecompress] decompress >> popen(tar -xzf /media/usb/jvx-sys-2.tgz -C /tmp/" + dir.name() +
                       "/): succ"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[GwDecompress] decompress >> jvx-sysn-2.img"), std::string::npos);
    ASSERT_EQ(::lstat((folder + "/docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
  }
  EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  EXPECT_EQ(gwtest::readFile(at("/tmp/jvx-sysn-zzz.img")), "stale");

  ::unlink(at("/src/jvx-sysn-1.img").c_str());
  ::unlink(at("/src/jvx-sysn-2.img").c_str());
  struct Case {
    const char* pkg;
  } cases[] = {{"broken.tgz"}, {"missing.tgz"}, {"../src"}, {"noimg.tgz"}};
  gwtest::writeFile(at("/media/usb/broken.tgz"), "not an archive");
  // Packed beside the folder, then moved in: tar fails when the archive it
  // writes grows inside the folder it reads.
  ASSERT_TRUE(gwRunCommand({"tar", "-czf", at("/media/noimg.tgz"), "-C", at("/media"), "usb"}, &r)) << r.output;
  ASSERT_EQ(::rename(at("/media/noimg.tgz").c_str(), at("/media/usb/noimg.tgz").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg);
    {
      GwUnpackDir dir;
      char out[kGwNameBufLen] = {};
      EXPECT_EQ(GwDecompress(c.pkg, out, dir), 4);
      EXPECT_STREQ(out, "");
    }
    EXPECT_EQ(unpackFolders(), std::vector<std::string>{});
  }
}

// An unpack folder goes whole however deep it nests: relative links in an
// archive let tar nest folders deeper than any member name could, so the
// test builds 5000 levels by descriptor. A link at the bottom is removed,
// not followed: the folder it names and its file stay. The tree is made on
// a memory file system when there is one, as /tmp is on the board (a disk
// that discards the freed blocks takes seconds to remove 5000 folders).
TEST_F(Local, UnpackFolderIsRemovedAtAnyDepthWithoutFollowingLinks) {
  constexpr int kLevels = 5000;
  ASSERT_EQ(::mkdir(at("/keep").c_str(), 0755), 0);
  gwtest::writeFile(at("/keep/file"), "kept");
  std::string shm = "/dev/shm/gwdeep.XXXXXX";
  const bool onShm = ::mkdtemp(&shm[0]) != nullptr && ::mkdir((shm + "/tmp").c_str(), 0755) == 0;
  const std::string treeRoot = onShm ? shm : root;
  // What a failed removal leaves goes at the end (the fixture's own removal
  // walks by path names, which stop at PATH_MAX).
  struct Gone {
    std::string path;
    ~Gone() {
      if (!path.empty() && gwtest::exists(path)) gwRunCommand({"rm", "-rf", path});
    }
  } shmGone{onShm ? shm : ""}, folderGone;
  gwSetRoot(treeRoot);
  std::string folder;
  {
    GwUnpackDir dir;
    ASSERT_FALSE(dir.name().empty());
    folder = treeRoot + "/tmp/" + dir.name();
    folderGone.path = folder;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int made = 0;
    for (; made < kLevels; ++made) {
      if (::mkdirat(fd, "d", 0700) != 0) break;
      int down = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = down;
      if (fd < 0) break;
    }
    ASSERT_EQ(made, kLevels) << std::strerror(errno);
    EXPECT_EQ(::symlinkat(at("/keep").c_str(), fd, "link"), 0);
    int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0);
    if (file >= 0) ::close(file);
    ::close(fd);
  }
  gwSetRoot(root);
  EXPECT_FALSE(gwtest::exists(folder)) << logText();
  EXPECT_EQ(gwtest::readFile(at("/keep/file")), "kept");
  EXPECT_EQ(logText().find("[GwUnpackDir]"), std::string::npos) << logText();
}

// The image is installed from its unpack folder, passing the trusted-file
// test there like any package.
TEST_F(Local, UpgradeInstallsAnImageFromItsUnpackFolder) {
  GwUnpackDir dir;
  ASSERT_FALSE(dir.name().empty());
  const std::string file = "/tmp/" + dir.name() + "/jvx-sysn-1.img";
  gwtest::writeFile(at(file), "image");
  gwtest::writeFile(at("/tmp/jvx-sysn-1.img"), "not this one");
  EXPECT_EQ(GwUpgrade("jvx-sysn-1.img", &dir), 0);
  EXPECT_EQ(standInLog(), rooted("upgrade @" + file + "\n"));
  EXPECT_NE(logText().find("[GwUpgrade] upgrade >> cmd: upgrade " + file), std::string::npos) << logText();
  ASSERT_EQ(::chmod(at(file).c_str(), 0666), 0);
  clearLog();
  EXPECT_EQ(GwUpgrade("jvx-sysn-1.img", &dir), 2);
  EXPECT_NE(logText().find("[GwUpgrade] can not open file(" + file + "): mode 0666"), std::string::npos) << logText();
  EXPECT_EQ(GwUpgrade("../jvx-sysn-1.img", &dir), 2);
}

TEST_F(Local, FileNameByPatternGivesTheGreatestUsableName) {
  struct Case {
    std::vector<std::string> files;
    int result;
    const char* name;
  } cases[] = {
      {{"jvx-sys-2.4.0.5.tgz", "jvx-sys-2.4.0.6.tgz", "other.tgz"}, 1, "jvx-sys-2.4.0.6.tgz"},
      {{"jvx-sys-2.4.0.5.tgz", "jvx-sys-9 x.tgz"}, 1, "jvx-sys-2.4.0.5.tgz"},
      {{"jvx-sys-B.tgz", "jvx-sys-a.tgz"}, 1, "jvx-sys-a.tgz"},
      {{"other.tgz"}, 0, ""},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gwtest::removeTree(at("/media/usb"));
    ASSERT_EQ(::mkdir(at("/media/usb").c_str(), 0755), 0);
    for (const auto& f : c.files) gwtest::writeFile(at("/media/usb/") + f, "x");
    char out[kGwNameBufLen] = {};
    clearLog();
    EXPECT_EQ(GetFileNameByPattern("/media/usb/jvx-sys*.tgz", out), c.result);
    EXPECT_STREQ(out, c.name);
    std::string line = *c.name ? std::string("/media/usb/") + c.name : "";
    std::string want = "[GetFileNameByPattern] result: [" + line + ":" + std::to_string(line.size()) + "]";
    EXPECT_NE(logText().find(want), std::string::npos) << logText();
    EXPECT_NE(logText().find("[GetFileNameByPattern] popen(ls -alr /media/usb/jvx-sys*.tgz | awk '{print $9}'): succ"),
              std::string::npos);
  }
}

TEST(FindLastString, FindsTheLastBeginning) {
  struct Case {
    const char* text;
    const char* pattern;
    int at;  // -1: none
  } cases[] = {
      {"a/b/c", "/", 3}, {"jvx-sys-2.4.0.6", "-", 7}, {"abc", "-", -1}, {"aaaa", "aa", 2},
      {"@(#) 2.4.0.5", " ", 4}, {"abc", "", 0},       {"", "a", -1},
  };
  for (const auto& c : cases) {
    const char* r = FindLastString(c.text, c.pattern);
    EXPECT_EQ(r ? static_cast<int>(r - c.text) : -1, c.at) << c.text << " " << c.pattern;
  }
  char buf[] = "x/y";
  EXPECT_EQ(FindLastString(buf, "/"), buf + 1);
  EXPECT_EQ(FindLastString(static_cast<const char*>(nullptr), "/"), nullptr);
}

TEST_F(Local, BoardPositionFromTheBoardNumberFile) {
  struct Case {
    int type;
    const char* file;     // null: none written
    const char* content;  // null: the file is missing
    int result;
    const char* logLine;  // "" for none
  } cases[] = {
      {4, "pru_info", "3\n", 3, ""},
      {5, "pru_info", "2", 2, ""},
      {3, "ecu_info", "", 0, "Error : Cannot read ECU information"},
      {3, "ecu_info", "5x\n", 5, ""},
      {6, "vpu_info", nullptr, 0, "Error :Cannot open ECU information"},
      {110, "vpu_info", "abc\n", 0, ""},
      {1, "ecu_info", "2\n", -1, ""},
      {200, nullptr, nullptr, -1, ""},
  };
  int saved = g_MySystemType;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    clearLog();
    for (const char* f : {"ecu_info", "pru_info", "vpu_info"}) ::unlink(at(std::string("/GW/config/") + f).c_str());
    if (c.file && c.content) gwtest::writeFile(at(std::string("/GW/config/") + c.file), c.content);
    g_MySystemType = c.type;
    EXPECT_EQ(GetBoardPosition(), c.result);
    if (*c.logLine) EXPECT_NE(logText().find(c.logLine), std::string::npos) << logText();
    else EXPECT_EQ(logText(), "");
  }
  g_MySystemType = saved;
}

}  // namespace
