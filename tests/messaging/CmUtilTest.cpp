// Link types, port windows, block ids and the small text, address and file
// helpers of the common block services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CeTestEnv.h"
#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULog.h"
#include "log/ULogState.h"
#include "log/USwc.h"
#include "messaging/CmUtil.h"

namespace {

// Gives each test its own root directory with the board and system files, which the tests write or
// remove before calling a helper, and sends the log to a file in that root. Results are mostly
// compared in tables of cases; where a failure shares its return value with a valid result, the
// logged line tells the two apart. The log state is saved before it is redirected and restored
// before the root is deleted, because the log file lies inside it.
class CmUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = new CeTestRoot();
    logPath = root->path() + "/cmutil.log";
    savedLog.save();
    gwtest::captureLog(logPath, LOG_CRIT | LOG_MAJ | LOG_MIN | LOG_WARN | LOG_INFO);
  }
  void TearDown() override {
    savedLog.restore();
    delete root;
  }
  std::string log() { return gwtest::readFile(logPath); }
  // Opening with trunc empties the file, and the temporary stream closes it at once. Tests call
  // this so that a line from an earlier case cannot satisfy a later search.
  void clearLog() { std::ofstream(logPath, std::ios::trunc); }
  // The result of remove() is ignored, so a file that is not there is no error.
  void removeFile(const std::string& rel) { std::remove((root->path() + "/" + rel).c_str()); }

  CeTestRoot* root = nullptr;
  std::string logPath;
  gwtest::SavedLog savedLog;
};

}  // namespace

TEST_F(CmUtilTest, LinkTypeFromSystemTypeAndBoardFiles) {
  // For system type 3 the link is the ECU number itself, with 7 refused. For types 4 and 5 it is
  // the PRU number plus 6, so 3 gives 9 and 4 gives 10, while 0 and 5 are refused. Blanks before
  // the number and text after it do no harm, and an empty file is reported differently from a
  // missing one.
  struct Case {
    int sysType;
    const char* pru;  // content of pru_info, null: no file
    const char* ecu;  // content of ecu_info, null: no file
    int link;
    const char* logged;  // expected line, or null
  } cases[] = {
      {1, nullptr, nullptr, LINK_NPU, nullptr},
      {2, nullptr, nullptr, 0, nullptr},
      {3, nullptr, "1\n", 1, nullptr},
      {3, nullptr, "  6 trailing\n", 6, nullptr},
      {3, nullptr, "7\n", -1, "invalid ECU Number  : 7"},
      {3, nullptr, nullptr, -1, "Error :Cannot open ECU information"},
      {3, nullptr, "", -1, "Error : Cannot read ECU information"},
      {4, "3\n", nullptr, 9, nullptr},
      {5, "1", nullptr, 7, nullptr},
      {5, "4\n", nullptr, 10, nullptr},
      {4, "5\n", nullptr, -1, "[cmUtilGetLinkType] invalid PRU Number  : 5"},
      {4, "0\n", nullptr, -1, "invalid PRU Number  : 0"},
      {4, nullptr, nullptr, -1, "Error :Cannot open PRU information"},
      {6, nullptr, nullptr, 11, nullptr},
      {100, nullptr, nullptr, LINK_ALL, nullptr},
      {110, nullptr, nullptr, 12, nullptr},
      {200, nullptr, nullptr, 200, nullptr},
      {7, nullptr, nullptr, -1, "[cmUtilGetLinkType] unknown Link Num : -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sysType " << c.sysType << " pru " << (c.pru ? c.pru : "-") << " ecu "
                                    << (c.ecu ? c.ecu : "-"));
    // Both files go before each case, so a null entry really means no file and nothing is left
    // from the row before.
    removeFile("GW/config/pru_info");
    removeFile("GW/config/ecu_info");
    if (c.pru) root->writeFile("GW/config/pru_info", c.pru);
    if (c.ecu) root->writeFile("GW/config/ecu_info", c.ecu);
    clearLog();
    EXPECT_EQ(cmUtilGetLinkType(c.sysType), c.link);
    if (c.logged) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
  }
}

