// gw_board_sim: sets the inputs of the simulated board and prints its write
// log, from outside the programs that use it. The board is the shared state
// file named by --file or GW_SIM_BOARD (created with the defaults when
// missing).
//
//   gw_board_sim [--file PATH] COMMAND [ARGS]
//
// Commands (numbers in decimal or 0x hex; SLOT 0..3; PORT below the port
// count of the slot's card: 4 on a 4-port FXS (ID 0xF8) or trunk card
// (0xF9), 20 or 40 on a 40-port FXS card (ID 4 or 5), 0..39 on a slot with
// no card or one of another ID, whose inputs wait for a card put in):
//   init                          create the file (defaults) when missing, then
//                                 as status
//   reset                         every value back to its default, log emptied
//   get ADDR | set ADDR VALUE     a register byte of the two windows
//                                 (no side effects, not logged)
//   card SLOT ID | nocard SLOT    a card in the slot (presence bit and ID);
//                                 the process that maps the board attaches
//                                 or detaches the card's chip models
//   chipfault|chipirq SLOT MASK   chips (bit = chip select) that answer
//                                 nothing | hold their interrupt line low;
//                                 on a card with chip models only its chips'
//                                 bits (0..1 a 4-port FXS card, 0 a trunk
//                                 card, 0..2 a 40-port card in slot 0)
//   supply VALUE                  the supply status register
//   hook|ring|polarity|loop SLOT PORT on|off
//   digits SLOT PORT DIGITS       queue dialled digits (0-9, *, #), up to 15
//                                 waiting per port; a 4-port FXS card's chip
//                                 dials them one after the other at a
//                                 telephone's pace: 100 ms a digit (50 ms
//                                 tone, 50 ms pause), ten a second; a number
//                                 that does not fit beside the digits still
//                                 waiting: one line, status 1, none queued;
//                                 an empty one: refused as a bad argument;
//                                 on a line that is on hook (hook ... off)
//                                 they are queued, and one line on standard
//                                 error says that no call hears them there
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
//                                 (log N shows the writes after it); status 1
//                                 and no such line when no program has the
//                                 board file open now
//
// A bad argument (a number out of its range, a missing one, a word too
// many) gets one line on standard error naming it, status 2, and changes
// nothing. `init` and every command that changes the board, done on a board
// file no program has open now (a typo in GW_SIM_BOARD, the file of a run
// that ended), say so in one line on standard error (and that the file was
// made, when it was): their change waits in the file for a program.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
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
          "numbers in decimal or 0x hex; SLOT 0..3; PORT below the port count of the slot's card\n"
          "(4 on a 4-port FXS or trunk card, 20 or 40 on a 40-port card, 40 on a slot with no card)\n");
}

// Each command's arguments, as its one-line reasons show them.
struct Form {
  const char* cmd;
  const char* args;
};
constexpr Form kForms[] = {
    {"init", ""},
    {"reset", ""},
    {"status", ""},
    {"poweron", ""},
    {"get", "ADDR"},
    {"set", "ADDR VALUE"},
    {"card", "SLOT ID"},
    {"nocard", "SLOT"},
    {"chipfault", "SLOT MASK"},
    {"chipirq", "SLOT MASK"},
    {"supply", "VALUE"},
    {"hook", "SLOT PORT on|off"},
    {"ring", "SLOT PORT on|off"},
    {"polarity", "SLOT PORT on|off"},
    {"loop", "SLOT PORT on|off"},
    {"digits", "SLOT PORT DIGITS"},
    {"temp", "DEGREES"},
    {"fancount", "FAN INPUT COUNT|auto"},
    {"fail", "mux|sensor|fan1|fan2|power|open on|off"},
    {"log", "[AFTER]"},
};

const Form* formOf(const char* cmd) {
  for (const Form& f : kForms)
    if (!strcmp(f.cmd, cmd)) return &f;
  return nullptr;
}

// The words of one command, taken one at a time. The first bad one gets a
// line on standard error that names it and its range; the command then
// changes nothing and ends with status 2.
class Args {
 public:
  Args(const std::vector<const char*>& a, const Form& form) : a_(a), form_(form) {}

  const char* at(size_t i) const { return i < a_.size() ? a_[i] : nullptr; }

