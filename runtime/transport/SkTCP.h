// TCP entities and connections: listening servers, accepted peers and
// client connections that retry on their own, served by the event world.
//
// An SkTCPEntity is one family of connections sharing one framing, one set
// of buffer sizes and one set of application callbacks:
//
//   SkTCPEntity* ent = new SkTCPEntity(skTCPEntityTypeAppHead, onMsg, onState, 0, 20, 20, 81920, 81920,
//                                      10, bodyLenOf, 24, 0, 0, 65000, nullptr, nullptr);
//   ent->mRequestServer("", port, 0, 0, 0, 0, 2);
//   SkTCPConn* c = ent->mRequestConnection("127.0.0.1", peerPort, "", 1, 0, 0, 100, 20, 0, 0, 2);
//
// Each connection is a slot of the entity's connection array; each slot owns
// one SkTCPMsg, the connection's reading and writing state. The entity tells
// the application of every change that matters through its state callback
// (an SkTCPState, see SkTCPUtil.h). A connection record must not be used
// after a CANCEL, CLOSE, ABORT or BADDATA report, or after
// mReleaseConnection: its slot serves the next connection.
//
// Framings (SkTCPEntityType):
//   0  a 4-byte header {3, 0, total length including the header, 16-bit
//      big-endian}; the delivered message holds the length in host order;
//   1  a raw stream: every readiness delivers what one read returns;
//   2  an application header of the entity's header length, whose body
//      length the entity's body-length callback returns.
//
// Everything runs on the event-loop thread: sockets are non-blocking, every
// operation and callback runs to completion, nothing is locked.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "containers/GenArray.h"
#include "containers/GenSecretMask.h"
#include "containers/GenUId.h"
#include "log/ULogLimit.h"
#include "transport/SkTCPUtil.h"
#include "world/SkSensor.h"

class GenPool;
class SkSensorRdFd;
class SkSensorWrFd;
class SkSensorTimer;
class SkSensorStFd;
class SkPTmEntity;
struct SkPTmInfo;
class SkTCPEntity;
struct SkTCPConn;
class SkTCPMsg;
struct SkTCPStIdConn;

// Member allocator of a stand-by group: each entry in use carries a 4-byte
// zero element, its extra word the member record (SkTCPStIdConn).
using SkTCPStIdUID = GenUId<uint32_t>;

enum SkTCPEntityType {
  skTCPEntityTypeHead4 = 0,    // 4-byte header with the total length
  skTCPEntityTypeRaw = 1,      // no framing
  skTCPEntityTypeAppHead = 2,  // application header, body length by callback
};

// Address modes of a connection (IPvMode).
constexpr int kSkTCPIPvAny = 0;
constexpr int kSkTCPIPv6 = 1;
constexpr int kSkTCPIPv4 = 2;

// A server that cannot open tries again every kSkTCPServerRetryMs.
constexpr uint32_t kSkTCPServerRetryMs = 2000;
constexpr int kSkTCPListenBacklog = 100;
// A listener that ran out of descriptors stops reading for this long, so
// that the loop does not spin on a readiness it cannot serve.
constexpr uint32_t kSkTCPAcceptBackoffMs = 200;
// The in-progress back-off of a client connect: 19 reloads in ms.
constexpr int kSkTCPInprogressSteps = 19;
extern const int skTCPInprogressTout[kSkTCPInprogressSteps];

// Called with one complete message: msg->mReadBuff for msg->mReadLen bytes
// (its body length in msg->mReadBodyLen for the framed types). The buffer is
// reused for the next message. The callback may send and may release the
// connection.
using SkTCPReadFn = void (*)(SkTCPEntity* entity, SkTCPConn* conn, SkTCPMsg* msg);
// A state being reported (SkTCPState).
using SkTCPStateFn = void (*)(SkTCPEntity* entity, SkTCPConn* conn, int state);
// The body length of the message whose header has just been read; the
// callback may rewrite the header in place.
using SkTCPBodyLenFn = int (*)(char* header);
// A connection's outgoing pool grew; the new size is the pool's queue size.
using SkTCPGrowFn = void (*)(SkTCPEntity* entity, SkTCPConn* conn, int previousSize);

