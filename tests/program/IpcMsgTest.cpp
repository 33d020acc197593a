// The relay header and the link status record.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "messaging/CeMsg.h"
#include "program/IpcMsg.h"

namespace {

// Checks how a relay message is laid out, built, parsed and byte-swapped, and which system types
// count as NPU. ipcBuildRelay puts a KestoMsgHead at the start of the message body with the
// payload right behind it, and ipcParseRelay takes the two apart again. Both work on host-order
// fields here; ipcHeadToNet and ipcHeadToHost convert a header in place.
TEST(IpcMsg, LayoutsKeepTheirWireSizes) {
  EXPECT_EQ(sizeof(KestoMsgHead), kKestoMsgHeadLen);
  EXPECT_EQ(offsetof(KestoMsgHead, msg_id), 16u);
  EXPECT_EQ(sizeof(IpcLinkStatus), kIpcLinkStatusLen);
  EXPECT_EQ(offsetof(IpcLinkStatus, peer_ip), 8u);
}

TEST(IpcMsg, BuildRelayWrapsTheBody) {
  CeMsgBuf buf;
  // With the head filled with 0x55, param1 and rsv[5] can read 0 below only if ipcBuildRelay
  // writes them.
  std::memset(&buf.head, 0x55, sizeof(buf.head));
  const char body[] = "hello";
  ASSERT_EQ(ipcBuildRelay(&buf, 0x01070100, 0x01050100, 0x02030100, 0x06010001, body, 5), 1);
  EXPECT_EQ(buf.head.bodyLen, kKestoMsgHeadLen + 5);
  EXPECT_EQ(buf.head.msgId, IPCS_rqMsgRelay);
  EXPECT_EQ(buf.head.src, 0x01070100u);
  EXPECT_EQ(buf.head.dest, 0x01050100u);
  EXPECT_EQ(buf.head.param1, 0u);
  EXPECT_EQ(buf.head.rsv[5], 0u);
  KestoMsgHead rh;
  std::memcpy(&rh, buf.body, sizeof(rh));
  EXPECT_EQ(rh.src, 0x01070100u);
  // The outer head goes to the third argument, 0x01050100, while the relay header carries the
  // fourth, 0x02030100.
  EXPECT_EQ(rh.dst, 0x02030100u);
  EXPECT_EQ(rh.seq, 0u);
  EXPECT_EQ(rh.len, 5u);
  EXPECT_EQ(rh.msg_id, 0x06010001u);
  EXPECT_EQ(rh.link_num, 0u);
  EXPECT_EQ(std::string(buf.body + kKestoMsgHeadLen, 5), "hello");

  // Header only.
  ASSERT_EQ(ipcBuildRelay(&buf, 1, 2, 3, 4, nullptr, 0), 1);
  EXPECT_EQ(buf.head.bodyLen, kKestoMsgHeadLen);
}

TEST(IpcMsg, BuildRelayRefusesWhatCannotBeSent) {
  CeMsgBuf buf;
  // 77 is a marker: a refused call must leave bodyLen as it was.
  buf.head.bodyLen = 77;
  struct {
    const void* body;
    int len;
  } bad[] = {{nullptr, 4}, {"x", -1}, {"x", static_cast<int>(kCeMsgBufBodyLen - kKestoMsgHeadLen + 1)}};
  static char big[kCeMsgBufBodyLen];
  // This length is one byte over the limit, so it gets a source array long enough to cover it.
  bad[2].body = big;
  for (const auto& b : bad) {
    EXPECT_EQ(ipcBuildRelay(&buf, 1, 2, 3, 4, b.body, b.len), 0) << b.len;
    EXPECT_EQ(buf.head.bodyLen, 77u);
  }
  // A payload that fills the body exactly is still accepted.
  EXPECT_EQ(ipcBuildRelay(&buf, 1, 2, 3, 4, big, static_cast<int>(kCeMsgBufBodyLen - kKestoMsgHeadLen)), 1);
}

TEST(IpcMsg, ParseRelayNeverReadsPastTheBody) {
  char body[kKestoMsgHeadLen + 8] = {};
  KestoMsgHead h{1, 2, 3, 100, 5, 6};  // claims more than the body holds
  std::memcpy(body, &h, sizeof(h));
  CeMsg msg;
  msg.body = body;
  // The payload is cut to what follows the header: 100 claimed with 8 present gives 8.
  struct {
    uint32_t bodyLen;
    int ok;
    uint32_t payload;
  } cases[] = {{0, 0, 0}, {kKestoMsgHeadLen - 1, 0, 0}, {kKestoMsgHeadLen, 1, 0}, {kKestoMsgHeadLen + 8, 1, 8}};
  for (const auto& c : cases) {
    msg.head.bodyLen = c.bodyLen;
    KestoMsgHead out;
    const char* p = nullptr;
    // No case expects 99, so a payload length of 0 must really be written.
    uint32_t n = 99;
    EXPECT_EQ(ipcParseRelay(&msg, &out, &p, &n), c.ok) << c.bodyLen;
    if (c.ok) {
      EXPECT_EQ(n, c.payload);
      EXPECT_EQ(out.msg_id, 5u);
      EXPECT_EQ(p, body + kKestoMsgHeadLen);
    }
  }
  msg.body = nullptr;  // not owned
}

TEST(IpcMsg, HeadByteOrderRoundTrips) {
  KestoMsgHead h{0x01020304, 2, 3, 4, 5, 6};
  ipcHeadToNet(&h);
  EXPECT_EQ(h.src, htonl(0x01020304));
  EXPECT_EQ(h.link_num, htonl(6));
  ipcHeadToHost(&h);
  EXPECT_EQ(h.src, 0x01020304u);
  EXPECT_EQ(h.link_num, 6u);
}

TEST(IpcMsg, SystemTypes) {
  for (int t : {SYS_TYPE_NPU, SYS_TYPE_NPU_ALL}) EXPECT_EQ(ipcIsNpuType(t), 1) << t;
  for (int t : {0, SYS_TYPE_GWU, SYS_TYPE_ECU, SYS_TYPE_PRU1, SYS_TYPE_PRU2, SYS_TYPE_VPU, SYS_TYPE_VPU2, SYS_TYPE_CMU})
    EXPECT_EQ(ipcIsNpuType(t), 0) << t;
}

}  // namespace
