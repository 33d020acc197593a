// gw_board_sim: sets the inputs of the simulated board and prints its write
// log, from outside the programs that use it. The board is the shared state
// file named by --file or GW_SIM_BOARD (created with the defaults when
// missing).
//
//   gw_board_sim [--file PATH] COMMAND [ARGS]
//
// Commands (numbers in decimal or 0x hex; SLOT 0..3, PORT 0..39):
//   init                          create the file (defaults) when missing, then
//                                 as status
//   reset                         every value back to its default, log emptied
//   get ADDR | set ADDR VALUE     a register byte (no side effects, not logged)
//   card SLOT ID | nocard SLOT    a card in the slot (presence bit and ID);
//                                 the process that maps the board attaches
//                                 or detaches the card's chip models
//   chipfault|chipirq SLOT MASK   chips (bit = chip select) that answer
//                                 nothing | hold their interrupt line low
//   supply VALUE                  the supply status register
//   hook|ring|polarity|loop SLOT PORT on|off
//   digits SLOT PORT DIGITS       queue dialled digits (0-9, *, #), up to 15
//                                 waiting per port; a 4-port FXS card's chip
//                                 dials them one after the other at a
//                                 telephone's pace: 100 ms a digit (50 ms
//                                 tone, 50 ms pause), ten a second
//   temp DEGREES                  the temperature sensor (-128..127)
//   fancount FAN INPUT COUNT|auto a fan controller's tachometer count (FAN 1
//                                 or 2, INPUT 0 or 1, COUNT 0..255 = rpm / 50)
//   fail mux|sensor|fan1|fan2|power|open on|off
//   poweron                       the power back after a power cut: the
//                                 board is on again (the programs that ran
//                                 on it are not restarted by this)
//   log [AFTER]                   the writes after seq AFTER: "seq addr value sec.usec"
//   status                        "board on" or "board off" (a power cut was
//                                 written), and "last register write: seq N"
//                                 (log N shows the writes after it)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/GwSimBoard.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: gw_board_sim [--file PATH] COMMAND [ARGS]   (the board file: --file or GW_SIM_BOARD)\n"
          "  init | reset | status | poweron\n"
          "  get ADDR | set ADDR VALUE\n"
          "  card SLOT ID | nocard SLOT\n"
          "  chipfault SLOT MASK | chipirq SLOT MASK\n"
          "  supply VALUE\n"
          "  hook|ring|polarity|loop SLOT PORT on|off\n"
          "  digits SLOT PORT DIGITS        (0-9, *, #; up to 15 waiting, dialled at 10 a second)\n"
          "  temp DEGREES\n"
          "  fancount FAN INPUT COUNT|auto  (FAN 1 or 2, INPUT 0 or 1, COUNT = rpm / 50)\n"
          "  fail mux|sensor|fan1|fan2|power|open on|off\n"
          "  log [AFTER]\n"
          "numbers in decimal or 0x hex; SLOT 0..3, PORT 0..39\n");
}

// A number of the command line within [min, max]. Long long: a register
// address or a write's seq takes all 32 bits, more than a 32-bit long holds.
bool num(const char* text, long long min, long long max, long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno == ERANGE) return false;
  if (*end || v < min || v > max) return false;
  *out = v;
  return true;
}

bool onOff(const char* text, bool* out) {
  if (!text) return false;
  if (!strcmp(text, "on")) return (*out = true), true;
  if (!strcmp(text, "off")) return (*out = false), true;
  return false;
}

// Digits a port's queue holds (its ring keeps one place free).
constexpr int kMaxDigits = gwsim::kDigitRing - 1;

// DTMF code of a dialled key: 1..9, 0 as 10, * 11, # 12.
int digitCode(char c) {
  if (c >= '1' && c <= '9') return c - '0';
  if (c == '0') return 10;
  if (c == '*') return 11;
  if (c == '#') return 12;
  return -1;
}

