// Requests another board sends as often as it likes, refused each time: an
// upgrade request with protocols nobody knows, and one with a file refused.
// Each line the refusal writes (the protocols, the file, the failure, the
// answers to blocks that are not connected) has its site's limit: a flood
// gives the site's burst and, when the interval ends with no further
// request, one count; a line of another kind inside the flood is still
// written; every line is written or counted.
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuorbTestRoot.h"
#include "log/ULogLimit.h"
#include "platform/GwClock.h"
#include "quorb/Quorb.h"

namespace {

class QuorbFlood : public quorbtest::QuorbRoot {
 protected:
  void SetUp() override {
    QuorbRoot::SetUp();
    uLogLimitSitesReset();
    gwSetClock(gwManualClock);
    gwManualClockSet(1700000000, 0);
  }
  void TearDown() override {
    gwSetClock(nullptr);
    uLogLimitSitesReset();
    QuorbRoot::TearDown();
  }
};

GwUpgradeRequest upgrade(int protocol, const char* file) {
  GwUpgradeRequest r;
  std::memset(&r, 0, sizeof r);
  r.PrivateProtocol = protocol;
  r.PublicProtocol = protocol;
  std::snprintf(r.File, sizeof r.File, "%s", file);
  return r;
}

TEST_F(QuorbFlood, RefusedUpgradeRequestsGiveABurstAndACountALine) {
  constexpr int kEach = 200;
  const GwUpgradeRequest unknown = upgrade(99, "/tmp/pkg.tar");
  const GwUpgradeRequest badFile = upgrade(99, "pkg.tar");
  for (int i = 0; i < kEach; i++) {
    procUpgradeMessage(&unknown);
    if (i == kEach / 2) procUpgradeMessage(&badFile);
  }
  std::string log = logText();
  const int burst = static_cast<int>(kULogLimitSiteBurst);
  struct Row {
    const char* line;
    const char* site;
    int sent;
  };
  const Row rows[] = {
      {"WAR [procUpgradeMessage] UNKNOWN PROTOCOL (99)", "WAR quorb upgrade requests: private protocol unknown",
       kEach + 1},
      {"WAR [procUpgradeMessage] UNKNOWN PUBLIC PROTOCOL (99)", "WAR quorb upgrade requests: public protocol unknown",
       kEach + 1},
      {"MAJ [procUpgradeMessage] BoardType=", "MAJ quorb upgrade requests refused", kEach + 1},
  };
  int written[3];
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(rows[i].line);
    written[i] = gwtest::countOf(log, rows[i].line);
    EXPECT_EQ(written[i], burst) << log;
  }
  EXPECT_LE(gwtest::countOf(log, "[sendMsgtoBlk] Blk Conn("), burst) << log;
  EXPECT_LE(gwtest::countOf(log, "[SendLongTimeProcToPlsmb] PLSMB Conn is NULL"), burst) << log;
  // The file refused inside the flood: its own line.
  EXPECT_EQ(gwtest::countOf(log, "WAR [procUpgradeMessage] refused File: no '/'"), 1) << log;
  EXPECT_EQ(gwtest::countOf(log, "suppressed"), 0) << log;
  // No further request: the loop's step at the interval's end tells them.
  gwManualClockAdvanceMs(kULogLimitIntervalMs);
  EXPECT_EQ(uLogLimitTellDue(), -1);
  log = logText();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(rows[i].site);
    EXPECT_EQ(gwtest::countOf(log, std::string(rows[i].site) + ":"), 1) << log;
    EXPECT_EQ(written[i] + gwtest::suppressedCount(log, rows[i].site), rows[i].sent) << log;
  }
}

}  // namespace
