// Kesto as a child process whose link records the test sets: a block that
// connects is told the state of every link that has a connection. The test
// binary runs Kesto's start-up itself when started as
//   kesto_tests --kesto-child <instance>
// with KESTO_TEST_LINKS="link:connected,..." applied after the link table
// is built (no link comes up on its own without the transport).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "Kesto.h"
#include "kesto/KestoTestEnv.h"
#include "messaging/CmUtilOam.h"

using namespace kestotest;

namespace {

int childBeforeRegister() {
  if (!kestoBeforeRegister()) return 0;
  const char* preset = std::getenv("KESTO_TEST_LINKS");
  std::istringstream in(preset ? preset : "");
  std::string item;
  while (std::getline(in, item, ',')) {
    int link = -1, connected = -1;
    if (std::sscanf(item.c_str(), "%d:%d", &link, &connected) == 2 && link >= 0 && link < KEST_MAX_LINK)
      g_KestLinkInfo[link].connected = static_cast<uint8_t>(connected);
  }
  return 1;
}

int childMain(int argc, char** argv) {
  BlkProgram p = kKestoProgram;
  p.beforeRegister = childBeforeRegister;
  cmUtilSetFailBlkName("AKESTO");
  char* av[] = {argv[0], argc > 2 ? argv[2] : nullptr, nullptr};
  return blkProgramMain(p, argc > 2 ? 2 : 1, av);
}

struct Status {
  uint32_t status, link;
  std::string ip;
};

TEST(KestoProc, AConnectingBlockGetsOneStatusPerConnectedLink) {
  Root root;
  Proc kesto;
  std::vector<std::string> env = root.env();
  env.push_back("KESTO_TEST_LINKS=3:1,12:1,5:0,7:255");
  ASSERT_TRUE(kesto.start({"/proc/self/exe", "--kesto-child", "0"}, env, root.file("/out.txt")));
  ASSERT_TRUE(listening(root.port("AKESTO"), 20000)) << gwtest::readFile(root.file("/out.txt"));

  for (const char* blk : {"ATOLV", "AQUORB"}) {
    SCOPED_TRACE(blk);
    RawBlock b(root.port("AKESTO"), root.ent(blk));
    ASSERT_TRUE(b.ok());
    std::vector<Status> got;
    CeMsgHead h;
    std::string body;
    while (got.size() < 4 && b.readId(IPCS_nfIpcStatus, &h, &body, got.size() < 3 ? 5000 : 500)) {
      ASSERT_EQ(body.size(), kIpcLinkStatusLen);
      IpcLinkStatus s;
      std::memcpy(&s, body.data(), sizeof s);
      got.push_back({s.status, s.link_num, std::string(s.peer_ip, strnlen(s.peer_ip, sizeof s.peer_ip))});
      EXPECT_EQ(h.src, root.ent("AKESTO"));
      EXPECT_EQ(h.dest, root.ent(blk));
    }
    ASSERT_EQ(got.size(), 3u);
    const Status want[] = {{1, 3, ""}, {0, 5, ""}, {1, 12, ""}};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].status, want[i].status) << i;
      EXPECT_EQ(got[i].link, want[i].link) << i;
      EXPECT_EQ(got[i].ip, want[i].ip) << i;
    }
  }
  for (const char* line : {"[ceEntityStateChanged] AQUORB Connected", "[ceEntityStateChanged] ATOLV Conn DESTROYED "})
    EXPECT_TRUE(waitFor([&] { return root.log().find(line) != std::string::npos; }, 3000)) << line;
  // An accepted connection that ends only clears the block's entry.
  EXPECT_EQ(root.log().find("Retry Request Connection"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--kesto-child") == 0) return childMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
