/*
 * Tests secUtilBase64Encode by its text, its reported length and a trip back through
 * secUtilBase64Decode. Fixed vectors pin the text itself, a byte sweep covers the 256 values, and
 * the last test covers a negative length and null pointers. Sentinel values put into buffers and
 * lengths beforehand show what a call wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log/CfgTestUtil.h"
#include "sec/SecTestUtil.h"
#include "sec/SecUtil.h"

using cfgtest::LogCapture;
using sectest::Bytes;

namespace {

// RFC 4648 section 10, encoded and decoded back through the decoder.
TEST(SecUtilBase64Encode, Rfc4648VectorsBothWays) {
  struct Case {
    const char* plain;
    const char* text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    const int n = static_cast<int>(std::strlen(c.plain));
    char text[16];
    std::memset(text, '#', sizeof text);
    int len = -1;
    ASSERT_EQ(secUtilBase64Encode(reinterpret_cast<const unsigned char*>(c.plain), n, text, &len), 1) << c.plain;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(len, static_cast<int>(std::strlen(c.text)));
    EXPECT_EQ(text[len + 1], '#') << "writes only the text and its zero byte";

    unsigned char back[16];
    int m = -1;
    // The encoder accepts empty input but the decoder refuses it, so this row ends before the
    // comparison below.
    if (n == 0) {
      LogCapture cap;
      EXPECT_EQ(secUtilBase64Decode(text, len, back, &m), 0) << "the empty text does not decode";
      continue;
    }
    ASSERT_EQ(secUtilBase64Decode(text, len, back, &m), 1) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), static_cast<size_t>(m)), c.plain);
  }
}

TEST(SecUtilBase64Encode, EveryByteValueRoundTrips) {
  for (int n : {1, 2, 3, 254, 255, 256}) {
    Bytes in(static_cast<size_t>(n));
    // Counting down from 255 puts each byte value into the 256-byte input once.
    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<unsigned char>(255 - i);
    // Each started group of three bytes takes four characters, plus the zero byte: 254 bytes give
    // 256 / 3 * 4 = 340, so 341.
    std::string text(static_cast<size_t>((n + 2) / 3 * 4 + 1), '#');
    int len = -1;
    ASSERT_EQ(secUtilBase64Encode(in.data(), n, &text[0], &len), 1);
    EXPECT_EQ(len, (n + 2) / 3 * 4);
    // The decoder writes whole groups, so even one input byte needs room for three; m then trims
    // the padding.
    Bytes back(static_cast<size_t>(len / 4 * 3));
    int m = -1;
    ASSERT_EQ(secUtilBase64Decode(text.data(), len, back.data(), &m), 1) << n;
    back.resize(static_cast<size_t>(m));
    EXPECT_EQ(back, in) << n;
  }
}

TEST(SecUtilBase64Encode, EmptyAndMissing) {
  const unsigned char b[1] = {0};
  char text[4] = "xyz";
  int len = 9;
  // A negative length counts as empty input and succeeds, whereas a null pointer fails and leaves
  // len alone.
  EXPECT_EQ(secUtilBase64Encode(b, -3, text, &len), 1);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(text[0], '\0');

  LogCapture cap;
  len = 9;
  EXPECT_EQ(secUtilBase64Encode(nullptr, 1, text, &len), 0);
  EXPECT_EQ(secUtilBase64Encode(b, 1, nullptr, &len), 0);
  EXPECT_EQ(secUtilBase64Encode(b, 1, text, nullptr), 0);
  EXPECT_EQ(len, 9);
  EXPECT_NE(cap.text().find("secUtilBase64Encode : null input"), std::string::npos) << cap.text();
}

}  // namespace
