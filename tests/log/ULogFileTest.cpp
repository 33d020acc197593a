// Log files: rotation into numbered gzip files and tar generations (real gzip
// and tar), the history file, size-limited report files and raw lines.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "ULogTestUtil.h"
#include "platform/GwTrustedFile.h"

using namespace ulogtest;

namespace {

class LogFiles : public LogFixture {
 protected:
  std::string gz(int n) const { return logPath() + "." + std::to_string(n) + ".gz"; }
  std::string archive(const char* suffix) const { return root + "/GW/log/AKESTO0.log" + suffix; }

  // Contents of a gzip file, through the real gzip.
  std::string gunzip(const std::string& path) {
    GwCmdResult r;
    gwRunCommand({"gzip", "-dc", path}, &r);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  // Member names of a tar file, sorted.
  std::vector<std::string> tarList(const std::string& path) {
    GwCmdResult r;
    gwRunCommand({"tar", "-tf", path}, &r);
    EXPECT_TRUE(r.ok()) << r.output;
    std::vector<std::string> names;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Puts an over-full log in place and writes one line, which rotates it.
  int rotateWith(const std::string& oldText, const char* line = "fresh") {
    writeFile(logPath(), oldText);
    logLev = ulog::FILE | LOG_INFO;
    int rc = uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", line);
    EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
    return rc;
  }
};

TEST_F(LogFiles, FirstRotationCompressesIntoNumberZero) {
  logSize = 100;
  std::string old(150, 'o');
  old += "\n";
  EXPECT_EQ(rotateWith(old), 1);
  EXPECT_EQ(logText(), "13:45:07.0421 INF fresh\n");
  EXPECT_FALSE(exists(logPath() + ".0"));
  ASSERT_TRUE(exists(gz(0)));
  EXPECT_EQ(gunzip(gz(0)), old);
  // A file exactly at the threshold is not rotated.
  writeFile(logPath(), std::string(100, 'y'));
  uLogGen(LOG_INFO, __FILE__, __LINE__, "more");
  EXPECT_EQ(logText(), std::string(100, 'y') + "13:45:07.0421 INF more\n");
}

TEST_F(LogFiles, UncompressedEarlierLogIsNotOverwritten) {
  // A log moved aside by an earlier rotation whose gzip never ran keeps its
  // lines: the next rotation moves to the next free number.
  logSize = 100;
  writeFile(logPath() + ".0", "left by a failed gzip\n");
  std::string old(150, 'o');
  old += "\n";
  EXPECT_EQ(rotateWith(old), 1);
  EXPECT_EQ(readFile(logPath() + ".0"), "left by a failed gzip\n");
  ASSERT_TRUE(exists(gz(1)));
  EXPECT_EQ(gunzip(gz(1)), old);
}

TEST_F(LogFiles, KeptOpenFileIsReopenedAfterRotation) {
  logSize = 30;
  logLev = ulog::FILE | ulog::ONCEOPEN | LOG_INFO;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "first line of the log");  // 40 bytes
  int fd = logOnceFd;
  uLogGen(LOG_INFO, __FILE__, __LINE__, "second");  // finds 40 > 30: rotates first
  uLogGen(LOG_INFO, __FILE__, __LINE__, "third");
  EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
  EXPECT_GE(fd, 0);
  EXPECT_GE(logOnceFd, 0);
  EXPECT_EQ(logText(), "13:45:07.0421 INF second\n13:45:07.0421 INF third\n");
  EXPECT_EQ(gunzip(gz(0)), "13:45:07.0421 INF first line of the log\n");
}

TEST_F(LogFiles, BudgetProjectionChoosesCompressOrArchive) {
  struct Case {
    int present;       // compressed files already there
    int size;          // bytes each
    int32_t budget;
    bool archives;
  } cases[] = {
      {3, 2000, 10000, false},  // (3 + 2) * 2000 = 10000 still fits
      {4, 2000, 10000, true},   // (4 + 2) * 2000 = 12000 does not
      {100, 0, 10000, true},    // 100 files: archive whatever their size
  };
  logSize = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    for (int i = 0; i < 101; ++i) ::unlink(gz(i).c_str());
    ::unlink(archive(".old.tar").c_str());
    gzBudget = c.budget;
    for (int i = 0; i < c.present; ++i) writeFile(gz(i), std::string(c.size, 'z'));
    EXPECT_EQ(rotateWith("the old log\n"), 1);
    if (!c.archives) {
      EXPECT_EQ(gunzip(gz(c.present)), "the old log\n");
      EXPECT_FALSE(exists(archive(".old.tar")));
      continue;
    }
    // Packed: the files present and the newly compressed one; all removed.
    std::vector<std::string> want;
    for (int i = 0; i <= c.present; ++i) want.push_back("AKESTO_0.log." + std::to_string(i) + ".gz");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tarList(archive(".old.tar")), want);
    for (int i = 0; i <= c.present; ++i) EXPECT_FALSE(exists(gz(i))) << i;
    EXPECT_FALSE(exists(logPath() + ".old.tar"));  // the local tar is gone
    EXPECT_EQ(logText(), "13:45:07.0421 INF fresh\n");
  }
}

TEST_F(LogFiles, ArchiveGenerationsDropTheOldest) {
  logSize = 10;
  gzBudget = -1;  // every rotation archives
  oldCount = 3;
  std::vector<std::string> made;
  for (int step = 0; step < 4; ++step) {
    ASSERT_EQ(rotateWith("generation " + std::to_string(step) + "\n"), 1);
    ASSERT_TRUE(exists(archive(".old.tar")));
    made.push_back(readFile(archive(".old.tar")));
  }
  EXPECT_EQ(readFile(archive(".old.tar")), made[3]);
  EXPECT_EQ(readFile(archive(".old.2.tar")), made[2]);
  EXPECT_EQ(readFile(archive(".old.3.tar")), made[1]);
  EXPECT_FALSE(exists(archive(".old.4.tar")));
  EXPECT_NE(made[1], made[2]);
}

