// Maintenance console server: a plain TCP text service (one client at a
// time) and CliSendLine, the one way the line process and its card drivers
// write a line to the connected client.
//
// The console thread only accepts, receives and closes, with every signal
// blocked. Each received segment is one command line: the thread hands it
// to the event loop (an eventfd read sensor), the loop runs the interpreter
// on it, and the thread waits for that before it receives again. So every
// command and every CliSendLine runs on the loop thread.
//
// A command's answer goes to the client that sent its line, never to the
// next one. Lines a command writes later, from the loop's later work for it
// (a slot start's progress), carry that client's serial (CliAnswerLater,
// CliAnswerScope); a client that closes its sending side while such an
// answer is still to come is kept until it is written, at most
// kCliAnswerWaitMs, and what comes after it is gone is dropped.
//
// A client that sends nothing for GW_CLI_IDLE_S seconds is dropped (one log
// line), so that one idle connection cannot keep the next client waiting in
// the backlog; the limit counts from the client's connect or its last line.
//
// Settings: GW_CLI_ADDR, the listening IPv4 address (default 127.0.0.1),
// GW_CLI_PORT (default 20002) and GW_CLI_IDLE_S (default 300; 0 waits for a
// client's next line for ever).
#pragma once
#include <atomic>
#include <cstdint>

constexpr int kCliLineBufLen = 2048;
constexpr int kCliRecvBufLen = 512;
constexpr uint16_t kCliDefaultPort = 20002;
constexpr int kCliDefaultIdleS = 300;
constexpr int kCliMaxIdleS = 2000000;  // poll's limit in ms stays an int
constexpr int kCliAnswerWaitMs = 10000;

// The line buffer every writer formats into before calling CliSendLine.
extern char CliLineBuf[kCliLineBufLen];
// 1 while a client is connected, else 0.
extern std::atomic<int> CliConnected;

// Opens the listening socket, registers the hand-off sensor on the loop and
// starts the console thread. A listener that does not open (a port another
// program holds first) is logged at LOG_CRIT, filed in the fail file and
// told on standard error, each with the holder's uid ("CLI console
// (127.0.0.1:20002) not opened: no operator can connect (Address already in
// use, held by uid 65534); tried again every 2 s"), and tried again every
// 2 s from the loop; the hand-off and the thread start once it listens
// ("CLI console (...) open after N tries: Bind OK"). Bad settings are logged
// and told on standard error; the console stays closed and tolv goes on. A
// process has one console: a second start logs "CLI Service already
// started" and changes nothing.
void CliSrvStart();
// The console thread (its argument is ignored).
void* CliSrvThread(void* arg);
// Writes the text and a line feed (over the text's NUL) to the client; a
// send that cannot go out whole drops the client.
void CliSendLine(char* text);
// Formats one line into CliLineBuf and sends it with CliSendLine.
void CliSendLinef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The interpreter the loop runs on each received line (the console commands
// install theirs; tests install their own). nullptr: lines are dropped.
using CliCmdFn = void (*)(char* line);
void CliSetInterpreter(CliCmdFn fn);
// In a command: one answer still to come for the client that sent the line
// (its ticket, the client's serial); 0 outside a command or once that client
// is gone. The ticket's client is kept after it closed its sending side
// until each such answer is done (CliAnswerDone) or kCliAnswerWaitMs passed.
uint32_t CliAnswerLater();
// That answer is written: the ticket is spent (0, or a ticket of a client
// gone, does nothing).
void CliAnswerDone(uint32_t ticket);
// While one lives, CliSendLine writes only to the ticket's client, and
// nowhere once that client is gone; ticket 0 writes to whoever is connected
// (the board's own lines). Scopes nest.
class CliAnswerScope {
 public:
  explicit CliAnswerScope(uint32_t ticket);
  ~CliAnswerScope();
  CliAnswerScope(const CliAnswerScope&) = delete;
  CliAnswerScope& operator=(const CliAnswerScope&) = delete;

 private:
  uint32_t mSaved;
};
// Tests: the longest wait for a leaving client's answers (ms, 0: none).
void CliSetAnswerWait(int ms);
// Tests: every line CliSendLine is given goes to fn (without its line feed)
// in place of the client; nullptr sends to the client again.
using CliOutputFn = void (*)(const char* line);
void CliSetOutput(CliOutputFn fn);
// The port the console listens on (0 while closed).
uint16_t CliListenPort();
// GW_CLI_IDLE_S as text: seconds 0..kCliMaxIdleS (decimal digits only);
// null or empty gives kCliDefaultIdleS; anything else -1.
int CliParseIdleLimit(const char* text);
// The idle limit in seconds (0: none) that the console thread applies from
// its next wait on; CliSrvStart sets it from GW_CLI_IDLE_S, tests directly.
void CliSetIdleLimit(int seconds);
int CliIdleLimit();
