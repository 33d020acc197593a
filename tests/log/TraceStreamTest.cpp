/*
 * Checks the function trace scopes and the LogStream buffer by the exact lines they leave in a log
 * file. Each test opens a LogCapture, which sets the levels and modules and restores the logger at
 * its end, runs the code, and reads the file back through lines(). The scopes share the global
 * cmFuncTraceDepth, so it must be reset before each trace case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/CfgTestUtil.h"
#include "log/CmFuncTrace.h"
#include "log/LogStream.h"
#include "platform/GwClock.h"

using cfgtest::LogCapture;

namespace {

// The lines of the capture without their time ("HH:MM:SS.ffff "): level
// name and text.
std::vector<std::string> lines(const LogCapture& cap) {
  std::vector<std::string> out;
  std::string text = cap.text();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline is still taken, up to the end of the text.
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(pos, nl - pos);
    // The time and its blank take 14 characters; a line no longer than that is kept whole.
    out.push_back(l.size() > 14 ? l.substr(14) : l);
    pos = nl + 1;
  }
  return out;
}

// Resets the shared depth when the test ends, also when an ASSERT leaves it early.
struct DepthGuard {
  ~DepthGuard() { cmFuncTraceDepth = 0; }
};

// The names of these small functions appear in the expected lines, so renaming one changes the
// results.
void g() { CM_FUNC_TRACE(); }
void f() {
  CM_FUNC_TRACE();
  g();
}
void infoScope() { CM_FUNC_TRACE(LOG_INFO); }
void twoBits() { CM_FUNC_TRACE(LOG_INFO | LOG_WARN); }
// The level is off at entry, so no Start is written and the depth stays 0; at exit it is on, so
// End is written with 0 and the depth drops to -1.
void enablesDeb3() {
  CM_FUNC_TRACE();
  logLev |= LOG_DEB3;
}
void slow() {
  CM_FUNC_TIME_TRACE();
  gwManualClockAdvanceMs(1500);
}
void formatted(const std::string& s) { CM_FUNC_TRACE_FMT("len %zu: %s", s.size(), s.c_str()); }

TEST(FuncTrace, DepthLines) {
  DepthGuard dg;
  struct Case {
    const char* what;
    uint32_t lev, mask;
    void (*fn)();
    std::vector<std::string> want;
    int depthAfter;
  } cases[] = {
      {"nested scopes", ulog::FILE | LOG_DEB3, APP, f,
       {"DB3 (1) Start f()", "DB3 (2) Start g()", "DB3 (2) End g()", "DB3 (1) End f()"}, 0},
      {"level disabled", ulog::FILE | LOG_INFO, APP, f, {}, 0},
      {"module disabled", ulog::FILE | LOG_DEB3, LIBSK, f, {}, 0},
      {"explicit level", ulog::FILE | LOG_INFO, APP, infoScope, {"INF (1) Start infoScope()", "INF (1) End infoScope()"},
       0},
      {"level of two bits", ulog::FILE | LOG_WARN, APP, twoBits, {"??? (1) Start twoBits()", "??? (1) End twoBits()"},
       0},
      {"enabled while running", ulog::FILE | LOG_INFO, APP, enablesDeb3, {"DB3 (0) End enablesDeb3()"}, -1},
  };
  for (const auto& c : cases) {
    // Needed because a case may end at a depth other than 0, as the last one does.
    cmFuncTraceDepth = 0;
    LogCapture cap(c.lev, c.mask);
    c.fn();
    EXPECT_EQ(lines(cap), c.want) << c.what;
    EXPECT_EQ(cmFuncTraceDepth, c.depthAfter) << c.what;
  }
}

TEST(FuncTrace, TimeAndFormattedScopes) {
  DepthGuard dg;
  cmFuncTraceDepth = 0;
  LogCapture cap(ulog::FILE | LOG_DEB3, APP);
  gwManualClockSet(1000, 999000);
  // With the manual clock only the 1500 ms step in slow() passes, so the printed time is exact.
  gwSetClock(gwManualClock);
  slow();
  gwSetClock(nullptr);
  std::string big(2000, 'x');
  formatted("ab");
  formatted(big);
  auto got = lines(cap);
  // Must stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "DB3 (1) Start slow()");
  EXPECT_EQ(got[1], "DB3 (1) End slow(), ProcessTime[1.500000]");
  EXPECT_EQ(got[2], "DB3 (1) Start formatted() : len 2: ab");
  EXPECT_EQ(got[3], "DB3 (1) End formatted()");
  std::string text = "len 2000: " + big;
  // The text is cut at 1023 characters: the 10 of "len 2000: " and 1013 of the x's.
  EXPECT_EQ(got[4], "DB3 (1) Start formatted() : " + text.substr(0, 1023));
  EXPECT_EQ(cmFuncTraceDepth, 0);
}

TEST(LogStreamTest, FullBufferWritesPieces) {
  LogCapture cap(ulog::FILE | LOG_INFO, APP);
  LogStream s(8);
  s.setHeader(LOG_INFO, "file.cpp", 3);
  // Ten characters into a buffer of 8: the first eight are written at once as a line, and "st"
  // waits for EndLine.
  s << "klmnopqrst";
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"INF klmnopqr"}));
  EXPECT_STREQ(s.str(), "st");
  s << LogAction::EndLine;
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"INF klmnopqr", "INF st"}));
  EXPECT_EQ(s.length(), 0);
}

TEST(LogStreamTest, ValuesAndActions) {
  LogCapture cap(ulog::FILE | LOG_INFO | LOG_CRIT, APP);
  LogStream s;
  s.setHeader(LOG_INFO, "a.cpp", 1);
  // An int prints True, with its value added when it is not 1; the char form below uses lower
  // case.
  s << logBool(1) << logBool(2) << LogAction::EndLine;
  s << logBool('\0') << logBool('\1') << logBool('\5') << ' ' << -3 << ' ' << 7u << ' ' << -4L << ' ' << 5UL << ' '
    << 2.5 << ' ' << 0.25f << LogAction::EndLine;
  // A percent sign passes through as plain text, and LogText stops at its length or at a zero
  // byte, whichever comes first: "abc", then "x".
  s << "100% " << LogText{"abcdef", 3} << LogText{"x\0yz", 4} << logHex(255, 4) << ' ' << logHex(0xbeef) << ' '
    << logFixed(2.5, 3) << LogAction::EndLine;
  s << "kept";
  // An unknown action logs its own line at once and leaves the buffer alone, so that line precedes
  // "kept".
  s.action(7);
  EXPECT_STREQ(s.str(), "kept");
  // A new header writes the buffered text under the old one first.
  s.setHeader(LOG_CRIT, "b.cpp", 2);
  s << "crit" << LogAction::EndLine;
  std::vector<std::string> want = {
      "CRI LogStream::init: maxSize(10240)",
      "INF TrueTrue(2)",
      "INF falsetruetrue(5) -3 7 -4 5 2.500000 0.250000",
      "INF 100% abcx0x00ff 0xbeef 2.500",
      "CRI LogStream::Invalid Action",
      "INF kept",
      "CRI crit",
  };
  EXPECT_EQ(lines(cap), want);
}

TEST(LogStreamTest, StreamWithoutHeaderWritesLevelZero) {
  LogCapture cap(ulog::FILE, APP);
  LogStream s(16);
  s << "bare" << LogAction::EndLine;
  EXPECT_EQ(lines(cap), (std::vector<std::string>{"??? bare"}));
  s.resize(4);
  EXPECT_EQ(s.maxSize(), 4);
  EXPECT_EQ(s.length(), 0);
  // Resizing a local stream leaves the global one at its own size.
  EXPECT_EQ(logStream.maxSize(), 10240);
  EXPECT_EQ(logArgWidth(&s, 3).value, 3);
}

}  // namespace
