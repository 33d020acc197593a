/*
 * Checks the held chip images as plain data, with no board or driver involved. A table test pins
 * id, name, kind, size and placeholder flag. The BBD tests then walk the tagged blocks with two
 * small readers, while the patch and trunk tests step through their own record formats up to the
 * closing mark. The last test runs the generator script twice and compares both outputs with the
 * source in the build tree, so a changed image layout shows up here before any download code uses
 * it.
 */
#include "data/ChipImages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/GwTestUtil.h"

namespace {

// Rows are looked up by id, not by position, so reordering the rows changes nothing. A wrong size
// here also means that the block walks further down no longer end on the image's last byte.
TEST(ChipImages, SizesKindsAndPlaceholderFlags) {
  struct {
    ChipImageId id;
    const char* name;
    ChipImageKind kind;
    uint32_t size;
  } want[] = {
      {kImgDxtFwRev3, "DxtFwImageRev3", ChipImageKind::DxtFirmware, 2288},
      {kImgDxtFw, "DxtFwImage", ChipImageKind::DxtFirmware, 33776},
      {kImgDxtPatch, "DxtPatchImage", ChipImageKind::DxtPatch, 3980},
      {kImgDxtBbdKorUsa, "DxtBbdKorUsa", ChipImageKind::DxtBbd, 402},
      {kImgDxtBbdComplex, "DxtBbdComplex", ChipImageKind::DxtBbd, 402},
      {kImgDxtBbdAus, "DxtBbdAus", ChipImageKind::DxtBbd, 402},
      {kImgDxtBbdSouthAfrica, "DxtBbdSouthAfrica", ChipImageKind::DxtBbd, 402},
      {kImgVxtBbdKorUsa, "VxtBbdKorUsa", ChipImageKind::VxtBbd, 400},
      {kImgVxtBbdComplex, "VxtBbdComplex", ChipImageKind::VxtBbd, 400},
      {kImgVxtBbdAus, "VxtBbdAus", ChipImageKind::VxtBbd, 400},
      {kImgVxtBbdSouthAfrica, "VxtBbdSouthAfrica", ChipImageKind::VxtBbd, 400},
      {kImgVxtFw, "VxtFwImage", ChipImageKind::VxtFirmware, 81364},
      {kImgTrkCoef1And82, "TrkCoef1And82", ChipImageKind::TrkCoefTable, 52488},
      {kImgTrkCoef61, "TrkCoef61", ChipImageKind::TrkCoefTable, 52488},
      {kImgTrkCoefOther, "TrkCoefOther", ChipImageKind::TrkCoefTable, 52488},
  };
  // An image added to the enum without a row stops the test here. Otherwise it would stay
  // unchecked and merely upset the count of distinct contents below.
  ASSERT_EQ(sizeof want / sizeof want[0], static_cast<size_t>(kChipImageCount));
  std::set<std::string> contents;
  for (const auto& w : want) {
    const ChipImage& img = ChipImages[w.id];
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(img.name, w.name);
    EXPECT_EQ(img.kind, w.kind);
    EXPECT_EQ(img.size, w.size);
    EXPECT_EQ(img.placeholder, 1);
    // The string is built with an explicit size, so zero bytes inside an image count as content
    // and do not cut the comparison short.
    contents.insert(std::string(reinterpret_cast<const char*>(img.data), img.size));
  }
  EXPECT_EQ(contents.size(), static_cast<size_t>(kChipImageCount));  // no two alike
}

// The blocks of a BBD image: (tag, version, length), walked as the readers do.
std::vector<std::tuple<int, int, uint32_t>> bbdBlocks(const ChipImage& img, uint32_t* device) {
  // Steps from block to block by the lengths in the image itself. An ordinary block takes 8 header
  // bytes plus its length, so a 258-byte payload moves the offset by 266. The magic block moves by
  // the fixed kBbdMagicStep and also supplies the device word through the out parameter, which
  // stays untouched if no magic block is met.
  std::vector<std::tuple<int, int, uint32_t>> v;
  for (uint32_t off = 0; off < img.size;) {
    const uint8_t* b = img.data + off;
    auto h = reinterpret_cast<const BbdBlockHead*>(b);
    uint16_t tag = ChipBe16(h->tag);
    uint32_t len = ChipBe32(h->length);
    v.emplace_back(tag, ChipBe16(h->version), len);
    if (tag == kBbdTagMagic) {
      EXPECT_EQ(memcmp(b + 8, "!bbd", 4), 0);
      *device = ChipBe32(b + 12);
      off += kBbdMagicStep;
    } else {
      off += 8 + len;
    }
    // The end block must close the image exactly; bytes left after it would be read as further
    // blocks.
    if (tag == kBbdTagEnd) {
      EXPECT_EQ(off, img.size);
    }
  }
  return v;
}

// Index counts from zero among blocks of the same tag: the decrement runs only when the tag
// matches, so other blocks do not use it up. The result points past the 8-byte header into the
// image, or is nullptr when there are too few such blocks.
const uint8_t* bbdPayload(const ChipImage& img, uint16_t tag, int index) {
  for (uint32_t off = 0; off < img.size;) {
    const uint8_t* b = img.data + off;
    uint16_t t = ChipBe16(b);
    if (t == tag && index-- == 0) return b + 8;
    off += t == kBbdTagMagic ? kBbdMagicStep : 8 + ChipBe32(b + 4);
  }
  return nullptr;
}

using Blocks = std::vector<std::tuple<int, int, uint32_t>>;

// Checks the blocks and the device magic of the images first..last and
// gives the payloads of their 0x1200 blocks.
std::vector<const uint8_t*> checkBbds(int first, int last, const Blocks& want, uint32_t device, int raw) {
  // Ids are walked as a range, which relies on the enum keeping the images of one device next to
  // each other. A missing block adds a nullptr to the result, which is why the callers assert on
  // the pointer before reading it.
  std::vector<const uint8_t*> v;
  for (int id = first; id <= last; id++) {
    const ChipImage& img = ChipImages[id];
    SCOPED_TRACE(img.name);
    uint32_t seen = 0;
    EXPECT_EQ(bbdBlocks(img, &seen), want);
    EXPECT_EQ(seen, device);
    for (int i = 0; i < raw; i++) v.push_back(bbdPayload(img, 0x1200, i));
  }
  return v;
}

// The expected blocks add up to the image size: 20 for the magic block, then 266, 10, 26, 32, 20,
// 20 and 8 for the end block make 402.
TEST(ChipImages, DxtBbdImages) {
  Blocks want = {{0x000A, 1, 12}, {0x1001, 1, 258}, {0x1002, 1, 2},  {0x1003, 1, 18},
                 {0x1005, 3, 24}, {0x1200, 1, 12},  {0x1200, 1, 12}, {0x0000, 0, 0}};
  for (const uint8_t* m : checkBbds(kImgDxtBbdKorUsa, kImgDxtBbdSouthAfrica, want, kBbdDeviceDxt, 2)) {
    // One complete message 1/0/6 whose LENGTH covers the rest of the block.
    ASSERT_NE(m, nullptr);
    // The header is two 16-bit words. A second word of 0x0608 would give module 0, cmdId 6 and
    // LENGTH 8, and 4 header bytes plus 8 make the 12-byte block.
    uint16_t w0 = ChipBe16(m), w1 = ChipBe16(m + 2);
    EXPECT_EQ(w0 & 0x8000, 0);       // write
    EXPECT_EQ((w0 >> 8) & 0x1F, 1);  // cmdClass
    EXPECT_EQ(w1 >> 13, 0);          // module
    EXPECT_EQ((w1 >> 8) & 0x1F, 6);  // cmdId
    EXPECT_EQ(w1 & 0xFF, 8);         // LENGTH
  }
}

TEST(ChipImages, VxtBbdImages) {
  Blocks want = {{0x000A, 1, 12}, {0x1001, 1, 264}, {0x1003, 1, 20}, {0x1005, 1, 24},
                 {0x1200, 1, 12}, {0x1006, 1, 12},  {0x0000, 0, 0}};
  for (const uint8_t* m : checkBbds(kImgVxtBbdKorUsa, kImgVxtBbdSouthAfrica, want, kBbdDeviceVxt, 1)) {
    ASSERT_NE(m, nullptr);
    // Here the header is a single 32-bit word with the fields at other bit positions than in the
    // DXT message, so the two checks can't share code.
    uint32_t h = ChipBe32(m);
    EXPECT_EQ((h >> 24) & 0x1F, 1u);  // cmdClass
    EXPECT_EQ((h >> 13) & 0x7, 0u);   // module
    EXPECT_EQ((h >> 8) & 0x1F, 6u);   // cmdId
    EXPECT_EQ(h & 0xFF, 8u);          // LENGTH: words 1 and 2
  }
}

// After two leading bytes come records with a 4-byte head: count, type and two more bytes.
// Elements take 3 bytes for type 0, none for type 2 and 2 otherwise, so a type 0 record of 5
// elements moves the offset by 19. A zero count ends the stream.
TEST(ChipImages, DxtPatchStream) {
  const ChipImage& img = ChipImages[kImgDxtPatch];
  int records = 0, elements = 0;
  uint32_t off = 2;
  while (off < img.size && img.data[off] != 0) {
    uint8_t count = img.data[off], type = img.data[off + 1];
    off += 4 + count * (type == 0 ? 3u : type == 2 ? 0u : 2u);
    records++;
    elements += count;
  }
  EXPECT_EQ(records, 80);
  EXPECT_EQ(elements, 1984);
  EXPECT_EQ(off, img.size - 1);  // the terminating 0 is the last byte
}

TEST(ChipImages, TrunkTables) {
  std::set<std::string> sets;
  for (int id = kImgTrkCoef1And82; id <= kImgTrkCoefOther; id++) {
    const ChipImage& img = ChipImages[id];
    SCOPED_TRACE(img.name);
    auto table = reinterpret_cast<const TrkCoefSetImage*>(img.data);
    for (int s = 0; s < kTrkCoefSets; s++) {
      for (int r = 0; r < kTrkCoefRecords - 1; r++) {
        const TrkCoefRecord& rec = table[s].rec[r];
        ASSERT_GE(rec.length, 1);
        ASSERT_LE(rec.length, 15);
        ASSERT_EQ(rec.command % 2, 0);  // a write command; its read is command + 1
      }
      // Length 0 is the mark of the last record; the loop above proves that no earlier record
      // carries it, so a reader stopping there sees the whole set.
      ASSERT_EQ(table[s].rec[kTrkCoefRecords - 1].length, 0);
      sets.insert(std::string(reinterpret_cast<const char*>(&table[s]), sizeof table[s]));
    }
  }
  EXPECT_EQ(sets.size(), 3u * kTrkCoefSets);  // every set of every table differs
}

// Needs python3 on the path. Output that varies between runs, or a script changed without
// rebuilding, fails the comparison.
TEST(ChipImages, GeneratorIsReproducible) {
  gwtest::TempDir dir;
  std::string tool = std::string(GW_SOURCE_DIR) + "/tools/gw_chip_images.py";
  std::string built = std::string(GW_BINARY_DIR) + "/tolv/ChipImages.cpp";
  for (const char* out : {"a.cpp", "b.cpp"}) {
    std::string cmd = "python3 '" + tool + "' '" + dir.file(out) + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  std::string a = gwtest::readFile(dir.file("a.cpp"));
  // Two empty files would also compare equal.
  EXPECT_GT(a.size(), 0u);
  EXPECT_EQ(a, gwtest::readFile(dir.file("b.cpp")));
  EXPECT_EQ(a, gwtest::readFile(built));
}

}  // namespace