TEST_F(LogFiles, ArchiveDuringASlowEarlierGzipLosesNoLine) {
  // A stand-in gzip in the fixture's folder on PATH: the first call after
  // "slow" appears writes half of its .gz, says "started" and finishes only
  // once "go" appears.
  const std::string real = gwFindProgram("gzip");
  ASSERT_FALSE(real.empty());
  const std::string bin = root + "/bin";
  writeFile(bin + "/gzip",
            "#!/bin/sh\n"
            "for f; do :; done\n"
            "d='" + root + "'\n"
            "if [ -e \"$d/slow\" ]; then\n"
            "  rm -f \"$d/slow\"\n"
            "  '" + real + "' -c -- \"$f\" > \"$d/whole.gz\"\n"
            "  head -c 20 \"$d/whole.gz\" > \"$f.gz\"\n"
            "  touch \"$d/started\"\n"
            "  i=0; while [ ! -e \"$d/go\" ] && [ $i -lt " + std::to_string(gwtest::scaledMs(60000) / 50) +
            " ]; do sleep 0.05; i=$((i+1)); done\n"
            "  tail -c +21 \"$d/whole.gz\" >> \"$f.gz\"\n"
            "  rm -f -- \"$f\"\n"
            "  exit 0\n"
            "fi\n"
            "exec '" + real + "' \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/gzip").c_str(), 0755), 0);
  auto waitFor = [](const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(30000));
    while (!ok() && std::chrono::steady_clock::now() < until) ::usleep(5000);
    return ok();
  };
  std::string first, second;
  for (int i = 0; i < 20; ++i) first += "first log line " + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) second += "second log line " + std::to_string(i) + "\n";

  logSize = 10;
  logLev = ulog::FILE | LOG_INFO;
  writeFile(root + "/slow", "");
  writeFile(logPath(), first);
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", "fresh"), 1);  // compress step, slow gzip
  ASSERT_TRUE(waitFor([&] { return exists(root + "/started"); }));
  gzBudget = -1;  // the next rotation archives
  writeFile(logPath(), second);
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "%s", "fresh"), 1);
  // The archive run ends (its local tar removed) while the first gzip still writes.
  EXPECT_TRUE(waitFor([&] { return exists(archive(".old.tar")) && !exists(logPath() + ".old.tar"); }));
  writeFile(root + "/go", "");
  EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));

  // Every line is in a complete compressed file: in the archive or left
  // beside the log for the next one.
  std::string found;
  for (const auto& m : tarList(archive(".old.tar"))) {
    GwCmdResult r;
    ASSERT_TRUE(gwRunCommand({"sh", "-c", "tar -xOf \"$0\" \"$1\" | gzip -dc", archive(".old.tar"), m}, &r))
        << m << " " << r.output;
    found += r.output;
  }
  for (int i = 0; i < 4; ++i)
    if (exists(gz(i))) found += gunzip(gz(i));
  for (const std::string& line : {std::string("first log line 0"), std::string("first log line 19"),
                                  std::string("second log line 0"), std::string("second log line 19")})
    EXPECT_NE(found.find(line), std::string::npos) << line << "\n" << found;
}

TEST_F(LogFiles, CompressedFilesStayWhenTheArchiveCannotBeCopied) {
  logSize = 10;
  gzBudget = -1;
  std::snprintf(archivePath, sizeof archivePath, "/GW/missing/AKESTO0.log");
  writeFile(gz(0), "earlier");
  EXPECT_EQ(rotateWith("the old log\n"), 1);
  EXPECT_TRUE(exists(gz(0)));
  EXPECT_TRUE(exists(gz(1)));
  EXPECT_EQ(gunzip(gz(1)), "the old log\n");
}

