// The link timers on g_KestTm, the link check's counting and the three
// printouts.
#include <cstdio>
#include <string>
#include <vector>

#include "kesto/KestoUnitEnv.h"

using namespace kestotest;

namespace {

// The tests share one timer table, g_KestTm, for the whole test binary, so none of them may expect
// an absolute number of running timers.
class KestoTimer : public KestoUnit {
 protected:
  // Gives the table's count of running timers. Tests take it before they act and compare the
  // difference, because a timer left by another test (TearDown cancels only the link timers) would
  // spoil a fixed number.
  uint32_t running() const { return skTmTable(g_KestTm)->mRunning; }
};

// Bad slot numbers and a null link give -1 from start and cancel, while cancelling all on a null
// link gives 0. Slots run from 0 to 2, so 3 and -1 are the nearest values outside.
TEST_F(KestoTimer, StartAndCancelRefuseBadArguments) {
  linkInfo* l = &g_KestLinkInfo[4];
  EXPECT_EQ(kestoTimerStart(l, 3, 1), -1);
  EXPECT_EQ(kestoTimerStart(l, -1, 1), -1);
  EXPECT_EQ(kestoTimerCancel(l, -1), -1);
  EXPECT_EQ(kestoTimerCancel(l, 3), -1);
  EXPECT_EQ(kestoTimerStart(nullptr, 0, 1), -1);
  EXPECT_EQ(kestoTimerCancel(nullptr, 0), -1);
  EXPECT_EQ(kestoTimerCancelAll(nullptr, 1), 0);
  std::string log = logText();
  EXPECT_NE(log.find("[kestoTimerStart] idx(3) error"), std::string::npos);
  EXPECT_NE(log.find("[kestoTimerCancel] idx(-1) error"), std::string::npos);
  for (const char* fn : {"kestoTimerStart", "kestoTimerCancel", "kestoTimerCancelAll"})
    EXPECT_NE(log.find(std::string("[") + fn + "] linkInfo == NULL"), std::string::npos) << fn;
  // A slot that runs nothing: the table's answer, and the slot stays free.
  EXPECT_EQ(kestoTimerCancel(l, 0), SK_TM_CANCEL_RANGE);
  // The slot has to read -1 even after a cancel that found nothing, since -1 is what marks it as
  // free.
  EXPECT_EQ(l->timer_id[0], -1);
  // A refused start leaves the negative id in the slot.
  EXPECT_LT(kestoTimerStart(l, 0, 0), 0);
  EXPECT_LT(l->timer_id[0], 0);
}

// Starting a slot that is already in use replaces its timer: the old one leaves the table and the
// new id takes its place.
TEST_F(KestoTimer, ASlotNeverHoldsTwoTimers) {
  linkInfo* l = &g_KestLinkInfo[6];
  uint32_t before = running();
  int first = kestoTimerStart(l, KEST_TIMER_IDX_LINK_SETUP, 1);
  ASSERT_GT(first, 0);
  EXPECT_EQ(l->timer_id[0], first);
  int second = kestoTimerStart(l, KEST_TIMER_IDX_LINK_SETUP, 2);
  ASSERT_GT(second, 0);
  EXPECT_EQ(l->timer_id[0], second);
  // Two starts add only one running timer. If the second start merely overwrote the id, the first
  // timer would run on with nothing left to cancel it by, and the count would be before + 2.
  EXPECT_EQ(running(), before + 1);
  EXPECT_EQ(kestoTimerCancel(l, 0), 1);
  EXPECT_EQ(l->timer_id[0], -1);
  EXPECT_EQ(running(), before);
}

TEST_F(KestoTimer, InitTimeoutRunsOnTheCmuLinkOnlyOnTheNpu) {
  struct Case {
    int sysType, link;
    bool started;
  };
  // On system type 1 link 12 gets the init timer and link 5 does not; type 100 refuses link 0;
  // type 6 starts it on both links tried.
  const Case cases[] = {{1, 5, false}, {1, 12, true}, {100, 0, false}, {6, 5, true}, {6, 12, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sysType) + "/" + std::to_string(c.link));
    g_MySystemType = c.sysType;
    linkInfo* l = &g_KestLinkInfo[c.link];
    uint32_t before = running();
    int id = kestoTimerStart(l, KEST_TIMER_IDX_LINK_INIT, 3);
    EXPECT_EQ(id > 0, c.started);
    // A start that is skipped for the system type must leave the slot at -1, unlike a start
    // refused by the table, which leaves its negative id there.
    EXPECT_EQ(l->timer_id[1], c.started ? id : -1);
    EXPECT_EQ(running(), before + (c.started ? 1 : 0));
    // Frees the slot again, so that no timer of this case runs on into the next.
    kestoTimerCancelAll(l, 0);
  }
}