// The reading and writing state of one slot; lives as long as the slot.
class SkTCPMsg {
 public:
  SkTCPMsg(uint32_t headLen, uint32_t readBuffSize, uint32_t poolSize, uint16_t poolTtl, uint32_t poolGrow);
  ~SkTCPMsg();
  SkTCPMsg(const SkTCPMsg&) = delete;
  SkTCPMsg& operator=(const SkTCPMsg&) = delete;

  // Clears the reading and writing state, zeroes both buffers (keeping their
  // size) and empties the outgoing pool.
  void mReset();
  // 1 when both buffers and the pool were made.
  int mIsValid() const;

  uint32_t mHeadLen;
  uint32_t mReadCap;       // usable size of mReadBuff
  uint32_t mWriteCap;      // usable size of mWriteBuff
  char* mMsgStart;         // start of the message being read (mReadBuff)
  char* mReadBuff;         // mReadCap + 1 bytes
  uint32_t mReadLen;       // length handed to the read callback
  uint8_t mReading;        // 1 while a message is partly read
  uint8_t mWritePending;   // 1 while mWriteBuff holds bytes the socket has not taken
  uint16_t mHeadRest;      // header bytes still to read
  int mReadBodyLen;        // body length of the current message
  uint32_t mReadRestLen;   // body bytes still to read
  uint32_t mWriteRest;     // bytes of the pending write still to send
  uint32_t mWritePktLen;   // length of the pending write in mWriteBuff
  char* mWriteBuff;        // mWriteCap + 1 bytes
  GenPool* mPool;          // messages queued behind the pending write
  // The information-level dumps of the frames: the kind of the frame being
  // read (taken from its header as it came off the wire) and of the one
  // being written, and the offset in that frame of mWriteBuff's first
  // byte, so that each chunk is masked where the frame has secrets.
  GenSecretKind mReadKind;
  GenSecretKind mWriteKind;
  uint32_t mWriteFrameAt;
};

// One connection (a slot of the entity's connection array). The
// application may read mFd, mChoice, mState, hostName, portNum, mLocal and
// mPeer of a connection it is handed; it must not write them.
struct SkTCPConn {
  SkTCPEntity* mEntity;        // null once released
  int mFd;                     // -1 when there is none
  char hostName[256];          // client: the peer; server: the host to bind ("" any)
  char localHostName[256];     // client: the local address to bind ("" none)
  uint16_t portNum;            // client: the peer port; server: the listening port
  char mService[18];           // portNum as text for getaddrinfo
  struct addrinfo mHints;
  uint8_t mPri;                // event-loop priority of the sensors
  int retryNum;                // client: 0 for ever, n gives up at the n-th refused connect
  int mRetryTout;              // ms after a failed connect
  int mInprogressRetryTout;    // ms: reload after the first in-progress connect
  int mInprogressRetryCount;   // back-off steps allowed per socket
  int mInprogressRetryIndex;   // back-off steps used on the current socket
  int mConnectRc;              // result of the last connect
  int mArrId;                  // slot index in the connection array
  int mChoice;                 // SkTCPChoice
  int mState;                  // SkTCPState
  struct sockaddr_in mLocal;
  struct sockaddr_in mPeer;
  int IPvMode;                 // kSkTCPIPvAny, kSkTCPIPv6, kSkTCPIPv4
  struct sockaddr_storage mLocalSt;
  struct sockaddr_storage mPeerSt;
  int stOwner;                 // the caller's word, copied to accepted peers
  int mCopyWord;               // copied from a server to its peers; always 0
  SkTCPStIdConn* mStConn;      // the stand-by member of a stand-by server
  int mStEnable;               // stand-by server: its sensor stands by in the enabled set
  int isSoftClose;             // release with a soft close
  int mSoftTmID;               // running soft-close timer, 0 for none
  SkSensorRdFd* mSensorRdFd;   // accept handler (server) or read handler
  SkSensorWrFd* mSensorWrFd;
  SkSensorTimer* mSensorTimer; // client retry, server open retry or accept back-off
  SkSensorStFd* mSensorStFd;   // stand-by server sensor
  SkTCPMsg* mMsg;              // the slot's message record while in use
  uint32_t mSerial;            // changes whenever the slot is taken
  // The lines the peer's frames can cause on this connection (the
  // programs' refusals), a limit for each kind; named when it comes up,
  // its counts told when the record is released. Zeroed with the record.
  ULogLimitSet mLogLimit;
  uint32_t mOwnerRefusals;     // client: completed connects refused for the owner of the other end;
                               // server: accepted connections refused so (mCheckAcceptedOwners)
  ULogLimit mOwnerLog;         // server: the lines of those refusals (transport/SkTCPPeerOwner.h)
  uint32_t mOpenTries;         // server: opens tried (the retries of a server with retry included)
  int mOpenErr;                // server: errno of the last open that failed, 0 none
  // Set by the application once the connection is bound to a peer it
  // knows (a link, a login): until then the information-level dumps of its
  // frames share one site limit, and its traces (the loop's, through the
  // mark on its sensors, and the transport's own) another, as any host may
  // open such connections. Zeroed with the record.
  uint8_t mBound;

