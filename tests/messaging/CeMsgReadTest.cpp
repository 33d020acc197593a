// The message header, the send buffer and the read state machine, driven
// over scripted byte sources (no event loop).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "CeTestEnv.h"
#include "messaging/CeMsg.h"
#include "transport/SkTCPUtil.h"

namespace {

// Hands out the bytes in chunks of the given sizes; after the last chunk
// EAGAIN (or end of stream when eofAtEnd).
struct Script {
  std::string bytes;
  std::vector<size_t> chunks;  // 0 in the list means one EAGAIN
  // Both cursors only move forward. step counts used list entries, including the 0 entries, while
  // pos counts the bytes handed out, so an EAGAIN uses up a step but loses no data.
  size_t pos = 0, step = 0;
  bool eofAtEnd = false;
};

// Behaves like read() on a non-blocking socket: a positive count, 0 for end of stream, or -1 with
// errno set. Once the chunk list is used up, one call may take everything that is left, so an
// empty list means the whole frame is available at once.
ssize_t scriptRead(void* ctx, void* buf, size_t len) {
  Script* s = static_cast<Script*>(ctx);
  size_t want = s->bytes.size() - s->pos;
  if (s->step < s->chunks.size()) {
    size_t c = s->chunks[s->step++];
    if (c == 0) {
      errno = EAGAIN;
      return -1;
    }
    // A chunk is an upper bound for one call. When len is smaller, the rest of the chunk is not
    // carried over: a chunk of 50 against a request for 48 yields 48, and the next call uses the
    // next entry.
    want = std::min(want, c);
  }
  want = std::min(want, len);
  if (want == 0) {
    if (s->eofAtEnd) return 0;
    errno = EAGAIN;
    return -1;
  }
  std::memcpy(buf, s->bytes.data() + s->pos, want);
  s->pos += want;
  return (ssize_t)want;
}

struct Reader {
  CeMsg msg;
  // The extra byte holds the terminating zero behind a body of exactly cap bytes, which
  // LimitsAndEndings checks at body[kBuff].
  explicit Reader(uint32_t cap) { msg.body = new char[cap + 1]; }
};

}  // namespace

TEST(CeMsgHead, LayoutAndConversion) {
  EXPECT_EQ(sizeof(CeMsgHead), kCeMsgHeadLen);
  CeMsgBuf* b = new CeMsgBuf();
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&b->head);
  for (size_t i = 0; i < kCeMsgHeadLen; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
  // Four different byte values make the order visible: in network order 0x01 comes first and 0x04
  // last, whatever the host's own order is.
  b->head.bodyLen = 0x01020304;
  b->head.msgId = 0x06060001;
  b->head.rsv[0] = 0xA1B2C3D4;
  ceMsgHeadToNet(&b->head);
  EXPECT_EQ(raw[0], 0x01);
  EXPECT_EQ(raw[3], 0x04);
  EXPECT_EQ(raw[4], 0x06);
  EXPECT_EQ(raw[7], 0x01);
  // Word 6 starts at byte 6 * 4 = 24. Copying it out in host order and finding the same value
  // shows that the conversion left it alone.
  uint32_t w6;
  std::memcpy(&w6, raw + 24, 4);
  EXPECT_EQ(w6, 0xA1B2C3D4u);  // sender's order, untouched
  ceMsgHeadToHost(&b->head);
  EXPECT_EQ(b->head.bodyLen, 0x01020304u);
  delete b;
}

