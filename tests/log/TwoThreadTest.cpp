// The logger's helpers used from two threads at once (the loop and the
// console): every text and depth is the calling thread's own. These tests
// also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "common/GwTwoThreads.h"
#include "log/CfgTestUtil.h"
#include "log/CmFuncTrace.h"
#include "log/LogStream.h"
#include "log/UCfgStr.h"
#include "log/ULogCtl.h"

using cfgtest::LogCapture;

namespace {

using gwtest::twoThreadMismatches;

void inner() { CM_FUNC_TRACE(); }
void outer() {
  CM_FUNC_TRACE();
  inner();
}

TEST(TwoThreads, TraceDepthIsTheThreadsOwn) {
  LogCapture cap(LOG_DEB3 | ulog::FILE);
  EXPECT_EQ(twoThreadMismatches(300, [](int, int) {
              outer();
              // Closing both scopes must bring the depth back to 0, so each round starts level. A
              // counter shared by the threads could still hold the other one's scopes here.
              return cmFuncTraceDepth == 0;
            }),
            0);
  std::istringstream in(cap.text());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // A line does not tell which thread wrote it, so it only has to be one of the four a single
    // thread can produce. A shared depth would show up as a "(3)" or as inner() at depth 1.
    bool ok = line.find("(1) Start outer()") != std::string::npos || line.find("(2) Start inner()") != std::string::npos ||
              line.find("(2) End inner()") != std::string::npos || line.find("(1) End outer()") != std::string::npos;
    EXPECT_TRUE(ok) << line;
    if (!ok) break;
  }
  // Two threads, 300 rounds each, four lines a round: 2400. A lost or a split line changes the
  // count.
  EXPECT_EQ(n, 2 * 300 * 4);
}

TEST(TwoThreads, StreamNumberTextsAreTheThreadsOwn) {
  LogCapture cap(0);
  EXPECT_EQ(twoThreadMismatches(2000, [](int t, int i) {
              LogStream s(64);
              // One thread counts up and the other down, both within seven hex digits, so a text
              // taken from the other thread has the same length but other digits.
              unsigned long v = t == 0 ? 0x1111111u + i : 0xeeeeeeeu - i;
              s << logHex(v) << ' ' << logFixed(t + i / 1000.0, 3);
              char want[64];
              // The reference is formatted into a local buffer. For t = 1 and i = 250 it is
              // "0xeeeedf4 1.250".
              std::snprintf(want, sizeof want, "0x%lx %.3f", v, t + i / 1000.0);
              return std::string(s.str()) == want;
            }),
            0);
}

TEST(TwoThreads, MaskNamesAreTheThreadsOwn) {
  const std::string infoApp = uLogMaskNames(LOG_INFO, APP);
  const std::string critSk = uLogMaskNames(LOG_CRIT, LIBSK);
  // If both names were equal, a mix-up between the threads would go unnoticed below.
  ASSERT_NE(infoApp, critSk);
  EXPECT_EQ(twoThreadMismatches(2000, [&](int t, int) {
              return (t == 0 ? infoApp : critSk) == uLogMaskNames(t == 0 ? LOG_INFO : LOG_CRIT, t == 0 ? APP : LIBSK);
            }),
            0);
}

TEST(TwoThreads, ConfigurationTextsAreTheThreadsOwn) {
  EXPECT_EQ(twoThreadMismatches(2000, [](int t, int) {
              std::string text = t == 0 ? "alpha,beta,gamma" : "one,two,three";
              std::string want = t == 0 ? "beta" : "two";
              char* nth = uCfgGetNthCommaToken(text.c_str(), 1);
              bool ok = nth && want == nth;
              // With no output buffer the result lies in the helper's own storage, which is what
              // the two threads could disturb.
              char* trimmed = uCfgTrim(t == 0 ? "  left  " : "\"right\"", " ", "\"", nullptr, 0);
              ok = ok && trimmed && std::string(trimmed) == (t == 0 ? "left" : "right");
              // A whole tokenizer scan of the thread's own text.
              std::string words = t == 0 ? "a b c" : "x y";
              int n = 0;
              // Passing null continues the scan, so the position is kept between calls. The
              // threads expect 3 and 2 words, and a shared position would spoil both counts.
              for (char* w = uCfgStrtok(words.c_str(), " "); w; w = uCfgStrtok(nullptr, " ")) ++n;
              return ok && n == (t == 0 ? 3 : 2);
            }),
            0);
}

}  // namespace
