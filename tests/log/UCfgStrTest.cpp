/*
 * Exercises the configuration string helpers on their own: bounded copy, tokenizing, trimming,
 * splitting, case change and lookup of the n-th field. Most tests walk a table of inputs and
 * compare the resulting text, with the size limits tried on both sides. Trimming and splitting
 * work either in a buffer of the caller or, when given null and 0, in storage of their own, and
 * both ways are tried. The tokenizer alone carries state from one call to the next, so the order
 * of its calls matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log/UCfgStr.h"

namespace {

TEST(UCfgStr, StrlcpyBoundsAndReturnsSourceLength) {
  struct Case {
    const char* src;
    int size;
    const char* want;
    // The full source length, whatever was copied, so a result of size or more means the text was
    // cut: "abcdef" into 4 bytes leaves "abc" and returns 6.
    int ret;
  } cases[] = {
      {"abc", 10, "abc", 3}, {"abcdef", 4, "abc", 6}, {"abc", 1, "", 3}, {"", 5, "", 0}, {"abc", 4, "abc", 3},
  };
  for (const auto& c : cases) {
    char dst[16];
    // The filler makes a missing terminator visible, since the compare would then run into the X
    // characters.
    std::memset(dst, 'X', sizeof dst);
    EXPECT_EQ(uCfgStrlcpy(dst, c.src, c.size), c.ret) << c.src;
    EXPECT_STREQ(dst, c.want) << c.src;
  }
  char dst[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(uCfgStrlcpy(dst, "abc", 0), 3);
  EXPECT_EQ(dst[0], 'X');  // size 0 writes nothing
  EXPECT_EQ(uCfgStrlcpy(nullptr, "a", 2), -1);
  EXPECT_EQ(uCfgStrlcpy(dst, nullptr, 2), -1);
}

TEST(UCfgStr, IsDelim) {
  EXPECT_EQ(uCfgIsDelim(' ', " \t"), 1);
  EXPECT_EQ(uCfgIsDelim('\t', " \t"), 1);
  EXPECT_EQ(uCfgIsDelim('a', " \t"), 0);
  // The terminator ends the delimiter list and is not a member of it, although strchr() would find
  // it there.
  EXPECT_EQ(uCfgIsDelim('\0', " \t"), 0);
}

TEST(UCfgStr, StrtokScansAPrivateCopy) {
  const char text[] = " a  b ";
  // Leading, repeated and trailing delimiters are skipped, so this text has two tokens and no
  // empty one.
  EXPECT_STREQ(uCfgStrtok(text, " "), "a");
  EXPECT_STREQ(uCfgStrtok(nullptr, " "), "b");
  EXPECT_EQ(uCfgStrtok(nullptr, " "), nullptr);
  EXPECT_EQ(uCfgStrtok(nullptr, " "), nullptr);
  EXPECT_STREQ(text, " a  b ");  // the caller's text is never changed
  // A new text restarts the scan, with other delimiters.
  EXPECT_STREQ(uCfgStrtok("x,y;z", ",;"), "x");
  // The scan of "x,y;z" still had two tokens left. The new text drops them.
  EXPECT_STREQ(uCfgStrtok("p q", " "), "p");
  EXPECT_STREQ(uCfgStrtok(nullptr, " "), "q");
  EXPECT_EQ(uCfgStrtok("   ", " "), nullptr);
  // Longest accepted text, then one too long (refused, scan ended).
  std::string big(kCfgStrtokMax, 'k');
  EXPECT_EQ(std::string(uCfgStrtok(big.c_str(), " ")), big);
  std::string tooBig(kCfgStrtokMax + 1, 'k');
  EXPECT_EQ(uCfgStrtok(tooBig.c_str(), " "), nullptr);
  // The refused text leaves nothing behind to continue with, neither its own start nor the text
  // before it.
  EXPECT_EQ(uCfgStrtok(nullptr, " "), nullptr);
}

TEST(UCfgStr, RTrimBlank) {
  struct Case {
    const char* in;
    // Only spaces go, so the tab in "x\t " stays, and a text of nothing but spaces keeps its first
    // one.
    const char* out;
  } cases[] = {{"ab  ", "ab"}, {"   ", " "}, {"a b", "a b"}, {"", ""}, {"x\t ", "x\t"}};
  for (const auto& c : cases) {
    char buf[16];
    std::strcpy(buf, c.in);
    uCfgRTrimBlank(buf);
    EXPECT_STREQ(buf, c.out) << "[" << c.in << "]";
  }
}

TEST(UCfgStr, TrimStripsBlanksAndOneQuotePerSide) {
  struct Case {
    const char* in;
    const char* trim;
    const char* quote;
    const char* out;
  } cases[] = {
      {"  \"x y\"  ", " ", "\"", "x y"},
      {"  x y  ", " ", nullptr, "x y"},
      {"\"\"a\"\"", " ", "\"", "\"a\""},
      {" \t a\t", " \t", nullptr, "a"},
      {"    ", " ", nullptr, ""},
      {"abc", " ", "'", "abc"},
  };
  // Blanks go first and then at most one quote from each side, so two quotes around a leave one
  // pair in place.
  for (const auto& c : cases) {
    char out[64];
    const char* r = uCfgTrim(c.in, c.trim, c.quote, out, sizeof out);
    ASSERT_NE(r, nullptr) << c.in;
    EXPECT_STREQ(r, c.out) << c.in;
    const char* r2 = uCfgTrim(c.in, c.trim, c.quote, nullptr, 0);
    ASSERT_NE(r2, nullptr) << c.in;
    EXPECT_STREQ(r2, c.out) << c.in;
  }
}

TEST(UCfgStr, TrimRefusesTextsThatDoNotFit) {
  std::string fits(kCfgTrimBufSize - 2, 'a');  // 254 characters
  ASSERT_NE(uCfgTrim(fits.c_str(), " ", nullptr, nullptr, 0), nullptr);
  // One character more, 255, is refused although it would just fill the buffer together with its
  // terminator.
  std::string tooLong(kCfgTrimBufSize - 1, 'a');
  EXPECT_EQ(uCfgTrim(tooLong.c_str(), " ", nullptr, nullptr, 0), nullptr);
  char small[4];
  // Four characters remain and need five bytes, one more than there are. The next text leaves two
  // and fits.
  EXPECT_EQ(uCfgTrim(" abcd ", " ", nullptr, small, sizeof small), nullptr);
  EXPECT_STREQ(uCfgTrim(" ab", " ", nullptr, small, sizeof small), "ab");
}

TEST(UCfgStr, SplitIntoFields) {
  char* f[4];
  char work[32];
  // Empty fields are skipped here, and the unused fourth slot points to an empty text instead of
  // being null.
  EXPECT_EQ(uCfgSplit(",,a,,b,c,,", f, 4, work, sizeof work, ","), 3);
  EXPECT_STREQ(f[0], "a");
  EXPECT_STREQ(f[1], "b");
  EXPECT_STREQ(f[2], "c");
  EXPECT_STREQ(f[3], "");
  // The count stops at the slots available, and the last slot holds "b" alone, not the rest of the
  // text.
  EXPECT_EQ(uCfgSplit("a b c d e", f, 2, nullptr, 0, " "), 2);
  EXPECT_STREQ(f[1], "b");
  EXPECT_EQ(uCfgSplit("", f, 4, nullptr, 0, " "), 0);
  EXPECT_STREQ(f[0], "");
  // The work area must hold the text.
  EXPECT_EQ(uCfgSplit("abcdef", f, 4, work, 4, " "), 0);
  EXPECT_STREQ(f[0], "");
  // As many characters as the built-in work area has bytes leave no room for the terminator.
  std::string big(kCfgSplitBufSize, 'x');
  EXPECT_EQ(uCfgSplit(big.c_str(), f, 4, nullptr, 0, " "), 0);
}

TEST(UCfgStr, CaseChanges) {
  char s[] = "aZ09_-mQ";
  uCfgToUpper(s);
  EXPECT_STREQ(s, "AZ09_-MQ");
  uCfgToLower(s);
  EXPECT_STREQ(s, "az09_-mq");
}

TEST(UCfgStr, NthToken) {
  struct Case {
    const char* text;
    const char* delim;
    int n;
    const char* want;  // null: no such field
  } cases[] = {
      {"a,,c", ",", 0, "a"}, {"a,,c", ",", 1, ""}, {"a,,c", ",", 2, "c"}, {"a,,c", ",", 3, nullptr},
      {"whole", ",", 0, "whole"}, {"x;y", ";,", 1, "y"}, {"a,b", ",", -1, nullptr}, {"", ",", 0, ""},
  };
  // Unlike the tokenizer and the splitter, this lookup counts empty fields: field 1 of "a,,c" is
  // "" and "c" is field 2. An empty text has one empty field, and null means past the end or a
  // negative index.
  for (const auto& c : cases) {
    const char* r = uCfgGetNthToken(c.text, c.delim, c.n);
    if (!c.want)
      EXPECT_EQ(r, nullptr) << c.text << " " << c.n;
    else {
      ASSERT_NE(r, nullptr) << c.text << " " << c.n;
      EXPECT_STREQ(r, c.want) << c.text << " " << c.n;
    }
  }
  EXPECT_STREQ(uCfgGetNthCommaToken("1,2,3", 2), "3");
  // The limit holds for the field asked for, not for the whole text: field 1 is too long, yet
  // field 0 of the same text is still found.
  std::string longField = "a," + std::string(kCfgNthBufSize, 'z');
  EXPECT_EQ(uCfgGetNthCommaToken(longField.c_str(), 1), nullptr);
  EXPECT_STREQ(uCfgGetNthCommaToken(longField.c_str(), 0), "a");
}

}  // namespace