  // Zeroes the record; state INIT, no descriptor, passive stream hints.
  void mReset();
  // Tells the counts its limiters have not yet told (the loop lists them):
  // before the record is released or its memory goes.
  void mEndLogLimits();
  // Writes the message or queues it behind what is waiting: 1 written or
  // queued, 0 refused. The bytes are copied before the call returns.
  int mSend(const void* buf, unsigned len);
  // buf holds 4 free bytes and len body bytes: fills the 4-byte header
  // (3, 0, len + 4 big-endian) and sends len + 4 bytes.
  int mSendHead(char* buf, unsigned len);
  // Closes soft or hard (see SkTCP.cpp files); nothing on a released record.
  void mClean();
  void mCleanHard();
  void mCleanSoft();
  // Gives back sensors, timers and the slot; the socket is not closed here.
  void mRelease();
  // "choice(%s) state(%s) local(%s) peer(%s) fd(%d) aidx(%d)" in one static
  // buffer that the next call overwrites.
  const char* mPrint();
  // Verbose address texts (static buffers).
  const char* mPeerStr();
  const char* mLocalStr();

  // Socket steps (internal to the layer; public for its handlers).
  int mOpenServer();
  int mOpenServerSt();
  int mConnect(uint16_t localPortNum, uint32_t* reload);
  int mConnectSt(uint16_t localPortNum, uint32_t* reload);
  int mReconnect(SkSensorTimer* timer);
  int mReconnectSt(SkSensorTimer* timer);
  // Stand-by member: create and bind the socket without listening.
  int mBindServer();
  int mBindServerSt();
};

// Stand-by server pool (SkTCPStandby.cpp). A group is a range of
// consecutive ports whose sockets are bound in advance but not listening,
// each watched by a stand-by sensor of the world (SkWorld::init with
// stand-by arrays). mRequestActiveServerConn makes a free member listen; it
// accepts maxAccepts peers as ordinary connections, reports STFULL and goes
// back to the pool, its socket kept listening (keepOpen) or closed and bound
// afresh so that late callers are refused:
//
//   SkTCPEntity* ent = new SkTCPEntity(..., /*stArraySize*/ 4, ...);
//   SkTCPStIdInfo* g = ent->mInitializeStServers("127.0.0.1", 5000, 5003, 1, 0, 0, 0, 0, kSkTCPIPv4);
//   SkTCPConn* srv = ent->mRequestActiveServerConn(2, 0);   // LISTEN reported
//
// A member's server connection has mChoice skTCPChoiceServer, mStConn set
// and its sensor in mSensorStFd; its states are INIT (bound, on stand-by),
// LISTEN (active) and STFULL (its last peer accepted).

