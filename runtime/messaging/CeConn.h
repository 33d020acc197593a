// Block connections: a listening server, a connection accepted by a server
// after authentication, a client connection to another block, or the
// entity's loopback to itself. All of it runs on the event-loop thread;
// sockets are non-blocking and no operation waits.
//
// Authentication. A client's first 16 bytes on a new connection are four
// big-endian words {entId, sysId, currTime, accessId}; accessId is entId
// times the authentication multiplier (mod 2^32). The server answers
// nothing. It accepts the record only when accessId matches, the claimed
// entId is a block instance of the system map (known system id, known block
// id, instance below the block's instance count) and the socket comes from
// that block's host: a loopback or own address for a block of the own
// system, an address of the other system's host (its system name resolved)
// otherwise; the addresses come from a cache (messaging/CeAuthHost.h), so a
// record never waits on a name lookup. A refused record is logged (never
// with accessId) and the socket closed. At most kCeAuthMaxPending sockets
// wait for their record at a time; when one more is accepted, the one that
// has waited longest is closed (one log line) and the new one takes its
// slot, so silent sockets cannot lock real blocks out.
//
// One connection per peer: when a peer authenticates again while an
// accepted connection with the same entity id is still up (a reconnect),
// the older one is closed and reported CeDESTROYED before the newer one is
// reported CeCONNECTED.
//
// The multiplier is a setting shared by every program of the system:
//   1. the environment variable GW_AUTH_MULT (decimal, or hex with 0x), else
//   2. the one number in the file /GW/config/auth_mult (under the system
//      root, gwPath), taken only from a regular file of this user that
//      group and others can neither read nor write (mode 0600 or 0400,
//      gwOpenTrusted), else, only when there is no such file,
//   3. the built-in default kCeAuthDefaultMult (one LOG_WARN line says so).
// A setting that is there but cannot be used (GW_AUTH_MULT or the file's
// content not a valid number, the file refused: of a mode others may read
// or write, a symbolic link, another user's, a FIFO, a second name, or not
// readable) is a fault of the board's set-up, never a reason for the public
// default: a program's start-up ends on it (ceAuthInitMultiplier, run by
// the start-up frame before the entity is made); in any other process no
// multiplier is in force and every received record is refused. It is read
// once per process; ceAuthReloadMultiplier reads it again and keeps the
// value in force when the new reading is refused. It is never logged.
//
// Lifetime. A connection is made with new; it ends with ceConnDelete, which
// tears it down (sensors, socket, connList, CeDESTROYED report) at once but
// frees the memory only when the outermost CeConnGuard closes. Every
// callback of this layer, the entity's public entry points and ceConnDelete
// itself hold a guard, so a state callback or a handler that ends the
// connection it was told about leaves its caller a valid (destroyed)
// object, a second delete before the free does nothing, and a lent message
// stays valid until its handler returns. A CeConn pointer kept
// by a program is valid until its state callback sees CeDESTROYED.
//
// Sender check. Every block fills a message's header src with its own
// entity id, so a received message must name the entity this connection
// stands for (CeConn::remoteEntId): the client's authenticated id on an
// accepted connection, the block asked for on a client connection, the own
// entity on the loopback. One whose src names anybody else is dropped
// before any handler sees it; the connection and its other messages go on.
// A src of 0 names no sender and is let through: the OAM replies (heartbeat,
// log level, version) are sent with a cleared header.
// Such a drop is logged (LOG_MAJ) through the connection's rate limit.
//
// Refused by a handler. A handler that takes a message only from some
// entities decides by the connection's entity, never by the header's src,
// and counts what it refuses with CeConn::refuseMsg, which tells it whether
// to write its line (naming the entity) now.
//
// Rate limit. Every line that a peer's messages can cause on a connection
// (the drops above, the handlers' refusals, the malformed messages the
// programs refuse) goes through the connection's limit of its kind, one of
// the set logLimit (log/ULogLimit.h), and its site's: a burst of lines per
// minute as they stand, the rest counted, the count logged after the
// minute and when the connection ends; a flood of one kind hides no other.
// The sockets waiting for their record share their entity's limiter
// (CeEntity::pendingLogLimit) for the refused records and the evictions.
//
// Who is at the other end. A client connection to a block on this host
// (a loopback or own address) writes its record only to a socket owned by
// root or by this program's user (the owner check every client connect of
// the TCP layer passes, transport/SkTCPPeerOwner.h): any local user may
// listen on a block's port before the block does, and would otherwise read
// the record and be trusted as that block. Another owner, or none
// found, closes the socket before anything is written, and the connect is
// retried as after a refused one; the first refusal of a connection is
// logged (LOG_MAJ, with the port and the owner's uid), later ones only
// counted and the count logged once, when the connection is taken or ends.
// A connection to another host is not checked: nothing can be learnt there.
// Every listener checks each connection it accepts from an address of this
// host the same way (transport/SkTCPPeerOwner.h, skTCPPeerOwnerAccepted):
// the address is all a record's host check sees, and any local user may
// bind one of the board's own, so a socket of another owner, or of none
// found, is closed before anything it sent is read; another host is told
// by the address accept gave. The listener's refusals go through its own
// limiter (ownerLog): the first of a minute is logged (LOG_MAJ, with the
// port, the peer's address and the owner's uid), later ones only counted,
// the count logged when the minute has run out or the listener ends.
//
// Outgoing queue. What a busy connection cannot write at once waits in its
// pool, which grows geometrically. The bytes queued on one connection are
// limited by the setting GW_CONN_QUEUE_MAX (bytes, default
// kCeConnQueueMaxDefault, at most the pool's maximum size): past it send
// refuses the message at once (CeOVER_FLOW on a TCP connection) and the
// messages already queued stay.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/ULogLimit.h"
#include "messaging/CeMsg.h"

