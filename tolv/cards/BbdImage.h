// BBD coefficient images: the reader both FXS drivers share.
//
// An image is a sequence of big-endian tagged blocks (ChipImages.h): a magic
// block (tag 0x000A, "!bbd" and the device magic "DXT!" or "Vxt!") opens the
// section of one device, data blocks follow, an end block (tag 0) closes it.
// A reader steps 20 bytes past a magic block whatever its length says, and
// 8 + length bytes past every other block.
//
// Every step is bounds-checked: a block whose header (20 bytes for a magic
// block, 8 for any other) or payload would run past the image ends the walk
// (BbdNextBlock gives -1), and no offset arithmetic can overflow.
#pragma once
#include <cstdint>

// A reference to an image in memory.
struct BbdImage {
  const uint8_t* data;
  uint32_t size;
};

// One block of an image.
struct BbdBlock {
  uint16_t tag;
  uint16_t version;
  uint32_t length;         // payload bytes (as the header says)
  const uint8_t* start;    // the block's first header byte
  const uint8_t* payload;  // start + 8
  uint32_t device;         // magic block: its device magic
  bool bbdMagic;           // magic block: "!bbd" in bytes 8 to 11
};

// Reads the block at `*offset` and moves `*offset` past it. 1: a block was
// read; 0: the offset is at (or past) the end of the image; -1: the block
// runs past the image (the offset is left where it was).
int BbdNextBlock(const BbdImage& image, uint32_t* offset, BbdBlock* block);

// A lookup: the index-th data block with `tag` inside the sections of
// `device` (counted over all of them together).
struct BbdQuery {
  uint32_t device;  // in
  uint16_t tag;     // in
  uint32_t index;   // in
  uint16_t version;        // out (0 when not found)
  const uint8_t* payload;  // out: block start + 8 (nullptr when not found)
  uint32_t length;         // out (0 when not found)
};

// Fills the query's outputs; nullptr / 0 / 0 when the image holds no such
// block, the image reference or its data is null, or its size is 0. A walk
// that meets a block running past the image stops there (not found beyond).
void BbdBlockFind(const BbdImage* image, BbdQuery* query);

// The whole-image check both drivers run before a download: 256 when the
// image is one well-formed image of `device`, else the first fault found.
enum : int {
  BBD_CHECK_GOOD = 256,
  BBD_CHECK_EMPTY = 257,        // no data or a length of 0
  BBD_CHECK_NO_MAGIC = 258,     // no magic block at all
  BBD_CHECK_BAD_MAGIC = 259,    // a magic block without "!bbd"
  BBD_CHECK_NO_DATA = 260,      // the device's section holds no data block
  BBD_CHECK_NO_DEVICE = 261,    // no section of the device
  BBD_CHECK_MANY_DEVICE = 262,  // more than one section of the device
  BBD_CHECK_NO_END = 263,
  BBD_CHECK_MANY_END = 264,
  BBD_CHECK_OVERRUN = 265,      // a block runs past the image (a cut image)
};
int BbdImageCheck(const BbdImage& image, uint32_t device);