// A log in a shared folder: what another user may put at a name the archive
// step's tools write (the local tar beside the log, the archive) or at the
// name of a compressed file it would pack and remove. A link's target and a
// file's other names are never written; the names the tools write are made
// the program's own first, and the archive is made; a compressed file that
// is not this user's alone is neither packed nor removed. A name that
// cannot be made ours (a folder there) leaves the archive unmade and every
// compressed file in place.
TEST_F(LogFiles, ArchiveStepWritesOnlyFilesOfItsOwn) {
  enum class Put { Link, SecondName, OtherOwner, Folder };
  enum class At { LocalTar, Archive, Member };
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  ASSERT_EQ(::chmod((root + "/GW/log").c_str(), 01777), 0);
  const std::string victim = root + "/victim";
  const std::string member = logPath() + ".7.gz";
  struct {
    const char* what;
    At at;
    Put put;
    bool archived;
  } cases[] = {
      {"link at the local tar", At::LocalTar, Put::Link, true},
      {"second name at the local tar", At::LocalTar, Put::SecondName, true},
      {"another user's file at the local tar", At::LocalTar, Put::OtherOwner, true},
      {"link at the archive", At::Archive, Put::Link, true},
      {"second name at the archive", At::Archive, Put::SecondName, true},
      {"another user's file at the archive", At::Archive, Put::OtherOwner, true},
      {"link among the compressed files", At::Member, Put::Link, true},
      {"second name among the compressed files", At::Member, Put::SecondName, true},
      {"another user's file among the compressed files", At::Member, Put::OtherOwner, true},
      {"folder at the local tar", At::LocalTar, Put::Folder, false},
      {"folder at the archive", At::Archive, Put::Folder, false},
  };
  logSize = 10;
  gzBudget = -1;  // every rotation archives
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
    gwtest::removeTree(root + "/GW/log");
    ASSERT_EQ(::mkdir((root + "/GW/log").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((root + "/GW/log").c_str(), 01777), 0);
    writeFile(victim, "untouched");
    const std::string at = c.at == At::LocalTar  ? logPath() + ".old.tar"
                           : c.at == At::Archive ? archive(".old.tar")
                                                 : member;
    switch (c.put) {
      case Put::Link:
        ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
        break;
      case Put::SecondName:
        ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0);
        break;
      case Put::OtherOwner:
        writeFile(at, "another user's");
        ASSERT_EQ(::chown(at.c_str(), pw->pw_uid, pw->pw_gid), 0);
        break;
      case Put::Folder:
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        break;
    }
    writeFile(gz(0), "earlier");
    EXPECT_EQ(rotateWith("the old log\n"), 1);
    EXPECT_EQ(readFile(victim), "untouched");
    struct stat st;
    EXPECT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, c.put == Put::SecondName && c.at == At::Member ? 2u : 1u);
    EXPECT_EQ(logText(), "13:45:07.0421 INF fresh\n");
    if (c.archived) {
      std::vector<std::string> want = {"AKESTO_0.log.0.gz", "AKESTO_0.log.1.gz"};
      EXPECT_EQ(tarList(archive(".old.tar")), want);
      EXPECT_FALSE(exists(gz(0)));
      EXPECT_FALSE(exists(gz(1)));
      EXPECT_FALSE(exists(logPath() + ".old.tar"));
      ASSERT_EQ(::lstat(archive(".old.tar").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid());
    } else {
      EXPECT_EQ(readFile(gz(0)), "earlier");
      EXPECT_EQ(gunzip(gz(1)), "the old log\n");
      ASSERT_EQ(::lstat(at.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_FALSE(exists(c.at == At::LocalTar ? archive(".old.tar") : logPath() + ".old.tar"));
    }
    // What another user put among the compressed files stays as it was.
    if (c.at == At::Member) {
      ASSERT_EQ(::lstat(member.c_str(), &st), 0);
      if (c.put == Put::Link) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
      if (c.put == Put::OtherOwner) {
        EXPECT_EQ(readFile(member), "another user's");
      }
    }
  }
}

// A log in a shared folder whose rotation names another user fills ahead
// of it, putting an entry back at each free one after every line: at the
// next compressed file's name, at the name the log moves to and at the
// older archive generations' names, another user's file (sparse, 1 GB, no
// disk used), a link (to such a file of ours) or a folder. The rotation
// counts, sizes and moves only files of its own (a large file of someone
// else's made every rotation archive, each archive dropping the oldest),
// takes back what stands at its names, and so keeps as many lines as
// without them: the same lines, in the log, its numbered files and the
// archives, every line's rotation done, every archive generation a file of
// its own and nothing of someone else's moved from one name to another.
// And another user's entries that stay where they are (no aside name free)
// are neither counted nor sized nor moved either.
TEST_F(LogFiles, EntriesAnotherUserPutsAtTheRotationsNamesCostNoLine) {
  enum class Put { Nothing, OtherUsersFile, Link, Folder };
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  const std::string dir = root + "/GW/log";
  const std::string big = root + "/big";  // a link's target: a large file of ours
  auto numbered = [this](int k) { return logPath() + "." + std::to_string(k); };
  const char* kGenerations[] = {".old.tar", ".old.2.tar", ".old.3.tar"};
  constexpr int kLines = 110;  // twelve rotations
  auto mark = [](int i) {
    char m[16];
    std::snprintf(m, sizeof m, "line %03d;", i);
    return std::string(m);
  };
  std::map<std::string, ino_t> putThere;  // what the test put at each name last
  auto put = [&](Put what, const std::string& at) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0) return;  // the name holds something: left to the rotation
    switch (what) {
      case Put::Nothing:
        return;
      case Put::OtherUsersFile:
        writeFile(at, "");
        ASSERT_EQ(::truncate(at.c_str(), 1LL << 30), 0);
        ASSERT_EQ(::chown(at.c_str(), pw->pw_uid, pw->pw_gid), 0);
        break;
      case Put::Link:
        ASSERT_EQ(::symlink(big.c_str(), at.c_str()), 0);
        break;
      case Put::Folder:
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
        break;
    }
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    putThere[at] = st.st_ino;
  };
  auto ownFile = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
  };
  // The marks of every line kept: in the log, the moved and compressed
  // files and the archive generations of its own.
  auto kept = [&]() {
    std::string text = logText();
    for (int k = 0; k < 200; ++k) {
      if (ownFile(numbered(k))) text += readFile(numbered(k));
      if (ownFile(numbered(k) + ".gz")) text += gunzip(numbered(k) + ".gz");
    }
    for (const char* g : kGenerations) {
      if (!ownFile(archive(g))) continue;
      for (const auto& m : tarList(archive(g))) {
        GwCmdResult r;
        EXPECT_TRUE(gwRunCommand({"sh", "-c", "tar -xOf \"$0\" \"$1\" | gzip -dc", archive(g), m}, &r)) << m;
        text += r.output;
      }
    }
    std::vector<int> found;
    for (int i = 0; i < kLines; ++i)
      if (text.find(mark(i)) != std::string::npos) found.push_back(i);
    return found;
  };
  static const char* kHeld = "held";  // the one aside name part, for entries that stay
  const struct {
    const char* what;
    Put put;
    bool stays;  // put once, before the first line, each aside name taken
  } cases[] = {
      {"nothing put there", Put::Nothing, false},
      {"another user's file at each", Put::OtherUsersFile, false},
      {"a link at each", Put::Link, false},
      {"a folder at each", Put::Folder, false},
      {"another user's file at each, staying there", Put::OtherUsersFile, true},
  };
  std::vector<int> withoutThem;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.put == Put::OtherUsersFile && !canGiveAway) continue;  // only root can give a file away
    gwSetTakeBackSeams(nullptr, c.stays ? GwAsidePartFn([] { return std::string(kHeld); }) : nullptr);
    putThere.clear();
    gwtest::removeTree(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    writeFile(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 1LL << 30), 0);
    resetLogger();
    // Nine lines a file, compressed to about a fifth of the budget: the
    // archive step at every fourth rotation, three in all, and three
    // generations kept, so that nothing is dropped without entries.
    logSize = 500;
    gzBudget = 520;
    oldCount = 3;
    logLev = ulog::FILE | LOG_INFO;  // the lines of the take-backs are checked elsewhere
    int failed = 0;
    int strays = 0;  // another user's entries found moved to another of the names
    for (int i = 0; i < kLines; ++i) {
      if (i == 0 || !c.stays) {
        int k = 0;
        while (k < 200 && gwtest::exists(numbered(k) + ".gz")) ++k;
        put(c.put, numbered(k) + ".gz");
        k = 0;
        while (k < 200 && (gwtest::exists(numbered(k)) || gwtest::exists(numbered(k) + ".gz"))) ++k;
        put(c.put, numbered(k));
        put(c.put, archive(".old.2.tar"));
        put(c.put, archive(".old.3.tar"));
        if (c.stays)
          for (const auto& e : putThere) writeFile(e.first + ".uid" + std::to_string(pw->pw_uid) + "." + kHeld, "");
      }
      if (uLogGen(LOG_INFO, __FILE__, __LINE__, "%s the text of a line of the log", mark(i).c_str()) != 1) ++failed;
      ASSERT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
      for (const char* g : kGenerations) {
        struct stat st;
        if (::lstat(archive(g).c_str(), &st) != 0 || ownFile(archive(g))) continue;
        auto it = putThere.find(archive(g));
        if (it == putThere.end() || it->second != st.st_ino) ++strays;
      }
    }
    gwSetTakeBackSeams(nullptr, nullptr);
    EXPECT_EQ(failed, 0) << "lines whose rotation failed";
    EXPECT_EQ(strays, 0) << "lines after which a generation was an entry moved there";
    const std::vector<int> found = kept();
    if (c.put == Put::Nothing) {
      EXPECT_EQ(static_cast<int>(found.size()), kLines) << "all kept without entries";
      EXPECT_TRUE(ownFile(archive(".old.3.tar"))) << "three archive steps";
      withoutThem = found;
      continue;
    }
    EXPECT_EQ(found, withoutThem);
    for (const char* g : kGenerations) {
      struct stat st;
      if (::lstat(archive(g).c_str(), &st) != 0 || ::geteuid() != 0) continue;
      EXPECT_TRUE(ownFile(archive(g))) << g << " is a generation of its own";
    }
  }
}

