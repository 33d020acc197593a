// Stream framing of accepted connections on loopback: the 4-byte header,
// the application header with its body-length callback, and raw reading.
#include <arpa/inet.h>

#include "SkTCPTestEnv.h"
#include "containers/GenPool.h"

namespace {

using namespace tcpt;

// Bytes written to a plain peer socket are read by an accepted connection, and the tests compare
// what the read callback was handed with what was sent. A test builds an entity, opens a listening
// server on it and lets acceptPeer connect the peer; messages and state changes then collect in
// gSeen. Checks on gSeen follow a runUntil or runFor, which turns the event loop. gSeen keeps
// growing until it is reset, so tests with several rounds clear it in between.
struct SkTCPReadTest : TcpTest {};

// The body length of a type 0 frame is its 16-bit total less the 4 header bytes: 101 body bytes
// give a total of 105 and are refused at a limit of 100, and a total of 3 gives -1. For type 2 the
// length comes from the application header, where 0x80000000 turns negative as an int.
TEST_F(SkTCPReadTest, HeaderFramesAndTheirLimits) {
  struct Case {
    const char* name;
    int type;
    uint32_t maxBody;
    std::string bytes;
    bool delivered;
    // Compared only for delivered rows; refused rows leave it 0 and are judged by logLine.
    int bodyLen;
    const char* logLine;  // expected for refused frames
  } cases[] = {
      {"type 0 empty body", skTCPEntityTypeHead4, 100, head4Frame(""), true, 0, nullptr},
      {"type 0 bytes 0 and 1 unchecked", skTCPEntityTypeHead4, 100, head4Frame("abc", -1, 'x', 'y'), true, 3,
       nullptr},
      {"type 0 at the limit", skTCPEntityTypeHead4, 100, head4Frame(std::string(100, 'q')), true, 100, nullptr},
      {"type 0 over the limit", skTCPEntityTypeHead4, 100, head4Frame(std::string(101, 'q')), false, 0,
       "socket mReadBodyLen(101)"},
      {"type 0 total below the header", skTCPEntityTypeHead4, 100, head4Frame("", 3), false, 0,
       "socket mReadBodyLen(-1)"},
      {"type 2 at the limit", skTCPEntityTypeAppHead, 65000, appFrame(65000), true, 65000, nullptr},
      {"type 2 over the limit", skTCPEntityTypeAppHead, 65000, appFrame(0, 'b', 65001), false, 0,
       "socket mReadBodyLen(65001)"},
      {"type 2 negative length", skTCPEntityTypeAppHead, 65000, appFrame(0, 'b', 0x80000000u), false, 0,
       "socket mReadBodyLen(-2147483648)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counts of the row before. The log is not emptied, so each refused row needs a
    // length that no earlier row has logged.
    gSeen = Seen();
    SkTCPEntity* e = entity(c.type, 81920, 81920, kAppHeadLen, c.maxBody);
    SkTCPConn* srv = server(e);
    ASSERT_NE(srv, nullptr);
    int peer = -1;
    SkTCPConn* conn = acceptPeer(srv, &peer);
    ASSERT_NE(conn, nullptr);
    sendAll(peer, c.bytes);
    // Either outcome ends the wait and the result is not asserted here: a timeout fails in the
    // branch below, which knows what was expected.
    runUntil([&] { return !gSeen.msgs.empty() || gSeen.count(skTCPStateABORT) > 0; }, 3000);
    if (c.delivered) {
      ASSERT_EQ(gSeen.msgs.size(), 1u);
      EXPECT_EQ(gSeen.msgs[0].bytes.size(), c.bytes.size());
      EXPECT_EQ(gSeen.msgs[0].bodyLen, c.bodyLen);
      // Only the part behind the header is compared, because a type 0 header is changed on
      // delivery.
      EXPECT_EQ(gSeen.msgs[0].bytes.substr(e->mHeadLen), c.bytes.substr(e->mHeadLen));
      if (c.type == skTCPEntityTypeHead4) {
        // The total length is handed over in host order.
        uint16_t total;
        // For the body "abc" this reads 7, the 4 header bytes included.
        std::memcpy(&total, gSeen.msgs[0].bytes.data() + 2, 2);
        EXPECT_EQ(total, c.bytes.size());
        EXPECT_EQ(gSeen.msgs[0].bytes.substr(0, 2), c.bytes.substr(0, 2));
      }
      EXPECT_EQ(gSeen.count(skTCPStateABORT), 0);
    } else {
      EXPECT_TRUE(gSeen.msgs.empty());
      EXPECT_EQ(gSeen.count(skTCPStateABORT), 1);
      EXPECT_NE(log().find(c.logLine), std::string::npos);
      EXPECT_EQ(peerSees(peer, 2000), -1);  // closed abortively
    }
    close(peer);
  }
}

TEST_F(SkTCPReadTest, OneMessagePerReadinessAndBytewiseHeaders) {
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  int peer = -1;
  ASSERT_NE(acceptPeer(srv, &peer), nullptr);
  // Two messages in one segment: the second waits for the next pass.
  sendAll(peer, appFrame(5, '1') + appFrame(7, '2'));
  ASSERT_TRUE(runUntil([&] { return gSeen.msgs.size() >= 2; }, 3000));
  EXPECT_EQ(gSeen.msgs[0].bytes, appFrame(5, '1'));
  EXPECT_EQ(gSeen.msgs[1].bytes, appFrame(7, '2'));
  // Both frames were readable at once, so differing pass numbers show that the second was left for
  // a later turn of the loop.
  EXPECT_LT(gSeen.msgs[0].pass, gSeen.msgs[1].pass);
  // A header arriving byte by byte is delivered once, with its last byte.
  gSeen.msgs.clear();
  std::string f = appFrame(3, 'z');
  // Stops three bytes before the end, which is exactly the header, since the body is three bytes
  // long. Even the complete header must deliver nothing while its body is missing.
  for (size_t i = 0; i + 3 < f.size(); i++) {
    sendAll(peer, f.substr(i, 1));
    // Gives the loop time to read this byte alone; without it several bytes could be read
    // together.
    runFor(3);
    ASSERT_TRUE(gSeen.msgs.empty()) << i;
  }
  sendAll(peer, f.substr(f.size() - 3));
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  EXPECT_EQ(gSeen.msgs.size(), 1u);
  EXPECT_EQ(gSeen.msgs[0].bytes, f);
  close(peer);
}

TEST_F(SkTCPReadTest, LongMessageGrowsTheSlotBufferForTheNextConnection) {
  // The connection array starts with one slot and grows by one. The listening server takes that
  // slot, so the first accept has to grow the array. The 1024-byte read buffer is too small for
  // the frame sent below.
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 1024, 81920, kAppHeadLen, 65000, 0, nullptr, 1, 1);
  SkTCPConn* srv = server(e);  // slot 0
  ASSERT_NE(srv, nullptr);
  int peer = -1;
  SkTCPConn* conn = acceptPeer(srv, &peer);  // slot 1
  ASSERT_NE(conn, nullptr);
  EXPECT_NE(log().find("ConnArray Grow (1) =>(2)"), std::string::npos);
  std::string big = appFrame(3000, 'L');
  sendAll(peer, big);
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  EXPECT_EQ(gSeen.msgs[0].bytes, big);
  SkTCPMsg* slotMsg = conn->mMsg;
  // The buffer grew to the exact size of the frame, header included, not to a rounded size.
  EXPECT_EQ(slotMsg->mReadCap, big.size());
  e->mReleaseConnection(conn);
  close(peer);
  // The next connection takes the slot and reads into the grown buffer.
  gSeen = Seen();
  SkTCPConn* again = acceptPeer(srv, &peer);
  // With two slots and the server in one, the released slot is the only one free, so the same
  // record must come back.
  ASSERT_EQ(again, conn);
  EXPECT_EQ(again->mMsg, slotMsg);
  // Releasing the connection did not shrink the buffer to 1024 bytes, so the next frame of 2000
  // body bytes fits as it is.
  EXPECT_EQ(slotMsg->mReadCap, big.size());
  sendAll(peer, appFrame(2000, 'M'));
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  EXPECT_EQ(gSeen.msgs[0].bytes, appFrame(2000, 'M'));
  close(peer);
}

TEST_F(SkTCPReadTest, ReadBufferSmallerThanTheHeaderStillHoldsWholeHeaders) {
  struct Case {
    int type;
    uint32_t readBuf;
    std::string frame;
  } cases[] = {
      {skTCPEntityTypeAppHead, 8, appFrame(5, 's')},
      {skTCPEntityTypeAppHead, 0, appFrame(0)},
      {skTCPEntityTypeHead4, 2, head4Frame("xyz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.readBuf);
    gSeen = Seen();
    SkTCPEntity* e = entity(c.type, c.readBuf);
    SkTCPConn* srv = server(e);
    ASSERT_NE(srv, nullptr);
    int peer = -1;
    SkTCPConn* conn = acceptPeer(srv, &peer);
    ASSERT_NE(conn, nullptr);
    // The configured sizes 8, 0 and 2 are raised to at least the header length; otherwise a header
    // could never be completed.
    EXPECT_GE(conn->mMsg->mReadCap, e->mHeadLen);
    sendAll(peer, c.frame);
    ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
    EXPECT_EQ(gSeen.msgs[0].bytes.substr(e->mHeadLen), c.frame.substr(e->mHeadLen));
    EXPECT_EQ(gSeen.count(skTCPStateABORT), 0);
    close(peer);
  }
  // A header too long to count is refused when a connection is set up.
  SkTCPEntity* e = entity(skTCPEntityTypeAppHead, 1024, 1024, 0x10000);
  // 0x10000 is 65536, one more than 16 bits can hold. The entity itself is still made; the refusal
  // comes when the server sets up its message buffer.
  EXPECT_EQ(server(e), nullptr);
  EXPECT_NE(log().find("ERROR : server Set SkTCPMsg"), std::string::npos);
}

TEST_F(SkTCPReadTest, RawReadingDeliversWhatOneReadReturns) {
  SkTCPEntity* e = entity(skTCPEntityTypeRaw, 1024);
  EXPECT_EQ(e->mHeadLen, 0u);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  int peer = -1;
  ASSERT_NE(acceptPeer(srv, &peer), nullptr);
  std::string data(3000, '\0');
  // The pattern contains zero bytes, so data cut at a terminator would show. It repeats only every
  // 256 bytes, which also exposes lost or swapped pieces.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  sendAll(peer, data);
  size_t got = 0;
  ASSERT_TRUE(runUntil(
      [&] {
        // The condition runs many times, so the sum starts afresh on each call; otherwise earlier
        // messages would be counted again.
        got = 0;
        for (const auto& m : gSeen.msgs) got += m.bytes.size();
        return got >= data.size();
      },
      3000));
  std::string joined;
  for (const auto& m : gSeen.msgs) {
    // One read yields at most one byte less than the 1024-byte buffer, so the 3000 bytes need at
    // least three messages. Where they are cut is left open; only the joined bytes must match.
    EXPECT_LE(m.bytes.size(), 1023u);
    joined += m.bytes;
  }
  EXPECT_EQ(joined, data);
  // End of stream closes with CLOSE.
  close(peer);
  ASSERT_TRUE(runUntil([&] { return gSeen.count(skTCPStateCLOSE) == 1; }, 3000));
  EXPECT_NE(log().find("socket readLen = 0"), std::string::npos);
}

TEST_F(SkTCPReadTest, ApplicationHeaderMayBeRewrittenByTheCallback) {
  // A body-length callback that turns its header word into host order.
  struct Rewriter {
    // The pointer leads into the header that is later delivered, so the change stays visible to
    // the reader. The returned value is the body length used for framing.
    static int fn(char* h) {
      uint32_t v;
      std::memcpy(&v, h + 12, 4);
      v = ntohl(v);
      std::memcpy(h + 12, &v, 4);
      return static_cast<int>(v);
    }
  };
  SkTCPEntity* e = new SkTCPEntity(skTCPEntityTypeAppHead, onRead, onState, 0, 4, 4, 4096, 4096, 10, Rewriter::fn,
                                   kAppHeadLen, 0, 0, 1000, nullptr, nullptr);
  entities.push_back(e);
  SkTCPConn* srv = server(e);
  ASSERT_NE(srv, nullptr);
  int peer = -1;
  ASSERT_NE(acceptPeer(srv, &peer), nullptr);
  sendAll(peer, appFrame(9, 'r'));
  ASSERT_TRUE(runUntil([&] { return !gSeen.msgs.empty(); }, 3000));
  uint32_t word;
  std::memcpy(&word, gSeen.msgs[0].bytes.data() + 12, 4);
  // The word was sent as 00 00 00 09. On a little-endian machine a second run of the callback over
  // the same header would swap it back and give 0x09000000, so this also catches a repeated call.
  EXPECT_EQ(word, 9u);
  EXPECT_EQ(gSeen.msgs[0].bodyLen, 9);
  close(peer);
}

}  // namespace
