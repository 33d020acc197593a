// The SYS_INFO.ini section reader and its hexadecimal numbers.
#include <climits>
#include <vector>

#include "USwcTestUtil.h"

using swctest::SwcFixture;

namespace {

// "key:v1,v2" per item.
std::vector<std::string> section(const char* name) {
  int count = -1;
  SwcIniItem* items = IN_GetSection(name, &count);
  std::vector<std::string> out;
  if (!items) {
    EXPECT_EQ(count, 0);
    return out;
  }
  for (int i = 0; i < count; ++i) {
    std::string s = std::string(items[i].key) + ":";
    for (int v = 0; v < items[i].valCount; ++v) s += (v ? "," : "") + std::string(items[i].values[v]);
    EXPECT_STREQ(items[i].secName, name);
    out.push_back(s);
  }
  IN_FreeSection(items, count);
  return out;
}

using Items = std::vector<std::string>;

}  // namespace

TEST_F(SwcFixture, SectionLineRules) {
  writeMap(
      "K0 before any header\n"
      "[A]\n"
      "  # a comment line\n"
      "\n"
      "k1 v1\tv2   # trailing words\n"
      "k2\n"                 // a key alone is no item
      "k3 #only comment\n"   // an item without values
      "[ B ]\n"              // blanks inside: an item of A
      "[Empty]\n"
      "[A]\n"                // same name again before an outside item: continues
      "k4 v4\n"
      "[b]\n"
      "x 1\n"
      "[a]\n"                // after an outside item: not read
      "k5 v5\n");
  EXPECT_EQ(section("a"), (Items{"k1:v1,v2", "k3:", "[:B,]", "k4:v4"}));
  EXPECT_EQ(section("B"), (Items{"x:1"}));
  EXPECT_EQ(section("missing"), Items{});
  int count = 7;
  EXPECT_EQ(IN_GetSection("", &count), nullptr);
  EXPECT_EQ(count, 7);  // untouched for an empty name
  EXPECT_EQ(IN_GetSection(nullptr, &count), nullptr);
  EXPECT_EQ(SWC_iniFile, nullptr);  // closed after every read
}

TEST_F(SwcFixture, CrlfLineEndsReadLikeLf) {
  writeMap("[SYSTEM]\r\nNPU 1 localhost\r\nlast 0x10\r");
  EXPECT_EQ(section("SYSTEM"), (Items{"NPU:1,localhost", "last:0x10"}));
  EXPECT_EQ(IN_GetHexValue("SYSTEM", "last"), 16);
}

TEST_F(SwcFixture, SectionTokenLimit) {
  std::string ok = "k";
  for (int i = 0; i < SWC_MAX_ITEM_VALUES; ++i) ok += " v" + std::to_string(i);
  writeMap("[S]\nfirst 1\n" + ok + "\n");
  std::vector<std::string> items = section("S");
  ASSERT_EQ(items.size(), 2u);
  // One token more ends the whole reading with no result.
  writeMap("[S]\nfirst 1\n" + ok + " #extra\n");
  EXPECT_EQ(section("S"), Items{});
}

TEST_F(SwcFixture, LongNamesAreBounded) {
  std::string longKey(100, 'k');
  std::string longSec(100, 's');
  writeMap("[" + longSec + "]\n" + longKey + " v\n");
  int count = 0;
  // The header name is cut to 63 characters, and so is the key.
  SwcIniItem* items = IN_GetSection(longSec.substr(0, 63).c_str(), &count);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(items[0].key), longKey.substr(0, 63));
  IN_FreeSection(items, count);
}

TEST(SwcHex, HexTexts) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"3F", 63},        {"0x3F", 63},    {"0X3f", 63},  {"  \t3f", 63}, {"3F\r", 63},
      {"3F ", 63},       {"", 0},         {"0x", 0},     {"12G", -1},    {"1 2", -1},
      {"x3", -1},        {"7fffffff", INT_MAX},           {"80000000", -1}, {"0000000000ff", 255},
  };
  for (const Case& c : cases) EXPECT_EQ(IN_HexToInt(c.text), c.value) << "'" << c.text << "'";
}

TEST_F(SwcFixture, HexValueOfAKey) {
  writeMap("[H]\nA 0x1f\nB\tff # c\nC # none\n");
  EXPECT_EQ(IN_GetHexValue("H", "b"), 255);
  EXPECT_EQ(IN_GetHexValue("h", "A"), 31);
  EXPECT_EQ(IN_GetHexValue("H", "C"), 0);
  EXPECT_EQ(IN_GetHexValue("H", "Z"), 0);
  EXPECT_EQ(IN_GetHexValue("NOPE", "A"), 0);
  EXPECT_NE(log().find("Init read error: sec(NOPE)"), std::string::npos) << log();
}