// An older archive generation that cannot be shifted (a folder at its name
// that stays there, its aside name taken) leaves the archive unmade for this
// rotation, and the rotation is done all the same: the moved log compressed,
// the generations as they were, every compressed file kept for the next one.
TEST_F(LogFiles, AGenerationThatCannotShiftStillCompressesTheMovedLog) {
  static const char* kPart = "taken";
  gwSetTakeBackSeams(nullptr, [] { return std::string(kPart); });
  logSize = 10;
  gzBudget = -1;  // every rotation archives
  oldCount = 2;
  writeFile(archive(".old.tar"), "generation one");
  const std::string folder = archive(".old.2.tar");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  writeFile(folder + "/inside", "k");
  // Its one aside name already taken: the folder cannot be moved aside.
  writeFile(folder + ".uid" + std::to_string(::geteuid()) + "." + kPart, "");
  writeFile(gz(0), "earlier");
  EXPECT_EQ(rotateWith("the old log\n"), 1);
  gwSetTakeBackSeams(nullptr, nullptr);
  EXPECT_EQ(logText(), "13:45:07.0421 INF fresh\n");
  ASSERT_TRUE(exists(gz(1)));
  EXPECT_EQ(gunzip(gz(1)), "the old log\n");
  EXPECT_FALSE(exists(logPath() + ".1"));
  EXPECT_EQ(readFile(gz(0)), "earlier");
  EXPECT_EQ(readFile(archive(".old.tar")), "generation one");
  EXPECT_EQ(readFile(folder + "/inside"), "k");
  EXPECT_FALSE(exists(logPath() + ".old.tar"));
}