// One member of a group.
struct SkTCPStIdConn {
  uint16_t maxAccepts;   // peers to accept per activation
  uint16_t accepted;     // peers accepted since the activation
  SkTCPConn* conn;       // the member's server connection (a slot of mConnArray)
  uint32_t uid;          // the member's id in its group's stUID
  uint32_t keepOpen;     // after the last accept: keep listening (non-zero) or rebind (0)
  SkTCPStIdUID* owner;   // the group's allocator
};

// One group (slot of mStConnsArray).
struct SkTCPStIdInfo {
  SkTCPEntity* mEntity;
  uint32_t mArrId;       // slot index in mStConnsArray
  uint32_t mServerNum;   // members with a socket (or waiting to bind)
  SkTCPStIdUID* stUID;   // member allocator: an id in use is an active member

  // Releases every member (its socket closed, its sensor and retry timer
  // unregistered, its connection slot freed), deletes the member records
  // and the allocator. The group's own slot is the caller's.
  void mClear();
};

class SkTCPEntity {
 public:
  SkTCPEntity(int type, SkTCPReadFn readFn, SkTCPStateFn stateFn, int reserved, uint32_t connArraySize,
              uint32_t connArrayGrow, uint32_t readBuffSize, uint32_t poolSize, uint16_t poolTtl,
              SkTCPBodyLenFn bodyLenFn, uint32_t headLen, uint32_t poolGrow, uint32_t stArraySize,
              uint32_t maxBodyLen, SkPTmEntity* softTm, SkTCPGrowFn growFn);
  // Clears the stand-by groups (SkTCPStIdInfo::mClear), frees the message
  // records, the arrays and the registry entry; closes no socket and
  // unregisters no sensor of an ordinary connection.
  ~SkTCPEntity();
  SkTCPEntity(const SkTCPEntity&) = delete;
  SkTCPEntity& operator=(const SkTCPEntity&) = delete;

  // A listening server on hostName ("" any local address) and portNum (0:
  // the system chooses; portNum then holds it), opened at once: LISTEN is
  // reported before the call returns. isRetry: a port that cannot be opened
  // now is tried again every 2000 ms (mOpenTries counts the tries; only the
  // first failure is logged above LOG_DEB3) and LISTEN is reported once it
  // listens; the record is returned in state INIT meanwhile. Null on failure
  // (nothing reported).
  SkTCPConn* mRequestServer(const char* hostName, uint16_t portNum, uint8_t mPri, int stOwner, int isRetry,
                            int isSoftClose, int IPvMode);
  // A client connection that connects on its own; CONNECTED is reported
  // when it completes and its other end passes the owner check
  // (SkTCPPeerOwner.h; a refusal counts as a refused connect), CANCEL when
  // it is given up. retryTout and inprogressRetryTout in 10 ms units (see
  // SkTCPClient.cpp).
  SkTCPConn* mRequestConnection(const char* hostName, uint16_t portNum, const char* localHostName, uint8_t mPri,
                                int stOwner, int retryNum, int retryTout, int inprogressRetryTout,
                                uint16_t localPortNum, int isSoftClose, int IPvMode);
  // The application's close: soft when the connection asks for it, else
  // hard. No state is reported.
  void mReleaseConnection(SkTCPConn* conn);
  // The layer's own close with a reason: stored, reported (unless a soft
  // close runs), then the connection is closed.
  void mCloseConn(SkTCPConn* conn, int state);
  // Turns a connected or accepted socket into a working connection and
  // reports CONNECTED: 1, or 0 when it failed and the connection was closed
  // (the record must not be used then).
  int mRegisterConn(SkTCPConn* conn);
  // One line per connection at LOG_MIN.
  void mPrintConns();

  // ---- stand-by server pool (needs a stand-by group array) ----
  // Builds one group over firstPort..lastPort: a member per port that could
  // be bound (INIT reported for each); isRetry: a port that cannot be bound
  // is tried every 2000 ms; isEnable: the sensors stand by in the enabled
  // set (normally 0). Null when no member could be set up.
  SkTCPStIdInfo* mInitializeStServers(const char* hostName, uint16_t firstPort, uint16_t lastPort, uint8_t mPri,
                                      int stOwner, int isRetry, int isEnable, int isSoftClose, int IPvMode);
  // Makes a free member of any group (or of the given group) listen and
  // returns its server connection (LISTEN reported); null when maxAccepts is
  // 0 or no member is free.
  SkTCPConn* mRequestActiveServerConn(uint16_t maxAccepts, int keepOpen);
  SkTCPConn* mRequestActiveServerConn(SkTCPStIdInfo* group, uint16_t maxAccepts, int keepOpen);