class CeEntity;
class GenPool;
class SkSensorRdFd;
class SkSensorWrFd;
class SkSensorTimer;

enum CeConnState {
  CeINITIALIZED = 0,
  CeOVER_FLOW = 1,  // reported only, never stored
  CeCONNECTED = 2,
  CeLISTENING = 3,
  CeDESTROYED = 4,
};

enum CeConnChoice {
  CeSERVER = 0,    // "Server"
  CeGSERVER = 1,   // "GServer": accepted by a server
  CeCLIENT = 2,    // "Client"
  CeLOOPBACK = 3,  // "LoopBack"
};

// IP modes of a connection (SWC_IPvMode).
constexpr uint32_t kCeIPvAny = 0;
constexpr uint32_t kCeIPv6 = 1;
constexpr uint32_t kCeIPv4 = 2;

constexpr uint32_t kCeAuthLen = 16;
constexpr uint32_t kCeAuthDefaultMult = 0x9E3779B1u;
constexpr uint32_t kCeAuthMaxPending = 30;
constexpr uint32_t kCeAuthTimeoutMs = 10000;
constexpr uint32_t kCeAcceptBackoffMs = 200;  // listener pause after EMFILE/ENFILE
constexpr uint32_t kCeConnQueueMaxDefault = 4u * 1024u * 1024u;

// The limit of queued bytes per connection (GW_CONN_QUEUE_MAX); a bad value
// is logged once and the default used.
uint32_t ceConnQueueMax();

// The authentication record in host order.
struct CeAuthRecord {
  uint32_t entId;
  uint32_t sysId;
  uint32_t currTime;
  uint32_t accessId;
};
static_assert(sizeof(CeAuthRecord) == kCeAuthLen && offsetof(CeAuthRecord, sysId) == 4 &&
                  offsetof(CeAuthRecord, currTime) == 8 && offsetof(CeAuthRecord, accessId) == 12,
              "the authentication record is four 32-bit words in wire order");
