// Block messages: the 48-byte header, the send buffer, the message object a
// connection reads into, and the dispatch of a complete message.
//
// Wire format: a 48-byte header followed by bodyLen body bytes, nothing
// between messages. Header words 0-5 (bodyLen, msgId, src, dest, param1,
// param2) travel big-endian; words 6-11 travel exactly as the sender's
// buffer holds them and are never read or converted by this layer.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "containers/GenSecretMask.h"

class CeEntity;
class CeConn;
class CeMsg;

constexpr uint32_t kCeMsgHeadLen = 48;      // header bytes on the wire
constexpr uint32_t kCeMsgHeadWords = 12;    // 32-bit words in the header
constexpr uint32_t kCeMsgNetWords = 6;      // words 0-5 are converted
constexpr uint32_t kCeMsgBufBodyLen = 50000;  // body capacity of CeMsgBuf

struct CeMsgHead {
  uint32_t bodyLen;  // body bytes that follow the header
  uint32_t msgId;
  uint32_t src;      // sender's entity id
  uint32_t dest;     // addressee's entity id
  uint32_t param1;   // on a transaction response: the session id
  uint32_t param2;
  uint32_t rsv[6];   // carried in the sender's byte order, never read
};
static_assert(sizeof(CeMsgHead) == kCeMsgHeadLen, "CeMsgHead is 48 bytes");
static_assert(offsetof(CeMsgHead, msgId) == 4 && offsetof(CeMsgHead, dest) == 12 &&
                  offsetof(CeMsgHead, param2) == 20 && offsetof(CeMsgHead, rsv) == 24,
              "CeMsgHead is twelve 32-bit words without padding");
// The block framing the dumps' masking reads (containers/GenSecretMask.h).
static_assert(kCeMsgHeadLen == kGenBlockHeadLen && offsetof(CeMsgHead, msgId) == kGenBlockMsgIdAt,
              "the block framing of the dumps' masking");

// Words 0-5 from host to network order (and back); 6-11 untouched.
void ceMsgHeadToNet(CeMsgHead* head);
void ceMsgHeadToHost(CeMsgHead* head);

// The buffer every sender fills: header in host order, then the body. The
// constructor zeroes the header so that words 6-11 never carry stale memory
// onto the wire; the body is left as it is. A TCP send turns words 0-5 into
// network order inside the buffer: fill the header again before reusing it.
struct CeMsgBuf {
  CeMsgHead head;
  char body[kCeMsgBufBodyLen];
  CeMsgBuf();
};

// A handler gets the message, the entity and the connection it came on. A
// message from a row with direct != 0 is lent for the call only; with
// direct == 0 it is a heap copy that the handler owns and deletes.
using CeMsgHandlerFn = void (*)(CeMsg* msg, CeEntity* entity, CeConn* conn);
using CeUnknownMsgFn = CeMsgHandlerFn;

// One row of a handler table; a row whose msgName is null ends the table and
// its direct word decides how the unknown-message callback gets messages.
struct CeMsgHandlerEntry {
  const char* msgName;
  uint32_t msgId;
  uint32_t direct;
  CeMsgHandlerFn handler;
};

// Source of bytes for CeMsg::readWith: behaves as read(2) (sets errno on -1).
using CeMsgReadFn = ssize_t (*)(void* ctx, void* buf, size_t len);

class CeMsg {
 public:
  CeMsgHead head;
  uint32_t completeMsg;    // 1 once a whole message has been read
  uint32_t doingRead;      // 1 while a read is in progress
  uint32_t doingWrite;     // 1 while body holds a packet only partly written
  uint32_t restLen;        // body bytes still to read
  uint32_t restHeader;     // header bytes still to read
  uint32_t mWriteRestLen;  // bytes of the packet being written still to go
  uint32_t mWritePktLen;   // length of the packet being written
  char* body;              // owned (array new); null for an empty heap copy

  CeMsg();
  ~CeMsg();
  CeMsg(const CeMsg&) = delete;
  CeMsg& operator=(const CeMsg&) = delete;

  // Clears completeMsg, doingRead, doingWrite, restLen and restHeader.
  void reset();
  // One step of the read state machine on a non-blocking descriptor: at most
  // one read() for the header and one for the body. Returns 1 (progress or
  // complete: see completeMsg), 0 (peer closed), -1 (socket error, bodyLen
  // above maxBodyLen, or no body buffer), -2 (doingWrite set, nothing read).
  // The body buffer must hold maxBodyLen + 1 bytes.
  int read(int fd, uint32_t maxBodyLen);
  // The same machine over any byte source (fd is used for log text only).
  int readWith(CeMsgReadFn fn, void* ctx, int fd, uint32_t maxBodyLen);
  // Dispatches a complete message: handler row, transaction provider,
  // transaction invoker, unknown-message callback. 1 when somebody took it.
  int decode(CeEntity* entity, CeConn* conn);
  // A heap copy of header and body (body bodyLen + 1 bytes ending in 0, or
  // null when bodyLen is 0); null when an allocation fails (logged).
  CeMsg* copy() const;
  void dump() const;
};
