// Time functions of the common block services: the table of 407 time zones
// and the lookup of the board's own zone in it, minutes east of UTC, digit,
// time (HHMM) and date (YYYYMMDD) checks, comparisons with today, the
// seconds left until a time of today, the length of a year, and formatters
// of a broken-down local time.
//
//   cmUtilInitTimeZoneTable();               // nothing fills the table before
//   int east = 0;                            // minutes east of UTC
//   if (cmUtilGetTimeZoneIdx())              // zone from /etc/sysconfig/clock
//     east = cmUtilGetRelativeTime(g_TimeZoneIdx);
//   char buf[kCmTimeBufLen];
//   cmUtilFmtTime(&tm, buf, 0, 4);           // "2024-02-29 14:30:00"
//
// "Now" is the whole seconds of the event loop's time (SkWorld::sEventTime);
// local times come from localtime_r of it. The functions keep static state
// (g_TimeZoneIdx, the February entry of cmUtilMonthDays) and are meant for
// the event-loop thread only. The zone lookup runs an external command and
// waits for it.
#pragma once
#include <ctime>

// ---- time-zone table ----
constexpr int kCmTimeZoneRows = 407;
constexpr int kCmTimeZoneNameLen = 65;    // 64 characters and the NUL
constexpr int kCmStandardTimeLen = 19;

struct CmTimeZone {
  char timeZone[kCmTimeZoneNameLen];       // IANA zone name, "Pacific/Midway"
  char standardTime[kCmStandardTimeLen];   // standard offset "+HH:MM" / "-HH:MM"
};

// Zero-filled until cmUtilInitTimeZoneTable writes it.
extern CmTimeZone g_TimeZoneTable[kCmTimeZoneRows];
// Row found by the last successful cmUtilGetTimeZoneIdx; 0 at start.
extern int g_TimeZoneIdx;

// Fills g_TimeZoneTable; returns 1.
int cmUtilInitTimeZoneTable();
// Logs every row (LOG_INFO), numbered from 1; returns 1.
int cmUtilPrintTimeZoneTable();
// Reads the ZONE= line of /etc/sysconfig/clock (through grep) and looks the
// zone name up in the table: 1 and g_TimeZoneIdx set when a row has that
// name, else 0 with g_TimeZoneIdx unchanged.
int cmUtilGetTimeZoneIdx();
// Logs the row of g_TimeZoneIdx (LOG_CRIT); returns 1.
int cmUtilPrintTimeZoneIdx();
// Minutes east of UTC of a row's standard offset (+05:45 gives 345). A row
// outside 0..406 or a row without an offset text is logged and gives 0.
int cmUtilGetRelativeTime(int row);
// Whole seconds of the monotonic clock; 0 on failure.
int cmUtilGetMonotonicSec();

// ---- digit, time and date checks (1 valid, 0 not; null gives 0) ----
// Every character 0-9 (an empty text passes).
int cmUtilStrIsOnlyDigit(const char* text);
// Every character 0-9, '#' or '*'.
int cmUtilStrIsDigit(const char* text);
// Every character 0-9, '#', '*', 'p' or 'P'.
int cmUtilStrIsDigitOrPause(const char* text);
// The first four characters are HHMM: decimal digits, hour 0..23, minute
// 0..59. A text shorter than four characters fails; later ones are ignored.
int cmUtilIsTime(const char* text);
// The first eight characters are YYYYMMDD: decimal digits, year from 1970,
// month 01..12, day 01..days of that month (February 29 in a leap year). A
// text shorter than eight characters fails; later ones are ignored.
int cmUtilIsDate(const char* text);
// Days of the months; cmUtilIsDate rewrites February (28 or 29).
extern int cmUtilMonthDays[12];
// 365 or 366 days of a year (100 and above: the full year; below: years
// since 1900); -1 when the year cannot be represented.
int cmUtilTimeGetYDay(int year);

// ---- comparisons with today (decimal YYYYMMDD, HHMM, HHMMSS of now) ----
// 1 when the date is today or earlier, 0 when later.
int cmUtilDatePassedToday(int date);
// 1 when the date is earlier than today.
int cmUtilDateBeforeToday(const char* date);
// 1 when the date is today.
int cmUtilDateIsToday(const char* date);
// 1 when now (HHMM) is earlier than the time.
int cmUtilTimePassedToday(int time);
int cmUtilTimePassedToday(const char* time);
// 1 when now (HHMMSS) is earlier than the time.
int cmUtilTimePassedTodayWithSec(int time);
// Seconds from now until HHMM of today; 0 when that is not later than now.
int cmUtilGetSecFromDestTime(int time);

// ---- formatters ----
// buf holds at least kCmTimeBufLen bytes (the longest layout and its NUL).
// Kinds 0..8 pick the fields, styles 0..4 the separators:
//   0 YYYYMMDDhhmmss  1 YYYYMMDDhhmm  2 YYYYMMDDhh  3 MMDDhhmmss  4 MMDDhhmm
//   5 MMDD  6 hhmmss  7 hhmm  8 MMDDhhmmss.uuuuuu (microseconds of the clock)
//   style 0 none, 1 "/" throughout, 2 "-" throughout, 3 "/" in the date and
//   ":" in the time, 4 "-" in the date and ":" in the time (kinds 2 and 5
//   take 3 as 1 and 4 as 2; kinds 6 and 7 take 4 as 3).
// Each returns 1 when it wrote buf; 0 and buf untouched for an unknown kind
// or style or a null argument.
constexpr int kCmTimeBufLen = 22;
int cmUtilFmtTime(const struct tm* tm, char* buf, int kind, int style);
int cmUtilFmtYearMonDayHourMinSec(const struct tm* tm, char* buf, int style);
int cmUtilFmtYearMonDayHourMin(const struct tm* tm, char* buf, int style);
int cmUtilFmtYearMonDayHour(const struct tm* tm, char* buf, int style);
int cmUtilFmtMonDayHourMinSec(const struct tm* tm, char* buf, int style);
int cmUtilFmtMonDayHourMin(const struct tm* tm, char* buf, int style);
int cmUtilFmtMonDay(const struct tm* tm, char* buf, int style);
int cmUtilFmtHourMinSec(const struct tm* tm, char* buf, int style);
int cmUtilFmtHourMin(const struct tm* tm, char* buf, int style);
int cmUtilFmtMonDayHourMinSecUsec(const struct tm* tm, char* buf, int style);
// Format the local time of now shifted by the hours or minutes.
int cmUtilFmtTimeAfterHours(int hours, char* buf, int kind, int style);
int cmUtilFmtTimeBeforeMinutes(int minutes, char* buf, int kind, int style);
int cmUtilFmtTimeBeforeHours(int hours, char* buf, int kind, int style);
