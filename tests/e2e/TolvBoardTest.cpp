// The tolv program on a simulated board: its start-up chain with the four
// fake local blocks, the board and line messages in and out, the DSP
// commands, the environment supervision and the maintenance console on TCP.
// The board's inputs (cards, supplies, temperature) are set from outside
// with gw_board_sim; what the line cards' drivers answer is checked only
// where it is the same on every run (the coefficient set's answer).
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "E2eEnv.h"
#include "common/GwTestUtil.h"

namespace {

using e2e::hexOf;
using e2e::Root;

constexpr int kWaitMs = 20000;

// A line message from a local block to tolv, as hex: head (port, total
// length, destination 0x30, the source's code, id, type) and payload.
std::string lineHex(unsigned src, unsigned id, unsigned port, unsigned len, unsigned type = 0,
                    const std::string& payload = "") {
  char head[40];
  std::snprintf(head, sizeof head, "7e80%04x%04x000030%02x%02x%02x", port, len, src, id, type);
  std::string h = std::string(head) + payload;
  h.resize(2 * len, '0');
  return h;
}

// A line message tolv sent to the configuration block, by its id: bytes
// 6-10 of the head as the peer's record shows them.
std::string toCfg(unsigned id) {
  char b[16];
  std::snprintf(b, sizeof b, "00002030%02x", id);
  return b;
}

// The maintenance console's client: one command at a time, each answer
// read whole. The console takes one received segment as one line and runs
// its lines one after the other, each to its end, before it reads the next.
// So a command is sent only when the one before has been answered whole,
// and after a command's answer has begun (or, for a silent command, after
// a quiet interval) a mark goes after it: the start of a slot the board
// has not, whose answer is kMarkAnswer and nothing else. No command under
// test answers that line (its slot number is the mark's own), so what came
// before it is the command's whole answer, whatever its handler or a
// card's driver added after the line the test waits for, a refusal too.
class Console {
 public:
  static constexpr const char* kMark = "SLOT START 255";
  static constexpr const char* kMarkAnswer = "SLOT Number Input Error. Input:255 MAX:4";

  ~Console() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(uint16_t port) {
    fd_ = gwtest::connectTo(port);
    return fd_ >= 0;
  }
  // Sends a command; its whole answer. `first` is text of a line the answer
  // surely holds (the mark is sent once it came); an empty `first` is a
  // command that may answer nothing: the mark goes after quietMs (scaled)
  // without a line. The waits are of kWaitMs each (scaled).
  std::vector<std::string> cmd(const std::string& line, const std::string& first, int quietMs = 300) {
    drain();
    if (!sendLine(line)) return {"<send failed>"};
    std::vector<std::string> out = first.empty() ? quiet(quietMs) : wait(first);
    if (first.empty() || has(out, first)) {
      if (!sendLine(kMark)) return {"<send failed>"};
      std::vector<std::string> rest = collect([](const std::string& l) { return l == kMarkAnswer; }, kWaitMs);
      if (!rest.empty() && rest.back() == kMarkAnswer) rest.pop_back();
      else rest.push_back("<no end of the answer>");
      out.insert(out.end(), rest.begin(), rest.end());
    }
    return out;
  }
  // The lines that come until one holds `text` (bounded), without a command.
  std::vector<std::string> wait(const std::string& text) {
    return collect([&](const std::string& l) { return l.find(text) != std::string::npos; }, kWaitMs);
  }

