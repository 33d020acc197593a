// Texts from outside the process in a log line: control bytes, bytes above
// ASCII and the backslash escaped, printable ASCII unchanged, the bounded
// and the counted forms, and a forged line that stays inside its own line.
#include <sstream>
#include <vector>

#include "ULogTestUtil.h"
#include "log/ULogPeerText.h"

using namespace ulogtest;

namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(LogPeerText, EscapesEveryByteOutsidePrintableAscii) {
  const Case cases[] = {
      {"printable ascii", "/pkg/jvx-sys-2.4.0.6.tgz ~!@#$%^&*()[]{}", "/pkg/jvx-sys-2.4.0.6.tgz ~!@#$%^&*()[]{}"},
      {"empty", "", ""},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
      {"delete and high bytes", std::string("\x7f\x80\x9b\xff"), "\\x7f\\x80\\x9b\\xff"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"nul inside", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uLogPeerText(c.in), c.want);
    if (c.in.find('\0') == std::string::npos) {
      EXPECT_EQ(uLogPeerText(c.in.c_str()), c.want);
    }
  }
  EXPECT_EQ(uLogPeerText(static_cast<const char*>(nullptr)), "");
}

TEST(LogPeerText, BoundedFormStopsAtTheBoundOrTheFirstNul) {
  // A record field that fills its bytes with no NUL at the end.
  const char field[4] = {'a', '\n', 'b', 'c'};
  EXPECT_EQ(uLogPeerText(field, sizeof field), "a\\nbc");
  EXPECT_EQ(uLogPeerText(field, 2), "a\\n");
  const char padded[6] = {'x', '\r', '\0', 'y', 'z', '\0'};
  EXPECT_EQ(uLogPeerText(padded, sizeof padded), "x\\r");
  EXPECT_EQ(uLogPeerText(nullptr, 4), "");
}

class LogPeerLine : public LogFixture {};

// Whatever a text holds, the logger writes one line for it, and no line of
// the log begins with what the text tried to forge.
TEST_F(LogPeerLine, ForgedLineStaysInsideItsLine) {
  logLev = ulog::FILE | LOG_DEB0;
  const std::string forged = "14:08:00.0000 CRI [kestoTcpInit] FORGED";
  const std::vector<std::string> texts = {"/x\n" + forged, "/x\r\n" + forged, "/x\r" + forged,
                                          "/x\x1b[1G" + forged, std::string("/x\0\n", 4) + forged};
  for (const std::string& t : texts) ULOG(LOG_DEB0, APP, "[procUpgradeMessage] File: [%s]", uLogPeerText(t).c_str());
  std::string log = logText();
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_EQ(line.rfind("13:45:07.0421 DB0 [procUpgradeMessage] File: [/x", 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_EQ(n, static_cast<int>(texts.size())) << log;
}

}  // namespace
