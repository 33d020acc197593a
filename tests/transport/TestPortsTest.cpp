// The loopback ports the tests hand to their programs: below the kernel's
// ephemeral range, free, never handed twice by one process while it holds
// them, and never the same in two test processes running side by side.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>

#include "common/GwTestPorts.h"

namespace {

using gwtest::ports::kBlockSize;
using gwtest::ports::kFirst;

unsigned blockOf(unsigned port) { return (port - kFirst) / kBlockSize; }

TEST(TestPorts, FreeDistinctAndBelowTheEphemeralRange) {
  unsigned low = gwtest::ports::ephemeralLow();
  if (low < kFirst + kBlockSize) GTEST_SKIP() << "ephemeral range starts at " << low;
  std::set<unsigned> seen;
  // Past one block, so that the pool takes a second one.
  for (unsigned i = 0; i < kBlockSize + 10; i++) {
    unsigned p = gwtest::freePort();
    EXPECT_GE(p, kFirst);
    EXPECT_LT(p, low);
    EXPECT_TRUE(seen.insert(p).second) << p;
  }
  // A port in use (here a listener on it) is passed over.
  gwtest::ports::Pool pool;
  unsigned next = pool.next(SOCK_STREAM);
  for (unsigned p : seen) ASSERT_NE(blockOf(next), blockOf(p));  // the blocks of one pool are its own
  if ((next - kFirst) % kBlockSize > kBlockSize - 4) GTEST_SKIP() << "at the end of a block: " << next;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(next + 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_FALSE(gwtest::ports::bindable(next + 1, SOCK_STREAM));
  EXPECT_EQ(pool.next(SOCK_STREAM), next + 2);
  ::close(fd);
  EXPECT_EQ(pool.next(SOCK_DGRAM), next + 3);
}

TEST(TestPorts, AnotherProcessGetsOtherBlocks) {
  unsigned low = gwtest::ports::ephemeralLow();
  if (low < kFirst + kBlockSize) GTEST_SKIP() << "ephemeral range starts at " << low;
  unsigned mine = blockOf(gwtest::freePort());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A pool of its own, as a new test process has: the parent's blocks
    // are locked.
    gwtest::ports::Pool p;
    unsigned port = p.next(SOCK_STREAM);
    ::_exit(port >= kFirst && port < low && blockOf(port) != mine ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