TEST_F(KestoTimer, CancelAllKeepsTheSetupTimerOnRequest) {
  for (int keep : {1, 0}) {
    SCOPED_TRACE(keep);
    // Type 6 is needed here: on type 1 the init timer is held back for ordinary links, and the
    // loop below could not fill all three slots.
    g_MySystemType = 6;
    linkInfo* l = &g_KestLinkInfo[2];
    uint32_t before = running();
    for (int idx = 0; idx < 3; idx++) ASSERT_GT(kestoTimerStart(l, idx, 5), 0);
    // The id is remembered to show that the kept timer is the same one, not a fresh start in the
    // same slot.
    int setup = l->timer_id[0];
    EXPECT_EQ(running(), before + 3);
    EXPECT_EQ(kestoTimerCancelAll(l, keep), 1);
    EXPECT_EQ(l->timer_id[0], keep ? setup : -1);
    EXPECT_EQ(l->timer_id[1], -1);
    EXPECT_EQ(l->timer_id[2], -1);
    EXPECT_EQ(running(), before + (keep ? 1 : 0));
    // Drops the setup timer that the first pass kept. Otherwise the second pass would count it in
    // before, replace it on start, and find before + 2 instead of before + 3.
    kestoTimerCancelAll(l, 0);
  }
}

// Runs two real timers through the event loop on different links, to show that each callback
// receives the link its timer was started for.
TEST_F(KestoTimer, TimersCarryTheirLinkToTheActions) {
  g_MySystemType = 6;
  ASSERT_GT(kestoTimerStart(&g_KestLinkInfo[9], KEST_TIMER_IDX_LINK_SETUP, 1), 0);
  ASSERT_GT(kestoTimerStart(&g_KestLinkInfo[3], KEST_TIMER_IDX_LINK_INIT, 1), 0);
  // Three actions are enough to prove the repeat: the init timer may add only one disconnect, so
  // at least two of them must be connects of link 9.
  ASSERT_TRUE(runUntil([] { return actions().size() >= 3; }, 4000));
  // Both timers have the same interval, so either may fire first.
  EXPECT_EQ(actions()[0] == "connect 9" || actions()[0] == "disconnect 3", true) << actions()[0];
  int connects = 0, disconnects = 0;
  for (const auto& a : actions()) {
    connects += a == "connect 9";
    disconnects += a == "disconnect 3";
  }
  EXPECT_GE(connects, 2);
  EXPECT_EQ(disconnects, 1);
  // The one-shot has ended: its slot no longer names a timer.
  EXPECT_EQ(g_KestLinkInfo[3].timer_id[1], -1);
  // The setup timer repeats, so its id stays in the slot after firing.
  EXPECT_GT(g_KestLinkInfo[9].timer_id[0], 0);
}

TEST_F(KestoTimer, AMessageThatNamesNoLinkEndsTheTimer) {
  const int32_t bad[] = {-1, 14, 1000};
  // The callback takes a pointer to non-const data, hence the cast. Each of these numbers must
  // give 0 and record no action.
  for (int32_t n : bad) EXPECT_EQ(kestoTimerCallback(0, const_cast<int32_t*>(&n), sizeof n), 0);
  EXPECT_EQ(kestoTimerCallback(0, nullptr, 0), 0);
  int32_t ok = 4;
  EXPECT_EQ(kestoTimerCallback(0, &ok, 2), 0);  // too short to hold a link number
  // An unknown timer index with a valid link still returns 1 but asks for no action, as the empty
  // list below confirms.
  EXPECT_EQ(kestoTimerCallback(7, &ok, sizeof ok), 1);
  EXPECT_TRUE(actions().empty());
  EXPECT_NE(logText().find("[kestoTimerCallback] linkInfo == NULL"), std::string::npos);
}

