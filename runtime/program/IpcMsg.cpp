/*
 * Wraps a block message in a relay header, takes it apart on receipt, and reads the status word of
 * a link report. Records are copied with memcpy, so body alignment does not matter. Byte order is
 * a separate step that neither building nor parsing performs.
 */
#include "program/IpcMsg.h"

#include <arpa/inet.h>

#include <cstring>

#include "messaging/CeMsg.h"

int ipcIsNpuType(int sysType) { return sysType == SYS_TYPE_NPU || sysType == SYS_TYPE_NPU_ALL; }

namespace {
void eachWord(KestoMsgHead* head, uint32_t (*fn)(uint32_t)) {
  // A header word missing from this list would keep its old byte order in both directions.
  uint32_t* w[] = {&head->src, &head->dst, &head->seq, &head->len, &head->msg_id, &head->link_num};
  for (uint32_t* p : w) *p = fn(*p);
}
uint32_t toNet(uint32_t v) { return htonl(v); }
uint32_t toHost(uint32_t v) { return ntohl(v); }
}  // namespace

void ipcHeadToNet(KestoMsgHead* head) { eachWord(head, toNet); }
void ipcHeadToHost(KestoMsgHead* head) { eachWord(head, toHost); }

int ipcBuildRelay(CeMsgBuf* buf, uint32_t src, uint32_t kestoEntId, uint32_t dst, uint32_t msgId, const void* body,
                  int len) {
  if (buf == nullptr || len < 0 || (body == nullptr && len != 0)) return 0;
  if (static_cast<uint32_t>(len) > kCeMsgBufBodyLen - kKestoMsgHeadLen) return 0;
  std::memset(&buf->head, 0, sizeof(buf->head));
  // The outer length counts the relay header, the inner one does not: 100 carried bytes give 124
  // here and 100 in rh.
  buf->head.bodyLen = kKestoMsgHeadLen + static_cast<uint32_t>(len);
  buf->head.msgId = IPCS_rqMsgRelay;
  buf->head.src = src;
  buf->head.dest = kestoEntId;
  KestoMsgHead rh{src, dst, 0, static_cast<uint32_t>(len), msgId, 0};
  std::memcpy(buf->body, &rh, sizeof(rh));
  if (len > 0) std::memcpy(buf->body + kKestoMsgHeadLen, body, static_cast<size_t>(len));
  return 1;
}

int ipcParseRelay(const CeMsg* msg, KestoMsgHead* head, const char** payload, uint32_t* payloadLen) {
  if (msg == nullptr || msg->body == nullptr || msg->head.bodyLen < kKestoMsgHeadLen) return 0;
  std::memcpy(head, msg->body, sizeof(*head));
  uint32_t have = msg->head.bodyLen - kKestoMsgHeadLen;
  if (payload) *payload = msg->body + kKestoMsgHeadLen;
  // With head->len 50 but 30 bytes present this yields 30, while head->len stays 50; read by
  // payloadLen.
  if (payloadLen) *payloadLen = head->len < have ? head->len : have;
  return 1;
}

int ipcLinkStatusWord(const CeMsg* msg, uint32_t* status) {
  if (msg == nullptr || msg->body == nullptr || msg->head.bodyLen < 4) return 0;
  std::memcpy(status, msg->body, 4);
  return 1;
}