 private:
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  bool sendLine(const std::string& line) {
    std::string l = line + "\n";
    return ::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size());
  }
  // The lines until no line came for quietMs (scaled).
  std::vector<std::string> quiet(int quietMs) {
    std::vector<std::string> out;
    for (;;) {
      std::vector<std::string> more = collect([](const std::string&) { return false; }, quietMs, true);
      if (more.empty()) return out;
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  // The lines until one satisfies `last` (included) or ms (scaled) pass; with
  // `stopAfterLine`, ends after the first batch of lines that came.
  std::vector<std::string> collect(const std::function<bool(const std::string&)>& last, int ms,
                                   bool stopAfterLine = false) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(ms));
    std::vector<std::string> out;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        out.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (last(out.back())) return out;
      }
      if (stopAfterLine && !out.empty()) return out;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return out;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Drops what came between two commands (the traces of other work).
  void drain() {
    char b[4096];
    while (::recv(fd_, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    buf_.clear();
  }
  int fd_ = -1;
  std::string buf_;
};

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A board with a 4-port FXS card in slot 0 and a trunk card in slot 1, both
// supplies good and 35 degrees; tolv on it with its four local blocks.
class Board {
 public:
  Board() {
    for (const char* d : {"mnt", "mnt/nand0", "mnt/nand0/GW", "mnt/nand1", "mnt/nand1/GW"})
      ::mkdir(root.file(d).c_str(), 0755);
    root.setEnv("GW_SIM_BOARD", root.file("board"));
    cliPort = gwtest::freePort();
    root.setEnv("GW_CLI_PORT", std::to_string(cliPort));
    sim({"init"});
    sim({"card", "0", "0xF8"});
    sim({"card", "1", "0xF9"});
    sim({"supply", "0x0C"});
    sim({"temp", "35"});
  }
  // Runs gw_board_sim on the board; its standard output.
  std::string sim(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--file", root.file("board")};
    a.insert(a.end(), args.begin(), args.end());
    EXPECT_EQ(root.run(e2e::boardSimPath(), a, "sim", kWaitMs), 0) << args[0];
    return root.read("sim.out");
  }
  bool logs(const std::string& text, int n = 1) {
    return e2e::waitFor([&] { return gwtest::countOf(root.tolvLog(), text) >= n; }, kWaitMs);
  }
  bool recorded(const std::string& blk, const std::string& text, int n = 1, int ms = kWaitMs) {
    return e2e::waitFor([&] { return gwtest::countOf(root.read(blk + ".rec"), text) >= n; }, ms);
  }
  int count(const std::string& blk, const std::string& text) { return gwtest::countOf(root.read(blk + ".rec"), text); }
  // tolv and the blocks connected, the start-up notification sent.
  bool up() {
    root.start(e2e::tolvPath(), {"0"}, "tolv");
    if (!logs("[state=CeLISTENING][choice=Server]", 2)) return false;
    root.startPeer("ACFGB");
    root.startPeer("ADSPB");
    root.startPeer("ACALLB", {"request", "ATOLV", "0"});
    root.startPeer("APMB", {"startup", "ATOLV", "0"});
    for (const char* blk : {"ACFGB", "ACALLB", "ADSPB", "APMB"})
      if (!logs(std::string("[ceEntityStateChanged] ") + blk + "(0) Connected")) return false;
    return true;
  }
  void fromCfg(unsigned id, unsigned port, unsigned len, unsigned type = 0, const std::string& payload = "") {
    root.command("ACFGB", "sendhex ATOLV 0 0x06060001 " + lineHex(0x20, id, port, len, type, payload));
  }
  void fromCall(unsigned id, unsigned port, unsigned len, unsigned type = 0, const std::string& payload = "") {
    root.command("ACALLB", "sendhex ATOLV 0 0x06060001 " + lineHex(0x22, id, port, len, type, payload));
  }
  Root root;
  uint16_t cliPort = 0;
};

TEST(TolvBoard, StartUpChainConsoleMessagesAndSupervision) {
  Board b;
  ASSERT_TRUE(b.up()) << b.root.tolvLog();
  // The board back end, named once at start-up with its state file.
  EXPECT_EQ(gwtest::countOf(b.root.tolvLog(), "board back end: "), 1) << b.root.tolvLog();
  EXPECT_TRUE(b.logs("board back end: simulated board, state file " + b.root.file("board") + " (GW_SIM_BOARD)"));
  // Card typing at bring-up, from the card ID registers.
  EXPECT_TRUE(b.logs("SLOT 0 - 4SLU Card"));
  EXPECT_TRUE(b.logs("SLOT 1 - 4TRU Card"));
  EXPECT_TRUE(b.logs("SLOT 0x02 - NO Card"));

  // The link check answered: the boot-up report, then the console.
  ASSERT_TRUE(b.recorded("ACFGB", toCfg(0x41))) << b.root.read("ACFGB.rec");
  b.fromCfg(0x61, 0, 12);
  ASSERT_TRUE(b.recorded("ACFGB", toCfg(0x42))) << b.root.read("ACFGB.rec");
  ASSERT_TRUE(b.logs("CLI waiting connection request")) << b.root.tolvLog();
  Console con;
  ASSERT_TRUE(con.connect(b.cliPort));
  ASSERT_TRUE(b.logs("client connected"));

  // ---- the console's general commands
  std::vector<std::string> help = con.cmd("help", "POWERRESET SLOT");
  EXPECT_EQ(help.size(), 18u) << joined(help);
  EXPECT_EQ(help.front(), "WMEM ADDR BYTE");
  std::vector<std::string> param = con.cmd("SHOWPARAM", "hookFlashTime");
  EXPECT_TRUE(has(param, "hookOnTime   = 1000ms")) << joined(param);
  EXPECT_TRUE(has(param, "busyOnTime   = 500ms"));
  EXPECT_TRUE(has(param, "ringDetTime   = 100ms"));
  // A character the console does not take: refused once, and nothing run.
  EXPECT_EQ(con.cmd("HELP!", "Alphanumeric"), std::vector<std::string>{"Alphanumeric character available only"});
  std::vector<std::string> status = con.cmd("SLOT  STATUS", "SLOT 0x03 STATUS");
  EXPECT_EQ(status.front(), "    SLOT STATUS") << joined(status);
  EXPECT_EQ(con.cmd("SLOT START 260", "Input"), std::vector<std::string>{"SLOT Number Input Error. Input:4 MAX:4"});
  EXPECT_EQ(con.cmd("RMEM 11C00811", "->"), std::vector<std::string>{"0x11C00811 -> 0xF8"});
  EXPECT_EQ(con.cmd("RMEM 0X11C00811", "->"), std::vector<std::string>{"0x00000000 -> 0xFF"});
  EXPECT_EQ(con.cmd("WMEM 11C00862 0E", "<-"), std::vector<std::string>{"0x11C00862 <- 0x0E"});
  EXPECT_NE(b.sim({"log"}).find(" 0x11C00862 0x0E "), std::string::npos);
  EXPECT_EQ(con.cmd("READTEMP", "Temperature"), std::vector<std::string>{"Temperature : 35"});
  EXPECT_EQ(con.cmd("FANLOW", "Fan"), std::vector<std::string>{"Fan Speed Set to Low"});
  EXPECT_EQ(con.cmd("CIDR", "CID"), std::vector<std::string>{"CID Rx Trace Enabled."});
  EXPECT_EQ(con.cmd("CIDR", "CID"), std::vector<std::string>{"CID Rx Trace Disabled."});
  EXPECT_FALSE(has(con.cmd("HOOKDSCT ON EXTRA", ""), "HOOK DSC"));
  EXPECT_EQ(con.cmd("SPITRACE", "SPI"), std::vector<std::string>{"SPI TRACE DISABLED"});
  EXPECT_EQ(con.cmd("POWERRESET 4", "Error"), std::vector<std::string>{"Slot Number Input Error."});

  // ---- line commands, as far as the card types decide them
  EXPECT_EQ(con.cmd("SLI OPMODE RING 0 4", "error"), std::vector<std::string>{"Slot 0 Port 4 Input error."});
  EXPECT_EQ(con.cmd("SLI OPMODE RING 0 1", "OPMODE"),
            std::vector<std::string>{"Slot 0 Port 1 OPMODE is set to Ringburst."});
  EXPECT_EQ(con.cmd("TRK OPMODE HOOKOFF 0 0", "error"), std::vector<std::string>{"Slot 0 Port 0 Input error."});
  EXPECT_EQ(con.cmd("TRK OPMODE HOOKOFF 1 3", "OPMODE"),
            std::vector<std::string>{"Slot 1 Port 3 OPMODE is set to HOOKOFF."});
  EXPECT_EQ(con.cmd("SLI GAIN 1 0 0 0", "error"), std::vector<std::string>{"Slot input error"});
  // The 4-port FXS card's DXT chips (the simulated board's models) take the gains.
  EXPECT_EQ(con.cmd("SLI GAIN 0 2 0 0", "Gain"), std::vector<std::string>{"SLOT:0 PORT:2 Gain Set Success"});
  EXPECT_EQ(con.cmd("SLI GAIN 0 2 241 0", "Gain"),
            std::vector<std::string>{"Gain Input Error. -40 <= txGain <= 240, -240 <= rxGain <= 10"});
  EXPECT_EQ(con.cmd("FAKEMSG DTMFSEND 0 1 82", "error"), std::vector<std::string>{"Slot 0 Port 1 Input error."});
  EXPECT_EQ(con.cmd("FAKEMSG DIALPULSE 0 0", "error"), std::vector<std::string>{"Slot 0 Port 0 Input error."});

  // ---- the two files
  EXPECT_EQ(con.cmd("UPDATEBBD", "file"),
            std::vector<std::string>{"File not found. update /mnt/nand0/GW/dxt_bbd file!"});
  gwtest::writeFile(b.root.file("mnt/nand0/GW/dxt_bbd"), std::string(10241, 'x'));
  EXPECT_EQ(con.cmd("UPDATEBBD", "File"), std::vector<std::string>{"File too large. Size:10241 MAX:10240"});
  gwtest::writeFile(b.root.file("mnt/nand0/GW/dxt_bbd"), "not an image");
  std::vector<std::string> bbd = con.cmd("UPDATEBBD", "BBD");
  ASSERT_EQ(bbd.size(), 1u);
  EXPECT_EQ(bbd[0].rfind("BBD check failed: ", 0), 0u) << bbd[0];
  EXPECT_EQ(con.cmd("TRK COEFSET 1 0", "file"),
            std::vector<std::string>{"File not found. update /mnt/nand1/GW/trk_coef file!"});
  const std::string text = "(80 ---------12 34\n";  // the data 13 characters after the "("
  gwtest::writeFile(b.root.file("mnt/nand1/GW/trk_coef"), text);
  std::vector<std::string> coef = con.cmd("TRK COEFSET 1 0", "Trk Coeff Set start");
  // The set, shown before the card's driver takes it; then the driver's
  // answer, given at once: the simulated board does not read this set back.
  ASSERT_EQ(coef.size(), 16u) << joined(coef);
  EXPECT_EQ(coef[0], "TRK Coef Read End. Size:" + std::to_string(text.size()));
  EXPECT_EQ(coef[2], "80 02 FF 12 34 00 00 00 00 00 00 00 00 00 00 00 00 00 ");
  EXPECT_EQ(coef[14], "Trk Coeff Set start") << joined(coef);
  EXPECT_EQ(coef[15], "Trk Coef Set Fail!") << joined(coef);

  // ---- line and board messages in and out
  // A received message traced on the console while MSGR is on.
  EXPECT_EQ(con.cmd("MSGR", "Rx"), std::vector<std::string>{"Rx Message Trace Enabled."});
  b.fromCfg(0x60, 0, 12);
  std::vector<std::string> trace = con.wait("[MSG RX:SLOT_STATUS_REQ]");
  EXPECT_TRUE(has(trace, "[MSG RX:SLOT_STATUS_REQ] 7E 80 00 00 00 0C 00 00 30 20 60 00")) << joined(trace);
  EXPECT_TRUE(b.recorded("ACFGB", toCfg(0x40))) << b.root.read("ACFGB.rec");
  EXPECT_EQ(con.cmd("MSGO", "Disabled"), std::vector<std::string>{"Rx/Tx Message Trace Disabled."});
  // A fake power-cut alarm to the configuration block.
  con.cmd("FAKEMSG POWERCUT", "");
  EXPECT_TRUE(b.recorded("ACFGB", hexOf("POWER CUT by Command"))) << b.root.read("ACFGB.rec");
  // A card start: the slot is started and its result reported (which one
  // is the driver's).
  b.fromCfg(0x62, 0, 12, 0);
  EXPECT_TRUE(e2e::waitFor([&] { return b.count("ACFGB", toCfg(0x46)) >= 1; }, kWaitMs)) << b.root.read("ACFGB.rec");

  // ---- DSP commands
  // The tone test goes straight to the DSP block; a tone on a line goes
  // through the channel service, its time-switch connection traced.
  int dsp = b.count("ADSPB", "0x06050002 ");
  con.cmd("TONETEST", "");
  EXPECT_TRUE(b.recorded("ADSPB", "0x06050002 ", dsp + 1)) << b.root.read("ADSPB.rec");
  EXPECT_EQ(con.cmd("TSWT", "TSW"), std::vector<std::string>{"TSW Trace Enabled."});
  dsp = b.count("ADSPB", "0x06050002 ");
  std::vector<std::string> tone = con.cmd("FAKEMSG TONEGEN 0 1 2 5", "Connect");
  EXPECT_EQ(tone.front(), "Slot 0 Port 1 Fake ToneGen Msg Generated.") << joined(tone);
  EXPECT_TRUE(has(tone, "[TSWConnect] TS ")) << joined(tone);
  EXPECT_TRUE(b.recorded("ADSPB", "0x06050002 ", dsp + 1)) << b.root.read("ADSPB.rec");
  EXPECT_EQ(con.cmd("TSWO", "TSW"), std::vector<std::string>{"TSW Trace Disabled."});
  dsp = b.count("ADSPB", "0x06050002 ");
  b.fromCall(0x21, 4, 16, 1, "0307");  // tone 3 on DSP channel 7 for line port 4
  EXPECT_TRUE(b.recorded("ADSPB", "0x06050002 ", dsp + 1)) << b.root.read("ADSPB.rec");

  // ---- environment supervision
  // A lost supply raises its alarm after its 3 s debounce and clears it
  // when it is back; the cabinet status goes out every 5 s.
  b.sim({"supply", "0x08"});
  EXPECT_TRUE(b.recorded("ACFGB", hexOf("POWER1 ERROR DETECT"))) << b.root.read("ACFGB.rec");
  b.sim({"supply", "0x0C"});
  EXPECT_TRUE(b.recorded("ACFGB", hexOf("POWER1 RECOVERED"))) << b.root.read("ACFGB.rec");
  EXPECT_TRUE(b.recorded("ACFGB", toCfg(0x49)));
  // The console tells the supply's return on its own, maybe after the
  // alarm went out: the next command's answer starts after that line.
  std::vector<std::string> supply = con.wait("Power1 Status is good");
  EXPECT_TRUE(has(supply, "Power1 Status is good")) << joined(supply);
  // Above the high threshold that SETTEMP sets, the high-temperature alarm,
  // which the console tells on its own too (within the answer or after it).
  std::vector<std::string> temp = con.cmd("SETTEMP 30 33 90 45 50", "tLow");
  EXPECT_TRUE(has(temp, "tLow:30 tHot:33 tCrit:90 tFanSpdDown:45 tFanSpdUp:50")) << joined(temp);
  for (const auto& l : temp)
    EXPECT_TRUE(l.rfind("tLow:", 0) == 0 || l == "High Temperature Detected.") << joined(temp);
  EXPECT_TRUE(b.recorded("ACFGB", hexOf("HIGH TEMPERATURE"))) << b.root.read("ACFGB.rec");
  if (!has(temp, "High Temperature Detected.")) {
    temp = con.wait("High Temperature Detected.");
    EXPECT_TRUE(has(temp, "High Temperature Detected.")) << joined(temp);
  }

  // ---- the power cut from the console ends the board
  EXPECT_EQ(con.cmd("POWERCUT", "POWER"), std::vector<std::string>{"POWER CUT!!!"});
  EXPECT_TRUE(e2e::waitFor([&] { return b.sim({"status"}).rfind("board off", 0) == 0; }, kWaitMs));
}

}  // namespace

namespace {

// A trunk card started by the configuration block serves its line: ring
// voltage set on the board is reported to call control, and the console
// shows the slot in service.
TEST(TolvBoard, TrunkCardInServiceReportsRing) {
  Board b;
  ASSERT_TRUE(b.up()) << b.root.tolvLog();
  ASSERT_TRUE(b.recorded("ACFGB", toCfg(0x41))) << b.root.read("ACFGB.rec");
  b.fromCfg(0x61, 0, 12);
  ASSERT_TRUE(b.logs("CLI waiting connection request")) << b.root.tolvLog();
  b.fromCfg(0x62, 4, 12, 0);  // CARD_START for slot 1
  ASSERT_TRUE(b.recorded("ACFGB", toCfg(0x46) + "00")) << b.root.read("ACFGB.rec") << b.root.tolvLog();
  Console con;
  ASSERT_TRUE(con.connect(b.cliPort));
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        std::vector<std::string> s = con.cmd("SLOT STATUS", "SLOT 0x03 STATUS");
        return s.size() >= 5 && s[4] == "SERVICE";
      },
      kWaitMs));
  b.sim({"ring", "1", "0", "on"});
  EXPECT_TRUE(b.recorded("ACALLB", "0000223005")) << b.root.read("ACALLB.rec");
  b.sim({"ring", "1", "0", "off"});
}