int run(GwSimBoard& b, const std::vector<const char*>& a) {
  const std::string cmd = a[0];
  auto arg = [&](size_t i) -> const char* { return i < a.size() ? a[i] : nullptr; };
  long long x, y, z;
  bool on;
  if (cmd == "init" || cmd == "status") {
    printf("%s; last register write: seq %u\n", b.boardOff() ? "board off" : "board on", b.lastSeq());
    return 0;
  }
  if (cmd == "poweron") {
    gwSimStore(&b.state()->boardOff, 0u);
    return 0;
  }
  if (cmd == "reset") {
    b.reset();
    return 0;
  }
  if (cmd == "get" && num(arg(1), 0, 0xFFFFFFFFLL, &x)) {
    printf("0x%02X\n", b.peek(static_cast<uint32_t>(x)));
    return 0;
  }
  if (cmd == "set" && num(arg(1), 0, 0xFFFFFFFFLL, &x) && num(arg(2), 0, 255, &y)) {
    b.poke(static_cast<uint32_t>(x), static_cast<uint8_t>(y));
    return 0;
  }
  if (cmd == "card" && num(arg(1), 0, 3, &x) && num(arg(2), 0, 255, &y)) {
    b.poke(gwsim::kRegCardId + x, static_cast<uint8_t>(y));
    b.poke(gwsim::kRegPresence, static_cast<uint8_t>(b.peek(gwsim::kRegPresence) & ~(1u << x)));
    return 0;
  }
  if (cmd == "nocard" && num(arg(1), 0, 3, &x)) {
    b.poke(gwsim::kRegCardId + x, 0xFF);
    b.poke(gwsim::kRegPresence, static_cast<uint8_t>(b.peek(gwsim::kRegPresence) | (1u << x)));
    return 0;
  }
  if ((cmd == "chipfault" || cmd == "chipirq") && num(arg(1), 0, 3, &x) && num(arg(2), 0, 255, &y)) {
    if (cmd == "chipfault")
      b.setChipFault(static_cast<int>(x), static_cast<uint8_t>(y));
    else
      b.setChipIrq(static_cast<int>(x), static_cast<uint8_t>(y));
    return 0;
  }
  if (cmd == "supply" && num(arg(1), 0, 255, &x)) {
    b.poke(gwsim::kRegSupply, static_cast<uint8_t>(x));
    return 0;
  }
  if ((cmd == "hook" || cmd == "ring" || cmd == "polarity" || cmd == "loop") && num(arg(1), 0, 3, &x) &&
      num(arg(2), 0, gwsim::kPortsPerSlot - 1, &y) && onOff(arg(3), &on)) {
    int s = static_cast<int>(x), p = static_cast<int>(y);
    if (cmd == "hook") b.setHook(s, p, on);
    if (cmd == "ring") b.setRing(s, p, on);
    if (cmd == "polarity") b.setPolarity(s, p, on);
    if (cmd == "loop") b.setLoopCurrent(s, p, on);
    return 0;
  }
  if (cmd == "digits" && num(arg(1), 0, 3, &x) && num(arg(2), 0, gwsim::kPortsPerSlot - 1, &y) && arg(3)) {
    // The whole string is checked before a digit is queued: a refused one
    // dials nothing.
    const size_t n = strlen(arg(3));
    if (n > static_cast<size_t>(kMaxDigits)) {
      fprintf(stderr, "gw_board_sim: %zu digits: at most %d at a time\n", n, kMaxDigits);
      return 2;
    }
    for (const char* c = arg(3); *c; c++) {
      if (digitCode(*c) < 0) {
        fprintf(stderr, "gw_board_sim: not a digit: %c\n", *c);
        return 2;
      }
    }
    for (const char* c = arg(3); *c; c++) {
      int code = digitCode(*c);
      if (!b.pushDigit(static_cast<int>(x), static_cast<int>(y), static_cast<uint8_t>(code))) {
        fprintf(stderr, "gw_board_sim: digit queue of slot %lld port %lld is full\n", x, y);
        return 1;
      }
    }
    return 0;
  }
  GwSimState* st = b.state();
  if (cmd == "temp" && num(arg(1), -128, 127, &x)) {
    gwSimStore(&st->i2c.temperature, static_cast<int8_t>(x));
    return 0;
  }
  if (cmd == "fancount" && num(arg(1), 1, 2, &x) && num(arg(2), 0, 1, &y) && arg(3)) {
    GwSimFan& fan = st->i2c.fan[x - 1];
    if (!strcmp(arg(3), "auto")) {
      gwSimStore(&fan.countSet[y], uint8_t{0});
      return 0;
    }
    if (!num(arg(3), 0, 255, &z)) return usage(), 2;
    gwSimStore(&fan.regs[y], static_cast<uint8_t>(z));
    gwSimStore(&fan.countSet[y], uint8_t{1});
    return 0;
  }
  if (cmd == "fail" && arg(1) && onOff(arg(2), &on)) {
    const std::string dev = arg(1);
    uint8_t* sw = dev == "mux"      ? &st->i2c.muxFail
                  : dev == "sensor" ? &st->i2c.sensorFail
                  : dev == "fan1"   ? &st->i2c.fan[0].fail
                  : dev == "fan2"   ? &st->i2c.fan[1].fail
                  : dev == "power"  ? &st->i2c.powerFail
                  : dev == "open"   ? &st->i2c.openFail
                                    : nullptr;
    if (!sw) return usage(), 2;
    gwSimStore(sw, static_cast<uint8_t>(on ? 1 : 0));
    return 0;
  }
  if (cmd == "log") {
    long long after = 0;
    if (arg(1) && !num(arg(1), 0, 0xFFFFFFFFLL, &after)) return usage(), 2;
    for (const GwSimWrite& w : b.writes(static_cast<uint32_t>(after)))
      printf("%u 0x%08X 0x%02X %u.%06u\n", w.seq, w.addr, w.value, w.sec, w.usec);
    return 0;
  }
  usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> args(argv + 1, argv + argc);
  std::string path;
  if (args.size() >= 2 && !strcmp(args[0], "--file")) {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (const char* env = getenv("GW_SIM_BOARD")) {
    path = env;
  }
  if (args.empty()) {
    usage();
    return 2;
  }
  if (path.empty()) {
    fprintf(stderr, "gw_board_sim: name the board file with --file or GW_SIM_BOARD\n");
    return 2;
  }
  GwSimBoard& b = gwSimBoard();
  if (!b.attachTo(path)) return 1;  // the reason is on stderr
  return run(b, args);
}