TEST(CeMsgRead, ChunkingTable) {
  const std::string body = "hello body";
  // The frame is 48 header bytes plus 10 body bytes. In the split case below, 10 + 38 completes
  // the header and 3 + 7 the body, with an EAGAIN inside the header and another between the two
  // parts.
  const std::string frame = ceFrame(0x06060001, body, 0x01060600, 0x01060200, 7, 8, 0x11223344);
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
  } cases[] = {
      {"one read", {}},
      {"byte by byte", std::vector<size_t>(frame.size(), 1)},
      {"header split with EAGAIN", {10, 0, 38, 0, 3, 7}},
      {"header then body", {48, 0, 10}},
      {"header and part body", {50, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(100);
    Script s;
    s.bytes = frame;
    s.chunks = c.chunks;
    int calls = 0;
    // readWith returns 1 both for a finished message and for one that still waits, so completeMsg
    // has to end the loop. The call limit turns a reader that makes no progress into a failure
    // instead of a hang.
    while (!r.msg.completeMsg && calls < 1000) {
      ASSERT_EQ(r.msg.readWith(scriptRead, &s, 3, 100), 1);
      ++calls;
      // restHeader is also 0 after a reset, before any byte has come in. doingRead tells that idle
      // state from a header that has been fully read.
      if (!r.msg.completeMsg && r.msg.restHeader == 0 && r.msg.doingRead) {
        // Once the header is in, bodyLen is already host order.
        EXPECT_EQ(r.msg.head.bodyLen, body.size());
      }
    }
    ASSERT_TRUE(r.msg.completeMsg);
    EXPECT_EQ(r.msg.head.bodyLen, body.size());
    EXPECT_EQ(r.msg.head.msgId, 0x06060001u);
    EXPECT_EQ(r.msg.head.src, 0x01060600u);
    EXPECT_EQ(r.msg.head.dest, 0x01060200u);
    EXPECT_EQ(r.msg.head.param1, 7u);
    EXPECT_EQ(r.msg.head.param2, 8u);
    EXPECT_EQ(r.msg.head.rsv[0], 0x11223344u);
    EXPECT_EQ(std::string(r.msg.body, body.size()), body);
    // A zero follows the last body byte, so a text body can be used as a C string.
    EXPECT_EQ(r.msg.body[body.size()], 0);
  }
}

TEST(CeMsgRead, WordsOneToFiveConvertOnlyWhenComplete) {
  Reader r(100);
  Script s;
  s.bytes = ceFrame(0x01000001, "abc");
  s.chunks = {48, 0};  // the header, then EAGAIN for the body
  ASSERT_EQ(r.msg.readWith(scriptRead, &s, 3, 100), 1);
  ASSERT_FALSE(r.msg.completeMsg);
  // The length is needed to read the body, so it is converted as soon as the header is in. The
  // message id next to it still has network order, and code that looks at a half-read message must
  // not compare it with host values.
  EXPECT_EQ(r.msg.head.bodyLen, 3u);
  EXPECT_EQ(r.msg.head.msgId, htonl(0x01000001));
  ASSERT_EQ(r.msg.readWith(scriptRead, &s, 3, 100), 1);
  ASSERT_TRUE(r.msg.completeMsg);
  EXPECT_EQ(r.msg.head.msgId, 0x01000001u);
}

TEST(CeMsgRead, HeaderOnlyLeavesBodyUntouched) {
  Reader r(16);
  // Fills all 17 bytes, the terminator's place included. An empty body writes no terminator, so
  // old content stays and bodyLen has to be checked before the body is used.
  std::memset(r.msg.body, 'x', 17);
  Script s;
  s.bytes = ceFrame(0x03000002, "");
  ASSERT_EQ(r.msg.readWith(scriptRead, &s, 3, 16), 1);
  ASSERT_TRUE(r.msg.completeMsg);
  EXPECT_EQ(r.msg.head.msgId, 0x03000002u);
  EXPECT_EQ(r.msg.body[0], 'x');
}

TEST(CeMsgRead, LimitsAndEndings) {
  const uint32_t kBuff = 40080;
  struct Case {
    const char* name;
    // The length announced in the header, set apart from the bytes really supplied. 0xFFFFFFFF is
    // the edge where adding 1 for the terminator wraps to 0 in 32 bits, so a limit check that adds
    // first would let it pass.
    uint32_t bodyLen;
    size_t supplied;  // body bytes present
    bool eof;
    int result;       // of the call that decides
  } cases[] = {
      {"bodyLen == buffLen is read", kBuff, kBuff, false, 1},
      {"bodyLen == buffLen + 1 refused", kBuff + 1, 0, false, -1},
      {"bodyLen 0xFFFFFFFF refused", 0xFFFFFFFFu, 0, false, -1},
      {"close in the middle of the body", 100, 40, true, 0},
      {"close in the middle of the header", 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(kBuff);
    Script s;
    std::string body(c.supplied, 'b');
    std::string frame = ceFrame(0x06060001, body);
    uint32_t n = htonl(c.bodyLen);
    // Overwrites only the length word, the first four bytes, so a frame can announce 100 bytes and
    // carry 40.
    std::memcpy(&frame[0], &n, 4);
    // The case is picked by its name: a name containing "header" cuts the frame to 20 of its 48
    // header bytes. Keep that in mind when renaming or adding cases.
    if (std::string(c.name).find("header") != std::string::npos) frame.resize(20);
    s.bytes = frame;
    s.eofAtEnd = c.eof;
    int res = 1;
    for (int i = 0; i < 10 && res == 1 && !r.msg.completeMsg; ++i) res = r.msg.readWith(scriptRead, &s, 3, kBuff);
    EXPECT_EQ(res, c.result);
    if (c.result == 1) {
      EXPECT_TRUE(r.msg.completeMsg);
      EXPECT_EQ(r.msg.body[kBuff], 0);
    }
  }
}

TEST(CeMsgRead, DoingWriteAndReset) {
  Reader r(8);
  r.msg.doingWrite = 1;
  Script s;
  s.bytes = ceFrame(1, "");
  // A message marked as being written refuses to read with -2, and it does so before touching the
  // source, as the unchanged pos shows.
  EXPECT_EQ(r.msg.readWith(scriptRead, &s, 3, 8), -2);
  EXPECT_EQ(s.pos, 0u);
  r.msg.reset();
  EXPECT_EQ(r.msg.readWith(scriptRead, &s, 3, 8), 1);
  EXPECT_TRUE(r.msg.completeMsg);
  r.msg.reset();
  // The OR is 0 only when all four fields are 0.
  EXPECT_EQ(r.msg.completeMsg | r.msg.doingRead | r.msg.restHeader | r.msg.restLen, 0u);
}

TEST(CeMsgRead, TwoMessagesInOneWriteOverASocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string two = ceFrame(0x100, "first") + ceFrame(0x200, "second!");
  ASSERT_EQ(write(sv[0], two.data(), two.size()), (ssize_t)two.size());
  // Both frames are already in the socket, so the first read must stop at the end of its own body.
  // A byte taken too many would shift the second header.
  Reader r(64);
  ASSERT_EQ(r.msg.read(sv[1], 64), 1);
  ASSERT_TRUE(r.msg.completeMsg);
  EXPECT_EQ(r.msg.head.msgId, 0x100u);
  EXPECT_STREQ(r.msg.body, "first");
  r.msg.reset();
  ASSERT_EQ(r.msg.read(sv[1], 64), 1);
  ASSERT_TRUE(r.msg.completeMsg);
  EXPECT_EQ(r.msg.head.msgId, 0x200u);
  EXPECT_STREQ(r.msg.body, "second!");
  r.msg.reset();
  EXPECT_EQ(r.msg.read(sv[1], 64), 1);  // EAGAIN: waits
  EXPECT_FALSE(r.msg.completeMsg);
  close(sv[0]);
  EXPECT_EQ(r.msg.read(sv[1], 64), 0);
  close(sv[1]);
}

TEST(CeMsgCopy, HeapCopy) {
  Reader r(32);
  Script s;
  s.bytes = ceFrame(0x42, "xyz");
  ASSERT_EQ(r.msg.readWith(scriptRead, &s, 3, 32), 1);
  CeMsg* c = r.msg.copy();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(&c->head, &r.msg.head, kCeMsgHeadLen), 0);
  EXPECT_NE(c->body, r.msg.body);
  EXPECT_STREQ(c->body, "xyz");
  // The copy takes the header and a body of its own, but not the read state.
  EXPECT_EQ(c->completeMsg, 0u);
  delete c;
  // The length decides, not the pointer: with bodyLen 0 the copy gets no body although the source
  // still has one.
  r.msg.head.bodyLen = 0;
  c = r.msg.copy();
  EXPECT_EQ(c->body, nullptr);
  delete c;
}

TEST(SkTCPUtil, Texts) {
  struct {
    int v;
    const char* state;
  } states[] = {{0, "skTCPStateINIT"}, {1, "skTCPStateCONNECTED"}, {7, "skTCPStateFDMAX"},
                {8, "Unknown"},        {9, "skTCPStateBADDATA"},   {10, "Unknown"}, {-1, "Unknown"}};
  // Reused for all values, so each call has to write its text anew, "Unknown" included. The
  // longest expected text, skTCPStateCONNECTED, takes 20 bytes with its terminator.
  char buf[32];
  for (auto& s : states) {
    skTCPStateStr(s.v, buf);
    EXPECT_STREQ(buf, s.state) << s.v;
  }
  struct {
    int v;
    const char* text;
  } choices[] = {{0, "Unknown"}, {1, "Server"}, {2, "GClient"}, {3, "Client"}, {4, "Unknown"}};
  for (auto& c : choices) {
    skTCPChoiceStr(c.v, buf);
    EXPECT_STREQ(buf, c.text) << c.v;
  }
}

TEST(SkTCPUtil, MakeCloseResetsThePeer) {
  skTCPMakeClose(-1);  // nothing to close, no crash
  uint16_t port = gwtest::freePort();
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ASSERT_EQ(bind(l, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(l, 4), 0);
  // The kernel completes the handshake for a listening socket, so this blocking connect returns
  // before accept is called and one thread is enough.
  int c = ceConnectTo(port);
  ASSERT_GE(c, 0);
  int s = accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(s, "unread", 6), 6);  // unread data on the closing side
  char junk[8];
  // Empties the client's input, so that the recv at the end can meet only the end of the
  // connection and no leftover data.
  ASSERT_EQ(ceReadN(c, 6, 1000).size(), 6u);
  ASSERT_EQ(write(c, "pending", 7), 7);  // data the closing side never reads
  // Once the bytes wait in the closing side's socket, its close resets.
  int queued = 0;
  // On Linux a close with unread input sends a reset, but only if the bytes have arrived by then.
  // FIONREAD reports how many are waiting, and the deadline bounds the wait.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(gwtest::scaledMs(2000));
       queued < 7 && std::chrono::steady_clock::now() < until;)
    if (ioctl(s, FIONREAD, &queued) != 0 || queued < 7) usleep(1000);
  ASSERT_EQ(queued, 7);
  skTCPMakeClose(s);
  struct pollfd p = {c, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, gwtest::scaledMs(2000)), 1);  // the reset arrived
  ssize_t r = recv(c, junk, sizeof(junk), MSG_DONTWAIT);
  // An orderly close would make recv return 0. Only a reset gives -1 with ECONNRESET.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ECONNRESET);
  skTCPMakeClose(s);  // already closed: ignored
  close(c);
  close(l);
}