void ceAuthPack(const CeAuthRecord& rec, uint8_t out[kCeAuthLen]);
void ceAuthUnpack(const uint8_t in[kCeAuthLen], CeAuthRecord* rec);
// Where a reading of the multiplier setting found it.
enum class CeAuthMultFrom { Env, File, Default, Refused };
struct CeAuthMultLoad {
  CeAuthMultFrom from = CeAuthMultFrom::Refused;
  uint32_t mult = 0;  // the value found (kCeAuthDefaultMult for Default; 0 when refused)
  std::string why;    // Refused: what is wrong, without the value ("<file> refused (mode 0644 ...)")
};
// Reads the setting as described above; changes nothing and logs nothing.
CeAuthMultLoad ceAuthLoadMultiplier();
// The first reading of the process: 1 with the value in force; 0 when the
// setting is refused (no multiplier in force), logged at LOG_CRIT as the
// failure's reason (ULOG_REASON) and given in *why (if not null).
int ceAuthInitMultiplier(std::string* why);
// Reads the setting again: 1 with the new value in force; 0 when refused,
// logged at LOG_CRIT, the value in force kept (none, when there was none).
int ceAuthReloadMultiplier();
// The value in force, read first when it has not been (the refusal of that
// first reading is also told on standard error); while none is in force the
// built-in default, which only the records this process sends carry.
uint32_t ceAuthMultiplier();
// 1 when a multiplier is in force (a refused first reading leaves none).
int ceAuthMultiplierInForce();
// Tests only: forgets the reading, so that the next use is a first one.
void ceAuthForgetMultiplier();
uint32_t ceAuthAccessId(uint32_t entId);
// The server's check of a received record against the socket's peer
// address. 1 accepted; 0 refused, with the reason (no secrets) in why.
int ceAuthCheck(const CeAuthRecord& rec, const struct sockaddr_storage* peer, char* why, size_t whyLen);
// The host check of a peer that claims to be system sysId of the map: 1
// when peer is an address of that system's host (the system's name
// resolved; the own system: loopback or an own interface address); 0 with
// the reason in why (unknown system, address family, foreign address).
int ceAuthPeerIsFromSystem(int sysId, const struct sockaddr_storage* peer, char* why, size_t whyLen);

// An accepted socket waiting for its authentication record.
struct AuthConn {
  int fd;
  CeEntity* entity;
  struct sockaddr_in mLocAddr;
  struct sockaddr_in mPeerAddr;
  uint32_t mIPvMode;
  struct sockaddr_storage mLocStAddr;
  struct sockaddr_storage mPeerStAddr;
  SkSensorRdFd* mSensorRdFd;
  SkSensorTimer* mSensorTimer;
  uint8_t authBuf[kCeAuthLen];
  int restLen;
  uint64_t acceptSeq;  // order of acceptance: the lowest has waited longest

  void close();    // hard-close the socket, then release
  void release();  // unregister sensor and timer, free the slot
};

class CeConn {
 public:
  uint32_t remoteEntId;
  uint32_t remoteSysId;  // always 0
  CeConnChoice choice;
  char hostName[256];
  char localHostName[256];
  uint16_t portNum;
  char portStr[18];
  struct addrinfo mHints;
  CeEntity* entity;
  struct sockaddr_in mLocAddr;
  struct sockaddr_in mPeerAddr;
  uint32_t mIPvMode;
  struct sockaddr_storage mLocStAddr;
  struct sockaddr_storage mPeerStAddr;
  uint32_t chgEntId;
  GenPool* OutgoingMsgs;
  CeMsg* mWrMsg;
  CeMsg* mRdMsg;
  CeConnState state;
  int fd;
  uint32_t retryCount;
  uint32_t queueLen;
  uint16_t poolTtl;
  uint32_t readBuffLen;
  uint32_t writeBuffLen;
  uint32_t growSize;
  uint32_t queueMax;  // limit of the bytes queued in OutgoingMsgs
  SkSensorRdFd* mSensorRdFd;
  SkSensorWrFd* mSensorWrFd;
  SkSensorTimer* mSensorTimer;
  uint32_t notify;  // 1: CeDESTROYED goes to the application's callback
  uint32_t foreignSrcDrops;  // messages dropped for naming another src
  uint32_t refusedMsgs;      // messages a handler refused from this entity
  uint32_t ownerRefusals;    // connects (a listener: accepted connections) closed for the owner of the other end
  ULogLimit ownerLog{};      // a listener: the lines of those refusals (transport/SkTCPPeerOwner.h)
  int openErr;               // server: errno of its last open that failed, 0 none
  // server: why its last open failed where errno cannot say (its name did
  // not resolve: nothing was bound), else ""
  char openWhy[160];
  ULogLimitSet logLimit{};   // the lines a peer can cause on this connection, a limit a kind

