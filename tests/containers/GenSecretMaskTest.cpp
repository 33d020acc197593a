#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/GenHexDump.h"
#include "containers/GenSecretMask.h"

namespace {

using Bytes = std::vector<unsigned char>;

void putWord(Bytes* b, size_t at, uint32_t w, bool network) {
  if (network) w = htonl(w);
  std::memcpy(b->data() + at, &w, sizeof w);
}

// A request body of len bytes: every byte a visible letter of its offset,
// the secret fields filled with the password (its NUL padding included).
Bytes requestBody(uint32_t len, const std::vector<GenSecretSpan>& secrets, const std::string& password) {
  Bytes b(len);
  for (uint32_t i = 0; i < len; ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
  for (const GenSecretSpan& s : secrets) {
    std::memset(b.data() + s.at, 0, s.len);
    std::memcpy(b.data() + s.at, password.data(), password.size());
  }
  return b;
}

// The body in a frame of the layout; *bodyAt is where the body begins.
Bytes framed(GenFrameLayout layout, uint32_t msgId, const Bytes& body, uint32_t* bodyAt) {
  Bytes f;
  const uint32_t n = static_cast<uint32_t>(body.size());
  if (layout == kGenFrameLink || layout == kGenFrameRelay) {
    const bool net = layout == kGenFrameLink;
    f.assign(kGenRelayHeadLen, 0);
    putWord(&f, 0, 0x06020100, net);
    putWord(&f, 4, 0x01031300, net);
    putWord(&f, 12, n, net);
    putWord(&f, kGenRelayMsgIdAt, msgId, net);
  } else {
    // A block message carrying the request as an IPC relay.
    f.assign(kGenBlockHeadLen + kGenRelayHeadLen, 0);
    putWord(&f, 0, kGenRelayHeadLen + n, true);
    putWord(&f, kGenBlockMsgIdAt, kGenBlockRelayMsgId, true);
    putWord(&f, kGenBlockHeadLen + 12, n, false);
    putWord(&f, kGenBlockHeadLen + kGenRelayMsgIdAt, msgId, false);
  }
  *bodyAt = static_cast<uint32_t>(f.size());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The two-character byte cells of a dump, blanks and line ends dropped.
std::vector<std::string> cells(const std::string& dump) {
  std::string t;
  for (char c : dump)
    if (c != ' ' && c != '\n') t += c;
  std::vector<std::string> v;
  for (size_t i = 0; i + 1 < t.size(); i += 2) v.push_back(t.substr(i, 2));
  return v;
}

std::string hexOf(unsigned char b) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string{kDigits[b >> 4], kDigits[b & 15]};
}

struct KindCase {
  const char* name;
  uint32_t msgId;
  uint32_t len;
  std::vector<GenSecretSpan> secrets;  // in the body
};

const std::vector<KindCase>& kindCases() {
  static const std::vector<KindCase> k = {
      {"upgrade", kGenSecretMsgGwUpgrade, kGenUpgradeRequestLen,
       {{kGenUpgradeHttpPasswordAt, kGenUpgradePasswordLen}, {kGenUpgradeFtpPasswordAt, kGenUpgradePasswordLen}}},
      {"sub-board upgrade", kGenSecretMsgSubBoardUpgrade, kGenUpgradeRequestLen,
       {{kGenUpgradeHttpPasswordAt, kGenUpgradePasswordLen}, {kGenUpgradeFtpPasswordAt, kGenUpgradePasswordLen}}},
      {"log backup", kGenSecretMsgLogBackup, kGenBackupRequestLen, {{kGenBackupPasswordAt, kGenBackupPasswordLen}}},
      {"a kind without secrets", 0x01000018, kGenBackupRequestLen, {}},
  };
  return k;
}

const GenFrameLayout kLayouts[] = {kGenFrameLink, kGenFrameRelay, kGenFrameBlock};

bool secretIn(const KindCase& c, uint32_t bodyAt, uint32_t i) {
  for (const GenSecretSpan& s : c.secrets)
    if (i >= bodyAt + s.at && i < bodyAt + s.at + s.len) return true;
  return false;
}

// A kind's request, its secrets holding a password, framed in a layout.
struct FrameCase {
  std::string name;
  const KindCase& kind;
  GenFrameLayout layout;
  Bytes f;
  uint32_t bodyAt = 0;  // where the body begins in f
};

// Every kind in every layout.
std::vector<FrameCase> frameCases() {
  const std::string password = "Ftp$ecret-77";
  std::vector<FrameCase> v;
  for (const KindCase& c : kindCases())
    for (GenFrameLayout layout : kLayouts) {
      v.push_back(FrameCase{std::string(c.name) + " layout " + std::to_string(layout), c, layout, {}, 0});
      v.back().f = framed(layout, c.msgId, requestBody(c.len, c.secrets, password), &v.back().bodyAt);
    }
  return v;
}

// The whole frame dumped at once: genHexDump's form, every secret byte
// "**", every other byte its hex digits.
TEST(GenSecretMask, WholeFrameShowsEveryFieldButTheSecrets) {
  for (const FrameCase& c : frameCases()) {
    SCOPED_TRACE(c.name);
    const Bytes& f = c.f;
    const GenSecretKind kind = genSecretKindOf(c.layout, f.data(), static_cast<uint32_t>(f.size()));
    EXPECT_EQ(kind.count, c.kind.secrets.size());
    const unsigned n = static_cast<unsigned>(f.size());
    std::string plain = genHexDump(f.data(), n, 0);
    std::string masked = genMaskedHexDump(kind, 0, f.data(), n, 0);
    ASSERT_EQ(masked.size(), plain.size()) << "the form stays";
    std::vector<std::string> got = cells(masked);
    ASSERT_EQ(got.size(), f.size());
    for (uint32_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], secretIn(c.kind, c.bodyAt, i) ? "**" : hexOf(f[i])) << "byte " << i;
    for (size_t i = 0; i < plain.size(); ++i)
      if (plain[i] == ' ' || plain[i] == '\n') {
        EXPECT_EQ(masked[i], plain[i]) << "position " << i;
      }
  }
}

// The frame in two pieces cut at every offset, as the transport reads
// (the kind told from what has come so far) and writes (told from the
// whole frame): each piece masked at its offset in the frame.
TEST(GenSecretMask, FrameSplitAtEveryOffsetIsMaskedInEachPiece) {
  for (const FrameCase& c : frameCases()) {
    SCOPED_TRACE(c.name);
    const Bytes& f = c.f;
    const uint32_t total = static_cast<uint32_t>(f.size());
    for (uint32_t cut = 1; cut < total; ++cut)
      for (int reading = 0; reading < 2; ++reading) {
        std::vector<std::string> all;
        const uint32_t from[] = {0, cut}, to[] = {cut, total};
        for (int p = 0; p < 2; ++p) {
          GenSecretKind kind = genSecretKindOf(c.layout, f.data(), reading ? to[p] : total);
          std::vector<std::string> piece =
              cells(genMaskedHexDump(kind, from[p], f.data() + from[p], to[p] - from[p], 0));
          all.insert(all.end(), piece.begin(), piece.end());
        }
        // Frames this short are dumped whole (a dump stops past 2042 characters).
        ASSERT_EQ(all.size(), total) << "cut " << cut;
        for (uint32_t i = 0; i < total; ++i)
          ASSERT_EQ(all[i], secretIn(c.kind, c.bodyAt, i) ? "**" : hexOf(f[i]))
              << "cut " << cut << (reading ? " read" : " written") << " byte " << i;
      }
  }
}

// A frame too short to tell its kind masks nothing (it is all header);
// exactly its header tells it (the transport reads a header alone first);
// a raw stream is never masked; the kind of a message id alone.
TEST(GenSecretMask, KindsOfShortFramesRawStreamsAndIds) {
  uint32_t bodyAt = 0;
  struct Row {
    const char* name;
    GenFrameLayout layout;
    uint32_t head;  // the bytes that tell the kind
  } rows[] = {
      {"a link header", kGenFrameLink, kGenRelayHeadLen},
      {"a relay record", kGenFrameRelay, kGenRelayHeadLen},
      {"a block header and its relay record", kGenFrameBlock, kGenBlockHeadLen + kGenRelayHeadLen},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes f = framed(r.layout, kGenSecretMsgLogBackup, requestBody(kGenBackupRequestLen, {}, ""), &bodyAt);
    EXPECT_EQ(genSecretKindOf(r.layout, f.data(), r.head - 1).count, 0u);
    const GenSecretKind k = genSecretKindOf(r.layout, f.data(), r.head);
    EXPECT_EQ(k.count, 1u);
    EXPECT_EQ(k.bodyAt, r.head);
  }
  Bytes f = framed(kGenFrameBlock, kGenSecretMsgLogBackup, requestBody(kGenBackupRequestLen, {}, ""), &bodyAt);
  EXPECT_EQ(genSecretKindOf(kGenFrameRaw, f.data(), static_cast<uint32_t>(f.size())).count, 0u);
  EXPECT_EQ(genSecretKindOf(kGenFrameLink, nullptr, 100).count, 0u);
  GenSecretKind k = genSecretKindOfMsg(kGenSecretMsgLogBackup, 24);
  EXPECT_TRUE(genSecretAt(k, 24 + kGenBackupPasswordAt));
  EXPECT_TRUE(genSecretAt(k, 24 + kGenBackupPasswordAt + kGenBackupPasswordLen - 1));
  EXPECT_FALSE(genSecretAt(k, 24 + kGenBackupPasswordAt - 1));
  EXPECT_FALSE(genSecretAt(k, 24 + kGenBackupPasswordAt + kGenBackupPasswordLen));
}

}  // namespace
