/*
 * Looks a message id up in a constant table and turns the result into a yes-or-no answer for each
 * dumped byte. A frame's first bytes yield a GenSecretKind, whose spans point into the static
 * tables, so it can be copied and reused for every chunk of that frame. Nothing here changes
 * between calls; the caller supplies each chunk's offset.
 */
#include "containers/GenSecretMask.h"

#include <cstring>

#include "containers/GenHexDump.h"

namespace {

constexpr GenSecretSpan kUpgradeSpans[] = {
    {kGenUpgradeHttpPasswordAt, kGenUpgradePasswordLen},
    {kGenUpgradeFtpPasswordAt, kGenUpgradePasswordLen},
};
constexpr GenSecretSpan kBackupSpans[] = {
    {kGenBackupPasswordAt, kGenBackupPasswordLen},
};

struct KindRow {
  uint32_t msgId;
  const GenSecretSpan* spans;
  uint32_t count;
};

// Every message kind that carries a secret.
constexpr KindRow kKinds[] = {
    {kGenSecretMsgGwUpgrade, kUpgradeSpans, 2},
    {kGenSecretMsgSubBoardUpgrade, kUpgradeSpans, 2},
    {kGenSecretMsgLogBackup, kBackupSpans, 1},
};

// The FTP span ends at 252 + 64 = 316; the HTTP span ends at 188, so this one check bounds both.
static_assert(kGenUpgradeFtpPasswordAt + kGenUpgradePasswordLen <= kGenUpgradeRequestLen, "upgrade spans");
static_assert(kGenBackupPasswordAt + kGenBackupPasswordLen <= kGenBackupRequestLen, "backup spans");

// Shifts give the same value on any host; memcpy keeps host order and allows an unaligned p.
uint32_t wordAt(const unsigned char* p, bool network) {
  if (network) return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

const GenSecretKind kNothing = {0, 0, nullptr, 0};

struct Chunk {
  const GenSecretKind* kind;
  uint64_t at;
};

// With a link frame's upgrade request, a chunk at 200 has i = 11 (offset 211) secret and i = 12
// not, since the HTTP span covers 24 + 124 = 148 to 211.
int chunkByteSecret(const void* ctx, unsigned int i) {
  const Chunk* c = static_cast<const Chunk*>(ctx);
  return genSecretAt(*c->kind, c->at + i);
}

}  // namespace

GenSecretKind genSecretKindOfMsg(uint32_t msgId, uint32_t bodyAt) {
  for (const KindRow& r : kKinds)
    if (r.msgId == msgId) return GenSecretKind{msgId, bodyAt, r.spans, r.count};
  return GenSecretKind{msgId, bodyAt, nullptr, 0};
}

GenSecretKind genSecretKindOf(GenFrameLayout layout, const void* frame, uint32_t have) {
  const unsigned char* p = static_cast<const unsigned char*>(frame);
  if (p == nullptr) return kNothing;
  switch (layout) {
    case kGenFrameLink:
    case kGenFrameRelay:
      if (have < kGenRelayHeadLen) return kNothing;
      return genSecretKindOfMsg(wordAt(p + kGenRelayMsgIdAt, layout == kGenFrameLink), kGenRelayHeadLen);
    case kGenFrameBlock: {
      if (have < kGenBlockHeadLen) return kNothing;
      uint32_t id = wordAt(p + kGenBlockMsgIdAt, true);
      if (id != kGenBlockRelayMsgId) return genSecretKindOfMsg(id, kGenBlockHeadLen);
      // An IPC relay: the carried message's id is in the relay record.
      if (have < kGenBlockHeadLen + kGenRelayHeadLen) return kNothing;
      // The id is read at 48 + 16 = 64, and the carried body starts at 72.
      return genSecretKindOfMsg(wordAt(p + kGenBlockHeadLen + kGenRelayMsgIdAt, false),
                                kGenBlockHeadLen + kGenRelayHeadLen);
    }
    case kGenFrameRaw:
      break;
  }
  return kNothing;
}

int genSecretAt(const GenSecretKind& kind, uint64_t frameAt) {
  for (uint32_t i = 0; i < kind.count; ++i) {
    // The 64-bit sum cannot wrap; the span's end is exclusive.
    uint64_t from = uint64_t{kind.bodyAt} + kind.spans[i].at;
    if (frameAt >= from && frameAt < from + kind.spans[i].len) return 1;
  }
  return 0;
}

const char* genMaskedHexDump(const GenSecretKind& kind, uint64_t frameAt, const void* bytes, unsigned count,
                             int header) {
  Chunk c{&kind, frameAt};
  return genHexDumpMarked(bytes, count, header, kind.count ? &chunkByteSecret : nullptr, &c);
}
