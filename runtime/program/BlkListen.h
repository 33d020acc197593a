// The listeners a program needs (each block's two, tolv's console, kesto's
// link listener) open in one way. A listener is tried at once; one that
// does not open (most often another program, maybe of another user, holds
// its port first) is told three ways, each naming the holder's uid when
// the port is in use:
//   - a LOG_CRIT line: "<prefix><kind> (<at>) not opened: <loss> (<error>,
//     held by uid N); tried again every 2 s",
//   - the same text (without the prefix) in the fail file,
//   - one line on standard error: "<prog>: the <kind> did not open: <at>
//     not bound (<hint>), held by uid N; <prog> tries it again every 2 s",
// and then tried again every kBlkListenRetryMs, quietly, until it opens.
// What depends on the listener starts from its opened hook, so nothing
// goes on as if it listened before it does. Once it opens, one line says
// so ("<prefix><kind> (<at>) open after N tries: Bind OK") and the fail
// file loses the text: it is removed, or, while another listener of the
// program still waits, holds that one's text.
//
//   static BlkListen console{"tolv", "CLI ", "console", "no operator can connect",
//                            "GW_CLI_ADDR, GW_CLI_PORT"};
//   std::snprintf(console.at, sizeof console.at, "%s:%u", host, port);
//   console.tryOpen = tryConsole;   // sets err and at on failure
//   console.opened = startThread;
//   blkListenStart(&console);
//
// A listener with a retry of its own (kesto's, in the transport) uses the
// two reports alone: blkListenFailed after its first try, blkListenOpened
// when it listens.
#pragma once
#include <sys/socket.h>

#include <cstdint>

constexpr uint32_t kBlkListenRetryMs = 2000;

struct BlkListen;
// One try: 1 open; 0 not, with err (errno, 0 unknown) and at (the address
// tried, for the holder lookup) set, and why where err cannot say it.
using BlkListenTryFn = int (*)(BlkListen* l);
using BlkListenOpenedFn = void (*)(BlkListen* l);

class SkSensorTimer;

struct BlkListen {
  const char* prog;    // the program's name on standard error ("tolv")
  const char* prefix;  // the log lines' start ("CLI ", "[kestoTcpInit] ")
  const char* kind;    // "console", "block listener", "link listener"
  const char* loss;    // what is lost while it is closed ("no operator can connect")
  const char* hint;    // the settings that name its address ("GW_CLI_ADDR, GW_CLI_PORT")
  // The opened line's start where it is not the prefix (a prefix that says
  // the open failed); null: the prefix.
  const char* openedPrefix = nullptr;

  BlkListenTryFn tryOpen = nullptr;
  BlkListenOpenedFn opened = nullptr;
  void* user = nullptr;

  char at[112] = "";  // "127.0.0.1:20002", set by the owner before the start
  struct sockaddr_storage addr {};
  int err = 0;
  char why[160] = "";  // what err cannot say (the name did not resolve), set by tryOpen; "" none
  unsigned tries = 0;
  int waiting = 0;                // 1 from a failed first try until it opens
  SkSensorTimer* timer = nullptr;
  char failText[512] = "";        // the fail file's text while it waits

  BlkListen(const char* prog_, const char* prefix_, const char* kind_, const char* loss_, const char* hint_)
      : prog(prog_), prefix(prefix_), kind(kind_), loss(loss_), hint(hint_) {}
};

// Tries the listener now; on failure tells it and registers the retry timer
// on the world. 1 open now (opened has run), 2 waiting for a retry, 0 it
// cannot be tried again (no timer: logged; the listener stays closed).
int blkListenStart(BlkListen* l);

// The reports alone, for a listener retried elsewhere; `retrying` 0 says
// the listener is not tried again (no standard-error promise of a retry).
void blkListenFailed(BlkListen* l, int retrying = 1);
void blkListenOpened(BlkListen* l);
