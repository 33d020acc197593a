// The secret fields of the messages that carry them, and the masking that
// every log line writing a message's bytes goes through (the transport's
// frame dumps, kesto's relay dumps).
//
// One table holds, for each message kind with secrets, the spans of its
// secret fields inside the message body; the request records that lay the
// bodies out (quorb's upgrade and log backup requests) check their field
// offsets and sizes against the constants below at compile time, so the
// table and the formats cannot drift apart.
//
// A message reaches a dump in one of three framings (GenFrameLayout): a link
// frame (the 24-byte relay header on the wire, its words big-endian, then
// the carried body), a relay record (the same header in host order, then the
// body), or a block message (the 48-byte header, words 0-5 big-endian; an
// IPC relay's body holds a relay record in host order). The kind of a frame
// is taken from its first bytes (genSecretKindOf); each chunk of the frame
// is then dumped with its offset in the frame, so that a secret split
// across reads or writes is masked in each piece:
//
//   GenSecretKind k = genSecretKindOf(kGenFrameLink, frame, have);
//   ULOG(LOG_INFO, LIBSK, "readBody:fd(%d) %s", fd, genMaskedHexDump(k, at, chunk, n, 0));
//
// A masked byte is written as "**" in place of its two hex digits, so the
// dump keeps its form (four bytes a group, 20 bytes a line).
#pragma once
#include <cstdint>

// ---- the message kinds with secrets and their fields ----
constexpr uint32_t kGenSecretMsgGwUpgrade = 0x01000015;        // the upgrade request
constexpr uint32_t kGenSecretMsgSubBoardUpgrade = 0x01000016;  // the same record, from a sub-board's ACFGB
constexpr uint32_t kGenSecretMsgLogBackup = 0x01000019;        // the log backup request

// The upgrade request's passwords (a record of 444 bytes).
constexpr uint32_t kGenUpgradeRequestLen = 444;
constexpr uint32_t kGenUpgradeHttpPasswordAt = 124;
constexpr uint32_t kGenUpgradeFtpPasswordAt = 252;
constexpr uint32_t kGenUpgradePasswordLen = 64;
// The log backup request's password (a record of 312 bytes).
constexpr uint32_t kGenBackupRequestLen = 312;
constexpr uint32_t kGenBackupPasswordAt = 120;
constexpr uint32_t kGenBackupPasswordLen = 64;

// ---- the framings ----
constexpr uint32_t kGenRelayHeadLen = 24;       // src, dst, seq, len, msg_id, link_num
constexpr uint32_t kGenRelayMsgIdAt = 16;
constexpr uint32_t kGenBlockHeadLen = 48;       // bodyLen, msgId, src, dest, param1, param2, 6 more
constexpr uint32_t kGenBlockMsgIdAt = 4;
constexpr uint32_t kGenBlockRelayMsgId = 0x0102000f;  // a block message whose body is a relay record

enum GenFrameLayout : uint8_t {
  kGenFrameRaw = 0,    // no known framing: nothing is masked
  kGenFrameLink = 1,   // relay header in network order, then the body
  kGenFrameRelay = 2,  // relay header in host order, then the body
  kGenFrameBlock = 3,  // block message header (words 0-5 in network order), then the body
};

struct GenSecretSpan {
  uint32_t at;   // offset in the message body
  uint32_t len;
};

// What to mask in one frame: the spans of its kind, moved to frame offsets
// by bodyAt. No spans (count 0): nothing to mask.
struct GenSecretKind {
  uint32_t msgId;
  uint32_t bodyAt;
  const GenSecretSpan* spans;
  uint32_t count;
};

// The secret spans of a message id's body (count 0 for a kind without).
GenSecretKind genSecretKindOfMsg(uint32_t msgId, uint32_t bodyAt);
// The kind of the frame whose first have bytes are at frame (read as they
// stand on the wire for the link and block framings). Too few bytes to tell
// gives no spans: every secret lies past the header such a frame holds.
GenSecretKind genSecretKindOf(GenFrameLayout layout, const void* frame, uint32_t have);
// 1 when the byte at this offset of the frame is secret.
int genSecretAt(const GenSecretKind& kind, uint64_t frameAt);
// genHexDump's text of count bytes that lie at offset frameAt of the frame,
// each secret byte as "**". The result is this thread's buffer (the one
// genHexDump fills): each call overwrites it.
const char* genMaskedHexDump(const GenSecretKind& kind, uint64_t frameAt, const void* bytes, unsigned count,
                             int header);
