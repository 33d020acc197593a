// Feeds an arbitrary byte stream to the block message read state machine
// and dispatches every complete message through a small handler table.
//
// Input layout: byte 0 picks the body limit (a few around the real 40080
// and small ones), byte 1 seeds the chunk sizes in which the stream is
// handed to the reader (with EAGAIN pauses); the rest is the stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "messaging/CeConn.h"
#include "messaging/CeEntity.h"
#include "messaging/CeMsg.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint32_t rng;
};

ssize_t sourceRead(void* ctx, void* buf, size_t len) {
  Source* s = static_cast<Source*>(ctx);
  s->rng = s->rng * 1103515245u + 12345u;
  uint32_t r = s->rng >> 16;
  if ((r & 7) == 0) {  // a pause: nothing available yet
    errno = EAGAIN;
    return -1;
  }
  if (s->pos >= s->size) return 0;  // end of stream
  size_t chunk = 1 + (r % 97);
  if ((r & 0x300) == 0x300) chunk = len;  // sometimes all that is asked
  if (chunk > len) chunk = len;
  if (chunk > s->size - s->pos) chunk = s->size - s->pos;
  std::memcpy(buf, s->data + s->pos, chunk);
  s->pos += chunk;
  return (ssize_t)chunk;
}

uint32_t gSum = 0;
void onDirect(CeMsg* m, CeEntity*, CeConn*) {
  for (uint32_t i = 0; i < m->head.bodyLen; ++i) gSum += (uint8_t)m->body[i];
  if (m->head.bodyLen && m->body[m->head.bodyLen] != 0) __builtin_trap();
}
void onCopy(CeMsg* m, CeEntity*, CeConn*) {
  if (m->head.bodyLen && (m->body == nullptr || m->body[m->head.bodyLen] != 0)) __builtin_trap();
  delete m;
}

CeMsgHandlerEntry gTable[] = {
    {"F_direct", 0x06060001, 1, onDirect},
    {"F_copy", 0x06060002, 0, onCopy},
    {"F_null", 0x01000001, 1, nullptr},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CeEntity* ent = nullptr;
  if (ent == nullptr) {
    ent = new CeEntity(0x01060600, 1, 1000, 3, 40080, 0);
    ent->registerMsgHandler(gTable);
    ent->unknownMsgCb = onCopy;  // end row direct 0: the callback gets copies
  }
  if (size < 2) return 0;
  static const uint32_t kLimits[] = {40080, 40079, 0, 1, 48, 4096};
  uint32_t limit = kLimits[data[0] % (sizeof(kLimits) / sizeof(kLimits[0]))];
  Source src{data + 2, size - 2, 0, data[1] * 2654435761u};
  CeMsg msg;
  msg.body = new char[(size_t)limit + 1];
  for (int steps = 0; steps < 100000; ++steps) {
    int r = msg.readWith(sourceRead, &src, -1, limit);
    if (r != 1) break;
    if (msg.completeMsg) {
      if (msg.head.bodyLen > limit) __builtin_trap();
      msg.decode(ent, nullptr);
      msg.reset();
    } else if (src.pos >= src.size && (src.rng & 1)) {
      break;
    }
  }
  return 0;
}
