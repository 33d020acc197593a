/*
 * Walks a tagged coefficient image in place: the indexed lookup and the whole-image check both
 * drive one bounds-checked step function, each keeping its position in a local offset that the
 * step moves on only after a good block. Nothing is copied, so a payload pointer handed out lasts
 * only as long as the image memory.
 */
#include "BbdImage.h"

#include <cstring>

#include "data/ChipImages.h"

int BbdNextBlock(const BbdImage& image, uint32_t* offset, BbdBlock* block) {
  uint32_t off = *offset;
  if (!image.data || off >= image.size) return 0;
  uint32_t left = image.size - off;
  if (left < sizeof(BbdBlockHead)) return -1;
  const uint8_t* p = image.data + off;
  BbdBlock b{};
  b.tag = ChipBe16(p);
  b.version = ChipBe16(p + 2);
  b.length = ChipBe32(p + 4);
  b.start = p;
  b.payload = p + sizeof(BbdBlockHead);
  uint32_t step;
  if (b.tag == kBbdTagMagic) {
    if (left < kBbdMagicStep) return -1;
    b.bbdMagic = memcmp(p + 8, "!bbd", 4) == 0;
    b.device = ChipBe32(p + 12);
    step = kBbdMagicStep;
  } else {
    // Subtracting the header from the bytes left, rather than adding it to the length, keeps a
    // length near 2^32 from wrapping: with 20 bytes left, a length of 12 passes and 13 fails.
    if (b.length > left - sizeof(BbdBlockHead)) return -1;
    step = static_cast<uint32_t>(sizeof(BbdBlockHead)) + b.length;
  }
  *block = b;
  *offset = off + step;
  return 1;
}

void BbdBlockFind(const BbdImage* image, BbdQuery* q) {
  q->version = 0;
  q->payload = nullptr;
  q->length = 0;
  if (!image || !image->data || image->size == 0) return;
  bool inside = false;
  uint32_t count = 0, off = 0;
  BbdBlock b;
  while (BbdNextBlock(*image, &off, &b) == 1) {
    if (b.tag == kBbdTagMagic) {
      inside = b.device == q->device;
      continue;
    }
    if (!inside || b.tag != q->tag) continue;
    if (count == q->index) {
      q->version = b.version;
      q->payload = b.payload;
      q->length = b.length;
      return;
    }
    count++;
  }
}

int BbdImageCheck(const BbdImage& image, uint32_t device) {
  if (!image.data || image.size == 0) return BBD_CHECK_EMPTY;
  int magics = 0, matching = 0, ends = 0, data = 0;
  uint32_t off = 0;
  BbdBlock b;
  for (int r; (r = BbdNextBlock(image, &off, &b)) != 0;) {
    if (r < 0) return BBD_CHECK_OVERRUN;
    if (b.tag == kBbdTagMagic) {
      if (!b.bbdMagic) return BBD_CHECK_BAD_MAGIC;
      magics++;
      if (b.device == device) matching++;
    } else if (b.tag == kBbdTagEnd) {
      ends++;
    } else if (matching == 1) {
      data++;
    }
  }
  // The order of these tests decides which fault is reported: two sections of the device and no
  // end block give 262, not 263.
  if (magics == 0) return BBD_CHECK_NO_MAGIC;
  if (matching == 0) return BBD_CHECK_NO_DEVICE;
  if (matching > 1) return BBD_CHECK_MANY_DEVICE;
  if (ends == 0) return BBD_CHECK_NO_END;
  if (ends > 1) return BBD_CHECK_MANY_END;
  return data > 0 ? BBD_CHECK_GOOD : BBD_CHECK_NO_DATA;
}
