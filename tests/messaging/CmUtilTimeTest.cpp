// Time zones, the board's zone lookup, digit/time/date checks, comparisons
// with today, the seconds left until a time, and the formatters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "CeTestEnv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "messaging/CmUtilTime.h"
#include "platform/GwClock.h"
#include "world/SkWorld.h"

namespace {

// UTC seconds of a calendar time.
long utcSec(int y, int mon, int d, int h, int min, int s) {
  struct tm t;
  // Clears tm_isdst and the fields that are not set below, which would otherwise hold
  // indeterminate values.
  std::memset(&t, 0, sizeof(t));
  // struct tm counts years from 1900 and months from 0, so 2024-02-29 is stored as year 124, month
  // 1, day 29.
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = min;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so a case that switches the zone can still
  // name an exact instant. mktime would shift the result by the zone's offset.
  return static_cast<long>(timegm(&t));
}

// Runs each test in UTC with the manual clock, a log file under a temporary root and a freshly
// filled zone table. The environment, the log state and the clock belong to the whole process, so
// whatever a test changes there has to be undone in TearDown. The zone table is refilled by the
// next SetUp, but g_TimeZoneIdx is not reset here: a test that depends on its starting value must
// set it itself.
class CmUtilTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one are different settings, and
    // TearDown has to bring back the right one.
    hadTz = tz != nullptr;
    // Copied into a string before the setenv below, since the pointer from getenv may not outlive
    // a change of the variable.
    if (hadTz) savedTz = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    root = new CeTestRoot();
    logPath = root->path() + "/cmutiltime.log";
    // The log state has to be saved before captureLog redirects it; afterwards there would be
    // nothing of the earlier state left to restore.
    savedLog.save();
    gwtest::captureLog(logPath, LOG_CRIT | LOG_MAJ | LOG_MIN | LOG_WARN | LOG_INFO | LOG_DEB2);
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    gwSetClock(gwManualClock);
    cmUtilInitTimeZoneTable();
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    // The manual clock goes first, then the event time is read again. In the other order
    // sEventTime would keep this test's made-up time for whatever runs next in the process.
    gwSetClock(nullptr);
    gwGetTimeOfDay(&SkWorld::sEventTime);
    // The log file lies under the root, so logging is turned away from it before the root is
    // deleted.
    savedLog.restore();
    delete root;
    if (hadTz) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone data, so a changed TZ is applied with tzset, here as in
    // SetUp and in the tests that switch zones.
    tzset();
  }
  // Sets the clock and the event loop's "now" from it.
  void setNow(long sec, long usec = 0) {
    // The clock is set before the event time is read from it; swapped, sEventTime would lag one
    // call behind. Both stay put until the next call, so expected seconds can be exact.
    gwManualClockSet(sec, usec);
    gwGetTimeOfDay(&SkWorld::sEventTime);
  }
  std::string log() { return gwtest::readFile(logPath); }
  // The unnamed stream truncates the file and closes it at the end of the statement. Checks after
  // this call then see just the lines logged since.
  void clearLog() { std::ofstream(logPath, std::ios::trunc); }
  // A plain substring search, so brackets and dots in the expected text stand for themselves. It
  // does not tell how often or in what order lines came.
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  // An executable stand-in script under the root's bin directory.
  void standIn(const std::string& name, const std::string& body) {
    root->writeFile("bin/" + name, "#!/bin/sh\n" + body);
    // Without the execute bits a search along PATH would not run the script.
    chmod((root->path() + "/bin/" + name).c_str(), 0755);
  }

  // Owned by the fixture: made in SetUp, deleted in TearDown.
  CeTestRoot* root = nullptr;
  std::string logPath;
  std::string savedPath;
  std::string savedTz;
  bool hadTz = false;
  gwtest::SavedLog savedLog;
};

}  // namespace

