// GenPool: variable-length payloads in one byte ring with time-to-live.
//
// Payloads go in at the tail and come out at the head in the order they went
// in. Each entry is a GenPoolHdr followed by the payload and, optionally, a
// second header; entries start on kAlign boundaries. A payload may carry an
// id from the pool's own id map and up to two expiry callbacks; the owner
// ages the pool by calling mHandleTtl once per tick. Time-to-live is kept as
// a delta list, so a tick touches only the head unless payloads expire; in
// effect a pool has one time-to-live: every payload expires as many ticks
// after its set as the payloads before it did after theirs.
//
// A payload pointer handed out (take, walk, peek) points into the ring and
// is valid only until the next set or growth of the pool. Expiry callbacks
// receive a copy of the entry and may set, cancel and take on the same pool.
// Failures return 0 with the reason in genErrBuff; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/GenUId.h"

class GenPool;

// The id map of a payload pool: ids from 1, the element of each id being
// the offset of its entry in the pool's ring.
using GenID = GenUId<uint32_t>;

// The entry header in the ring (host byte order and pointer size).
struct GenPoolHdr {
  uint16_t mLen;      // payload length in bytes
  uint16_t mPad;      // filler bytes behind the payload (to kAlign)
  int32_t mDelta;     // ticks after the expiry of the entry before (head: ticks left)
  void (*mFn)(void* payload, uint16_t len, GenPool* pool);
  void (*mFn2)(void* payload, uint16_t len, void* hdr2, uint16_t hdr2Len, GenPool* pool);
  int32_t mId;        // payload id, 0 without an id map
  uint16_t mHdr2Len;  // second-header length
  uint16_t mHasHdr2;  // 1 when the entry carries a second header
  uint16_t mHdr2Pad;  // filler behind the second header
  uint16_t mUnused;
  uint32_t mHdr2Off;  // offset of the second header from the entry start
};

// The pool's space figures, as printed by mFormat:
// "QS(%d) RS(%d) RRS(%d) LRS(%d) RBNU(%d) PC(%d) CPS(%d)".
struct GenPoolStats {
  int32_t qs;    // queue size in bytes
  int32_t rs;    // free space for new entries (written-off tail excluded)
  int32_t rrs;   // free bytes behind the newest entry (linear ring)
  int32_t lrs;   // free bytes before the oldest entry (linear ring)
  int32_t rbnu;  // tail bytes written off when the writer wrapped
  int32_t pc;    // payload count
  int32_t cps;   // bytes held by entries
  // Writes the statistics text into buf (always NUL-terminated when len > 0);
  // returns buf.
  const char* mFormat(char* buf, std::size_t len) const;
};

class GenPool {
 public:
  using TtlFn = void (*)(void* payload, uint16_t len, GenPool* pool);
  using TtlFn2 = void (*)(void* payload, uint16_t len, void* hdr2, uint16_t hdr2Len, GenPool* pool);
  using GrowNotify = void (*)(GenPool* pool, int32_t sizeBefore);
  using IdMap = GenID;

  static constexpr uint32_t kAlign = 8;
  static constexpr uint32_t kHeaderLen = static_cast<uint32_t>(sizeof(GenPoolHdr));
  static constexpr uint32_t kMaxQueueSize = 65536000;
  static constexpr uint32_t kMaxFieldLen = 0xFFFF;  // payload and second-header lengths
  static constexpr uint32_t kMinLocalLen = 1024;
  static constexpr uint32_t kDefaultQueueSize = 100;
  static constexpr int32_t kDefaultTtl = 10;
  static constexpr int32_t kDefaultExpiryLimit = 100;

  // queueSize 0 gives 100 bytes; ttlDefault 0 gives 10 ticks; growSize 0:
  // never grows; idCount 0: no id map, else ids 1..idCount growing by
  // idGrow; maxExpiryPerTick 0 gives 100, negative: no limit; name: the pool
  // is called "GenPool_<name>", or "GenPool"; maxHdr2Len 0: no second headers.
  GenPool(uint32_t queueSize, int32_t ttlDefault = 0, uint32_t growSize = 0, int32_t idCount = 0,
          int32_t idGrow = 0, int32_t maxExpiryPerTick = 0, const char* name = nullptr,
          uint16_t maxHdr2Len = 0, GrowNotify notify = nullptr);
  ~GenPool();
  GenPool(const GenPool&) = delete;
  GenPool& operator=(const GenPool&) = delete;

  // Queues a copy of len bytes of payload (none: no bytes copied) as the
  // newest entry. outId receives its id when the pool has an id map. ttl is
  // used only when the pool is empty (0: the default).
  int mSetPayload(const void* payload, uint32_t len, int32_t* outId = nullptr, TtlFn fn = nullptr,
                  int32_t ttl = 0);
  // The same with a second header; the entry gets the second callback only.
  int mSetPayload(const void* payload, const void* hdr2, uint32_t len, uint32_t hdr2Len,
                  int32_t* outId = nullptr, TtlFn2 fn2 = nullptr, int32_t ttl = 0);
  // Queues the 4 bytes of value with the default time-to-live.
  int mSetIntPayload(int32_t value, int32_t* outId = nullptr, TtlFn fn = nullptr);