// Drives the link check of link 5 for `ticks` ticks; `news` lists the ticks
// before which one frame arrived. Returns the tick of the first disconnect
// (0 for none) and counts the warnings.
struct CheckRun {
  // Ticks are counted from 1, which leaves 0 free to mean that the link was never cut.
  int firstCut = 0;
  int cuts = 0;
  int warns = 0;
  int heartbeats = 0;
};
// Calls the callback directly rather than waiting for a timer, so a tick costs no time and the
// counts are exact.
CheckRun runCheck(const std::string& logPath, int ticks, const std::vector<int>& news) {
  linkInfo* l = &g_KestLinkInfo[5];
  l->seq_rx = 0;
  l->seq_rx_check = 0xFFFFFFFFu;  // as the check starts
  l->seq_rx_fail_cnt = 0;
  // Warnings are counted from the log file and cuts from the action list, so both must start empty
  // for each run.
  gwtest::writeFile(logPath, "");
  actions().clear();
  CheckRun r;
  int32_t num = 5;
  for (int t = 1; t <= ticks; t++) {
    for (int n : news)
      if (n == t) l->seq_rx++;
    // Only actions added after this point belong to tick t, which is how a disconnect gets its
    // tick number.
    size_t before = actions().size();
    EXPECT_EQ(kestoTimerCallback(KEST_TIMER_IDX_LINK_CHECK, &num, sizeof num), 1);
    for (size_t i = before; i < actions().size(); i++) {
      if (actions()[i] == "heartbeat 5") r.heartbeats++;
      if (actions()[i] == "disconnect 5") {
        r.cuts++;
        if (r.firstCut == 0) r.firstCut = t;
      }
    }
  }
  r.warns = gwtest::countOf(gwtest::readFile(logPath), "[kestoTimerCallback] RX OAMS_rqHeartbeat - warn : link_num=5");
  return r;
}

TEST_F(KestoTimer, LinkCheckWarnsAndCutsBySilentTicks) {
  struct Case {
    const char* name;
    uint32_t warn, dead;
    int ticks;
    // Tick numbers before which seq_rx is raised by one; a number listed twice raises it twice.
    std::vector<int> news;
    int firstCut, warns;
  };
  // Tick 1 always sees news (the check starts from 0xFFFFFFFF), so tick k
  // is the (k-1)th without news: with the defaults the 16th silent tick
  // (tick 17) is the first to warn and the 31st (tick 32) cuts the link.
  const Case cases[] = {
      {"defaults", 15, 30, 32, {}, 32, 16},
      {"defaults, one tick short", 15, 30, 31, {}, 0, 15},
      {"small values", 2, 3, 6, {}, 5, 3},
      {"dead time 0", 15, 0, 2, {}, 2, 0},
      {"one frame between ticks", 2, 3, 8, {4}, 8, 2},
  };
  // For the small values (warn 2, dead 3) the silent count is 1 at tick 2, so ticks 4, 5 and 6
  // warn and tick 5, at count 4, cuts first. A frame before tick 4 sets the count back to 0; it
  // reaches 3 at tick 7 and 4 at tick 8, giving two warnings and a cut at 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_KestConfig.LINK_WARN_TIME = c.warn;
    g_KestConfig.LINK_DEAD_TIME = c.dead;
    CheckRun r = runCheck(root_.file("/GW/log/unit.log"), c.ticks, c.news);
    // A heartbeat goes out on every tick, also on those that warn or cut the link.
    EXPECT_EQ(r.heartbeats, c.ticks);
    EXPECT_EQ(r.firstCut, c.firstCut);
    EXPECT_EQ(r.warns, c.warns);
  }
  // The lines with their numbers: the warning shows the count before the
  // tick, the error the count after it.
  g_KestConfig.LINK_WARN_TIME = 1;
  g_KestConfig.LINK_DEAD_TIME = 1;
  // Tick 1 sees news, tick 2 brings the count to 1, and tick 3 finds 1 and raises it to 2; hence
  // the 1 in the warning and the 2 in the error.
  runCheck(root_.file("/GW/log/unit.log"), 3, {});
  std::string log = logText();
  EXPECT_NE(log.find("[kestoTimerCallback] RX OAMS_rqHeartbeat - warn : link_num=5, seq_rx=0, seq_rx_fail_cnt=1, "
                     "warn_time=1"),
            std::string::npos);
  EXPECT_NE(log.find("[kestoTimerCallback] RX OAMS_rqHeartbeat - error : link_num=5, seq_rx=0, seq_rx_fail_cnt=2, "
                     "dead_time=1"),
            std::string::npos);
}