  // 1 when a received header's src is the entity this connection stands
  // for; else 0, the drop logged through logLimit (see Sender check above).
  int srcIsPeer(const CeMsgHead& head);
  // Counts a message a handler refuses from this connection's entity: 1
  // when the handler is to write its line (of this level, at this site:
  // its kind) now, 0 when the rate limit counts it instead (see Rate limit
  // above).
  int refuseMsg(uint32_t level, ULogLimit* site);
  // Tells the counts its limiters have not yet told (the loop lists them):
  // when it is destroyed and before its memory goes.
  void endLogLimits();
  // As refuseMsg, of a connection that may be null (then the site's limit
  // alone decides).
  static int refusalLogged(CeConn* conn, uint32_t level, ULogLimit* site);

  CeConn(CeEntity* entity, uint32_t remoteEntId, const char* hostName, uint16_t portNum, CeConnChoice choice,
         uint32_t queueLen, uint16_t poolTtl, uint32_t buffLen, uint32_t growSize, uint32_t chgEntId,
         uint32_t IPvMode);
  ~CeConn();
  CeConn(const CeConn&) = delete;
  CeConn& operator=(const CeConn&) = delete;

  int ClientEstablish();
  int serverEstablish();
  int serverEstablishRetry();
  int sendAuth();
  void makeConnected();
  void close();
  void destroy();

  // Sends one message (the int is not used): written at once when idle,
  // else queued. 1 written or queued, 0 refused or the connection failed.
  // Over TCP the caller's header words 0-5 are in network order afterwards.
  int send(CeMsgBuf* buf, int unused = 0);
  int loopSend(CeMsgBuf* buf);
  int establishLoop();
  void makeLoopConnected();

  // Address texts for log lines (at most 109 characters).
  const char* localAddrStr(char* buf, size_t len) const;
  const char* peerAddrStr(char* buf, size_t len) const;

  static void dump(const CeConn* conn, int libModule, int withPool);

 private:
  void init(CeEntity* entity, uint32_t remoteEntId, const char* hostName, uint16_t portNum, CeConnChoice choice,
            uint32_t queueLen, uint16_t poolTtl, uint32_t buffLen, uint32_t growSize, uint32_t chgEntId,
            uint32_t IPvMode);
};

// Ends a connection (see Lifetime above). Null: nothing.
void ceConnDelete(CeConn* conn);

// Holds the frees of ended connections until the outermost guard closes.
class CeConnGuard {
 public:
  CeConnGuard();
  ~CeConnGuard();
  CeConnGuard(const CeConnGuard&) = delete;
  CeConnGuard& operator=(const CeConnGuard&) = delete;
};

// Sensor and timer callbacks (user pointer: the CeConn or the AuthConn).
void ceConnHandleRdFd(SkSensorRdFd* sensor);
void ceConnHandleWrFd(SkSensorWrFd* sensor);
void ceConnHandleAccept(SkSensorRdFd* sensor);
void ceConnHandleAuthRdFd(SkSensorRdFd* sensor);
void ceConnHandleAuthTimeout(SkSensorTimer* timer);
void ceConnEstablishClient(SkSensorTimer* timer);
void ceConnEstablishServer(SkSensorTimer* timer);
void ceConnEstablishLoop(SkSensorTimer* timer);
void ceConnHandleLoopRdFn(SkSensorTimer* timer);
void ceConnAcceptResume(SkSensorTimer* timer);