// A board file that another user may have made or changed (theirs, or one
// others may write) drives nothing: tolv says why it refused it, goes on
// serving its blocks on a closed board, and leaves the file as it was, so
// that the values put in it (a card, a critical temperature) reach no card
// driver and no alarm.
TEST(TolvBoard, ABoardFileAnotherUserMayHaveWrittenIsRefused) {
  const struct passwd* pw = ::getpwnam("nobody");
  const bool canGiveAway = ::geteuid() == 0 && pw != nullptr && pw->pw_uid != 0;
  const struct {
    const char* what;
    bool otherOwner;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"another user's file", true, 0600, "not by this user"},
      {"a file others may write", false, 0606, "mode 0606 has refused bits 0002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherOwner && !canGiveAway) continue;  // only root can give a file away
    Board b;
    b.sim({"temp", "80"});
    const std::string file = b.root.file("board");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(file.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    const std::string before = gwtest::readFile(file);
    ASSERT_TRUE(b.up()) << b.root.tolvLog();
    EXPECT_TRUE(b.logs("[GwSimBoard] " + file + " refused: ")) << b.root.tolvLog();
    EXPECT_TRUE(b.logs(c.reason)) << b.root.tolvLog();
    ASSERT_TRUE(b.recorded("ACFGB", toCfg(0x41))) << b.root.read("ACFGB.rec");
    EXPECT_EQ(gwtest::countOf(b.root.tolvLog(), "Critical Temperature Detected"), 0) << b.root.tolvLog();
    EXPECT_EQ(gwtest::countOf(b.root.tolvLog(), "SLOT 0 - 4SLU Card"), 0) << b.root.tolvLog();
    EXPECT_TRUE(gwtest::readFile(file) == before) << "the refused file is left as it was";
  }
}

}  // namespace
