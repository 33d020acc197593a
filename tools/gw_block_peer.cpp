// A small scriptable block peer for tests and benchmarks.
//
//   gw_block_peer [-f SCRIPT] [COMMAND ARGS]...
//
// Commands run in order (from the script file, one per line, '#' starts a
// comment, then from the command line). Numbers take 0x for hex.
//
// Raw socket commands (one connection at a time):
//   connect PORT [HOST [LOCALADDR]]   TCP connect (host 127.0.0.1; HOST and
//                                      LOCALADDR must be dotted 127.x.x.x)
//   auth ENTID [SYSID]                 write the 16-byte authentication record;
//                                      the multiplier comes from the same
//                                      setting as the runtime's (GW_AUTH_MULT,
//                                      /GW/config/auth_mult, built-in default)
//   authbad ENTID                      a record with a wrong accessId
//   send MSGID TEXT [SRC DEST P1 P2]   one framed message with TEXT as body;
//                                      SRC defaults to the ENTID of the last
//                                      auth (0 before any): a block sends in
//                                      its own name, a test may forge another
//   sendn MSGID N                      one framed message of N body bytes
//                                      (src: as for send)
//   expect MSGID [TEXT]                read one message (5 s at most, times
//                                      GW_TEST_TIME_SCALE); exit 3 on mismatch
//   expectclose [MS]                   exit 4 unless the peer closes in MS
//                                      (default 12000; times GW_TEST_TIME_SCALE)
//   close                              close the connection
//   reset                              close it with a reset (no FIN)
//   sleep MS
//
// Block commands (the process becomes a block of the system map in
// QD_HOME / GW_ROOT; unless it records, every message it gets is answered
// on the same connection with msgId + 0x01000000, the same param1 and body):
//   block NAME INST                    load the map, open the two servers
//   request NAME INST                  request a connection to that block
//   sendto NAME INST MSGID TEXT        send once that connection is up
//   sendhex NAME INST MSGID [HEX]      the same with a body of hex digits
//                                      (none: an empty body)
//   startup NAME INST                  request that block and send it
//                                      OAMS_nfStartup once connected (what
//                                      the process manager does); when that
//                                      connection ends (the block stopped or
//                                      was restarted), it is asked for again
//                                      and the block notified again once it
//                                      is back
//   record FILE                        answer nothing; append one line per
//                                      message received to FILE:
//                                      "MSGID SRC BODYLEN HEXBODY" (MSGID and
//                                      SRC as 0x%08x, BODYLEN decimal, the
//                                      body as lower-case hex, "-" if empty)
//   dspreply [RESULT]                  be the DSP block: answer every DSP
//                                      command record (0x06050002) with its
//                                      response record (type 2, the command's
//                                      channel, class and function code,
//                                      ausParam[1] = RESULT, default 0) as
//                                      0x06060002; recording goes on as well
//   relayecho [LINK]                   answer every IPCS_rqMsgRelay (0x0102000f)
//                                      that carries a whole relay frame (relay
//                                      header in host order, then len bytes)
//                                      with an IPCS_rqMsgRelay on the same
//                                      connection: the frame with src and dst
//                                      swapped, seq 0, link_num LINK (default:
//                                      the received one), the same msg_id and
//                                      carried bytes; recording goes on as well
//   linkack                            be the configuration block for the
//                                      line process's start-up: answer every
//                                      link check (CFGB_rqMsg 0x06010001
//                                      holding line message 0x41) with its
//                                      acknowledgement (TOLV_rqMsg 0x06060001,
//                                      LINK_CHK_ACK 0x61, port 0) and
//                                      echo nothing else; recording goes on
//                                      as well
//   relay NAME INST DST MSGID LINK [HEX]
//                                      send that block (the local IPC process)
//                                      an IPCS_rqMsgRelay whose relay header
//                                      is {own entity id, DST, 0, len, MSGID,
//                                      LINK} followed by the HEX bytes
//   dspind NAME INST CH CODE P1 [HEX]  send that block an indication record
//                                      (class 2, type 3, function code CODE,
//                                      ausParam[1] = P1, HEX from byte 16),
//                                      e.g. 0x8010 burst end, 0x8017 cadence
//                                      event (HEX: the 32-bit time, little-
//                                      endian), 0x80AD caller-ID data
//   flood NAME INST MSGID HEX MS N TOTAL [SPREAD]
//                                      once that connection is up, send it N
//                                      messages with the hex body every MS ms
//                                      on this peer's own timer, TOTAL in all
//                                      (a bounded load on a clock of its own);
//                                      with SPREAD (us), each period's N go
//                                      out after a random delay below SPREAD,
//                                      so that they fall at any phase of the
//                                      receiver's own clock; a new flood
//                                      replaces the running one, TOTAL 0
//                                      stops it
//   commands PATH                      while running, read further commands
//                                      (request, sendto, sendhex, relay, dspind,
//                                      flood, startup, quit), one per line, from the FIFO
//                                      PATH, or from standard input for "-"
//   run MS                             serve for MS ms (0: until killed or quit)
//
// Exit status: 0 all commands done; 2 bad command; 3 expect mismatch; 4 no
// close; 5 connect/IO failure; 6 block set-up failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log/USwc.h"
#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "program/IpcMsg.h"
#include "world/SkSensor.h"
#include "world/SkWorld.h"