TEST_F(CmUtilTest, DestPortWindows) {
  // Each board has 64 ports. Links 0 to 6 start at 0xA00 + 64 * link, links 7 to 10 at 0x900 + 64
  // * (link - 7), and link 11 at 0xCC0; link 6 port 63 is thus 0xB80 + 0x3F = 0xBBF. LINK_NPU goes
  // back to the port on the board, so 0x905 gives 5, and LINK_ALL swaps 0x00-0x3F with 0xA00-0xA3F
  // in both directions.
  struct Case {
    int link;
    uint16_t port;
    uint16_t out;
  } cases[] = {
      // board-local -> gateway-wide, every window's first and last port
      {0, 0, 0xA00},   {0, 63, 0xA3F},  {1, 0, 0xA40},   {2, 1, 0xA81},   {3, 63, 0xAFF},  {4, 0, 0xB00},
      {5, 2, 0xB42},   {6, 63, 0xBBF},  {7, 5, 0x905},   {8, 0, 0x940},   {9, 63, 0x9BF},  {10, 0, 0x9C0},
      {11, 0, 0xCC0},  {11, 63, 0xCFF},
      // a port beyond the board's 64 would land in another board's window
      {0, 64, 0xFFFF}, {6, 64, 0xFFFF}, {10, 0x40, 0xFFFF}, {11, 0xFFFF, 0xFFFF},
      // gateway-wide -> board-local
      {LINK_NPU, 0x905, 5},     {LINK_NPU, 0xA00, 0},     {LINK_NPU, 0xCFF, 63},   {LINK_NPU, 0xBBF, 63},
      {LINK_NPU, 0xBC0, 0xFFFF}, {LINK_NPU, 0x8FF, 0xFFFF}, {LINK_NPU, 0x20, 0xFFFF}, {LINK_NPU, 0xD00, 0xFFFF},
      {LINK_ALL, 0xA20, 0x20},  {LINK_ALL, 0x20, 0xA20},  {LINK_ALL, 0x3F, 0xA3F},  {LINK_ALL, 0x40, 0xFFFF},
      {LINK_ALL, 0xCBF, 0xFFFF},
      // no window at all
      {12, 0, 0xFFFF},  {200, 0, 0xFFFF}, {200, 0x905, 0xFFFF}, {-2, 1, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "link " << c.link << " port 0x" << std::hex << c.port);
    EXPECT_EQ(cmUtilGetDestPort(c.link, c.port), c.out);
  }
}

TEST_F(CmUtilTest, DestPortRefusalsAreLogged) {
  // One row for each kind of refusal. The port is logged as four hex digits, so 64 appears as
  // 0x0040.
  struct Case {
    int link;
    uint16_t port;
    const char* line;
  } cases[] = {
      {7, 64, "[cmUtilGetDestPort] Port(0x0040) out of Link(7) range"},
      {LINK_NPU, 0xBC0, "[cmUtilGetDestPort] Unknown LINK_NPU Port(0x0BC0)"},
      {LINK_ALL, 0x100, "[cmUtilGetDestPort] Unknown LINK_ALL Port(0x0100)"},
      {200, 3, "[cmUtilGetDestPort] Unknown Destination Link(200)"},
  };
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(cmUtilGetDestPort(c.link, c.port), kCmNoPort);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
}

TEST_F(CmUtilTest, DestLinkOfPort) {
  // An unknown port also returns 0, the same as link 0, so the logged line is the only sign of a
  // refusal. 0xBC0 lies just behind the window of link 6 and 0xD00 just behind that of link 11.
  struct Case {
    uint16_t port;
    int link;
    bool unknown;
  } cases[] = {
      {0xA10, 0, false}, {0xA40, 1, false}, {0xBBF, 6, false}, {0x900, 7, false}, {0x9FF, 10, false},
      {0xCC0, 11, false}, {0x100, 0, true}, {0xBC0, 0, true},  {0xD00, 0, true},
  };
  for (const Case& c : cases) {
    clearLog();
    EXPECT_EQ(cmUtilGetDestLink(c.port), c.link) << c.port;
    EXPECT_EQ(log().find("unknown dstPort") != std::string::npos, c.unknown) << c.port;
  }
  // Each window translates back to its own link type.
  for (int link = 0; link < kCmLinkWindowCount; link++) {
    // Port 17 fits in all windows: for link 7 it becomes 0x911, which must lead back to link 7 and
    // to 17.
    EXPECT_EQ(cmUtilGetDestLink(cmUtilGetDestPort(link, 17)), link);
    EXPECT_EQ(cmUtilGetDestPort(LINK_NPU, cmUtilGetDestPort(link, 17)), 17);
  }
}