  // Takes the oldest payload out; the second-header outputs are written only
  // for entries that have one.
  int mGetPayload(char** outPayload, uint16_t* outLen, char** outHdr2 = nullptr,
                  uint16_t* outHdr2Len = nullptr);
  int mGetPayload(void** outPayload, uint16_t* outLen, void** outHdr2 = nullptr,
                  uint16_t* outHdr2Len = nullptr);
  // Takes the oldest payload and copies it into dest (destLen bytes); a
  // payload larger than destLen is refused and stays queued.
  int mGetPayloadCopy(void* dest, uint32_t destLen, uint16_t* outLen = nullptr);

  // Clears the first expiry callback of the payload with that id; it stays
  // queued and leaves at its time.
  int mCancelPayload(int32_t id);
  // One tick of ageing; expires the due payloads.
  int mHandleTtl();
  // Empties the pool and frees its ids.
  int mReset();
  // Grows the ring by the grow size (entries keep their order; every payload
  // pointer handed out before is stale). A set that finds no room grows
  // further in one step: to at least double the ring and what the entry
  // needs, never past kMaxQueueSize.
  int mGrowPool();

  void mSetDefaultTtlFn(TtlFn fn) { mDefFn = fn; }
  void mSetDefaultTtlFn2(TtlFn2 fn) { mDefFn2 = fn; }
  // Id of the oldest entry (0 without an id map); 0 when the pool is empty.
  int mGetFirstId(int32_t* outId) const;

  // Walk from the oldest to the newest payload.
  int mRewind();
  int mNext(char** outPayload, uint16_t* outLen, char** outHdr2 = nullptr,
            uint16_t* outHdr2Len = nullptr, char** outEntry = nullptr);
  // The payload with that id (0: the oldest), left in place.
  int mPeekPayload(char** outPayload, uint16_t* outLen, int32_t id = 0, char** outHdr2 = nullptr,
                   uint16_t* outHdr2Len = nullptr);
  // Copies the time-to-live bookkeeping, grow flag, default callbacks and
  // walk flag into other.
  int mCopyAttr(GenPool* other) const;
  // Sets every payload into other, oldest first (other gives new ids).
  int mRebuildmSetPayload(GenPool* other);
  // A new pool with the same attributes and payloads (size 0: this size).
  int mClone(GenPool** outPool, uint32_t size);

  GenPoolStats mGetStats() const;

  int32_t mGetCurPCount() const { return mCurPCount; }
  uint32_t mGetQueueSize() const { return mQueueSize; }
  uint32_t mGetRemSpace() const { return mRemSpace; }
  int32_t mGetDefaultTtl() const { return mDefTtl; }
  uint32_t mGetGrowSize() const { return mGrowSize; }
  int32_t mGetMaxExpiryPerTick() const { return mMaxExpiry; }
  const char* mGetName() const { return mName; }
  uint32_t mIsValid() const { return mValid; }
  const IdMap* mGetIdMap() const { return mMyID; }
  // Size of the buffer that receives each expiring entry.
  uint32_t mGetLocalBufferLen() const { return mLocalLen; }
  // The owner's word, e.g. read back in the grow notification.
  void mSetUser(void* user) { mUser = user; }
  void* mGetUser() const { return mUser; }

  // Bytes an entry with these lengths occupies in the ring.
  static uint32_t sEntrySize(uint32_t len, uint32_t hdr2Len, bool hasHdr2);

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  GenPoolHdr* sHdr(uint32_t off) const { return reinterpret_cast<GenPoolHdr*>(mBuf + off); }
  uint32_t sSizeAt(uint32_t off) const;
  uint32_t sNextOf(uint32_t off) const;
  int sSet(const void* payload, const void* hdr2, uint32_t len, uint32_t hdr2Len, bool hasHdr2,
           int32_t* outId, TtlFn fn, TtlFn2 fn2, int32_t ttl);
  int sPlace(const GenPoolHdr& h, const void* payload, const void* hdr2, uint32_t size, uint32_t* outOff);
  void sWrite(uint32_t off, const GenPoolHdr& h, const void* payload, const void* hdr2);
  void sRemoveHead(uint32_t size, bool fromTick);
  int sEnsureLocal(uint32_t size);
  void sRepoint();
  int sGrowTo(uint64_t newSize);
  uint64_t sGrowTarget(uint32_t size) const;
  void sOut(uint32_t off, char** outPayload, uint16_t* outLen, char** outHdr2, uint16_t* outHdr2Len) const;

  char mName[256];
  uint32_t mRemSpace;
  uint32_t mQueueSize;
  int32_t mDefTtl;
  int32_t mCurPCount;
  uint32_t mGrowSize;
  int32_t mDeltaCand;
  int32_t mTicksSinceSet;
  char* mLocalBuffer;
  uint32_t mLocalLen;
  char* mRetiredLocal;  // the copy an expiry callback still reads, after a set enlarged the buffer
  uint32_t mMaxQueueSize;
  IdMap* mMyID;
  GrowNotify mNotify;
  uint32_t mValid;
  uint32_t mGrowFlag;
  TtlFn mDefFn;
  TtlFn2 mDefFn2;
  char* mBuf;
  uint32_t mFirst;     // offset of the oldest entry
  uint32_t mLast;      // offset of the newest entry
  uint32_t mCursor;    // next entry of a walk, or kNone
  uint32_t mWrapMark;  // last entry before the writer wrapped, or kNone
  uint32_t mTailRoom;
  uint32_t mHeadRoom;
  uint32_t mWrittenOff;
  uint16_t mMaxHdr2Len;
  int32_t mMaxExpiry;
  uint32_t mIterStarted;
  uint32_t mIterLast;
  uint32_t mTickFlag;
  uint32_t mInTtl;
  void* mUser;
};
