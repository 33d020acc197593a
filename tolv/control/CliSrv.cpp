#include "control/CliSrv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "log/ULog.h"
#include "log/ULogLimit.h"
#include "platform/GwSleep.h"
#include "program/BlkListen.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

char CliLineBuf[kCliLineBufLen];
std::atomic<int> CliConnected{0};

namespace {

std::atomic<CliCmdFn> gInterp{nullptr};
std::atomic<CliOutputFn> gOutput{nullptr};
std::atomic<uint16_t> gPort{0};
std::atomic<int> gIdleS{kCliDefaultIdleS};
int gListenFd = -1;
uint32_t gNextSerial = 0;  // the console thread's count of clients

// The client socket. The thread alone closes it; CliSendLine only shuts it
// down. The mutex keeps a sender from using a descriptor the thread is
// closing (whose number could be handed out again).
std::mutex gClientMu;
int gClientFd = -1;
// Under gClientMu: the connected client's serial (0: none) and the answers
// still to come for it; the condition wakes the thread when they are done
// or the client is dropped.
uint32_t gClientSerial = 0;
int gAnswersDue = 0;
std::condition_variable gClientCv;
std::atomic<int> gAnswerWaitMs{kCliAnswerWaitMs};
// On the loop: whose answer the lines written now are (0: whoever is connected).
std::atomic<uint32_t> gAnswerTo{0};

// The hand-off of one line from the thread to the loop.
std::mutex gLineMu;
std::condition_variable gLineCv;
char gLine[kCliRecvBufLen];
uint32_t gLineFrom = 0;  // the serial of the client that sent it
bool gLinePending = false;
int gLineEvent = -1;  // eventfd: the loop's read sensor

// Runs on the loop: the pending line through the interpreter, then lets the
// thread go on.
void cbCliLine(SkSensorRdFd* sensor) {
  uint64_t n;
  while (read(sensor->mFd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
  }
  char line[kCliRecvBufLen];
  uint32_t from = 0;
  {
    std::lock_guard<std::mutex> lock(gLineMu);
    if (!gLinePending) return;
    memcpy(line, gLine, sizeof line);
    from = gLineFrom;
  }
  if (CliCmdFn fn = gInterp.load()) {
    CliAnswerScope to(from);
    fn(line);
  }
  {
    std::lock_guard<std::mutex> lock(gLineMu);
    gLinePending = false;
  }
  gLineCv.notify_all();
}

// Gives a line to the loop and waits until it has run.
void handOff(const char* text, uint32_t from) {
  {
    std::lock_guard<std::mutex> lock(gLineMu);
    memset(gLine, 0, sizeof gLine);
    memcpy(gLine, text, strnlen(text, sizeof gLine - 1));  // the rest stays NUL
    gLineFrom = from;
    gLinePending = true;
  }
  uint64_t one = 1;
  while (write(gLineEvent, &one, sizeof one) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> lock(gLineMu);
  gLineCv.wait(lock, [] { return !gLinePending; });
}

void closeClient() {
  std::lock_guard<std::mutex> lock(gClientMu);
  CliConnected = 0;
  if (gClientFd >= 0) close(gClientFd);
  gClientFd = -1;
  gClientSerial = 0;
  gAnswersDue = 0;
}

// The client closed its sending side: while answers to its commands are
// still to come it is kept (it may still read), until they are written, it
// is dropped or the wait's limit passed.
void awaitAnswers(const char* host) {
  std::unique_lock<std::mutex> lock(gClientMu);
  const int limit = gAnswerWaitMs.load();
  if (gAnswersDue == 0 || limit <= 0) return;
  if (!gClientCv.wait_for(lock, std::chrono::milliseconds(limit),
                          [] { return gAnswersDue == 0 || CliConnected.load() != 1; }))
    ULOG(LOG_INFO, APP, "CLI Server : %s client left, its answer not written within %d ms: the rest is dropped", host,
         limit);
}

// Errors after which accept is tried again at once (the connection that
// failed is gone, the listening socket is fine).
bool acceptRetry(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Errors after which accept is tried again after a pause (out of descriptors or memory).
bool acceptBackOff(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Waits until the client sent something (or closed): 1; 0 when the idle
// limit passed first.
int waitClient(int fd) {
  for (;;) {
    int limit = gIdleS.load();
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, limit > 0 ? limit * 1000 : -1);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR && errno != EAGAIN) return 1;  // recv reports the error
  }
}

// The console stays closed: one line on standard error for whoever started
// tolv, which goes on without it (the log has the same cause).
void tellClosed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tellClosed(const char* fmt, ...) {
  char why[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  fprintf(stderr, "tolv: the console did not open: %s; tolv runs without it\n", why);
  fflush(stderr);
}

bool readSettings(struct sockaddr_in* addr, int* idleS) {
  const char* idle = getenv("GW_CLI_IDLE_S");
  *idleS = CliParseIdleLimit(idle);
  if (*idleS < 0) {
    ULOG(LOG_MIN, APP, "CLI GW_CLI_IDLE_S is not a number of seconds (0..%d): %s; %d taken", kCliMaxIdleS, idle,
         kCliDefaultIdleS);
    *idleS = kCliDefaultIdleS;
  }
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  const char* host = getenv("GW_CLI_ADDR");
  if (!host || !*host) host = "127.0.0.1";
  if (inet_pton(AF_INET, host, &addr->sin_addr) != 1) {
    ULOG(LOG_MIN, APP, "CLI GW_CLI_ADDR is not an IPv4 address: %s", host);
    tellClosed("GW_CLI_ADDR is not an IPv4 address: %s", host);
    return false;
  }
  unsigned long port = kCliDefaultPort;
  if (const char* text = getenv("GW_CLI_PORT"); text && *text) {
    char* end = nullptr;
    port = strtoul(text, &end, 10);
    if (*end || port == 0 || port > 65535) {
      ULOG(LOG_MIN, APP, "CLI GW_CLI_PORT is not a port number: %s", text);
      tellClosed("GW_CLI_PORT is not a port number: %s", text);
      return false;
    }
  }
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

}  // namespace

void CliSetInterpreter(CliCmdFn fn) { gInterp.store(fn); }

void CliSetOutput(CliOutputFn fn) { gOutput.store(fn); }

uint16_t CliListenPort() { return gPort.load(); }

int CliParseIdleLimit(const char* text) {
  if (text == nullptr || *text == '\0') return kCliDefaultIdleS;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > kCliMaxIdleS) return -1;
  }
  return static_cast<int>(v);
}

void CliSetIdleLimit(int seconds) { gIdleS.store(seconds < 0 ? 0 : seconds > kCliMaxIdleS ? kCliMaxIdleS : seconds); }

int CliIdleLimit() { return gIdleS.load(); }

namespace {

// The console's listener, in the listeners' one way: a port another user
// holds first (who would then receive the operators' connections and what
// they type) is told with its holder and tried again every 2 s; the
// hand-off to the loop and the thread start only once it listens.
BlkListen gConsole{"tolv", "CLI ", "console", "no operator can connect", "GW_CLI_ADDR, GW_CLI_PORT"};
struct sockaddr_in gConsoleAddr;
int gConsoleIdleS = kCliDefaultIdleS;
bool gConsoleStarted = false;  // listening, or waiting to be tried again

int consoleFail(BlkListen* l, int fd, int err) {
  l->err = err;
  std::memset(&l->addr, 0, sizeof l->addr);
  std::memcpy(&l->addr, &gConsoleAddr, sizeof gConsoleAddr);
  close(fd);
  return 0;
}

int tryConsole(BlkListen* l) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    l->err = errno;
    return 0;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return consoleFail(l, fd, errno);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&gConsoleAddr), sizeof gConsoleAddr) < 0)
    return consoleFail(l, fd, errno);
  if (listen(fd, 5) < 0) return consoleFail(l, fd, errno);
  gListenFd = fd;
  return 1;
}