TEST_F(CmUtilTest, CapacityAndLanguageFiles) {
  // The same text goes into both files. As a capacity, 3 is taken while 0, 6 and words give 0. As
  // an encoding, UTF-8 gives 0, EUC-KR 1 and anything else 2; UTF-8 wins if both appear, and the
  // last row shows that the second line is not looked at.
  struct Case {
    const char* text;  // null: no file
    int capacity;
    int encoding;
  } cases[] = {
      {nullptr, 0, 2}, {"", 0, 2},          {"3\n", 3, 2},        {"6\n", 0, 2},
      {"0", 0, 2},     {"LANG=UTF-8\n", 0, 0}, {"EUC-KR\n", 0, 1}, {"EUC-KR UTF-8\n", 0, 0},
      {"latin1\nUTF-8\n", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    removeFile("var/TLK/db_init_info");
    removeFile("var/TLK/lang_encoding");
    if (c.text) {
      root->writeFile("var/TLK/db_init_info", c.text);
      root->writeFile("var/TLK/lang_encoding", c.text);
    }
    EXPECT_EQ(cmUtilGetCapacity(), c.capacity);
    EXPECT_EQ(GetLangEncoding(), c.encoding);
  }
}

TEST_F(CmUtilTest, BlockEntityIds) {
  SwcBlkInfo info;
  EXPECT_EQ(cmUtilLoadBlkInfo("ACALLB", nullptr), 0);
  // The lower-case name finds the same block as "ACALLB" would.
  ASSERT_EQ(cmUtilLoadBlkInfo("acallb", &info), 1);
  EXPECT_EQ(info.entId, entOf(kSys1, kBlkCallb, 0));
  // An instance above 255 or below 0 gives 0 instead of being cut to size: 0x10001 reduced to its
  // low bits would pass for instance 1.
  struct Case {
    const char* name;
    int inst;
    uint32_t ent;
  } cases[] = {
      {"ATOLV", 0, entOf(kSys1, kBlkTolv, 0)},   {"ATOLV", 2, entOf(kSys1, kBlkTolv, 2)},
      {"AKESTO", 255, entOf(kSys1, kBlkKesto, 255)}, {"ATOLV", 256, 0},
      {"ATOLV", 0x10001, 0},                     {"ATOLV", -1, 0},
      {"ANOBODY", 0, 0},                         {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.name ? c.name : "(null)") << " " << c.inst);
    EXPECT_EQ(cmUtilGetBlkEntID(c.name, c.inst), c.ent);
  }
  clearLog();
  cmUtilGetBlkEntID("ANOBODY", 0);
  EXPECT_NE(log().find("cmUtilLoadBlkInfo() >> Fail at uSwcGetBlkInfo(ANOBODY)"), std::string::npos);
}

TEST_F(CmUtilTest, SharedMemoryKeys) {
  // Appending keeps the sections the fixture wrote, and the temporary stream is closed at the end
  // of the statement, so the text is on disk before GetShmKey() reads it. Keys are hex without a
  // prefix, in either case.
  std::ofstream(root->path() + "/GW/config/SYS_INFO.ini", std::ios::app) << "[SHM_KEY]\nTOLV_SHM 1a2B\nBAD zz\n";
  EXPECT_EQ(GetShmKey("TOLV_SHM"), 0x1a2b);
  EXPECT_EQ(GetShmKey("BAD"), 0);
  clearLog();
  // 0 stands for both a bad and a missing key; here the log is checked for the line that names the
  // missing one.
  EXPECT_EQ(GetShmKey("MISSING"), 0);
  EXPECT_NE(log().find("GetShmKey() : Read Error ShmName=MISSING"), std::string::npos);
}