  int mType;
  SkTCPReadFn mHandleRead;
  SkTCPStateFn mHandleState;
  int mReserved;
  GenArray<SkTCPConn>* mConnArray;
  GenArray<SkTCPStIdInfo>* mStConnsArray;
  void (*mHandleAccept)(SkSensorRdFd*);
  void (*mHandleRdFd)(SkSensorRdFd*);
  void (*mHandleWrFd)(SkSensorWrFd*);
  void (*mHandleStAccept)(SkSensorStFd*);  // skTCPHandleStAcceptFn
  uint32_t mReadBuffSize;
  uint32_t mPoolSize;
  uint32_t mPoolTtl;
  uint32_t mPoolGrow;
  uint32_t mMaxBodyLen;
  uint32_t mHeadLen;
  SkTCPBodyLenFn mGetBodyLen;
  SkPTmEntity* mSoftTm;
  int mSoftTick;
  SkTCPGrowFn mNotifyGrow;
  // 1: every connection a server of this entity accepts passes the owner
  // check before anything it sent is read (SkTCPPeerOwner.h); one from this
  // host whose socket is not root's or this user's is closed unread. Set by
  // the application before its servers accept; 0 takes every connection.
  int mCheckAcceptedOwners{0};
  // The framing the information-level dumps read the kind of a frame from,
  // to mask its secret fields (GenSecretMask.h); kGenFrameRaw masks nothing.
  // Set by the application before its connections carry frames.
  GenFrameLayout mDumpLayout{kGenFrameRaw};
};

// Handlers of the layer's sensors and timers.
void skTCPHandleAcceptFn(SkSensorRdFd* sensor);
void skTCPHandleRdFdFn(SkSensorRdFd* sensor);
void skTCPHandleWrFdFn(SkSensorWrFd* sensor);
void skTCPInitializeServerRetryFn(SkSensorTimer* timer);
int skTCPInitializeServerConnFn(SkTCPConn* conn);
void skTCPEstablishClientRetry(SkSensorTimer* timer);
void skTCPAcceptResumeFn(SkSensorTimer* timer);
int skPTmConnCleanSoftFn(SkPTmInfo* info);
void skTCPConnArrayGrowNotifyFn(GenArray<SkTCPConn>* array, uint32_t previousSize);
void skTCPPoolGrowNotifyFn(GenPool* pool, int32_t previousSize);

// Steps of the stand-by server pool (public for its sensors and timers).
void skTCPStIdUIDUserPtrNewFn(SkTCPStIdUID::Entry* entry, SkTCPStIdUID* allocator);
int skTCPInitalizeStServerFn(SkTCPEntity* entity, SkTCPStIdUID* stUID, int entryIndex, const char* hostName,
                             uint16_t port, uint8_t mPri, int stOwner, int isRetry, int isEnable, int isSoftClose,
                             int IPvMode);
int skTCPInitializeStServerConnFn(SkTCPStIdConn* member);
void skTCPInitializeStServerRetryFn(SkSensorTimer* timer);
SkTCPStIdConn* skTCPGetAvailPerStID(SkTCPStIdInfo* group);
SkTCPStIdConn* skTCPGetAvailStID(GenArray<SkTCPStIdInfo>* stConnsArray);
SkTCPConn* skTCPActivateServerConn(SkTCPEntity* entity, SkTCPStIdConn* member, uint16_t maxAccepts, int keepOpen);
void skTCPHandleStAcceptFn(SkSensorStFd* sensor);
// Closes a member's socket and binds a new one (not listening) on the
// descriptor number its sensor watches (or, when that number was taken
// meanwhile, registers the sensor again on the new one). 1 or 0; on 0 the
// member has neither socket nor sensor.
int skTCPRemakeSvConn(SkTCPStIdConn* member);