// The listener is open: the hand-off sensor on the loop, then the thread.
void consoleOpened(BlkListen*) {
  int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  SkSensorRdFd sensor(&cbCliLine, ev, 1, nullptr, nullptr);
  // Any local user drives it, a line or a connection at a time: its traces
  // pass a site.
  sensor.mTrace = SkTraceMark{ULOG_SITE("tolv console traces"), nullptr};
  if (ev < 0 || !SkWorld::sRegisterRd(&sensor)) {
    ULOG(LOG_MIN, APP, "CLI Service start Error.");
    tellClosed("its hand-off to the loop could not be set up");
    if (ev >= 0) close(ev);
    close(gListenFd);
    gListenFd = -1;
    gConsoleStarted = false;
    return;
  }
  gLineEvent = ev;
  CliSetIdleLimit(gConsoleIdleS);
  struct sockaddr_in addr = gConsoleAddr;
  socklen_t len = sizeof addr;
  getsockname(gListenFd, reinterpret_cast<struct sockaddr*>(&addr), &len);
  gPort.store(ntohs(addr.sin_port));
  pthread_t tid;
  if (pthread_create(&tid, nullptr, CliSrvThread, nullptr) != 0) {
    ULOG(LOG_MIN, APP, "CLI Service start Error.");
    tellClosed("its thread could not be started");
  }
}

}  // namespace

