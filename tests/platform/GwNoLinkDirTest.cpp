// Folders opened without following a link in any component of their path,
// through openat2 and component by component as on a kernel without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/GwTestUtil.h"
#include "platform/GwNoLinkDir.h"

namespace {

TEST(GwNoLinkDir, FollowsNoLinkInAnyComponent) {
  gwtest::TempDir tmp("gwnolink");
  ASSERT_FALSE(tmp.path.empty());
  ASSERT_EQ(::mkdir(tmp.file("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.file("a/b").c_str(), 0700), 0);
  gwtest::writeFile(tmp.file("a/f"), "x");
  ASSERT_EQ(::symlink(tmp.file("a").c_str(), tmp.file("up").c_str()), 0);
  ASSERT_EQ(::symlink("b", tmp.file("a/down").c_str()), 0);
  struct Case {
    const char* what;
    std::string path;
    bool relative;     // path below the folder, taken from there as the working directory
    const char* is;    // the folder it must be (below the temporary folder); null: refused
    int err;           // ELOOP: a link, answered ELOOP or ENOTDIR (O_DIRECTORY on the link itself)
  } cases[] = {
      {"plain path", tmp.file("a/b"), false, "a/b", 0},
      {"doubled slashes and dots", tmp.path + "//a/./b/", false, "a/b", 0},
      {"up and down again", tmp.file("a/b/../b"), false, "a/b", 0},
      {"relative path", "a/b", true, "a/b", 0},
      {"link in its own place", tmp.file("up"), false, nullptr, ELOOP},
      {"link one level up", tmp.file("up/b"), false, nullptr, ELOOP},
      {"link in a relative path", "up/b", true, nullptr, ELOOP},
      {"link below a folder", tmp.file("a/down"), false, nullptr, ELOOP},
      {"a file as a folder", tmp.file("a/f"), false, nullptr, ENOTDIR},
      {"a file above", tmp.file("a/f/x"), false, nullptr, ENOTDIR},
      {"missing", tmp.file("a/none"), false, nullptr, ENOENT},
  };
  for (bool byComponents : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (byComponents ? ", by components" : ", openat2 where the kernel has it"));
      const std::string folder = tmp.path;
      // In a child: it may change its working directory.
      const int rc = gwtest::runInChild(
          [&]() -> int {
            gwSetOpenDirByComponents(byComponents);
            if (c.relative && ::chdir(folder.c_str()) != 0) return 90;
            int fd = gwOpenDirNoLinks(c.path.c_str());
            if (fd < 0) return errno == c.err || (c.err == ELOOP && errno == ENOTDIR) ? 0 : 91;
            struct stat got, want;
            if (!c.is || ::fstat(fd, &got) != 0 || ::stat((folder + "/" + c.is).c_str(), &want) != 0) return 92;
            if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 93;
            return got.st_dev == want.st_dev && got.st_ino == want.st_ino ? 0 : 94;
          },
          5000);
      EXPECT_EQ(rc, 0);
    }
  }
  EXPECT_EQ(gwOpenDirNoLinks(""), -1);
  EXPECT_EQ(gwOpenDirNoLinks(nullptr), -1);
}

}  // namespace