// The older files the size-limited openers, the raw writer and the older
// writer variant rotate into ("<name>.old", "<name>.old.01", ...) in a
// shared folder: another user's folder or file made first at such a name
// is taken back by a process of root (moved aside whole to
// "<name>.uid<N>.<random>"), never shifted on as a generation of ours nor
// removed, and the file rotates: its old text in a file of ours at the
// name, the writer going on.
TEST_F(LogFiles, AnOlderFilesNameIsTakenBackFromAnotherUser) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  enum class Writer { Report, Generations, Raw, OlderVariant };
  enum class Put { Folder, File };
  ::mkdir((root + "/tmp").c_str(), 0755);
  ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((root + "/GW/log").c_str(), 01777), 0);
  const std::string crit = "/tmp/XCRITLOG";
  const std::string uid = std::to_string(pw->pw_uid);
  const std::string before(40, 'b');
  const struct {
    const char* what;
    Writer writer;
    const char* first;  // the name the full file moves to
    const char* next;   // the generation after it
  } writers[] = {{"report file", Writer::Report, ".old", nullptr},
                 {"report file of generations", Writer::Generations, ".old.01", ".old.02"},
                 {"raw line", Writer::Raw, ".old", nullptr},
                 {"older writer variant", Writer::OlderVariant, ".old", ".old.2"}};
  for (const auto& w : writers) {
    for (Put p : {Put::Folder, Put::File}) {
      SCOPED_TRACE(std::string(w.what) + (p == Put::Folder ? ", a folder" : ", a file"));
      resetLogger();
      const bool report = w.writer == Writer::Report || w.writer == Writer::Generations;
      const std::string file = report ? root + crit : logPath();
      const std::string first = file + w.first;
      for (const std::string& f : {file, first, w.next ? file + w.next : file}) ::unlink(f.c_str());
      writeFile(file, before);
      if (p == Put::Folder) {
        ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
        writeFile(first + "/inside", "theirs");
      } else {
        writeFile(first, "theirs");
      }
      ASSERT_EQ(::lchown(first.c_str(), pw->pw_uid, pw->pw_gid), 0);
      int ok = 0;
      int fresh = 0;
      std::FILE* fp = nullptr;
      logSize = 10;
      oldCount = 2;
      switch (w.writer) {
        case Writer::Report:
          fp = uLogFileOpen(crit.c_str(), 10);
          break;
        case Writer::Generations:
          fp = uLogFileOpenGen(crit.c_str(), 10, 2, &fresh);
          break;
        case Writer::Raw:
          logLev = ulog::FILE;
          ok = uLogRaw("raw", "new");
          break;
        case Writer::OlderVariant:
          logLev = ulog::FILE | LOG_INFO;
          ok = uLogGenOld(LOG_INFO, __FILE__, __LINE__, "new");
          break;
      }
      if (fp) {
        std::fputs("new", fp);
        uLogFileClose(fp);
        ok = 1;
      }
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(readFile(file).compare(0, 3, "new"), 0) << readFile(file);
      struct stat st;
      ASSERT_EQ(::lstat(first.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid());
      EXPECT_EQ(readFile(first), before);
      if (w.next) {
        EXPECT_FALSE(exists(file + w.next)) << "nothing of theirs shifted on";
      }
      // Theirs, whole, at the one aside name.
      std::vector<std::string> asides;
      const std::string stem = std::string(w.first).substr(1) + ".uid" + uid + ".";
      const std::string dir = file.substr(0, file.rfind('/'));
      const std::string base = file.substr(file.rfind('/') + 1) + ".";
      if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name.compare(0, base.size() + stem.size(), base + stem) == 0) asides.push_back(dir + "/" + name);
        }
        ::closedir(d);
      }
      ASSERT_EQ(asides.size(), 1u);
      EXPECT_EQ(readFile(p == Put::Folder ? asides[0] + "/inside" : asides[0]), "theirs");
      gwtest::removeTree(asides[0]);
    }
  }
}

TEST_F(LogFiles, RelativeLogPathWithDirectoryArchives) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  ::mkdir("logs", 0755);
  std::snprintf(destFile, sizeof destFile, "logs/r.log");
  std::snprintf(destDir, sizeof destDir, "logs/");
  std::snprintf(destBase, sizeof destBase, "r.log");
  logSize = 10;
  gzBudget = -1;
  writeFile("logs/r.log.0.gz", "earlier");
  writeFile("logs/r.log", "the old log\n");
  logLev = ulog::FILE | LOG_INFO;
  EXPECT_EQ(uLogGen(LOG_INFO, __FILE__, __LINE__, "fresh"), 1);
  EXPECT_TRUE(gwWaitBackground(gwtest::scaledMs(20000)));
  std::vector<std::string> want = {"r.log.0.gz", "r.log.1.gz"};
  EXPECT_EQ(tarList(archive(".old.tar")), want);
  EXPECT_FALSE(exists("logs/r.log.0.gz"));
  EXPECT_FALSE(exists("logs/r.log.1.gz"));
  EXPECT_EQ(readFile("logs/r.log"), "13:45:07.0421 INF fresh\n");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(LogFiles, HistoryKeepsTheTailAndABanner) {
  const std::string kBanner = "\nSTART A NEW LOG SESSION ------------------------------------------\n\n";
  ASSERT_EQ(kBanner.size(), 69u);
  const std::string hist = logPath() + ".history";
  struct Case {
    size_t size;
    size_t kept;
  } cases[] = {{30000, 30000}, {100000, 40000}};
  for (const auto& c : cases) {
    ::unlink(hist.c_str());
    std::string log;
    for (size_t i = 0; i < c.size; ++i) log += static_cast<char>('a' + i % 26);
    writeFile(logPath(), log);
    EXPECT_EQ(uLogFnHistory(destFile), 1);
    EXPECT_EQ(readFile(hist), log.substr(c.size - c.kept) + kBanner);
  }
  // A second start appends.
  EXPECT_EQ(uLogFnHistory(destFile), 1);
  EXPECT_EQ(readFile(hist).size(), 2 * (40000 + kBanner.size()));
  // No log yet: nothing.
  ::unlink(logPath().c_str());
  ::unlink(hist.c_str());
  EXPECT_EQ(uLogFnHistory(destFile), 0);
  EXPECT_FALSE(exists(hist));
}

TEST_F(LogFiles, HistoryRotatesAtHalfTheLogSize) {
  logSize = 2 * 50000;
  const std::string hist = logPath() + ".history";
  writeFile(hist, std::string(60000, 'h'));
  writeFile(logPath(), "short log\n");
  EXPECT_EQ(uLogFnHistory(destFile), 1);
  EXPECT_EQ(readFile(hist + ".old").size(), 60000u);
  EXPECT_EQ(readFile(hist).compare(0, 10, "short log\n"), 0);
}