namespace {

int gFd = -1;
CeEntity* gEnt = nullptr;
uint32_t gAuthEnt = 0;  // the entity id of the last auth record written

uint32_t num(const std::string& s) { return (uint32_t)std::strtoul(s.c_str(), nullptr, 0); }

// A dotted IPv4 address of the loopback network (127.0.0.0/8): the peer
// only ever talks to this machine.
bool loopbackAddr(const std::string& text, struct in_addr* out) {
  if (inet_pton(AF_INET, text.c_str(), out) != 1) return false;
  return (ntohl(out->s_addr) >> 24) == 127;
}

bool writeAll(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(gFd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// A wait limit of ms stretched by the tests' time scale (GW_TEST_TIME_SCALE,
// a positive number; 1 without it): the tests that start this peer run on
// slow machines and under an emulator too.
int scaledMs(long ms) {
  const char* e = std::getenv("GW_TEST_TIME_SCALE");
  double v = 1.0;
  if (e && *e) {
    char* end = nullptr;
    v = std::strtod(e, &end);
    if (!end || *end != '\0' || !(v > 0.0) || v > 1000.0) v = 1.0;
  }
  return static_cast<int>(static_cast<double>(ms) * v + 0.5);
}

bool readN(std::string* out, size_t n, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out->size() < n) {
    long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    struct pollfd p = {gFd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) continue;
    char buf[65536];
    ssize_t r = ::read(gFd, buf, std::min(sizeof(buf), n - out->size()));
    if (r <= 0) return false;
    out->append(buf, (size_t)r);
  }
  return true;
}

std::string frame(uint32_t msgId, const std::string& body, uint32_t src, uint32_t dest, uint32_t p1, uint32_t p2) {
  CeMsgHead h;
  std::memset(&h, 0, sizeof(h));
  h.bodyLen = (uint32_t)body.size();
  h.msgId = msgId;
  h.src = src;
  h.dest = dest;
  h.param1 = p1;
  h.param2 = p2;
  ceMsgHeadToNet(&h);
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
}

// Block mode ----------------------------------------------------------------
constexpr uint32_t kNfStartup = 0x03000002;
bool gQuit = false;  // a quit command was read: the loop ends
struct Pending {
  uint32_t entId, msgId;
  std::string text;
};
std::vector<Pending> gPending;

FILE* gRecord = nullptr;

void echo(CeMsg* m, CeEntity*, CeConn* c) {
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = m->head.bodyLen;
  b->head.msgId = m->head.msgId + 0x01000000;
  b->head.src = gEnt->entId;
  b->head.dest = m->head.src;
  b->head.param1 = m->head.param1;
  if (m->head.bodyLen) std::memcpy(b->body, m->body, m->head.bodyLen);
  c->send(b, 0);
  delete b;
}

// One line per message; flushed at once so that a reader sees it.
void record(CeMsg* m, CeEntity*, CeConn*) {
  std::fprintf(gRecord, "0x%08x 0x%08x %u ", m->head.msgId, m->head.src, m->head.bodyLen);
  if (m->head.bodyLen == 0 || m->body == nullptr) std::fputc('-', gRecord);
  for (uint32_t i = 0; m->body && i < m->head.bodyLen; i++)
    std::fprintf(gRecord, "%02x", static_cast<unsigned char>(m->body[i]));
  std::fputc('\n', gRecord);
  std::fflush(gRecord);
}

// The DSP block's records: 260 bytes, multi-byte fields little-endian.
constexpr uint32_t kDspCmdMsg = 0x06050002;
constexpr uint32_t kDspReplyMsg = 0x06060002;
constexpr size_t kDspRecordLen = 260;
bool gDspReply = false;
uint16_t gDspResult = 0;

std::string dspRecord(uint16_t ch, uint8_t cls, uint8_t type, uint16_t code, uint16_t p1, const std::string& from16) {
  std::string r(kDspRecordLen, '\0');
  r[0] = static_cast<char>(ch);
  r[1] = static_cast<char>(ch >> 8);
  r[2] = 8;
  r[4] = static_cast<char>(cls);
  r[5] = static_cast<char>(type);
  r[6] = static_cast<char>(code);
  r[7] = static_cast<char>(code >> 8);
  r[14] = static_cast<char>(p1);
  r[15] = static_cast<char>(p1 >> 8);
  r.replace(16, std::min(from16.size(), kDspRecordLen - 16), from16.substr(0, kDspRecordLen - 16));
  return r;
}

void sendOn(CeConn* c, uint32_t msgId, uint32_t dest, const std::string& body) {
  CeMsgBuf* b = new CeMsgBuf();
  b->head.bodyLen = (uint32_t)body.size();
  b->head.msgId = msgId;
  b->head.src = gEnt->entId;
  b->head.dest = dest;
  std::memcpy(b->body, body.data(), body.size());
  c->send(b, 0);
  delete b;
}

// The response to one command record (a shorter body is not answered).
void dspReply(CeMsg* m, CeConn* c) {
  if (m->head.bodyLen < kDspRecordLen || m->body == nullptr) return;
  const unsigned char* r = reinterpret_cast<const unsigned char*>(m->body);
  std::string resp = dspRecord(static_cast<uint16_t>(r[0] | r[1] << 8), r[4], 2, static_cast<uint16_t>(r[6] | r[7] << 8),
                               gDspResult, "");
  resp[3] = static_cast<char>(r[3]);
  sendOn(c, kDspReplyMsg, m->head.src, resp);
}

// Relay echo: a received relay goes back as a relay to its sender, so that
// one message crosses the boards both ways.
bool gRelayEcho = false;
bool gRelayEchoLink = false;  // a fixed link_num for the answers
uint32_t gRelayEchoLinkNum = 0;

// An IPCS_rqMsgRelay body: the relay header (host order) and the carried bytes.
std::string relayFrame(uint32_t src, uint32_t dst, uint32_t msgId, uint32_t link, const std::string& carried) {
  KestoMsgHead h{src, dst, 0, static_cast<uint32_t>(carried.size()), msgId, link};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + carried;
}

void relayEcho(CeMsg* m, CeConn* c) {
  KestoMsgHead h;
  if (m->body == nullptr || m->head.bodyLen < kKestoMsgHeadLen) {
    fprintf(stderr, "gw_block_peer: relay of %u bytes not answered: no relay header\n", m->head.bodyLen);
    return;
  }
  std::memcpy(&h, m->body, sizeof h);
  if (h.len > kKestoMaxBodyLen || m->head.bodyLen != kKestoMsgHeadLen + h.len) {
    fprintf(stderr, "gw_block_peer: relay of %u bytes with len %u not answered\n", m->head.bodyLen, h.len);
    return;
  }
  sendOn(c, IPCS_rqMsgRelay, m->head.src,
         relayFrame(h.dst, h.src, h.msg_id, gRelayEchoLink ? gRelayEchoLinkNum : h.link_num,
                    std::string(m->body + kKestoMsgHeadLen, h.len)));
}

// Link-check answer: the line process opens its services and its console
// once the configuration block has acknowledged its link check.
constexpr uint32_t kCfgLineMsg = 0x06010001;
constexpr uint32_t kTolvLineMsg = 0x06060001;
bool gLinkAck = false;

bool isLinkCheck(const CeMsg* m) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(m->body);
  return m->head.msgId == kCfgLineMsg && b != nullptr && m->head.bodyLen >= 12 && b[0] == 0x7E && b[1] == 0x80 &&
         b[10] == 0x41;
}

void linkAck(CeMsg* m, CeConn* c) {
  static const unsigned char kAck[12] = {0x7E, 0x80, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x30, 0x22, 0x61, 0x00};
  sendOn(c, kTolvLineMsg, m->head.src, std::string(reinterpret_cast<const char*>(kAck), sizeof kAck));
}

void onMessage(CeMsg* m, CeEntity* e, CeConn* c) {
  if (gRecord) record(m, e, c);
  if (gLinkAck && isLinkCheck(m))
    linkAck(m, c);
  else if (gRelayEcho && m->head.msgId == IPCS_rqMsgRelay)
    relayEcho(m, c);
  else if (gDspReply && m->head.msgId == kDspCmdMsg)
    dspReply(m, c);
  else if (!gRecord && !gLinkAck)
    echo(m, e, c);
}

bool unhex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

void flushPending() {
  for (size_t i = 0; i < gPending.size();) {
    CeConn* c = gEnt->findConn(gPending[i].entId);
    if (c == nullptr || c->state != CeCONNECTED) {
      ++i;
      continue;
    }
    CeMsgBuf* b = new CeMsgBuf();
    b->head.bodyLen = (uint32_t)gPending[i].text.size();
    b->head.msgId = gPending[i].msgId;
    b->head.src = gEnt->entId;
    b->head.dest = gPending[i].entId;
    std::memcpy(b->body, gPending[i].text.data(), gPending[i].text.size());
    c->send(b, 0);
    delete b;
    gPending.erase(gPending.begin() + (long)i);
  }
}

// The blocks this peer notifies of their start-up, and those of them whose
// connection ended and that are notified again on the next one.
std::vector<uint32_t> gStartupTargets, gRenotify;

bool listed(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void stateChanged(CeEntity*, CeConn* c, int state) {
  if (c != nullptr && c->choice == CeCLIENT && listed(gStartupTargets, c->remoteEntId)) {
    // As the process manager does for a process that starts again: the
    // lost connection is asked for again, and the block that answers it is
    // notified as at its first start.
    if (state == CeDESTROYED && !gQuit) {
      if (!listed(gRenotify, c->remoteEntId)) gRenotify.push_back(c->remoteEntId);
      if (gEnt->requestConnection(c->remoteEntId, c->hostName, c->portNum, nullptr, 0, 0, SWC_IPvMode) == nullptr)
        fprintf(stderr, "gw_block_peer: cannot ask again for the connection to 0x%08x\n", c->remoteEntId);
    } else if (state == CeCONNECTED && listed(gRenotify, c->remoteEntId)) {
      gRenotify.erase(std::find(gRenotify.begin(), gRenotify.end(), c->remoteEntId));
      sendOn(c, kNfStartup, c->remoteEntId, "");
    }
  }
  if (state == CeCONNECTED) flushPending();
}

// The running flood: its messages go out from its own timer.
struct Flood {
  uint32_t entId = 0, msgId = 0;
  std::string body;
  uint32_t perPeriod = 0;
  long left = 0;
  uint32_t spreadUs = 0;
  SkSensorTimer* timer = nullptr;
};
Flood gFlood;

void floodStop() {
  if (gFlood.timer) SkWorld::sUnregisterTimer(gFlood.timer);
  gFlood.timer = nullptr;
  gFlood.left = 0;
}

void floodTick(SkSensorTimer*) {
  CeConn* c = gEnt->findConn(gFlood.entId);
  if (c == nullptr || c->state != CeCONNECTED) return;
  if (gFlood.spreadUs > 0) {
    static std::minstd_rand phase((unsigned)getpid() ^
                                  (unsigned)std::chrono::steady_clock::now().time_since_epoch().count());
    uint32_t us = (uint32_t)(phase() % gFlood.spreadUs);
    struct timespec d = {0, (long)us * 1000};
    nanosleep(&d, nullptr);
  }
  static CeMsgBuf b;
  for (uint32_t i = 0; i < gFlood.perPeriod && gFlood.left > 0; i++, gFlood.left--) {
    b.head = CeMsgHead();
    b.head.bodyLen = (uint32_t)gFlood.body.size();
    b.head.msgId = gFlood.msgId;
    b.head.src = gEnt->entId;
    b.head.dest = gFlood.entId;
    std::memcpy(b.body, gFlood.body.data(), gFlood.body.size());
    c->send(&b, 0);
  }
  if (gFlood.left <= 0) floodStop();
}

std::chrono::steady_clock::time_point gRunUntil;
bool gRunForever = false;
void tick(SkSensorTimer*) {
  flushPending();  // a connection asked for by a command may be up now
  if (gQuit || (!gRunForever && std::chrono::steady_clock::now() >= gRunUntil)) SkWorld::sRunning = 0;
}

CeMsgHandlerEntry gTable[] = {{nullptr, 0, 1, nullptr}};


bool blockInfo(const std::string& name, int inst, uint32_t* entId, uint16_t* port) {
  SwcBlkInfo bi;
  if (!uSwcGetBlkInfo(name.c_str(), &bi) || inst < 0 || inst >= bi.instCount) return false;
  *entId = ((uint32_t)SWC_mySysId << 24) | ((uint32_t)bi.blkId << 8) | (uint32_t)inst;
  *port = bi.ports[inst];
  return true;
}


// The block commands that may also come from the command FIFO: 1 done, 0
// not a block command, negative: the exit status of a failure.
int blockCommand(const std::vector<std::string>& c) {
  const std::string& op = c[0];
  size_t n = c.size();
  uint32_t id;
  uint16_t port;
  if (gEnt == nullptr) return 0;
  if ((op == "request" || op == "startup") && n >= 3) {
    if (!blockInfo(c[1], (int)num(c[2]), &id, &port)) return -6;
    if (gEnt->findConn(id) == nullptr && !gEnt->requestConnection(id, "localhost", port, nullptr, 0, 0, SWC_IPvMode))
      return -6;
    if (op == "startup") {
      // A block whose lost connection is being asked for again is notified
      // once it is back anyway.
      if (!listed(gRenotify, id)) gPending.push_back({id, kNfStartup, ""});
      if (!listed(gStartupTargets, id)) gStartupTargets.push_back(id);
    }
  } else if ((op == "sendto" && n >= 5) || (op == "sendhex" && n >= 4)) {
    if (!blockInfo(c[1], (int)num(c[2]), &id, &port)) return -6;
    std::string body = n >= 5 ? c[4] : "";
    if (op == "sendhex") {
      std::string bytes;
      if (!unhex(body, &bytes)) return -2;
      body = bytes;
    }
    gPending.push_back({id, num(c[3]), body});
  } else if (op == "relay" && n >= 6) {
    if (!blockInfo(c[1], (int)num(c[2]), &id, &port)) return -6;
    std::string carried;
    if (n >= 7 && !unhex(c[6], &carried)) return -2;
    if (carried.size() > kCeMsgBufBodyLen - kKestoMsgHeadLen) return -2;  // no block message carries more
    gPending.push_back({id, IPCS_rqMsgRelay, relayFrame(gEnt->entId, num(c[3]), num(c[4]), num(c[5]), carried)});
  } else if (op == "dspind" && n >= 6) {
    if (!blockInfo(c[1], (int)num(c[2]), &id, &port)) return -6;
    std::string tail;
    if (n >= 7 && !unhex(c[6], &tail)) return -2;
    gPending.push_back({id, kDspReplyMsg, dspRecord(static_cast<uint16_t>(num(c[3])), 2, 3,
                                                     static_cast<uint16_t>(num(c[4])), static_cast<uint16_t>(num(c[5])),
                                                     tail)});
  } else if (op == "flood" && n >= 8) {
    if (!blockInfo(c[1], (int)num(c[2]), &id, &port)) return -6;
    std::string body;
    if (!unhex(c[4], &body) || body.size() > kCeMsgBufBodyLen) return -2;
    uint32_t ms = num(c[5]);
    uint32_t spread = n >= 9 ? num(c[8]) : 0;
    if (ms == 0 || spread > 1000000) return -2;
    floodStop();
    gFlood.entId = id;
    gFlood.msgId = num(c[3]);
    gFlood.body = body;
    gFlood.perPeriod = num(c[6]);
    gFlood.left = (long)num(c[7]);
    gFlood.spreadUs = spread;
    if (gFlood.left > 0) {
      SkSensorTimer t(floodTick, ms, ms, nullptr, 0, 3000, 3);
      gFlood.timer = SkWorld::sRegisterTimer(&t);
      if (gFlood.timer == nullptr) return -6;
    }
  } else if (op == "quit") {
    gQuit = true;
  } else {
    return 0;
  }
  flushPending();
  return 1;
}

// The words that begin a command.
const char* const kWords[] = {"connect", "auth",    "authbad", "send",    "sendn",   "expect",
                              "expectclose", "close", "reset", "sleep",   "block",   "request",
                              "sendto",  "sendhex", "startup", "record",  "commands", "run",
                              "dspreply", "dspind", "relay", "relayecho", "linkack", "flood"};

bool isCommandWord(const std::string& word) {
  for (const char* w : kWords)
    if (word == w) return true;
  return false;
}

// Commands read from the FIFO or standard input while the loop runs.
std::string gCmdBuf;
void readCommands(SkSensorRdFd* sensor) {
  char buf[4096];
  ssize_t r = ::read(sensor->mFd, buf, sizeof(buf));
  if (r <= 0) {
    if (r < 0 && errno == EAGAIN) return;
    SkWorld::sUnregisterRd(sensor);  // standard input closed
    return;
  }
  gCmdBuf.append(buf, (size_t)r);
  size_t nl;
  while ((nl = gCmdBuf.find('\n')) != std::string::npos) {
    std::istringstream ls(gCmdBuf.substr(0, nl));
    gCmdBuf.erase(0, nl + 1);
    std::vector<std::string> w;
    std::string t;
    while (ls >> t) w.push_back(t);
    if (w.empty() || w[0][0] == '#') continue;
    int rc = blockCommand(w);
    // A line that begins with no command word is not echoed: it may be the
    // tail of a request's bytes (a password among them), and the output goes
    // to a file others may read.
    if (rc <= 0 && isCommandWord(w[0]))
      fprintf(stderr, "gw_block_peer: bad command '%s' (%d)\n", w[0].c_str(), rc);
    else if (rc <= 0)
      fprintf(stderr, "gw_block_peer: bad command: a line of %zu words that begins with no command word (%d)\n",
              w.size(), rc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::vector<std::string>> cmds;
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "-f") == 0) {
    std::ifstream in(argv[2]);
    if (!in) return 2;
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream ls(line);
      std::vector<std::string> w;
      std::string t;
      while (ls >> t) w.push_back(t);
      if (!w.empty()) cmds.push_back(w);
    }
    i = 3;
  }
  for (; i < argc; ++i) {
    if (isCommandWord(argv[i]) || cmds.empty())
      cmds.push_back({argv[i]});
    else
      cmds.back().push_back(argv[i]);
  }
  for (auto& c : cmds) {
    const std::string& op = c[0];
    size_t n = c.size();
    if (op == "connect" && n >= 2) {
      struct sockaddr_in a, l;
      std::memset(&a, 0, sizeof(a));
      std::memset(&l, 0, sizeof(l));
      a.sin_family = l.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)num(c[1]));
      if (!loopbackAddr(n >= 3 ? c[2] : "127.0.0.1", &a.sin_addr) || (n >= 4 && !loopbackAddr(c[3], &l.sin_addr))) {
        fprintf(stderr, "gw_block_peer: connect takes loopback addresses only\n");
        return 2;
      }
      gFd = socket(AF_INET, SOCK_STREAM, 0);
      if (gFd < 0) return 5;
      if (n >= 4 && bind(gFd, reinterpret_cast<struct sockaddr*>(&l), sizeof(l)) != 0) return 5;
      if (connect(gFd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) != 0) return 5;
    } else if ((op == "auth" || op == "authbad") && n >= 2) {
      CeAuthRecord r;
      r.entId = num(c[1]);
      r.sysId = n >= 3 ? num(c[2]) : r.entId >> 24;
      r.currTime = (uint32_t)time(nullptr);
      r.accessId = ceAuthAccessId(r.entId) ^ (op == "authbad" ? 0x5A5A5A5Au : 0u);
      uint8_t b[kCeAuthLen];
      ceAuthPack(r, b);
      if (!writeAll(std::string(reinterpret_cast<char*>(b), sizeof(b)))) return 5;
      gAuthEnt = r.entId;
    } else if (op == "send" && n >= 3) {
      if (!writeAll(frame(num(c[1]), c[2], n > 3 ? num(c[3]) : gAuthEnt, n > 4 ? num(c[4]) : 0,
                          n > 5 ? num(c[5]) : 0, n > 6 ? num(c[6]) : 0)))
        return 5;
    } else if (op == "sendn" && n >= 3) {
      if (!writeAll(frame(num(c[1]), std::string(num(c[2]), 'x'), gAuthEnt, 0, 0, 0))) return 5;
    } else if (op == "expect" && n >= 2) {
      std::string h;
      if (!readN(&h, kCeMsgHeadLen, scaledMs(5000))) return 3;
      CeMsgHead head;
      std::memcpy(&head, h.data(), sizeof(head));
      ceMsgHeadToHost(&head);
      std::string body;
      if (head.bodyLen > 0 && !readN(&body, head.bodyLen, scaledMs(5000))) return 3;
      if (head.msgId != num(c[1])) return 3;
      if (n >= 3 && body != c[2]) return 3;
    } else if (op == "expectclose") {
      int ms = scaledMs(n >= 2 ? (long)num(c[1]) : 12000);
      std::string junk;
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      bool closed = false;
      while (!closed && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {gFd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        ssize_t r = ::read(gFd, buf, sizeof(buf));
        closed = r <= 0;
      }
      if (!closed) return 4;
    } else if (op == "close" || op == "reset") {
      if (gFd >= 0 && op == "reset") {
        struct linger lg = {1, 0};
        setsockopt(gFd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      }
      if (gFd >= 0) ::close(gFd);
      gFd = -1;
    } else if (op == "sleep" && n >= 2) {
      usleep(num(c[1]) * 1000);
    } else if (op == "block" && n >= 3) {
      if (!uSwcInit(c[1].c_str(), (int)num(c[2]))) return 6;
      uSwcSetSysName();
      new SkWorld(argc, argv);
      if (!SkWorld::init(0, 64, 16, 64, 16, 100, 0, 0, 0)) return 6;
      gEnt = new CeEntity(SWC_myEntId, (uint32_t)SWC_mySysId, 128000, 3, 40080, 2048);
      gEnt->stateChangedCb = stateChanged;
      gEnt->unknownMsgCb = onMessage;
      gEnt->registerMsgHandler(gTable);
      if (!gEnt->serverInitialize("localhost", SWC_myPort, 0, SWC_IPvMode)) return 6;
      gEnt->serverInitialize(SWC_mySysName, SWC_myPort, 1, SWC_IPvMode);  // may be the same address: retried
    } else if (op == "dspreply") {
      gDspReply = true;
      gDspResult = n >= 2 ? static_cast<uint16_t>(num(c[1])) : 0;
    } else if (op == "linkack") {
      gLinkAck = true;
    } else if (op == "relayecho") {
      gRelayEcho = true;
      gRelayEchoLink = n >= 2;
      gRelayEchoLinkNum = n >= 2 ? num(c[1]) : 0;
    } else if (op == "record" && n >= 2) {
      gRecord = std::fopen(c[1].c_str(), "a");
      if (gRecord == nullptr) return 5;
    } else if (op == "commands" && n >= 2 && gEnt) {
      int fd = c[1] == "-" ? 0 : ::open(c[1].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return 5;
      SkSensorRdFd rd(readCommands, fd, 1, nullptr);
      if (SkWorld::sRegisterRd(&rd) == nullptr) return 6;
    } else if (int rc = blockCommand(c)) {
      if (rc < 0) return -rc;
    } else if (op == "run" && n >= 2 && gEnt) {
      uint32_t ms = num(c[1]);
      gRunForever = ms == 0;
      gRunUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      SkSensorTimer t(tick, 10, 10, nullptr, 0, 3000, 3);
      SkSensorTimer* st = SkWorld::sRegisterTimer(&t);
      SkWorld::sMainLoop();
      SkWorld::sUnregisterTimer(st);
    } else {
      fprintf(stderr, "gw_block_peer: bad command '%s'\n", op.c_str());
      return 2;
    }
  }
  if (gFd >= 0) ::close(gFd);
  return 0;
}
