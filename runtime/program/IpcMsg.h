// The messages between the local blocks and the inter-board IPC process
// (block AKESTO): the relay header that wraps a block message carried from
// one board to another, the link-status report, their message ids, and the
// system types that tell the boards apart. The OAMS ids every handler table
// holds (OAMS_rqHeartbeat, OAMS_nfStartup, OAMS_rqSwVer, ...) are in
// messaging/CmUtilOam.h.
//
// Relaying a message to a block on another board (its entity id dst) goes
// through the connection to the local IPC process:
//
//   CeMsgBuf buf;
//   if (ipcBuildRelay(&buf, SWC_myEntId, kestoConn->remoteEntId, dst, msgId, body, len))
//     kestoConn->send(&buf, 0);
//
// A block that is sent a relayed message gets IPCS_rqMsgRelay whose body is
// a KestoMsgHead in host order followed by the carried message (len bytes).
//
// Layout rules: every record here is a wire layout, packed, with its size
// checked at compile time. Words are in host order inside block message
// bodies; on an inter-board link the six header words are big-endian
// (ipcHeadToNet / ipcHeadToHost).
#pragma once
#include <cstddef>
#include <cstdint>

#include "containers/GenSecretMask.h"

struct CeMsgBuf;
class CeMsg;

// ---- message ids ----
constexpr uint32_t IPCS_rqMsgRelay = 0x0102000f;     // body: KestoMsgHead + carried message
constexpr uint32_t IPCS_rqIpcLinkInit = 0x01020010;  // inter-board link handshake (header only)
constexpr uint32_t IPCS_rsIpcLinkInit = 0x02020010;
constexpr uint32_t IPCS_nfIpcStatus = 0x03020012;    // body: IpcLinkStatus
// Long operation start (flag 1) and end (flag 0) to the process manager;
// body: one 32-bit int in host order.
constexpr uint32_t OAMS_nfLongTimeProcessing = 0x0300000a;
constexpr uint32_t kOamsLongTimeBodyLen = 4;

// ---- system types (the system id of a board in the system map) ----
constexpr int SYS_TYPE_NPU = 1;
constexpr int SYS_TYPE_GWU = 2;
constexpr int SYS_TYPE_ECU = 3;
constexpr int SYS_TYPE_PRU1 = 4;
constexpr int SYS_TYPE_PRU2 = 5;
constexpr int SYS_TYPE_VPU = 6;
constexpr int SYS_TYPE_NPU_ALL = 100;  // behaves as the NPU
constexpr int SYS_TYPE_VPU2 = 110;
constexpr int SYS_TYPE_CMU = 200;
// 1 for the hub board's types (SYS_TYPE_NPU, SYS_TYPE_NPU_ALL).
int ipcIsNpuType(int sysType);

// ---- relay header ----
#pragma pack(push, 1)
struct KestoMsgHead {
  uint32_t src;       // entity id of the block that sent the carried message
  uint32_t dst;       // entity id of the addressee
  uint32_t seq;       // link sequence number, written by the sending IPC process
  uint32_t len;       // bytes of the carried message after the header
  uint32_t msg_id;    // message id of the carried message
  uint32_t link_num;  // link number (chosen by the IPC process; 0 from a block)
};
#pragma pack(pop)
constexpr uint32_t kKestoMsgHeadLen = 24;
static_assert(sizeof(KestoMsgHead) == kKestoMsgHeadLen, "KestoMsgHead is 24 bytes");
static_assert(offsetof(KestoMsgHead, link_num) == 20, "KestoMsgHead layout");
// The framings the dumps' masking reads (containers/GenSecretMask.h).
static_assert(kKestoMsgHeadLen == kGenRelayHeadLen && offsetof(KestoMsgHead, msg_id) == kGenRelayMsgIdAt &&
                  IPCS_rqMsgRelay == kGenBlockRelayMsgId,
              "the relay framing of the dumps' masking");
constexpr uint32_t kKestoMaxBodyLen = 65000;  // carried bytes a link frame may hold

// The six words to big-endian (link side) and back.
void ipcHeadToNet(KestoMsgHead* head);
void ipcHeadToHost(KestoMsgHead* head);

// Fills buf with an IPCS_rqMsgRelay from src to the IPC process kestoEntId
// carrying len bytes of body as message msgId for dst: header cleared, then
// bodyLen 24 + len, msgId, src, dest; the relay header in host order {src,
// dst, seq 0, len, msgId, link_num 0}, then the body. 0 (buf untouched)
// when body is null with len not 0, len is negative, or 24 + len does not
// fit the buffer's body.
int ipcBuildRelay(CeMsgBuf* buf, uint32_t src, uint32_t kestoEntId, uint32_t dst, uint32_t msgId, const void* body,
                  int len);
// The relay header of a received IPCS_rqMsgRelay copied into *head, and the
// carried bytes (*payload, *payloadLen: what the body holds after the
// header, never more than head->len). 0 when the body is shorter than the
// header.
int ipcParseRelay(const CeMsg* msg, KestoMsgHead* head, const char** payload, uint32_t* payloadLen);

// ---- link status ----
constexpr uint32_t IPC_LINK_STS_DOWN = 0;
constexpr uint32_t IPC_LINK_STS_UP = 1;
constexpr uint32_t kIpcPeerIpLen = 100;
#pragma pack(push, 1)
struct IpcLinkStatus {
  uint32_t status;             // IPC_LINK_STS_UP or IPC_LINK_STS_DOWN
  uint32_t link_num;           // link number 0..13
  char peer_ip[kIpcPeerIpLen];  // dotted peer address, NUL-padded (at most 63 characters)
};
#pragma pack(pop)
constexpr uint32_t kIpcLinkStatusLen = 108;
static_assert(sizeof(IpcLinkStatus) == kIpcLinkStatusLen, "IpcLinkStatus is 108 bytes");

// Word 0 of an IPCS_nfIpcStatus body (the status) into *status; 0 when the
// body is shorter than 4 bytes.
int ipcLinkStatusWord(const CeMsg* msg, uint32_t* status);