// The registry of fully constructed entities (count, for tests and dumps).
int skTCPEntityCount();

// Traces of strangers. A listener's readiness, and every event of a
// connection not bound (mBound 0), may come from any host: the loop's
// information-level traces of their sensors (SkSensor.h, Traces) and the
// transport's own of such a connection pass one site's limit, "SkTCP
// traces of connections not bound". A connection the owner check refuses
// has no record and no sensor: nothing of it is traced but the listener's
// readiness.
ULogLimit* skTCPStrangerTraces();
// The mark of a listener's sensors: always a stranger's.
SkTraceMark skTCPListenerMark();
// The mark of a connection's sensors: a stranger's until it is bound.
SkTraceMark skTCPConnMark(SkTCPConn* c);
// The limit the transport's own traces of the connection pass: the
// strangers' site while it is not bound, else that of the event being
// served (SkWorld::sTraceLimit).
ULogLimit* skTCPTraceLimit(const SkTCPConn* c);
// The site of a connection's failed writes ("errMsg[...]" of mSend, the
// write handler's "ERROR:MsgWrite"): a peer that resets as it is written
// to causes one per connection, so each passes the connection's limit of
// this kind and the site's.
ULogLimit* skTCPWriteFailedSite();

// Internal helpers shared by the layer's files.
unsigned skTCPAddr32(const void* p);
// Takes a slot for base; sets mArrId, mMsg (reset, pool user) and the serial.
// Null when no slot (the record then holds nothing); *noMsg is set when the
// slot had no message record (the caller cleans the returned connection).
SkTCPConn* skTCPTakeSlot(SkTCPEntity* entity, const SkTCPConn* base, int* noMsg);
// A new serial for a record that takes a slot.
uint32_t skTCPNewSerial();
// The name a connection's owner-check lines give it, in buf: a client's
// "[SkTCPConn::peerOwner] host(<hostName>)", a server's
// "[SkTCPConn::peerOwner] accepted on host(<hostName>)" ("any" for none).
const char* skTCPOwnerWho(const SkTCPConn* c, char* buf, size_t len);
// A connection server srv has just accepted on fd from the address accept
// gave (from), before it is read: 1
// when srv's entity does not check the owners of accepted connections or
// the owner check takes it, 0 refused (counted on srv, the caller closes fd).
int skTCPAcceptedOwnerTaken(SkTCPConn* srv, int fd, const struct sockaddr_storage* from);
// The address family of a mode other than IPv4: AF_INET6 for kSkTCPIPv6,
// AF_UNSPEC for kSkTCPIPvAny; -1 (logged) for any other mode.
int skTCPFamilyOf(int IPvMode);
// Sets a server record's local address from its hostName, portNum and
// IPvMode (for modes other than IPv4 also the hints' family and the service
// text). 1 or 0 (logged).
int skTCPSetServerAddr(SkTCPConn* c);
// Opens an IPv4 server socket when the record has none, sets its options and
// binds it to the record's mLocal (no listen). 1 or 0 (a failed open or bind
// is logged, and its errno kept in mOpenErr).
int skTCPBindServerFd(SkTCPConn* c);
// The level of a server's open failure lines: LOG_CRIT for its first try,
// LOG_DEB3 for the retries of a server with retry.
uint32_t skTCPOpenFailLevel(const SkTCPConn* c);
// After an open that failed with the address in use (mOpenErr EADDRINUSE):
// ", held by uid N" with the owner of the listener at mLocalSt that the
// kernel's socket tables name, or ", its holder not found (...)"; "" for any
// other failure. In buf (96 bytes are enough).
const char* skTCPHolderText(const SkTCPConn* c, char* buf, size_t len);
// Ends a server's set-up: on failure (ok 0) closes its socket and answers 0;
// on success drops its retry timer, enters `state` and tells the entity's
// state callback, answering 1.
int skTCPEndServerSetUp(SkTCPConn* c, int ok, int state);