TEST_F(LogFiles, SizeLimitedOpener) {
  const std::string crit = "/tmp/XCRITLOG";
  ::mkdir((root + "/tmp").c_str(), 0755);
  const std::string real = root + crit;
  struct Case {
    size_t present;
    int32_t limit;
    bool starts;  // a new file is started, the old one kept as .old
  } cases[] = {{12000, 10000, true}, {10000, 10000, false}, {0, 0, false}, {1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    writeFile(real + ".old", "older");
    if (c.present) writeFile(real, std::string(c.present, 'c'));
    else ::unlink(real.c_str());
    std::FILE* fp = uLogFileOpen(crit.c_str(), c.limit);
    ASSERT_NE(fp, nullptr);
    std::fputs("new", fp);
    uLogFileClose(fp);
    if (c.starts) {
      EXPECT_EQ(readFile(real), "new");
      EXPECT_EQ(readFile(real + ".old"), std::string(c.present, 'c'));
    } else {
      EXPECT_EQ(readFile(real), std::string(c.present, 'c') + "new");
      EXPECT_EQ(readFile(real + ".old"), "older");
    }
  }
  // An already mapped path is taken as it is.
  std::FILE* fp = uLogFileOpen(real.c_str(), 100);
  ASSERT_NE(fp, nullptr);
  uLogFileClose(fp);
  uLogFileClose(nullptr);
  EXPECT_EQ(uLogFileOpen("/nodir/x", 10), nullptr);
  // A link in the report file's place is not followed: a process of root
  // moves the link itself aside and opens a file of its own, another is
  // refused.
  const std::string target = root + "/victim";
  writeFile(target, "untouched");
  const bool takesBack = ::geteuid() == 0;
  for (bool gen : {false, true}) {
    SCOPED_TRACE(gen ? "generations" : "size-limited");
    ::unlink(real.c_str());
    ASSERT_EQ(::symlink(target.c_str(), real.c_str()), 0);
    int fresh = 0;
    fp = gen ? uLogFileOpenGen(crit.c_str(), 10000, 2, &fresh) : uLogFileOpen(crit.c_str(), 10000);
    EXPECT_EQ(fp != nullptr, takesBack);
    if (fp) std::fputs("new\n", fp);
    uLogFileClose(fp);
    EXPECT_EQ(readFile(target), "untouched");
    struct stat st;
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !takesBack);
  }
}

TEST_F(LogFiles, GenerationOpenerShiftsNumberedFiles) {
  const std::string p = root + "/gen.txt";
  int fresh = 0;
  std::FILE* fp = uLogFileOpenGen(p.c_str(), 5, 3, &fresh);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fresh, 1);
  uLogFileClose(fp);
  for (const char* text : {"first-gen", "second-gen", "third-gen", "fourth-gen"}) {
    writeFile(p, text);
    fresh = 0;
    fp = uLogFileOpenGen(p.c_str(), 5, 3, &fresh);
    ASSERT_NE(fp, nullptr);
    uLogFileClose(fp);
  }
  EXPECT_EQ(readFile(p + ".old.01"), "fourth-gen");
  EXPECT_EQ(readFile(p + ".old.02"), "third-gen");
  EXPECT_EQ(readFile(p + ".old.03"), "second-gen");
  EXPECT_FALSE(exists(p + ".old.04"));
  // A file under the limit is continued and not flagged.
  writeFile(p, "ab");
  fresh = 0;
  fp = uLogFileOpenGen(p.c_str(), 5, 3, &fresh);
  ASSERT_NE(fp, nullptr);
  uLogFileClose(fp);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(readFile(p), "ab");
}

// A link in the log's place is never followed: a writer of root moves the
// link itself aside and writes a file of its own (ANameAtTheLogsNameIsTaken
// BackFromWhateverHoldsIt), another user's writer is refused.
TEST_F(LogFiles, LinkInTheLogsPlaceIsNotFollowed) {
  const std::string victim = root + "/victim";
  const bool takesBack = ::geteuid() == 0;
  for (bool raw : {false, true}) {
    for (uint32_t once : {0u, ulog::ONCEOPEN}) {
      SCOPED_TRACE(std::string(raw ? "raw" : "line") + (once ? ", kept open" : ""));
      writeFile(victim, "untouched");
      resetLogger();
      ::unlink(logPath().c_str());
      ASSERT_EQ(::symlink(victim.c_str(), logPath().c_str()), 0);
      logLev = ulog::FILE | once | LOG_INFO;
      if (raw)
        EXPECT_EQ(uLogRaw("raw", "text"), takesBack ? 1 : 0);
      else
        uLogGen(LOG_INFO, __FILE__, __LINE__, "text");
      EXPECT_EQ(readFile(victim), "untouched");
      struct stat st;
      ASSERT_EQ(::lstat(logPath().c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), !takesBack);
    }
  }
  resetLogger();
  // Nor is its target's text copied into the history.
  ::unlink(logPath().c_str());
  ASSERT_EQ(::symlink(victim.c_str(), logPath().c_str()), 0);
  writeFile(victim, "secret text of another file");
  EXPECT_EQ(uLogFnHistory(destFile), 0);
  EXPECT_EQ(readFile(logPath() + ".history").find("secret"), std::string::npos);
}