void CliSrvStart() {
  struct sockaddr_in addr;
  int idleS = kCliDefaultIdleS;
  if (!readSettings(&addr, &idleS)) return;
  char host[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host)) host[0] = '\0';
  const unsigned port = ntohs(addr.sin_port);
  if (gConsoleStarted) {
    // One console a process: a second start leaves the first as it is.
    ULOG(LOG_MIN, APP, "CLI Service already started (%s)", gConsole.at);
    return;
  }
  CliConnected = 0;
  gConsoleStarted = true;
  gConsoleAddr = addr;
  gConsoleIdleS = idleS;
  std::snprintf(gConsole.at, sizeof gConsole.at, "%s:%u", host, port);
  gConsole.tryOpen = tryConsole;
  gConsole.opened = consoleOpened;
  if (blkListenStart(&gConsole) == 0) gConsoleStarted = false;
}

void* CliSrvThread(void*) {
  pthread_detach(pthread_self());
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  char buf[kCliRecvBufLen];
  memset(buf, 0, sizeof buf);
  ULOG(LOG_INFO, APP, "CLI waiting connection request");
  for (;;) {
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int fd = accept4(gListenFd, reinterpret_cast<struct sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (acceptRetry(e)) continue;
      if (acceptBackOff(e)) {
        gwSleepMs(100);
        continue;
      }
      ULOG(LOG_INFO, APP, "CLI Server : accept failed");
      return nullptr;
    }
    uint32_t serial;
    {
      std::lock_guard<std::mutex> lock(gClientMu);
      gClientFd = fd;
      if (++gNextSerial == 0) gNextSerial = 1;  // 0 names no client
      serial = gClientSerial = gNextSerial;
      gAnswersDue = 0;
      CliConnected = 1;
    }
    char host[20];
    if (!inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host)) host[0] = '\0';
    ULOG_LIMIT(ULOG_SITE("CLI clients connected"), LOG_INFO, APP, "CLI Server : %s client connected", host);
    for (;;) {
      if (!waitClient(fd)) {
        ULOG_LIMIT(ULOG_SITE("CLI idle clients dropped"), LOG_MIN, APP,
                   "CLI Server : %s client sent nothing for %d s, dropped", host, gIdleS.load());
        closeClient();
        break;
      }
      ssize_t n = recv(fd, buf, kCliRecvBufLen - 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Any local user may connect and leave again at will: one limit
        // for the line, whoever the client.
        ULOG_LIMIT(ULOG_SITE("CLI clients gone"), LOG_MIN, APP, "CLI Recv Error");
        awaitAnswers(host);
        closeClient();
        break;
      }
      if (n > 1) {
        buf[n - 1] = '\0';  // the last byte is the line end
        // A telnet client ends its lines with CR LF: the CR goes too, or
        // no command would ever match.
        if (buf[n - 2] == '\r') buf[n - 2] = '\0';
        if (buf[0] != '\0') handOff(buf, serial);
        memset(buf, 0, sizeof buf);
      }
      gwSleepMs(1);
    }
  }
}

void CliSendLinef(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(CliLineBuf, sizeof CliLineBuf, fmt, ap);
  va_end(ap);
  CliSendLine(CliLineBuf);
}

void CliSendLine(char* text) {
  if (!text) return;
  if (CliOutputFn out = gOutput.load()) {
    out(text);
    return;
  }
  std::lock_guard<std::mutex> lock(gClientMu);
  if (CliConnected.load() != 1 || gClientFd < 0) return;
  // An answer to a client that is gone is dropped, not given to the next.
  if (const uint32_t to = gAnswerTo.load(); to != 0 && to != gClientSerial) return;
  size_t n = strlen(text);
  text[n] = '\n';
  ssize_t sent = send(gClientFd, text, n + 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(n + 1)) {
    // The client is dropped: the console thread sees the end of the
    // stream, closes the socket and waits for the next client.
    shutdown(gClientFd, SHUT_RDWR);
    CliConnected = 0;
    gClientCv.notify_all();
  }
}

uint32_t CliAnswerLater() {
  const uint32_t to = gAnswerTo.load();
  if (to == 0) return 0;
  std::lock_guard<std::mutex> lock(gClientMu);
  if (to != gClientSerial) return 0;
  gAnswersDue++;
  return to;
}

void CliAnswerDone(uint32_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(gClientMu);
  if (ticket != gClientSerial || gAnswersDue == 0) return;
  if (--gAnswersDue == 0) gClientCv.notify_all();
}

CliAnswerScope::CliAnswerScope(uint32_t ticket) : mSaved(gAnswerTo.exchange(ticket)) {}

CliAnswerScope::~CliAnswerScope() { gAnswerTo.store(mSaved); }

void CliSetAnswerWait(int ms) { gAnswerWaitMs.store(ms < 0 ? 0 : ms); }