// The three checks accept growing sets: digits, then also # and *, then also p and P. An empty
// string passes all three and a null pointer fails all three, so a caller that needs at least one
// digit has to test for empty text itself. The byte 0xB9 is negative where char is signed, and
// must be refused like any other non-digit.
TEST_F(CmUtilTimeTest, DigitSets) {
  struct Case {
    const char* text;
    int onlyDigit, digit, digitOrPause;
  } cases[] = {
      {"", 1, 1, 1},           {"0123456789", 1, 1, 1}, {"12#*", 0, 1, 1}, {"12p3P", 0, 0, 1},
      {"12a", 0, 0, 0},        {" 1", 0, 0, 0},         {"1 ", 0, 0, 0},   {"-1", 0, 0, 0},
      {"\xb9", 0, 0, 0},       {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(cmUtilStrIsOnlyDigit(c.text), c.onlyDigit);
    EXPECT_EQ(cmUtilStrIsDigit(c.text), c.digit);
    EXPECT_EQ(cmUtilStrIsDigitOrPause(c.text), c.digitOrPause);
  }
  // The loop above has already logged a refusal of "12a", which would satisfy the first check
  // below even if this call logged nothing.
  clearLog();
  cmUtilStrIsDigit("12a");
  cmUtilStrIsOnlyDigit("1#");
  cmUtilStrIsDigitOrPause("x");
  EXPECT_TRUE(logged("<cmUtilStrIsDigit()> 12a is not digit")) << log();
  EXPECT_TRUE(logged("<cmUtilStrIsOnlyDigit()> 1# is not digit")) << log();
  EXPECT_TRUE(logged("<cmUtilStrIsDigitOrPause()> x is not digit")) << log();
}

// Hours run from 00 to 23 and minutes from 00 to 59. Both characters of a field have to be digits:
// "-130" is refused for its hour "-1" as not a digit, not as a number out of range, and the blank
// in " 930" is not taken as a leading zero.
TEST_F(CmUtilTimeTest, TimeCheck) {
  struct Case {
    const char* text;
    int ok;
    const char* line;  // expected log line, or null
  } cases[] = {
      {"2359", 1, nullptr},
      {"0000", 1, nullptr},
      {"1230trailing", 1, nullptr},  // only the first four characters count
      {"2400", 0, "<cmUtilIsTime()> HOUR 24 is out of range"},
      {"1260", 0, "<cmUtilIsTime()> MINUTE 60 is out of range"},
      {"1#30", 0, "<cmUtilIsTime()> HOUR 1# is not digit"},
      {"12*5", 0, "<cmUtilIsTime()> MINUTE *5 is not digit"},
      {"-130", 0, "<cmUtilIsTime()> HOUR -1 is not digit"},
      {" 930", 0, "<cmUtilIsTime()> HOUR  9 is not digit"},
      {"123", 0, "<cmUtilIsTime()> 123 is shorter than HHMM"},
      {"", 0, "is shorter than HHMM"},
      {nullptr, 0, "is shorter than HHMM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    clearLog();
    EXPECT_EQ(cmUtilIsTime(c.text), c.ok);
    // A null line means that the log is not looked at; it does not claim that nothing was logged.
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << log();
    }
  }
}

// The earliest accepted year is 1970 itself. The day limit follows the full leap year rule: 2000
// has a 29 February because 400 divides it, 2100 has none because only 100 does. Fields have a
// fixed width, so "2024 101" is read as month " 1" and refused, not as January.
TEST_F(CmUtilTimeTest, DateCheck) {
  struct Case {
    const char* text;
    int ok;
    const char* line;  // expected log line, or null
  } cases[] = {
      {"20240229", 1, nullptr},
      {"20000229", 1, nullptr},
      {"19700101", 1, nullptr},
      {"20241231", 1, nullptr},
      {"2024022912", 1, nullptr},  // only the first eight characters count
      {"20230229", 0, "<cmUtilIsDate()> day 29 is out of range"},
      {"21000229", 0, "<cmUtilIsDate()> day 29 is out of range"},
      {"20240431", 0, "<cmUtilIsDate()> day 31 is out of range"},
      {"20240100", 0, "<cmUtilIsDate()> day 0 is out of range"},
      {"19691231", 0, "<cmUtilIsDate()> year 1969 must larger than 1970"},
      {"20241301", 0, "<cmUtilIsDate()> month 13 is out of range"},
      {"20240001", 0, "<cmUtilIsDate()> month 0 is out of range"},
      {"2024 101", 0, "<cmUtilIsDate()> month  1 is not digit"},
      {"20241#01", 0, "<cmUtilIsDate()> month 1# is not digit"},
      {"2024011#", 0, "<cmUtilIsDate()> day 1# is not digit"},
      {"202401*5", 0, "<cmUtilIsDate()> day *5 is not digit"},
      {"2O240101", 0, "<cmUtilIsDate()> year 2O24 is not digit"},
      {"2024010", 0, "<cmUtilIsDate()> 2024010 is shorter than YYYYMMDD"},
      {"", 0, "is shorter than YYYYMMDD"},
      {nullptr, 0, "is shorter than YYYYMMDD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    clearLog();
    EXPECT_EQ(cmUtilIsDate(c.text), c.ok);
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << log();
    }
  }
  // February follows the year of the last check that reached it.
  cmUtilIsDate("20240215");
  // Index 1 is February in a table shared by the whole process, and a date check rewrites it. Code
  // that reads the table directly gets the length left by an earlier check, so it must first check
  // a date of the year it means.
  EXPECT_EQ(cmUtilMonthDays[1], 29);
  cmUtilIsDate("20230215");
  // A common year has to put 28 back; a check that only ever raised the value to 29 would pass the
  // line above and fail here.
  EXPECT_EQ(cmUtilMonthDays[1], 28);
}

// Century years are the edge: 1900 and 2100 have 365 days, 2000 and 2400 have 366. Year 0 must
// give 365, although 400 divides 0 and the bare rule would say 366. That result, like those for 96
// and 99, agrees with 1900, 1996 and 1999.
TEST_F(CmUtilTimeTest, DaysOfYear) {
  struct Case {
    int year, days;
  } cases[] = {{2024, 366}, {2023, 365}, {2000, 366}, {1900, 365}, {2100, 365},
               {96, 366},   {99, 365},   {0, 365},    {1970, 365}, {2400, 366}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(cmUtilTimeGetYDay(c.year), c.days);
  }
}

TEST_F(CmUtilTimeTest, TimeZoneTable) {
  std::set<std::string> names;
  for (int i = 0; i < kCmTimeZoneRows; i++) {
    const CmTimeZone& z = g_TimeZoneTable[i];
    SCOPED_TRACE(i);
    EXPECT_NE(z.timeZone[0], '\0');
    names.insert(z.timeZone);
    // An assertion that ends the test, because the lines below index into the text. The layout is
    // a sign, two digits, a colon and two digits, as in "+05:45".
    ASSERT_EQ(std::strlen(z.standardTime), 6u) << z.standardTime;
    EXPECT_TRUE(z.standardTime[0] == '+' || z.standardTime[0] == '-');
    EXPECT_EQ(z.standardTime[3], ':');
  }
  // The set drops duplicates, so equal sizes prove that no name occurs twice. Zones are looked up
  // by name, and a repeated name would leave two rows competing for one answer.
  EXPECT_EQ(names.size(), static_cast<size_t>(kCmTimeZoneRows));

  // Pins names to row numbers, because the row number is what g_TimeZoneIdx holds: inserting or
  // sorting rows changes the meaning of an index. The sign covers the minutes as well as the
  // hours: "-09:30" is -(9 * 60 + 30) = -570, and "+12:45" is 12 * 60 + 45 = 765.
  struct Case {
    int row;
    const char* name;
    const char* offset;
    int minutes;
  } cases[] = {
      {0, "Pacific/Midway", "-11:00", -660},      {8, "Pacific/Marquesas", "-09:30", -570},
      {58, "America/North_Dakota/Center", "-06:00", -360},
      {87, "America/Caracas", "-04:30", -270},    {88, "Atlantic/Stanley", "-03:00", -180},
      {128, "America/St_Johns", "-03:30", -210},  {160, "Africa/Lome", "+00:00", 0},
      {233, "Europe/Prague", "+01:00", 60},       {288, "Asia/Tehran", "+03:30", 210},
      {313, "Asia/Kathmandu", "+05:45", 345},     {360, "Asia/Seoul", "+09:00", 540},
      {401, "Pacific/Chatham", "+12:45", 765},    {406, "Pacific/Kiritimati", "+14:00", 840},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_STREQ(g_TimeZoneTable[c.row].timeZone, c.name);
    EXPECT_STREQ(g_TimeZoneTable[c.row].standardTime, c.offset);
    EXPECT_EQ(cmUtilGetRelativeTime(c.row), c.minutes);
  }

  clearLog();
  cmUtilPrintTimeZoneTable();
  // The printed number is the row plus one: row 0 appears as 1 and row 406 as 407.
  EXPECT_TRUE(logged(" 1 : StandardTime[-11:00] TimeZone[Pacific/Midway]")) << log();
  EXPECT_TRUE(logged("407 : StandardTime[+14:00] TimeZone[Pacific/Kiritimati]")) << log();
}

TEST_F(CmUtilTimeTest, RelativeTimeOutsideTableOrUnfilled) {
  // The rows just outside both ends, and the smallest int. That one is written as a subtraction
  // because 2147483648 does not fit an int, so negating it would not give an int constant.
  for (int row : {-1, kCmTimeZoneRows, -2147483647 - 1}) {
    SCOPED_TRACE(row);
    clearLog();
    // The result 0 is also the true offset of a zone such as Africa/Lome, so a caller cannot tell
    // a bad row from UTC by the value; the log line is what tells them apart.
    EXPECT_EQ(cmUtilGetRelativeTime(row), 0);
    EXPECT_TRUE(logged("is out of range")) << log();
  }
  // A zero-filled row (table not filled yet) has no offset to read.
  std::memset(&g_TimeZoneTable[5], 0, sizeof(g_TimeZoneTable[5]));
  clearLog();
  EXPECT_EQ(cmUtilGetRelativeTime(5), 0);
  EXPECT_TRUE(logged("[cmUtilGetRelativeTime] row 5 has no standard offset")) << log();
  // Filling the table again restores the zeroed row, here to -600 minutes, ten hours west.
  cmUtilInitTimeZoneTable();
  EXPECT_EQ(cmUtilGetRelativeTime(5), -600);
  EXPECT_TRUE(logged("[cmUtilGetRelativeTime] relativeTime[-600]")) << log();
}

TEST_F(CmUtilTimeTest, ZoneLookupFromClockFile) {
  setNow(utcSec(2024, 6, 1, 12, 0, 0));
  struct Case {
    const char* clock;  // content of /etc/sysconfig/clock, null: no file
    int ok;
    // The cases build on each other: a match stores its row, a failure leaves the earlier one.
    // Kathmandu sets 313, and the failing cases after it must all still find 313, so their order
    // matters.
    int idx;            // g_TimeZoneIdx afterwards
    const char* line;   // expected log line
  } cases[] = {
      {"ZONE=\"Asia/Seoul\"\nUTC=true\n", 1, 360, "[cmUtilGetTimeZoneIdx] Index[360] : TimeZone[Asia/Seoul] StandardTime[+09:00]"},
      {"UTC=true\nZONE=\"Pacific/Midway\"\r\n", 1, 0, "[cmUtilGetTimeZoneIdx] Zone(Country) and TimeZone Matched"},
      {"  ZONE=\"Asia/Kathmandu\"\n", 1, 313, "[cmUtilGetTimeZoneIdx] Zone Information[Asia/Kathmandu]"},
      {"ZONE=\"Mars/Olympus\"\n", 0, 313, "[cmUtilGetTimeZoneIdx] Zone(Country) and TimeZone Matching Fail"},
      {"ZONE=Asia/Seoul\n", 0, 313, "[cmUtilGetTimeZoneIdx] Zone Information[]"},
      {"ZONE=\"\"\n", 0, 313, "Matching Fail"},
      {"ZONE=\"asia/seoul\"\n", 0, 313, "Matching Fail"},
      {"UTC=true\n", 0, 313, "[cmUtilGetTimeZoneIdx] Cannot Get Zone Information Data"},
      {nullptr, 0, 313, "[cmUtilGetTimeZoneIdx] Cannot Get Zone Information Data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock ? c.clock : "(no file)");
    // Removes the previous case's file, or the case without a file would read the old one.
    std::remove((root->path() + "/etc/sysconfig/clock").c_str());
    if (c.clock) root->writeFile("etc/sysconfig/clock", c.clock);
    clearLog();
    // The zone has to stand in double quotes and match in upper and lower case. Leading blanks, a
    // trailing carriage return and the place of the line in the file do not matter.
    EXPECT_EQ(cmUtilGetTimeZoneIdx(), c.ok);
    EXPECT_EQ(g_TimeZoneIdx, c.idx);
    EXPECT_TRUE(logged(c.line)) << log();
    EXPECT_TRUE(logged("[cmUtilGetTimeZoneIdx] Command is [grep -e ZONE= -- " + root->path() + "/etc/sysconfig/clock]"))
        << log();
  }
  // The offset of the local time goes to the log only.
  root->writeFile("etc/sysconfig/clock", "ZONE=\"Europe/London\"\n");
  clearLog();
  EXPECT_EQ(cmUtilGetTimeZoneIdx(), 1);
  EXPECT_EQ(g_TimeZoneIdx, 171);
  // These figures come from the process's local time, which is UTC here, and not from the offset
  // in the matched row.
  EXPECT_TRUE(logged("[DaylightTimeFlag:0] [GMT_OFFSET(non-standard):0(sec)] [[GMT_OFFSET(standard):0(sec)][0:0]"))
      << log();
  EXPECT_TRUE(logged("[cmUtilGetTimeZoneIdx] Current Standard GMT Offset [+00:00]")) << log();
  EXPECT_TRUE(logged("End cmUtilGetTimeZoneIdx")) << log();
}

TEST_F(CmUtilTimeTest, ZoneLookupOddInput) {
  // A name longer than a row's field is cut, not copied past it.
  root->writeFile("etc/sysconfig/clock", "ZONE=\"" + std::string(300, 'A') + "\"\n");
  // A recognisable row that neither lookup may change, so a failed match that still stored
  // something would show.
  g_TimeZoneIdx = 7;
  EXPECT_EQ(cmUtilGetTimeZoneIdx(), 0);
  EXPECT_EQ(g_TimeZoneIdx, 7);
  // The closing bracket right after 64 letters pins the cut at exactly 64 characters; a longer
  // copy would not match.
  EXPECT_TRUE(logged("Zone Information[" + std::string(64, 'A') + "]")) << log();

  // Before the table is filled no name matches, not even an empty one.
  std::memset(g_TimeZoneTable, 0, sizeof(g_TimeZoneTable));
  // The empty name is the dangerous one: a zeroed row also has an empty name, so a plain
  // comparison would report row 0 as a match.
  for (const char* text : {"ZONE=\"Asia/Seoul\"\n", "ZONE=\"\"\n"}) {
    root->writeFile("etc/sysconfig/clock", text);
    EXPECT_EQ(cmUtilGetTimeZoneIdx(), 0) << text;
    EXPECT_EQ(g_TimeZoneIdx, 7);
  }
  cmUtilInitTimeZoneTable();
}

TEST_F(CmUtilTimeTest, ZoneLookupThroughStandInCommand) {
  const std::string bin = root->path() + "/bin";
  // A grep stand-in first on PATH answers for the clock file.
  standIn("grep", "echo 'ZONE=\"Pacific/Apia\"'\n");
  // The script's directory comes first, so its grep is found before the system's. The old path
  // stays behind it for other programs.
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  EXPECT_EQ(cmUtilGetTimeZoneIdx(), 1);
  // This test writes no clock file, so row 403 can only have come from the command's output.
  EXPECT_EQ(g_TimeZoneIdx, 403);

  // A failing command leaves the index alone.
  standIn("grep", "echo 'grep: broken' >&2\nexit 2\n");
  clearLog();
  EXPECT_EQ(cmUtilGetTimeZoneIdx(), 0);
  EXPECT_EQ(g_TimeZoneIdx, 403);
  EXPECT_TRUE(logged("[cmUtilGetTimeZoneIdx] Cannot Get Zone Information Data")) << log();

  // No program to run at all.
  std::remove((bin + "/grep").c_str());
  // PATH now names just the directory whose grep was removed, so the search for the program finds
  // nothing.
  setenv("PATH", bin.c_str(), 1);
  clearLog();
  EXPECT_EQ(cmUtilGetTimeZoneIdx(), 0);
  EXPECT_EQ(g_TimeZoneIdx, 403);
  // The line end in the expected text matters: without it, the longer message ending in
  // "Information Data", logged when the command ran but gave no zone, would match as well.
  EXPECT_TRUE(logged("[cmUtilGetTimeZoneIdx] Cannot Get Zone Information\n")) << log();
}

// The results point in different directions. The date check named Passed gives 1 for today and
// earlier dates, and the Before check just for earlier ones. The time checks give 1 for a time
// still ahead (1431 at 14:30) and 0 for the current minute or an earlier one. A null text gives 0
// throughout.
TEST_F(CmUtilTimeTest, ComparisonsWithToday) {
  // Has to come before the table, whose entries call the checks while it is being initialised.
  setNow(utcSec(2024, 2, 29, 14, 30, 15));
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"DatePassed 20240228", cmUtilDatePassedToday(20240228), 1},
      {"DatePassed 20240229", cmUtilDatePassedToday(20240229), 1},
      {"DatePassed 20240301", cmUtilDatePassedToday(20240301), 0},
      {"DateBefore 20240228", cmUtilDateBeforeToday("20240228"), 1},
      {"DateBefore 20240229", cmUtilDateBeforeToday("20240229"), 0},
      {"DateBefore 20240301", cmUtilDateBeforeToday("20240301"), 0},
      {"DateBefore null", cmUtilDateBeforeToday(nullptr), 0},
      {"DateIsToday 20240229", cmUtilDateIsToday("20240229"), 1},
      {"DateIsToday 20240228", cmUtilDateIsToday("20240228"), 0},
      {"DateIsToday null", cmUtilDateIsToday(nullptr), 0},
      {"TimePassed 1431", cmUtilTimePassedToday(1431), 1},
      {"TimePassed 1430", cmUtilTimePassedToday(1430), 0},
      {"TimePassed 1429", cmUtilTimePassedToday(1429), 0},
      {"TimePassed '1431'", cmUtilTimePassedToday("1431"), 1},
      {"TimePassed '1430'", cmUtilTimePassedToday("1430"), 0},
      {"TimePassed null", cmUtilTimePassedToday(static_cast<const char*>(nullptr)), 0},
      {"WithSec 143016", cmUtilTimePassedTodayWithSec(143016), 1},
      {"WithSec 143015", cmUtilTimePassedTodayWithSec(143015), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The calls below all return 0, and the lines expected after them are logged on that result.
  clearLog();
  cmUtilDatePassedToday(20240301);
  cmUtilDateBeforeToday("20240301");
  cmUtilDateIsToday("20240228");
  cmUtilTimePassedToday(1429);
  cmUtilTimePassedToday("1430");
  cmUtilTimePassedTodayWithSec(143015);
  for (const char* line : {"Input Date Is Passed[Current=20240229][date=20240301]",
                           "Input Date Is Before[Current=20240229][date=20240301]",
                           "Input Date is Not Today[Current=20240229][date=20240228]",
                           "Input Time Is Passed[Current=1430][time=1429]",
                           "Input Time Is Passed[Current=1430][time=1430]",
                           "Input Time Is Passed[Current=143015][time=143015]"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << log();
  }

  // Early in the day the current time keeps its leading zeros.
  setNow(utcSec(2024, 2, 29, 0, 5, 0));
  clearLog();
  // Times are plain integers in HHMM form, so 5 means 00:05. The current time is logged with four
  // digits, the argument as it was given.
  EXPECT_EQ(cmUtilTimePassedToday(5), 0);
  EXPECT_EQ(cmUtilTimePassedToday(6), 1);
  EXPECT_TRUE(logged("Input Time Is Passed[Current=0005][time=5]")) << log();
}

// A time that is now or already past gives 0; it does not roll over to tomorrow. The half second
// is ignored: from 14:30:15.5 to 14:31 counts as 45. Up to 23:59 it is 9 h 28 min 45 s, or 34125.
TEST_F(CmUtilTimeTest, SecondsUntilTimeOfToday) {
  setNow(utcSec(2024, 2, 29, 14, 30, 15), 500000);
  struct Case {
    int time, secs;
  } cases[] = {{1430, 0}, {1429, 0}, {0, 0}, {-5, 0}, {1431, 45}, {1530, 3585}, {2359, 34125}};
  for (const Case& c : cases) EXPECT_EQ(cmUtilGetSecFromDestTime(c.time), c.secs) << c.time;
  clearLog();
  cmUtilGetSecFromDestTime(1431);
  EXPECT_TRUE(logged("[LEFT_TIME=45]")) << log();
}

TEST_F(CmUtilTimeTest, FormatterLayouts) {
  // The 42 microseconds become the ".000042" of the last kind. struct tm has no field for them, so
  // they come from the current time even when the caller passes another date.
  setNow(utcSec(2024, 2, 29, 14, 30, 15), 42);
  struct tm t;
  std::memset(&t, 0, sizeof(t));
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  // Rows are kinds, the fields shown; columns are styles, the separators. Style 0 has none, 1 and
  // 2 use one sign for both date and time, 3 and 4 put colons in the time. The single-digit values
  // above make missing zero padding visible.
  const char* want[9][5] = {
      {"20240209070503", "2024/02/09 07/05/03", "2024-02-09 07-05-03", "2024/02/09 07:05:03", "2024-02-09 07:05:03"},
      {"202402090705", "2024/02/09 07/05", "2024-02-09 07-05", "2024/02/09 07:05", "2024-02-09 07:05"},
      {"2024020907", "2024/02/09 07", "2024-02-09 07", "2024/02/09 07", "2024-02-09 07"},
      {"0209070503", "02/09 07/05/03", "02-09 07-05-03", "02/09 07:05:03", "02-09 07:05:03"},
      {"02090705", "02/09 07/05", "02-09 07-05", "02/09 07:05", "02-09 07:05"},
      {"0209", "02/09", "02-09", "02/09", "02-09"},
      {"070503", "07/05/03", "07-05-03", "07:05:03", "07:05:03"},
      {"0705", "07/05", "07-05", "07:05", "07:05"},
      {"0209070503.000042", "02/09 07/05/03.000042", "02-09 07-05-03.000042", "02/09 07:05:03.000042",
       "02-09 07:05:03.000042"},
  };
  for (int kind = 0; kind < 9; kind++) {
    for (int style = 0; style < 5; style++) {
      char buf[kCmTimeBufLen];
      // Filled with a visible character so that a missing terminator would show as trailing x's
      // instead of being hidden by zeros.
      std::memset(buf, 'x', sizeof(buf));
      EXPECT_EQ(cmUtilFmtTime(&t, buf, kind, style), 1);
      EXPECT_STREQ(buf, want[kind][style]) << "kind " << kind << " style " << style;
    }
  }
  // An unknown kind or style, or a null argument, leaves the buffer alone.
  struct Bad {
    int kind, style;
  } bad[] = {{0, 5}, {8, 5}, {0, -1}, {9, 0}, {-1, 0}};
  for (const Bad& b : bad) {
    char buf[kCmTimeBufLen] = "untouched";
    EXPECT_EQ(cmUtilFmtTime(&t, buf, b.kind, b.style), 0);
    EXPECT_STREQ(buf, "untouched") << b.kind << "/" << b.style;
  }
  char buf[kCmTimeBufLen] = "untouched";
  EXPECT_EQ(cmUtilFmtTime(nullptr, buf, 0, 0), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(cmUtilFmtTime(&t, nullptr, 0, 0), 0);

  // Fields wider than the layout stay inside the buffer.
  t.tm_year = 2000000;
  t.tm_mon = 1000;
  // Eight bytes more than the formatter may use, which makes a write past the limit visible
  // without damaging the stack.
  char big[kCmTimeBufLen + 8];
  std::memset(big, 'x', sizeof(big));
  // Year 2001900 and month 1001 make a text of 24 characters where the layout normally has 19. The
  // call still returns 1, so success does not say that the values were sensible.
  EXPECT_EQ(cmUtilFmtTime(&t, big, 0, 4), 1);
  EXPECT_EQ(std::strlen(big), static_cast<size_t>(kCmTimeBufLen - 1));
  EXPECT_EQ(big[kCmTimeBufLen], 'x');
}

// The start is late on a leap day, so small shifts cross midnight, the month and the year: 8784
// hours are 366 days and lead back to 2023-02-28. A negative amount shifts the other way.
TEST_F(CmUtilTimeTest, ShiftedFormatters) {
  setNow(utcSec(2024, 2, 29, 23, 30, 15));
  struct Case {
    const char* what;
    int (*fn)(int, char*, int, int);
    int amount;
    const char* want;
  } cases[] = {
      {"after 1 h", cmUtilFmtTimeAfterHours, 1, "2024-03-01 00:30:15"},
      {"after 0 h", cmUtilFmtTimeAfterHours, 0, "2024-02-29 23:30:15"},
      {"after -2 h", cmUtilFmtTimeAfterHours, -2, "2024-02-29 21:30:15"},
      {"before 31 min", cmUtilFmtTimeBeforeMinutes, 31, "2024-02-29 22:59:15"},
      {"before 1440 min", cmUtilFmtTimeBeforeMinutes, 1440, "2024-02-28 23:30:15"},
      {"before 24 h", cmUtilFmtTimeBeforeHours, 24, "2024-02-28 23:30:15"},
      {"before 8784 h", cmUtilFmtTimeBeforeHours, 8784, "2023-02-28 23:30:15"},
  };
  for (const Case& c : cases) {
    char buf[kCmTimeBufLen] = "";
    EXPECT_EQ(c.fn(c.amount, buf, 0, 4), 1) << c.what;
    EXPECT_STREQ(buf, c.want) << c.what;
  }
  char buf[kCmTimeBufLen] = "untouched";
  // The shifted forms pass on the refusal of an unknown kind, and the buffer keeps its text.
  EXPECT_EQ(cmUtilFmtTimeAfterHours(1, buf, 9, 0), 0);
  EXPECT_STREQ(buf, "untouched");
}

TEST_F(CmUtilTimeTest, MonotonicSecondsFollowTheMonotonicClock) {
  struct timespec ts;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &ts), 0);
  int a = cmUtilGetMonotonicSec();
  int b = cmUtilGetMonotonicSec();
  EXPECT_GE(a, static_cast<int>(ts.tv_sec));
  // One second of slack, since the clock may tick over between the two readings.
  EXPECT_LE(a, static_cast<int>(ts.tv_sec) + 1);
  EXPECT_GE(b, a);
  // The wall clock seam does not move it.
  setNow(utcSec(1999, 1, 1, 0, 0, 0));
  EXPECT_GE(cmUtilGetMonotonicSec(), a);
}

TEST_F(CmUtilTimeTest, ZoneLookupLogsStandardOffsetOfLocalTime) {
  root->writeFile("etc/sysconfig/clock", "ZONE=\"America/St_Johns\"\n");
  struct Case {
    // POSIX rules count hours west of UTC as positive, the reverse of the logged offsets:
    // "NST3:30" is -12600 seconds and "NPT-5:45" is +20700.
    const char* tz;  // POSIX rule, so no zone files are needed
    long now;
    const char* flags;
    // The standard offset leaves out daylight time: in July the first zone is at -9000, and -9000
    // - 3600 gives -12600, the same as in January. In the last case the hour part is 0 and cannot
    // carry a minus, so the sign has to come from the whole offset of -1800.
    const char* text;
  } cases[] = {
      {"NST3:30NDT,M3.2.0,M11.1.0", utcSec(2024, 1, 15, 12, 0, 0),
       "[DaylightTimeFlag:0] [GMT_OFFSET(non-standard):-12600(sec)] [[GMT_OFFSET(standard):-12600(sec)][-3:30]",
       "Current Standard GMT Offset [-03:30]"},
      {"NST3:30NDT,M3.2.0,M11.1.0", utcSec(2024, 7, 15, 12, 0, 0),
       "[DaylightTimeFlag:1] [GMT_OFFSET(non-standard):-9000(sec)] [[GMT_OFFSET(standard):-12600(sec)][-3:30]",
       "Current Standard GMT Offset [-03:30]"},
      {"GMT0BST,M3.5.0/1,M10.5.0", utcSec(2024, 7, 15, 12, 0, 0),
       "[DaylightTimeFlag:1] [GMT_OFFSET(non-standard):3600(sec)] [[GMT_OFFSET(standard):0(sec)][0:0]",
       "Current Standard GMT Offset [+00:00]"},
      {"NPT-5:45", utcSec(2024, 7, 15, 12, 0, 0),
       "[DaylightTimeFlag:0] [GMT_OFFSET(non-standard):20700(sec)] [[GMT_OFFSET(standard):20700(sec)][5:45]",
       "Current Standard GMT Offset [+05:45]"},
      // Less than an hour west of UTC keeps its sign.
      {"XXX0:30", utcSec(2024, 7, 15, 12, 0, 0),
       "[DaylightTimeFlag:0] [GMT_OFFSET(non-standard):-1800(sec)] [[GMT_OFFSET(standard):-1800(sec)][0:30]",
       "Current Standard GMT Offset [-00:30]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    setNow(c.now);
    clearLog();
    EXPECT_EQ(cmUtilGetTimeZoneIdx(), 1);
    // The row follows the clock file and stays the same, while the logged offset follows TZ and
    // changes from case to case.
    EXPECT_EQ(g_TimeZoneIdx, 128);
    EXPECT_TRUE(logged(c.flags)) << log();
    EXPECT_TRUE(logged(c.text)) << log();
  }
}

TEST_F(CmUtilTimeTest, TodayIsTheLocalDate) {
  setenv("TZ", "KST-9", 1);
  tzset();
  setNow(utcSec(2024, 2, 29, 20, 0, 0));  // 05:00 on 1 March in Seoul
  EXPECT_EQ(cmUtilDateIsToday("20240301"), 1);
  EXPECT_EQ(cmUtilDateIsToday("20240229"), 0);
  EXPECT_EQ(cmUtilTimePassedToday(501), 1);
  EXPECT_EQ(cmUtilTimePassedToday(500), 0);
  // From 05:00 to 06:00 local time. Counted from 20:00 UTC, the target would already be past and
  // the result 0.
  EXPECT_EQ(cmUtilGetSecFromDestTime(600), 3600);
  char buf[kCmTimeBufLen] = "";
  EXPECT_EQ(cmUtilFmtTimeBeforeHours(6, buf, 1, 3), 1);
  // Six hours before 05:00 on 1 March falls on the previous local day, so the date has to be
  // worked out after the shift and in local time.
  EXPECT_STREQ(buf, "2024/02/29 23:00");
}