// A report file, or the log itself, that another user may have named in a
// shared folder is not appended to: a second name of a file of ours, a file
// of another owner or a FIFO is refused by the history, and taken back by a
// writer running as root (the entry moved aside whole to
// "<name>.uid<N>.<random>", the name made afresh, one MAJ line saying whose
// entry of which kind it was), so that the name's first maker cannot keep
// the log down; a plain file of ours is appended to (the history copies
// only such a log). A FIFO in the file's place stalls nobody: each writer
// runs in a child that must end within a scaled limit.
TEST_F(LogFiles, FileAnotherUserMayHaveNamedIsNotAppendedTo) {
  enum class Put { Plain, SecondName, OtherOwner, Fifo };
  enum class Writer { Report, Generations, Line, OnceOpenLine, Raw, History };
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  ::mkdir((root + "/tmp").c_str(), 0755);
  const std::string crit = "/tmp/XCRITLOG";
  const std::string victim = root + "/victim";
  const std::string before = "untouched\n";
  const std::string history = logPath() + ".history";
  struct {
    const char* what;
    Writer writer;
    int refusedResult;  // what the writer returns for a refused file
  } writers[] = {{"report file", Writer::Report, 0},
                 {"report file of generations", Writer::Generations, 0},
                 {"log line", Writer::Line, 1},  // a line's file is not checked by its caller
                 {"log line, file kept open", Writer::OnceOpenLine, 1},
                 {"raw line", Writer::Raw, 0},
                 {"history of the log", Writer::History, 0}};
  struct {
    const char* what;
    Put put;
  } puts[] = {{"plain file", Put::Plain},
              {"second name", Put::SecondName},
              {"another owner's", Put::OtherOwner},
              {"FIFO nobody opens", Put::Fifo}};
  for (const auto& w : writers) {
    for (const auto& p : puts) {
      SCOPED_TRACE(std::string(w.what) + ", " + p.what);
      if (p.put == Put::OtherOwner && !canGiveAway) continue;  // only root can give a file away
      const bool report = w.writer == Writer::Report || w.writer == Writer::Generations;
      const std::string target = report ? root + crit : logPath();
      for (const std::string& f : {target, victim, history, logPath()}) ::unlink(f.c_str());
      writeFile(victim, before);
      if (p.put == Put::SecondName) {
        ASSERT_EQ(::link(victim.c_str(), target.c_str()), 0);
      } else if (p.put == Put::Fifo) {
        ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
      } else {
        writeFile(target, before);
        if (p.put == Put::OtherOwner) {
          ASSERT_EQ(::chown(target.c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
      }
      const bool plain = p.put == Put::Plain;
      const bool takenBack = !plain && w.writer != Writer::History && ::geteuid() == 0;
      // 1: the writer took the file (or, for a line, returned).
      auto attempt = [&]() -> int {
        int fresh = 0;
        std::FILE* fp = nullptr;
        switch (w.writer) {
          case Writer::Report:
            fp = uLogFileOpen(crit.c_str(), 10000);
            break;
          case Writer::Generations:
            fp = uLogFileOpenGen(crit.c_str(), 10000, 2, &fresh);
            break;
          case Writer::Line:
          case Writer::OnceOpenLine:
            logLev = ulog::FILE | LOG_INFO | LOG_MAJ | (w.writer == Writer::OnceOpenLine ? ulog::ONCEOPEN : 0u);
            uLogGen(LOG_INFO, __FILE__, __LINE__, "new");
            resetLogger();  // closes a file kept open
            return 1;
          case Writer::Raw:
            logLev = ulog::FILE | LOG_MAJ;
            return uLogRaw("raw", "new");
          case Writer::History:
            return uLogFnHistory(destFile);
        }
        if (fp) std::fputs("new\n", fp);
        uLogFileClose(fp);
        return fp != nullptr;
      };
      if (report) logLev = ulog::FILE | LOG_MAJ;  // the report opener's line goes to the log
      EXPECT_EQ(gwtest::runInChild(attempt, 5000), plain || takenBack ? 1 : w.refusedResult);
      EXPECT_EQ(readFile(victim), before);
      if (takenBack) {
        const std::string uid = std::to_string(p.put == Put::OtherOwner ? pw->pw_uid : 0);
        const char* kind = p.put == Put::OtherOwner   ? "a file"
                           : p.put == Put::SecondName ? "a name of a file with 2 names"
                                                      : "a FIFO";
        const std::string log = readFile(logPath());
        const std::string told = " MAJ [" +
                                 std::string(report || w.writer == Writer::Raw ? "uLogFileOpen" : "uLogGen") + "] " +
                                 target + " was " + kind + " of uid " + uid + ": moved aside to ";
        const size_t at = log.find(told);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(told), log.rfind(told)) << "one line";
        const size_t from = at + told.size();
        const std::string aside = log.substr(from, log.find(", the name made afresh\n", from) - from);
        EXPECT_EQ(aside.compare(0, target.size() + 5 + uid.size(), target + ".uid" + uid + "."), 0) << log;
        struct stat st;
        ASSERT_EQ(::lstat(aside.c_str(), &st), 0) << aside;
        if (p.put == Put::Fifo) {
          EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else {
          EXPECT_EQ(st.st_uid, p.put == Put::OtherOwner ? pw->pw_uid : ::geteuid());
          EXPECT_EQ(readFile(aside), before);
        }
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(readFile(target).find(before), std::string::npos);
        EXPECT_NE(readFile(target).find("new"), std::string::npos) << readFile(target);
        ::unlink(aside.c_str());
        continue;
      }
      if (w.writer == Writer::History) {
        // Only the log's own file is copied into the history.
        EXPECT_EQ(readFile(history).find(before) != std::string::npos, plain) << readFile(history);
      } else if (plain) {
        EXPECT_EQ(readFile(target).compare(0, before.size(), before), 0);
        EXPECT_NE(readFile(target).find("new"), std::string::npos) << readFile(target);
      } else if (p.put != Put::Fifo) {
        EXPECT_EQ(readFile(target), before);
      }
    }
  }
}

// The log in a folder every user may write (a destfile in a 1777 folder, as
// kesto's may be): whatever another user made first at the log's name, a
// writer of root takes the name back at the first line and logs into a
// regular file of its own with one name: the entry moved aside whole, one
// MAJ line saying whose entry of which kind went where, the history then
// copying the log; with the file opened for each line and kept open alike.
// The old predictable aside names, made first as well, hold nothing up.
TEST_F(LogFiles, ANameAtTheLogsNameIsTakenBackFromWhateverHoldsIt) {
  const struct passwd* pw = ::getpwnam("nobody");
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "needs root and the user nobody";
  const std::string uid = std::to_string(pw->pw_uid);
  ASSERT_EQ(::chmod((root + "/GW/log").c_str(), 01777), 0);
  const std::string victim = root + "/victim";
  enum class Put { FileAndOldAsideNames, Link, Folder, HardLink, Fifo };
  const struct {
    const char* what;
    Put put;
    const char* kind;
    const char* owner;  // "nobody" or "root"
  } cases[] = {
      {"a file, with the ten old aside names", Put::FileAndOldAsideNames, "a file", "nobody"},
      {"a symbolic link", Put::Link, "a symbolic link", "nobody"},
      {"a folder", Put::Folder, "a folder", "nobody"},
      {"a hard link", Put::HardLink, "a name of a file with 2 names", "root"},
      {"a FIFO", Put::Fifo, "a FIFO", "nobody"},
  };
  for (uint32_t once : {0u, ulog::ONCEOPEN}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (once ? ", kept open" : ", opened for each line"));
      gwtest::removeTree(root + "/GW/log");
      ASSERT_EQ(::mkdir((root + "/GW/log").c_str(), 0755), 0);
      ASSERT_EQ(::chmod((root + "/GW/log").c_str(), 01777), 0);
      writeFile(victim, "untouched\n");
      const std::string log = logPath();
      switch (c.put) {
        case Put::FileAndOldAsideNames:
          writeFile(log, "theirs\n");
          for (int k = 0; k < 10; ++k) {
            const std::string old = log + ".uid" + uid + (k ? "." + std::to_string(k) : "");
            writeFile(old, "earlier\n");
            ASSERT_EQ(::chown(old.c_str(), pw->pw_uid, pw->pw_gid), 0);
          }
          break;
        case Put::Link:
          ASSERT_EQ(::symlink(victim.c_str(), log.c_str()), 0);
          break;
        case Put::Folder:
          ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
          writeFile(log + "/inside", "theirs\n");
          break;
        case Put::HardLink:
          ASSERT_EQ(::link(victim.c_str(), log.c_str()), 0);
          break;
        case Put::Fifo:
          ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
          break;
      }
      if (c.put != Put::HardLink) {
        ASSERT_EQ(::lchown(log.c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      const int ended = gwtest::runInChild(
          [&]() -> int {
            logLev = ulog::FILE | LOG_INFO | LOG_MAJ | once;
            uLogGen(LOG_INFO, __FILE__, __LINE__, "first line");
            uLogGen(LOG_INFO, __FILE__, __LINE__, "second line");
            resetLogger();  // closes a file kept open
            return uLogFnHistory(destFile);
          },
          5000);
      EXPECT_EQ(ended, 1);
      struct stat st;
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      const std::string text = readFile(log);
      const std::string whose = std::string(c.owner) == "nobody" ? uid : "0";
      const std::string told = "13:45:07.0421 MAJ [uLogGen] " + log + " was " + c.kind + " of uid " + whose +
                               ": moved aside to ";
      const size_t at = text.find(told);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_EQ(text.find(" MAJ "), text.rfind(" MAJ ")) << "one line: " << text;
      const size_t from = at + told.size();
      const std::string aside = text.substr(from, text.find(", the name made afresh\n", from) - from);
      EXPECT_EQ(text, "13:45:07.0421 INF first line\n" + told + aside +
                          ", the name made afresh\n13:45:07.0421 INF second line\n");
      EXPECT_EQ(aside.compare(0, log.size() + 5 + whose.size(), log + ".uid" + whose + "."), 0) << aside;
      EXPECT_NE(readFile(log + ".history").find("INF second line"), std::string::npos);
      EXPECT_EQ(readFile(victim), "untouched\n");
      ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
      switch (c.put) {
        case Put::FileAndOldAsideNames:
          EXPECT_EQ(readFile(aside), "theirs\n");
          for (int k = 0; k < 10; ++k)
            EXPECT_EQ(readFile(log + ".uid" + uid + (k ? "." + std::to_string(k) : "")), "earlier\n");
          break;
        case Put::Link:
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          break;
        case Put::Folder:
          EXPECT_EQ(readFile(aside + "/inside"), "theirs\n");
          break;
        case Put::HardLink:
          EXPECT_EQ(st.st_nlink, 2u);
          break;
        case Put::Fifo:
          EXPECT_TRUE(S_ISFIFO(st.st_mode));
          break;
      }
    }
  }
}

TEST_F(LogFiles, RawTextHasNoHeaderAndRotatesToOld) {
  logLev = ulog::FILE;
  EXPECT_EQ(uLogRaw("raw", "a=%d;", 1), 1);
  EXPECT_EQ(uLogRaw("raw", "b=%d;", 2), 1);
  EXPECT_EQ(logText(), "a=1;b=2;");
  logSize = 5;
  EXPECT_EQ(uLogRaw("raw", "c"), 1);
  EXPECT_EQ(readFile(logPath() + ".old"), "a=1;b=2;");
  EXPECT_EQ(logText(), "c");
  // FILE clear: nothing written.
  logLev = LOG_INFO;
  EXPECT_EQ(uLogRaw("raw", "d"), 1);
  EXPECT_EQ(logText(), "c");
  // Log file cannot be opened.
  logLev = ulog::FILE;
  std::snprintf(destFile, sizeof destFile, "/GW/nodir/x.log");
  EXPECT_EQ(uLogRaw("raw", "e"), 0);
}

}  // namespace