TEST_F(CmUtilTest, DottedAddressValidation) {
  // Four numbers up to 255 and nothing around them, not even a leading blank. Leading zeros are
  // accepted in "0004", but the overlong last part of the final row is refused.
  struct Case {
    const char* text;
    int ok;
  } cases[] = {
      {"192.168.0.1", 1}, {"0.0.0.0", 1},     {"255.255.255.255", 1}, {"1.2.3", 0},
      {"1.2.3.4.5", 0},   {"1.2.3.256", 0},   {"1..3.4", 0},          {"1.2.3.", 0},
      {".1.2.3", 0},      {"1.2.#.4", 0},     {"1.2.*.4", 0},         {"1.2.3.4x", 0},
      {"", 0},            {nullptr, 0},       {" 1.2.3.4", 0},        {"1.2.3.0004", 1},
      {"00001.2.3.4567890123456789", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(cmUtilIsIpv4Str(c.text), c.ok) << (c.text ? c.text : "(null)");
  // The first part lands in the top byte. The cast is needed for addresses from 128 up, whose int
  // value is negative.
  EXPECT_EQ(static_cast<uint32_t>(cmUtilIpStrToInt("10.1.2.3")), 0x0A010203u);
  EXPECT_EQ(static_cast<uint32_t>(cmUtilIpStrToInt("192.168.0.1")), 0xC0A80001u);
  // Parts that are missing count as 0 at the end, unlike inet_aton(), which reads "10.1" as
  // 10.0.0.1.
  EXPECT_EQ(cmUtilIpStrToInt("10.1"), 0x0A010000);
  EXPECT_EQ(cmUtilIpStrToInt(nullptr), -1000);
}

TEST_F(CmUtilTest, AddressTexts) {
  // The old content shows whether a call wrote anything: a null or malformed host leaves it alone,
  // while an empty one gives 0.0.0.0. 16 bytes hold the longest dotted address and its end.
  char out[16] = "untouched";
  cmUtilGetIpStrFromHost(nullptr, out);
  EXPECT_STREQ(out, "untouched");
  cmUtilGetIpStrFromHost("no..such.host", out);  // refused before any resolver is asked
  EXPECT_STREQ(out, "untouched");
  cmUtilGetIpStrFromHost("", out);
  EXPECT_STREQ(out, "0.0.0.0");
  cmUtilGetIpStrFromHost("127.0.0.5", out);
  EXPECT_STREQ(out, "127.0.0.5");
  cmUtilGetIpStrFromHost("localhost", out);
  EXPECT_STREQ(out, "127.0.0.1");

  struct sockaddr_in in4;
  std::memset(&in4, 0, sizeof(in4));
  in4.sin_family = AF_INET;
  in4.sin_port = htons(9096);
  inet_pton(AF_INET, "10.20.30.40", &in4.sin_addr);
  EXPECT_STREQ(cmUtilGetInAddrStr(&in4), "10.20.30.40");
  struct sockaddr_storage st;
  std::memset(&st, 0, sizeof(st));
  std::memcpy(&st, &in4, sizeof(in4));
  EXPECT_STREQ(cmUtilGetSockAddr(&st), "10.20.30.40");
  struct sockaddr_in6 in6;
  std::memset(&in6, 0, sizeof(in6));
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
  std::memset(&st, 0, sizeof(st));
  std::memcpy(&st, &in6, sizeof(in6));
  EXPECT_STREQ(cmUtilGetSockAddr(&st), "fe80::1");
  // Only the family changes and the IPv6 bytes stay in place, so the empty result comes from the
  // family alone.
  st.ss_family = AF_UNIX;
  EXPECT_STREQ(cmUtilGetSockAddr(&st), "");
  EXPECT_STREQ(cmUtilGetSockAddr(nullptr), "");

  EXPECT_STREQ(cmUtilGetAddrStrFromHost("127.0.0.1", 2), "127.0.0.1");
  EXPECT_STREQ(cmUtilGetAddrStrFromHost("", 2), "");
  EXPECT_STREQ(cmUtilGetAddrStrFromHost(nullptr, 0), "");
  EXPECT_EQ(cmUtil_IsValidAddr(AF_INET, "127.0.0.1"), 1);
  EXPECT_EQ(cmUtil_IsValidAddr(AF_INET, "::1"), 0);
  EXPECT_EQ(cmUtil_IsValidAddr(AF_UNIX, "127.0.0.1"), 0);
  EXPECT_EQ(cmUtil_IsValidAddr(AF_INET, ""), 0);

  // The own component of the fixture is 127.0.0.4, an address of no
  // interface here: no netmask.
  EXPECT_EQ(cmUtilIsSameSubnet("10.0.0.1", "0.0.0.0"), 1);
  EXPECT_EQ(cmUtilIsSameSubnet("10.0.0.1", "255.0.0.0"), 0);
  EXPECT_EQ(cmUtilIsSameSubnet("127.9.9.9", "255.0.0.0"), 1);
  char mask[kCmAddrStrLen] = "kept";
  cmUtilGetNetmaskStr(mask);
  EXPECT_STREQ(mask, "kept");
}

TEST_F(CmUtilTest, ReplaceAndHexTexts) {
  // The length counts the end of the string and adds the size difference for each match, also when
  // the text shrinks: "aXXbXXc" needs 7 + 1 + 2 * 2 = 12, though the result takes 4. Matches are
  // taken from the left without overlap, so "aaa" becomes "ba", and an empty search text matches
  // nothing.
  struct Case {
    const char* text;
    const char* search;
    const char* repl;
    const char* out;
    int len;
  } cases[] = {
      {"aXbXc", "X", "YY", "aYYbYYc", 8},
      {"aXbXc", "X", "Z", "aZbZc", 6},
      {"aXXbXXc", "XX", "", "abc", 12},  // the length is an upper bound for shorter texts
      {"aaa", "aa", "b", "ba", 5},
      {"abc", "", "Q", "abc", 4},
      {"", "X", "YY", "", 1},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_STREQ(cmUtilStrReplace(out, c.text, c.search, c.repl), c.out);
    int need = cmUtilStrReplaceLen(c.text, c.search, c.repl);
    EXPECT_EQ(need, c.len) << c.text;
    EXPECT_GE(need, static_cast<int>(std::strlen(c.out)) + 1);
  }
  // 0x80 and 0xff would print extra digits if they were handled as negative chars. Five bytes need
  // 10 digits and the end, 11 of the 16 bytes.
  const unsigned char bytes[] = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  char hex[16];
  std::memset(hex, 'Z', sizeof(hex));
  cmUtilToHexStr(bytes, hex, 5);
  EXPECT_STREQ(hex, "007f80ff0a");
  std::memset(hex, 'Z', sizeof(hex));
  cmUtilToHexStr(bytes, hex, 0);
  // With a length of 0 not even the end of the string is written.
  EXPECT_EQ(hex[0], 'Z');
}

TEST_F(CmUtilTest, TimeZoneFromDateCommand) {
  // A stand-in date on PATH prints the line that "date -R" would.
  std::string bin = root->path() + "/bin";
  const char* oldPath = std::getenv("PATH");
  // Copied at once, because setenv() below may invalidate the pointer from getenv().
  std::string savedPath = oldPath ? oldPath : "";
  setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
  struct Case {
    const char* line;
    int found;
    int idx;  // RelativeTimeIdx afterwards
  } cases[] = {
      {"Tue, 15 Dec 2026 21:13:48 +0900", 1, 9},
      {"Tue, 15 Dec 2026 21:13:48 -0330\r", 1, 30},
      {"Tue, 15 Dec 2026 21:13:48 +0000", 1, 0},
      {"Tue, 15 Dec 2026 21:13:48 +0545", 0, 0},  // not in the table: index kept
      {"garbage", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line is put between single quotes for the shell, so it must not contain one itself. The
    // script has to be executable, hence the chmod() after it.
    root->writeFile("bin/date", std::string("#!/bin/sh\nprintf '%s\\n' '") + c.line + "'\n");
    chmod((bin + "/date").c_str(), 0755);
    EXPECT_EQ(GetTimeZoneInfo(), c.found);
    EXPECT_EQ(RelativeTimeIdx, c.idx);
  }
  EXPECT_STREQ(RelativeTimeTable[RelativeTimeIdx].region, "London");
  EXPECT_STREQ(RelativeTimeTable[9].region, "Seoul, Tokyo");
  // A date command that fails and prints nothing gives 0, the same as an unknown offset, but with
  // a line in the log.
  root->writeFile("bin/date", "#!/bin/sh\nexit 1\n");
  chmod((bin + "/date").c_str(), 0755);
  clearLog();
  EXPECT_EQ(GetTimeZoneInfo(), 0);
  EXPECT_NE(log().find("[GetTimeZoneInfo] Cannot Get Time Zone Information Data"), std::string::npos);
  // PATH belongs to the whole process, so later tests need the old value back. The checks above
  // are all EXPECTs, which do not leave the test early, so this line is reached even after a
  // failed one.
  setenv("PATH", savedPath.c_str(), 1);
}
