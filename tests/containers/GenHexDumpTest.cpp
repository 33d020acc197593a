/*
 * Pins the exact text of the hex dump: four bytes to a group, five groups to a line, and an
 * optional length header. Input bytes count up from 01, so a misplaced byte is visible in the
 * expected string. The remaining tests cover the length cut-off and the separate text kept for
 * each thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "containers/GenHexDump.h"

namespace {

std::vector<unsigned char> counting(size_t n) {
  std::vector<unsigned char> v(n + 1);  // never empty: data() stays non-null
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i + 1);
  return v;
}

TEST(GenHexDump, Layout) {
  struct {
    const char* name;
    size_t n;
    int header;
    const char* want;
  } cases[] = {
      {"five bytes", 5, 0, "01020304 05"},
      {"five bytes with header", 5, 1, "Hex Len (5)\n01020304 05"},
      {"nothing", 0, 0, ""},
      {"nothing with header", 0, 1, "Hex Len (0)\n"},
      {"one line", 20, 0, "01020304 05060708 090a0b0c 0d0e0f10 11121314"},
      {"21 bytes", 21, 0, "01020304 05060708 090a0b0c 0d0e0f10 11121314 \n15"},
      {"two lines and a bit", 45, 0,
       "01020304 05060708 090a0b0c 0d0e0f10 11121314 \n15161718 191a1b1c 1d1e1f20 21222324 25262728 \n"
       "292a2b2c 2d"},
  };
  for (auto& c : cases) {
    auto bytes = counting(c.n);
    EXPECT_EQ(std::string(genHexDump(bytes.data(), static_cast<unsigned>(c.n), c.header)), c.want) << c.name;
  }
  const unsigned char ff[] = {0xff, 0xa0};
  EXPECT_STREQ(genHexDump(ff, 2, 0), "ffa0");
  // Null input replaces the whole text, header included, unlike a valid pointer with length 0.
  EXPECT_STREQ(genHexDump(nullptr, 5, 1), "NULL Input");
}

TEST(GenHexDump, LongInputStopsPast2042Characters) {
  std::vector<unsigned char> bytes(5000, 0xab);
  std::string t = genHexDump(bytes.data(), 5000, 0);
  // 888 bytes make 2041 characters; the 889th takes the text to 2044.
  EXPECT_EQ(t.size(), 2044u);
  size_t digits = 0;
  for (char ch : t) digits += (ch == 'a' || ch == 'b');
  EXPECT_EQ(digits, 889u * 2);
  EXPECT_EQ(t.substr(t.size() - 3), " ab");

  std::string h = genHexDump(bytes.data(), 5000, 1);
  EXPECT_EQ(h.rfind("Hex Len (5000)\n", 0), 0u);
  // A step adds at most four characters: space, newline and two digits. Starting from no more than
  // 2042, the text ends at 2046 or less.
  EXPECT_LE(h.size(), 2046u);
  EXPECT_GT(h.size(), 2042u);
}

TEST(GenHexDump, EachThreadHasItsOwnText) {
  const unsigned char one = 1;
  const char* mine = genHexDump(&one, 1, 0);
  // Joining first ensures the other thread's dump has finished before this thread's text is read
  // again.
  std::thread([] {
    const unsigned char two = 2;
    genHexDump(&two, 1, 0);
  }).join();
  EXPECT_STREQ(mine, "01");
}

}  // namespace