  // Word i, a number within [min, max] (decimal or 0x hex); `what` names it,
  // `note` (may be empty) says where the range comes from.
  bool num(size_t i, const char* what, long long min, long long max, long long* out, bool hex = false,
           const std::string& note = "") {
    const char* text = at(i);
    if (!text) return missing(what);
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 0);
    if (!*text || *end) return fail("%s '%s' is not a number", what, text);
    if (errno == ERANGE || v < min || v > max) {
      char range[64];
      if (hex)
        snprintf(range, sizeof range, "0x%llX..0x%llX", min, max);
      else
        snprintf(range, sizeof range, "%lld..%lld", min, max);
      return fail("%s %s is out of range %s%s%s%s", what, text, range, note.empty() ? "" : " (", note.c_str(),
                  note.empty() ? "" : ")");
    }
    *out = v;
    return true;
  }

  bool onOff(size_t i, bool* out) {
    const char* text = at(i);
    if (!text) return missing("on|off");
    if (!strcmp(text, "on")) return (*out = true), true;
    if (!strcmp(text, "off")) return (*out = false), true;
    return fail("'%s' is neither on nor off", text);
  }

  bool word(size_t i, const char* what, const char** out) {
    if (!at(i)) return missing(what);
    *out = at(i);
    return true;
  }

  // The command takes no word after the first n.
  bool only(size_t n) {
    if (a_.size() <= n) return true;
    return fail("a word too many: '%s' (%s)", a_[n], form().c_str());
  }

  // A reason of the command's own: one line, false.
  __attribute__((format(printf, 2, 3))) bool fail(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "gw_board_sim: %s: %s\n", form_.cmd, text);
    return false;
  }

 private:
  bool missing(const char* what) { return fail("no %s given (%s)", what, form().c_str()); }
  std::string form() const { return *form_.args ? std::string(form_.cmd) + " " + form_.args : form_.cmd; }

  const std::vector<const char*>& a_;
  const Form& form_;
};

// The card in a slot as the simulated board's chip models and tolv know it:
// the ports its line inputs serve and the chips its models attach.
struct SlotCard {
  const char* name = nullptr;  // nullptr: no card, or one of an ID nothing models
  uint8_t id = 0xFF;
  int ports = gwsim::kPortsPerSlot;  // the inputs of a slot with no such card wait for one
  int chips = 0;                     // chip selects attached (0: no models, any mask)
  int irqChips = 0;                  // of them, the chips with an interrupt line

  std::string note(int slot) const {
    char text[96];
    snprintf(text, sizeof text, "slot %d holds a %s, ID 0x%02X", slot, name, id);
    return text;
  }
};

SlotCard slotCard(GwSimBoard& b, int slot) {
  SlotCard c;
  if (b.peek(gwsim::kRegPresence) >> slot & 1) return c;  // no card in
  c.id = b.peek(gwsim::kRegCardId + slot);
  switch (c.id) {
    case 0xF8:
      c.name = "4-port FXS card", c.ports = 4, c.chips = c.irqChips = 2;
      break;
    case 0xF9:
      c.name = "trunk card", c.ports = 4, c.chips = 1;  // its SLAC has no interrupt line here
      break;
    case 0x04:
    case 0x05:
      // Only slot 0 gets the three chip models of a 40-port card.
      c.name = c.id == 0x04 ? "40-port FXS card (20-port variant)" : "40-port FXS card";
      c.ports = c.id == 0x04 ? 20 : 40;
      c.chips = c.irqChips = slot == 0 ? 3 : 0;
      break;
    default:
      break;
  }
  return c;
}

// A slot and a port of the card in it, words 1 and 2.
bool slotPort(Args& a, GwSimBoard& b, long long* slot, long long* port) {
  if (!a.num(1, "slot", 0, gwsim::kSlots - 1, slot)) return false;
  SlotCard card = slotCard(b, static_cast<int>(*slot));
  return a.num(2, "port", 0, card.ports - 1, port, false, card.name ? card.note(static_cast<int>(*slot)) : "");
}

// A chip mask of the card in the slot: only the bits of its chips (of
// those with an interrupt line for `irq`) when chip models serve it.
bool chipMask(Args& a, GwSimBoard& b, int slot, bool irq, long long* mask) {
  SlotCard card = slotCard(b, slot);
  const int chips = irq ? card.irqChips : card.chips;
  if (!card.name || card.chips == 0) return a.num(2, "mask", 0, 255, mask, true);
  std::string note = card.note(slot) + (chips ? ": chips 0.." + std::to_string(chips - 1)
                                              : ": no chip with an interrupt line");
  return a.num(2, "mask", 0, (1LL << chips) - 1, mask, true, note);
}