std::string ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// Builds the expected printout from the live table, so it must be called while the table still
// holds what was printed.
std::vector<std::string> linkTableLines(const char* title) {
  std::vector<std::string> w = {std::string(63, '='), std::string(" [") + title + "] g_KestLinkInfo(" +
                                                          ptr(g_KestLinkInfo) + ")"};
  for (const linkInfo& r : g_KestLinkInfo) {
    char b[96];
    // The buffer is reused for each line; push_back copies it into a string first.
    auto add = [&](const char* fmt, auto... v) {
      std::snprintf(b, sizeof b, fmt, v...);
      w.push_back(b);
    };
    w.push_back(std::string(63, '-'));
    add(" index               : %d", r.link_num);
    add(" connected           : %d", r.connected);
    // The descriptor in brackets is fixed at -1, so these lines fit only a table whose links have
    // no connection.
    add(" tcp_conn(fd)        : %s(%d)", ptr(r.tcp_conn).c_str(), -1);
    add(" tcp_conn_fo(fd)     : %s(%d)", ptr(r.tcp_conn_fo).c_str(), -1);
    add(" init_dead           : %d", r.init_dead);
    for (int i = 0; i < 3; i++) add(" timer_id[%d]        : %d", i, r.timer_id[i]);
    // The counters are printed signed: a seq_rx_check of 0xFFFFFFFF appears as -1.
    add(" seq_tx              : %d", static_cast<int>(r.seq_tx));
    add(" seq_rx              : %d", static_cast<int>(r.seq_rx));
    add(" seq_rx_old          : %d", static_cast<int>(r.seq_rx_old));
    add(" seq_rx_check        : %d", static_cast<int>(r.seq_rx_check));
    add(" seq_rx_fail_cnt     : %d", static_cast<int>(r.seq_rx_fail_cnt));
    add(" fd                  : %d", r.fd);
  }
  w.push_back(std::string(63, '='));
  return w;
}

TEST_F(KestoTimer, PrintoutsGiveTheirExactLines) {
  // Every value differs, so two swapped fields would show. The sixth, 60, has no line in the
  // expected printout.
  g_KestConfig = KestConfig{2, 16, 31, 11, 4, 60};
  g_KestLinkInfo[3].connected = 1;
  g_KestLinkInfo[3].seq_tx = 1234;
  g_KestLinkInfo[3].seq_rx_check = 0xFFFFFFFFu;
  g_KestLinkInfo[7].timer_id[2] = 17;
  g_KestLinkInfo[7].init_dead = 9;

  clearLog();
  kestoUtilPrintKestConfig();
  const std::vector<std::string> cfg = {std::string(63, '='),
                                        " [kestoUtilPrintKestConfig] g_KestConfig(" + ptr(&g_KestConfig) + ")",
                                        std::string(63, '-'),
                                        " LINK->LINK_KEEP_ALIVE        : 2",
                                        " LINK->LINK_WARN_TIME         : 16",
                                        " LINK->LINK_DEAD_TIME         : 31",
                                        " LINK->LINK_INIT_DEAD         : 11",
                                        " LINK->LINK_INIT_TOUT         : 4",
                                        std::string(63, '=')};
  // Whole lists are compared, so an extra, missing or reordered line fails as well as a wrong one.
  EXPECT_EQ(logLines(logText()), cfg);

  // The direct printout works on both system types, whereas the timer's printout writes its table,
  // under another title, on type 1 and nothing on type 6.
  for (int sysType : {6, 1}) {
    g_MySystemType = sysType;
    clearLog();
    kestoUtilPrintKestLinkInfo();
    EXPECT_EQ(logLines(logText()), linkTableLines("kestoUtilPrintKestLinkInfo"));
    clearLog();
    kestoTimerCallbackPrintStat(KEST_GTIMER_IDX_PRINT_STAT, nullptr, 0);
    if (sysType == 1)
      EXPECT_EQ(logLines(logText()), linkTableLines("kestoUtilPrintKestNPULinkInfo"));
    else
      EXPECT_EQ(logText(), "");
  }
}

TEST_F(KestoTimer, PrintCycleNeedsAPositiveInterval) {
  for (int interval : {0, -5}) {
    g_KestConfig.KEST_PRINT_STAT_INT = interval;
    clearLog();
    EXPECT_EQ(kestoTimerInit(), 0);
    EXPECT_NE(logText().find("[kestoTimerInit] skTmCycle(KEST_GTIMER_IDX_PRINT_STAT) - error"), std::string::npos);
  }
  // The cycle started here stays in the shared table after the test, so its interval is long.
  g_KestConfig.KEST_PRINT_STAT_INT = 3600;
  uint32_t before = running();
  EXPECT_EQ(kestoTimerInit(), 1);
  // Init adds the print cycle alone; the link slots checked below are all still free.
  EXPECT_EQ(running(), before + 1);
  for (const linkInfo& r : g_KestLinkInfo)
    for (int id : r.timer_id) EXPECT_EQ(id, -1);
}

}  // namespace