// A register address of the two windows, word 1.
bool address(Args& a, long long* addr) {
  if (!a.num(1, "address", 0, 0xFFFFFFFFLL, addr, true)) return false;
  const uint32_t v = static_cast<uint32_t>(*addr);
  if (v - gwsim::kTswBase < gwsim::kWindowLen || v - gwsim::kBoardBase < gwsim::kWindowLen) return true;
  return a.fail("address %s is in neither register window (0x%08X..0x%08X, 0x%08X..0x%08X)", a.at(1), gwsim::kTswBase,
                gwsim::kTswBase + gwsim::kWindowLen - 1, gwsim::kBoardBase, gwsim::kBoardBase + gwsim::kWindowLen - 1);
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

// The line of a board file no program has open now; made: the tool has
// just made the file.
void sayUnused(const std::string& path, bool made) {
  fprintf(stderr, "gw_board_sim: no program has the board %s open now%s (a running demo prints its board's file)\n",
          path.c_str(), made ? "; the file was made now, with the defaults" : "");
}

// The commands that only read the board.
bool readsOnly(const std::string& cmd) { return cmd == "status" || cmd == "get" || cmd == "log"; }

// "board on; last register write: seq N" (or "board off; ...").
void printStatus(GwSimBoard& b) {
  printf("%s; last register write: seq %u\n", b.boardOff() ? "board off" : "board on", b.lastSeq());
}

int run(GwSimBoard& b, const std::string& path, bool made, const std::vector<const char*>& words) {
  const Form* form = formOf(words[0]);
  if (!form) {
    fprintf(stderr, "gw_board_sim: no command '%s'\n", words[0]);
    usage();
    return 2;
  }
  Args a(words, *form);
  const std::string cmd = form->cmd;
  long long x, y, z;
  bool on;
  if (cmd == "init" || cmd == "status") {
    if (!a.only(1)) return 2;
    if (cmd == "status" && gwSimBoardInUse(path) == 0) {
      sayUnused(path, made);
      return 1;
    }
    printStatus(b);
    return 0;
  }
  if (cmd == "poweron" || cmd == "reset") {
    if (!a.only(1)) return 2;
    if (cmd == "poweron")
      gwSimStore(&b.state()->boardOff, 0u);
    else
      b.reset();
    return 0;
  }
  if (cmd == "get") {
    if (!address(a, &x) || !a.only(2)) return 2;
    printf("0x%02X\n", b.peek(static_cast<uint32_t>(x)));
    return 0;
  }
  if (cmd == "set") {
    if (!address(a, &x) || !a.num(2, "value", 0, 255, &y, true) || !a.only(3)) return 2;
    b.poke(static_cast<uint32_t>(x), static_cast<uint8_t>(y));
    return 0;
  }
  if (cmd == "card") {
    if (!a.num(1, "slot", 0, gwsim::kSlots - 1, &x) || !a.num(2, "card ID", 0, 255, &y, true) || !a.only(3)) return 2;
    b.poke(gwsim::kRegCardId + x, static_cast<uint8_t>(y));
    b.poke(gwsim::kRegPresence, static_cast<uint8_t>(b.peek(gwsim::kRegPresence) & ~(1u << x)));
    return 0;
  }
  if (cmd == "nocard") {
    if (!a.num(1, "slot", 0, gwsim::kSlots - 1, &x) || !a.only(2)) return 2;
    b.poke(gwsim::kRegCardId + x, 0xFF);
    b.poke(gwsim::kRegPresence, static_cast<uint8_t>(b.peek(gwsim::kRegPresence) | (1u << x)));
    return 0;
  }
  if (cmd == "chipfault" || cmd == "chipirq") {
    const bool irq = cmd == "chipirq";
    if (!a.num(1, "slot", 0, gwsim::kSlots - 1, &x) || !chipMask(a, b, static_cast<int>(x), irq, &y) || !a.only(3))
      return 2;
    if (irq)
      b.setChipIrq(static_cast<int>(x), static_cast<uint8_t>(y));
    else
      b.setChipFault(static_cast<int>(x), static_cast<uint8_t>(y));
    return 0;
  }
  if (cmd == "supply") {
    if (!a.num(1, "value", 0, 255, &x, true) || !a.only(2)) return 2;
    b.poke(gwsim::kRegSupply, static_cast<uint8_t>(x));
    return 0;
  }
  if (cmd == "hook" || cmd == "ring" || cmd == "polarity" || cmd == "loop") {
    if (!slotPort(a, b, &x, &y) || !a.onOff(3, &on) || !a.only(4)) return 2;
    int s = static_cast<int>(x), p = static_cast<int>(y);
    if (cmd == "hook") b.setHook(s, p, on);
    if (cmd == "ring") b.setRing(s, p, on);
    if (cmd == "polarity") b.setPolarity(s, p, on);
    if (cmd == "loop") b.setLoopCurrent(s, p, on);
    return 0;
  }
  if (cmd == "digits") {
    const char* keys = nullptr;
    if (!slotPort(a, b, &x, &y) || !a.word(3, "DIGITS", &keys) || !a.only(4)) return 2;
    // The whole number is checked, and must fit into the port's queue,
    // before a digit is queued: a refused one dials none of its digits.
    const size_t n = strlen(keys);
    if (n == 0) return a.fail("an empty number: no digit given (0-9, * or #, up to %d)", kMaxDigits), 2;
    if (n > static_cast<size_t>(kMaxDigits)) return a.fail("%zu digits given: at most %d at a time", n, kMaxDigits), 2;
    std::vector<uint8_t> codes;
    for (const char* c = keys; *c; c++) {
      if (digitCode(*c) < 0) return a.fail("'%c' is not a digit (0-9, * or #)", *c), 2;
      codes.push_back(static_cast<uint8_t>(digitCode(*c)));
    }
    const int s = static_cast<int>(x), p = static_cast<int>(y);
    const int waiting = b.digitsWaiting(s, p);
    if (!b.pushDigits(s, p, codes.data(), codes.size()))
      return a.fail("%zu digits do not fit: slot %d port %d has %d of %d waiting (room for %d); none queued", n, s, p,
                    waiting, kMaxDigits, kMaxDigits - waiting),
             1;
    // A telephone on hook is heard by no call: the digits wait all the
    // same, which the line says, so that a forgotten `hook on` is seen.
    if (!b.hook(s, p)) {
      const std::string what = n == 1 ? "the digit is" : "the " + std::to_string(n) + " digits are";
      fprintf(stderr,
              "gw_board_sim: digits: slot %d port %d is on hook: %s queued, but no call hears %s while the line "
              "stays on hook (lift its handset first: hook %d %d on)\n",
              s, p, what.c_str(), n == 1 ? "it" : "them", s, p);
    }
    return 0;
  }
  GwSimState* st = b.state();
  if (cmd == "temp") {
    if (!a.num(1, "degrees", -128, 127, &x) || !a.only(2)) return 2;
    gwSimStore(&st->i2c.temperature, static_cast<int8_t>(x));
    return 0;
  }
  if (cmd == "fancount") {
    const char* count = nullptr;
    if (!a.num(1, "fan", 1, 2, &x) || !a.num(2, "input", 0, 1, &y) || !a.word(3, "COUNT|auto", &count) || !a.only(4))
      return 2;
    GwSimFan& fan = st->i2c.fan[x - 1];
    if (!strcmp(count, "auto")) {
      gwSimStore(&fan.countSet[y], uint8_t{0});
      return 0;
    }
    if (!a.num(3, "count", 0, 255, &z)) return 2;
    gwSimStore(&fan.regs[y], static_cast<uint8_t>(z));
    gwSimStore(&fan.countSet[y], uint8_t{1});
    return 0;
  }
  if (cmd == "fail") {
    const char* dev = nullptr;
    if (!a.word(1, "device", &dev)) return 2;
    const std::string d = dev;
    uint8_t* sw = d == "mux"      ? &st->i2c.muxFail
                  : d == "sensor" ? &st->i2c.sensorFail
                  : d == "fan1"   ? &st->i2c.fan[0].fail
                  : d == "fan2"   ? &st->i2c.fan[1].fail
                  : d == "power"  ? &st->i2c.powerFail
                  : d == "open"   ? &st->i2c.openFail
                                  : nullptr;
    if (!sw) return a.fail("no device '%s' (mux, sensor, fan1, fan2, power or open)", dev), 2;
    if (!a.onOff(2, &on) || !a.only(3)) return 2;
    gwSimStore(sw, static_cast<uint8_t>(on ? 1 : 0));
    return 0;
  }
  // log
  long long after = 0;
  if ((a.at(1) && !a.num(1, "seq", 0, 0xFFFFFFFFLL, &after)) || !a.only(2)) return 2;
  for (const GwSimWrite& w : b.writes(static_cast<uint32_t>(after)))
    printf("%u 0x%08X 0x%02X %u.%06u\n", w.seq, w.addr, w.value, w.sec, w.usec);
  return 0;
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
  struct stat st{};
  const bool made = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const bool reads = readsOnly(args[0]);
  if (made && reads) {
    // A mistyped name reads no defaults from a new file.
    fprintf(stderr,
            "gw_board_sim: no board file %s: %s reads a board and makes none (init, a command that sets an input or "
            "a program with GW_SIM_BOARD makes it)\n",
            path.c_str(), args[0]);
    return 1;
  }
  GwSimBoard& b = gwSimBoard();
  // Not marked in use: the tool is not a program of the board.
  if (!b.attachTo(path, false, !reads)) return 1;  // the reason is on stderr
  const int rc = run(b, path, made, args);
  if (rc == 0 && !readsOnly(args[0]) && gwSimBoardInUse(path) == 0) sayUnused(path, made);
  return rc;
}
