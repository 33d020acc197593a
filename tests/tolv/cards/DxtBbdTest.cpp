/*
 * Tests BBD images from their bytes up to the commands a chip receives. A small builder assembles
 * good and broken images block by block, next to the held ones. The check that grades a whole
 * image comes first, then the lookup of a block by device, tag and index, the choice of image and
 * gain tables per country, and finally the download, which relies on the check and the lookup and
 * sends commands to the model chip. Merged blocks are tested with chosen chip replies, because
 * what is written depends on what was read.
 */
#include <cstring>

#include "DxtFixture.h"

using namespace dxttest;

namespace {
using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Builds BBD images block by block.
struct Img {
  // Calls chain because the builders return the object itself, and nothing is validated, so broken
  // images are as easy to make as good ones.
  Bytes b;
  // Multi-byte values are stored high byte first, the order in which the readers decode them.
  Img& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Img& u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
  // A magic block is 20 bytes: an 8-byte header, the four marker characters, the device word and a
  // zero word. Repeating it starts a new section, possibly for another device.
  Img& magic(uint32_t device = kBbdDeviceDxt, const char* bbd = "!bbd") {
    u16(kBbdTagMagic).u16(1).u32(12);
    b.insert(b.end(), bbd, bbd + 4);
    return u32(device).u32(0);
  }
  Img& block(uint16_t tag, uint16_t version, const Bytes& payload) {
    u16(tag).u16(version).u32(static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return *this;
  }
  // Writes a header without its payload, so the stated length can point past the end of the image.
  Img& head(uint16_t tag, uint32_t length) { return u16(tag).u16(1).u32(length); }
  Img& end() { return u16(0).u16(0).u32(0); }
  // The reference points into this object's own bytes: keep the Img alive while it is used, and
  // take a new one after appending, since the vector may move.
  BbdImage ref() const { return {b.data(), static_cast<uint32_t>(b.size())}; }
};

// Values wrap at a byte, so 24 bytes from 0xF3 end in 09 0A.
Bytes seq(size_t n, uint8_t first = 1) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

BbdImage builtIn(ChipImageId id) { return {ChipImages[id].data, ChipImages[id].size}; }
}  // namespace

TEST(DxtBbd, HeldImagesPassTheCheck) {
  for (auto id : {kImgDxtBbdKorUsa, kImgDxtBbdComplex, kImgDxtBbdAus, kImgDxtBbdSouthAfrica}) {
    BbdImage img = builtIn(id);
    // 256 is the code for a good image; the other codes seen in these tests name the reason for a
    // refusal.
    EXPECT_EQ(DxtBbdCheck(&img, kBbdDeviceDxt), 256) << ChipImages[id].name;
  }
  // The console's check of a loaded file.
  EXPECT_EQ(DxtBbdImageCheck(ChipImages[kImgDxtBbdAus].data, 402), 256);
  // One byte short cuts into the 8-byte end block, so the image counts as overrun and not as one
  // without an end.
  EXPECT_EQ(DxtBbdImageCheck(ChipImages[kImgDxtBbdAus].data, 401), 265);
  EXPECT_EQ(DxtBbdImageCheck(nullptr, 402), 257);
  BbdImage vxt = builtIn(kImgVxtBbdKorUsa);
  EXPECT_EQ(DxtBbdCheck(&vxt, kBbdDeviceDxt), 261);
  EXPECT_EQ(DxtBbdCheck(&vxt, kBbdDeviceVxt), 256);
}

// A section must match the device and carry data before the end block. With no section for the
// device the result is 261; with one that is empty it is 260, even if another device's section
// holds data. In the wrapping case 20 + 8 + 0xFFFFFFF9 comes to 21 in 32 bits, which lies inside
// the image, so a check on the wrapped sum alone would accept it.
TEST(DxtBbd, CheckCodes) {
  Bytes d2 = seq(2);
  struct {
    const char* what;
    Img img;
    int code;
  } cases[] = {
      {"good", Img().magic().block(0x1002, 1, d2).end(), 256},
      {"no magic", Img().block(0x1002, 1, d2).end(), 258},
      {"bad !bbd", Img().magic(kBbdDeviceDxt, "!bbx").block(0x1002, 1, d2).end(), 259},
      {"only magic and end", Img().magic().end(), 260},
      {"other device", Img().magic(kBbdDeviceVxt).block(0x1002, 1, d2).end(), 261},
      {"two sections", Img().magic().block(0x1002, 1, d2).magic().end(), 262},
      {"no end", Img().magic().block(0x1002, 1, d2), 263},
      {"two ends", Img().magic().block(0x1002, 1, d2).end().end(), 264},
      {"payload past the image", Img().magic().head(0x1001, 40).u32(0), 265},
      {"length wraps the offset", Img().magic().head(0x1001, 0xFFFFFFF9u).end(), 265},
      {"header cut", Img().magic().block(0x1002, 1, d2).u16(0).u16(0), 265},
      {"magic cut", Img().u16(kBbdTagMagic).u16(1).u32(12).u32(0x21626264), 265},
      {"data of another section only", Img().magic(kBbdDeviceVxt).block(0x1002, 1, d2).magic().end(), 260},
  };
  for (const auto& c : cases) {
    BbdImage r = c.img.ref();
    EXPECT_EQ(DxtBbdCheck(&r, kBbdDeviceDxt), c.code) << c.what;
  }
  // A null pointer, a size of zero and the not-found marker used as data all count as no image.
  // The marker is not null, so a null test alone would let it through.
  BbdImage none{nullptr, 10}, empty{builtIn(kImgDxtBbdAus).data, 0}, ones{kDxtBbdNotFound, 402};
  EXPECT_EQ(DxtBbdCheck(static_cast<const BbdImage*>(nullptr), kBbdDeviceDxt), 257);
  EXPECT_EQ(DxtBbdCheck(&none, kBbdDeviceDxt), 257);
  EXPECT_EQ(DxtBbdCheck(&empty, kBbdDeviceDxt), 257);
  EXPECT_EQ(DxtBbdCheck(&ones, kBbdDeviceDxt), 257);
}

TEST(DxtBbd, LookupByTagAndIndex) {
  BbdImage img = builtIn(kImgDxtBbdKorUsa);
  const uint8_t* d = img.data;
  // Offsets: magic 0, 0x1001 20, 0x1002 286, 0x1003 296, 0x1005 322, 0x1200 354 and 374, end 394.
  struct {
    uint16_t tag, index;
    long offset;  // -1: not found
    uint16_t version;
    uint32_t length;
  } cases[] = {{0x1001, 0, 20, 1, 258}, {0x1200, 0, 354, 1, 12}, {0x1200, 1, 374, 1, 12},
               {0x1200, 2, -1, 0, 0},   {0x1005, 0, 322, 3, 24}, {0x1004, 0, -1, 0, 0}};
  for (const auto& c : cases) {
    // Version and length start with values that no case expects, which proves that a miss
    // overwrites them with 0 too.
    DxtBbdQuery q{kBbdDeviceDxt, c.tag, 0xFFFF, c.index, nullptr, 99};
    DxtBbdBlockFind(&img, &q);
    if (c.offset < 0) {
      EXPECT_EQ(q.payload, kDxtBbdNotFound) << c.tag;
    } else {
      // The payload starts after the 8-byte header: the block at 354 gives offset 362.
      EXPECT_EQ(q.payload, d + c.offset + 8) << c.tag;
    }
    EXPECT_EQ(q.version, c.version);
    EXPECT_EQ(q.length, c.length);
  }
  // The other device finds nothing; the shared walk marks it with nullptr.
  BbdQuery g{kBbdDeviceVxt, 0x1001, 0, 7, d, 7};
  // The query starts with a valid payload pointer, so the nullptr afterwards must come from the
  // walk.
  BbdBlockFind(&img, &g);
  EXPECT_EQ(g.payload, nullptr);
  EXPECT_EQ(g.version, 0);
  EXPECT_EQ(g.length, 0u);
  // No image: nothing found.
  for (BbdImage bad : {BbdImage{kDxtBbdNotFound, 402}, BbdImage{d, 0}}) {
    DxtBbdQuery q{kBbdDeviceDxt, 0x1001, 5, 0, nullptr, 5};
    DxtBbdBlockFind(&bad, &q);
    EXPECT_EQ(q.payload, kDxtBbdNotFound);
    EXPECT_EQ(q.length, 0u);
  }
}

TEST(DxtBbd, LookupCountsOverSectionsAndStopsAtAnOverrun) {
  Img img;
  img.magic().block(0x1200, 1, seq(4, 0x10)).magic(kBbdDeviceVxt).block(0x1200, 1, seq(4, 0x20));
  img.magic().block(0x1200, 2, seq(4, 0x30)).head(0x1200, 1000);
  BbdImage r = img.ref();
  // BbdQuery takes the index before the version, while DxtBbdQuery has them the other way round;
  // swapping them in an initializer still compiles. Here index 1 is wanted. The index counts
  // blocks of the asked device across its sections, so the VXT block in between is not counted.
  BbdQuery q{kBbdDeviceDxt, 0x1200, 1, 0, nullptr, 0};
  BbdBlockFind(&r, &q);
  ASSERT_NE(q.payload, nullptr);
  EXPECT_EQ(q.payload[0], 0x30);  // the second DXT block, past the VXT one
  EXPECT_EQ(q.version, 2);
  q.index = 2;  // the block running past the image is not found
  BbdBlockFind(&r, &q);
  EXPECT_EQ(q.payload, nullptr);
}

// Countries 82 and 1 share an image, 61 and 27 have their own, and 44 stands for the rest, which
// get the complex one. The selection also switches the gain tables, and among these rows only 61
// has different ones.
TEST_F(Dxt, SelectionPerCountry) {
  struct {
    uint16_t country;
    ChipImageId img;
    const char* text;
    int tx0, rx8;
  } cases[] = {{82, kImgDxtBbdKorUsa, "4FXS BBD was set to KOR/USA", 42, 5},
               {1, kImgDxtBbdKorUsa, "4FXS BBD was set to KOR/USA", 42, 5},
               {61, kImgDxtBbdAus, "4FXS BBD was set to AUS", 88, -58},
               {27, kImgDxtBbdSouthAfrica, "4FXS BBD was set to SOUTH AFRICA", 42, 5},
               {44, kImgDxtBbdComplex, "4FXS BBD was set to COMPLEX", 42, 5}};
  for (const auto& c : cases) {
    // The log grows over the whole test and two rows expect the same text, so the count is
    // compared with its earlier value.
    int before = logCount(c.text);
    SliBbdSelect4sli(c.country);
    EXPECT_EQ(DxtBbdImage, ChipImages[c.img].data) << c.country;
    EXPECT_EQ(DxtBbdImageSize, 402u);
    EXPECT_EQ(logCount(c.text), before + 1);
    EXPECT_EQ(DxtGainSel->tx[0], c.tx0);
    EXPECT_EQ(DxtGainSel->rx[8], c.rx8);
  }
  // Entries are 10 apart, except at the end of the common receive table, where -2 is followed by
  // 5. The values can't be computed from the first entry.
  SliBbdSelect4sli(61);
  EXPECT_EQ((std::vector<int16_t>(DxtGainSel->rx, DxtGainSel->rx + 9)),
            (std::vector<int16_t>{-138, -128, -118, -108, -98, -88, -78, -68, -58}));
  SliBbdSelect4sli(82);
  EXPECT_EQ((std::vector<int16_t>(DxtGainSel->tx, DxtGainSel->tx + 9)),
            (std::vector<int16_t>{42, 32, 22, 12, 2, -8, -18, -28, -38}));
  EXPECT_EQ((std::vector<int16_t>(DxtGainSel->rx, DxtGainSel->rx + 9)),
            (std::vector<int16_t>{-72, -62, -52, -42, -32, -22, -12, -2, 5}));
}

// The held image to chip 1: every block to channel 0, then channel 1, in
// the download order; the commands carry the blocks' bytes.
TEST_F(Dxt, DownloadSendsEveryBlockToBothChannels) {
  BbdImage img = builtIn(kImgDxtBbdAus);
  const uint8_t* d = img.data;
  EXPECT_EQ(DXT_BbdDownload(kSlot, 1, &img), 0);
  Strings want;
  // The 258-byte block holds a 2-byte start address and 127 words that are sent; its last two
  // bytes are not. 127 is 4 times 29 plus 11, and with the address word that makes four commands
  // of 60 bytes and one of 24. With its 4 header bytes, a 60-byte command just fills one 64-byte
  // transfer.
  for (int ch = 0; ch < 2; ch++) {
    const char* lens[] = {"L60", "L60", "L60", "L60", "L24"};
    for (const char* l : lens) want.push_back("W 1/0/13 c" + std::to_string(ch) + " " + l);
  }
  // These blocks are merged with the chip's present settings, so a read comes before the write on
  // both channels.
  for (int ch = 0; ch < 2; ch++) {
    want.push_back("R 1/0/5 c" + std::to_string(ch) + " L18");
    want.push_back("W 1/0/5 c" + std::to_string(ch) + " L18");
  }
  for (int ch = 0; ch < 2; ch++) {
    want.push_back("R 1/0/4 c" + std::to_string(ch) + " L24");
    want.push_back("W 1/0/4 c" + std::to_string(ch) + " L24");
  }
  // The first 0x1200 block goes to both channels before the second one starts. The 0x1002 block of
  // the image appears nowhere in the list, as it sends no command.
  for (int i = 0; i < 2; i++)
    for (int ch = 0; ch < 2; ch++) want.push_back("W 1/0/6 c" + std::to_string(ch) + " L8");
  const auto& got = chip(1).cmds;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].text().substr(0, want[i].size()), want[i]) << i;
  EXPECT_TRUE(chip(0).cmds.empty());

  // 0x1001: address field advancing by 29, counts 29 and then 11, data words unchanged.
  const uint8_t* coef = d + 28;
  uint16_t start = ChipBe16(coef);
  for (int i = 0; i < 5; i++) {
    const auto& c = got[i].payload;
    uint16_t k = i < 4 ? 29 : 11;
    ASSERT_EQ(c.size(), k + 1u);
    // The address takes the upper 11 bits, hence the modulo 2048, and the count the lower 5. With
    // a start of 100, the second command would carry (129 * 32) + 29 = 0x103D.
    EXPECT_EQ(c[0], static_cast<uint16_t>(((start + 29 * i) % 2048) * 32 + k)) << i;
    for (int j = 0; j < k; j++) EXPECT_EQ(c[1 + j], ChipBe16(coef + 2 + 2 * (29 * i + j))) << i << " " << j;
  }
  // 0x1200: the block's message on the channel.
  const uint8_t* raw = d + 354 + 8;
  for (int ch = 0; ch < 2; ch++) {
    const auto& c = got[18 + ch];
    // The mask drops the read bit and the low four bits, where the channel number then goes, so
    // one stored message serves both channels.
    EXPECT_EQ(c.w0, static_cast<uint16_t>((ChipBe16(raw) & 0x7FF0) | ch));
    EXPECT_EQ(c.w1, ChipBe16(raw + 2));
    EXPECT_EQ(c.payload, (std::vector<uint16_t>{ChipBe16(raw + 4), ChipBe16(raw + 6), ChipBe16(raw + 8),
                                                ChipBe16(raw + 10)}));
  }
}

TEST_F(Dxt, RingConfigIsMergedAndSaved) {
  Bytes blk = seq(18, 0xA1);  // A1 A2 ... B2
  BbdImage img;
  Img i;
  i.magic().block(0x1003, 1, blk).end();
  img = i.ref();
  // The two channels answer with opposite bits, which shows where a written bit comes from. In the
  // first word the top two bits and the low byte are the chip's: A1 becomes 21 over zeros and E1
  // over ones. The last word is written as 0, whatever the block or the chip holds.
  chip(0).setReply(1, 0, 5, 1, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF});
  chip(0).setReply(1, 0, 5, 0, {0x0000, 0, 0, 0, 0, 0, 0, 0, 0x5555});
  EXPECT_EQ(DXT_BbdDownload(kSlot, 0, &img), 0);
  Strings want = {"R 1/0/5 c0 L18", "W 1/0/5 c0 L18 2100 A3A4 A5A6 A7A8 A9AA ABAC ADAE AFB0 0000",
                  "R 1/0/5 c1 L18", "W 1/0/5 c1 L18 E1FF A3A4 A5A6 A7A8 A9AA ABAC ADAE AFB0 0000"};
  EXPECT_EQ(cmds(0), want);
  // The record keeps the command as it was sent, header words included, so the data starts at
  // index 2.
  const DxtChanRec& c1 = DxtSlotState[kSlot][0].chan[1];
  EXPECT_EQ(c1.ringCfg[0], DxtCmd1(1, 1));
  EXPECT_EQ(c1.ringCfg[1], DxtCmd2(0, 5, 18));
  EXPECT_EQ(c1.ringCfg[2], 0xE1FF);
  EXPECT_EQ(c1.ringCfg[10], 0x0000);
}

// A reply header naming another LENGTH does not change what is written.
TEST_F(Dxt, MergedCommandsKeepTheLengthAsked) {
  Img i;
  i.magic().block(0x1003, 1, seq(18)).block(0x1005, 3, seq(24)).end();
  BbdImage img = i.ref();
  chip(0).replyHeaderLength = 200;
  EXPECT_EQ(DXT_BbdDownload(kSlot, 0, &img), 0);
  Strings texts = cmds(0);
  // Two blocks on two channels, a read and a write for both, make 8 commands. Index 1 is the first
  // ring write and index 5 the first basic one.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[1].substr(0, 14), "W 1/0/5 c0 L18");
  EXPECT_EQ(texts[5].substr(0, 14), "W 1/0/4 c0 L24");
  EXPECT_EQ(DxtSlotState[kSlot][0].chan[1].ringCfg[1], DxtCmd2(0, 5, 18));
}

TEST_F(Dxt, BasicConfigMergesByVersion) {
  struct {
    uint16_t version;
    uint16_t current[3];
    const char* want;  // first three payload words written
    bool logged;
  } cases[] = {
      // W0 = B0, W1 = B1 hi | cur lo, W2 = B2; v3: W3 = B3 & E8 | cur & 17, W4 = B4, W5 = B5 & F1 | (B5 >> 1) & 08
      {3, {0xFFFF, 0xFFFF, 0xFFFF}, "F3FF F5F7 F7F8", false},
      {3, {0x0000, 0x0000, 0x0000}, "F3F0 F5E0 F7F8", false},
      // v1: W3 = B3 & C0 | 08 | cur & 17, W4 = B4 & 0F, W5 = B5 & F0
      {1, {0x0000, 0x0000, 0x0000}, "F3F0 F5C8 07F0", false},
      {1, {0xFFFF, 0xFFFF, 0xFFFF}, "F3FF F5DF 07F0", false},
      {2, {0x0000, 0x0000, 0x0000}, "F3F0 F5C0 07F0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes blk = seq(24, 0xF3);  // F3 F4 F5 F6 F7 F8 ...
    Img i;
    i.magic().block(0x1005, c.version, blk).end();
    BbdImage img = i.ref();
    // For version 3 over ones, the fourth byte is F6 & E8 = E0, joined with 17 to F7; over zeros
    // it stays E0. Version 1 gives C0 | 08 = C8 over zeros. An unknown version is merged as
    // version 1 but without that 08, and it is logged while the write still goes out.
    chip(0).setReply(1, 0, 4, 0, {c.current[0], c.current[1], c.current[2]});
    // Clearing the list puts this row's read at index 0 and its write at index 1.
    chip(0).cmds.clear();
    int logged = logCount("DXT BBD Dwld: unknown Basic Cfg block version");
    DxtBbdQuery q{kBbdDeviceDxt, 0x1005, 0, 0, nullptr, 0};
    DxtBbdBlockFind(&img, &q);
    EXPECT_EQ(DXT_BbdBasicCfg(kSlot, 0, 0, &q), 0);
    ASSERT_EQ(chip(0).cmds.size(), 2u);
    std::string w = chip(0).cmds[1].text();
    EXPECT_EQ(w.substr(0, 15 + 14), std::string("W 1/0/4 c0 L24 ") + c.want);
    EXPECT_EQ(chip(0).cmds[1].payload[11], 0x090A);  // W[22], W[23] = B[22], B[23]
    EXPECT_EQ(logCount("DXT BBD Dwld: unknown Basic Cfg block version") - logged, c.logged ? 1 : 0);
  }
}

// Blocks too short for their handler fail the download (18); no image at
// all, or one failing the check, is 17 with nothing sent.
TEST_F(Dxt, DownloadFailures) {
  struct {
    const char* what;
    Img img;
    int code;
    size_t cmds;
  } cases[] = {
      {"0x1001 of 4 bytes", Img().magic().block(0x1001, 1, seq(4)).end(), 18, 0},
      {"0x1001 of 5 bytes", Img().magic().block(0x1001, 1, seq(5)).end(), 18, 0},
      {"0x1001 of 6 bytes", Img().magic().block(0x1001, 1, seq(6)).end(), 0, 2},
      {"0x1003 of 17 bytes", Img().magic().block(0x1003, 1, seq(17)).end(), 18, 0},
      {"0x1005 of 23 bytes", Img().magic().block(0x1005, 3, seq(23)).end(), 18, 0},
      {"0x1200 LENGTH 62", Img().magic().block(0x1200, 1, Img().u16(0x0100).u16(0x063E).b).end(), 18, 0},
      {"0x1200 LENGTH past the block", Img().magic().block(0x1200, 1, Img().u16(0x0100).u16(0x0608).u32(0).b).end(),
       18, 0},
      {"0x1200 of 3 bytes", Img().magic().block(0x1200, 1, seq(3)).end(), 18, 0},
      {"0x1200 LENGTH 0", Img().magic().block(0x1200, 1, Img().u16(0x0100).u16(0x0600).b).end(), 0, 2},
      {"failing check", Img().magic().block(0x1001, 1, seq(6)), 17, 0},
      {"overrun", Img().magic().head(0x1001, 7).u16(1), 17, 0},
  };
  // Code 17 means the image was refused as a whole, 18 that a block's handler refused or a write
  // failed. In these rows the refusal comes before any command. Six bytes of 0x1001 are the least
  // that works: the address, one data word and the two unsent bytes. Two commands then go out, one
  // per channel. LENGTH 0 is valid and sends the header alone.
  for (const auto& c : cases) {
    chip(0).cmds.clear();
    BbdImage img = c.img.ref();
    EXPECT_EQ(DXT_BbdDownload(kSlot, 0, &img), c.code) << c.what;
    EXPECT_EQ(chip(0).cmds.size(), c.cmds) << c.what;
  }
  chip(0).cmds.clear();
  bus.clearSpiTransfers();
  BbdImage none[] = {{nullptr, 402}, {kDxtBbdNotFound, 402}, {ChipImages[kImgDxtBbdAus].data, 0}};
  for (const auto& n : none) EXPECT_EQ(DXT_BbdDownload(kSlot, 0, &n), 17);
  EXPECT_EQ(DXT_BbdDownload(kSlot, 0, static_cast<const BbdImage*>(nullptr)), 17);
  EXPECT_TRUE(xfers().empty());
}

TEST_F(Dxt, DownloadStopsAtTheFirstFailedWrite) {
  BbdImage img = builtIn(kImgDxtBbdKorUsa);
  chip(1).roomStuck = true;
  // The command layer's own code for a full inbox does not reach the caller; it is turned into the
  // download's 18.
  EXPECT_EQ(DXT_BbdDownload(kSlot, 1, &img), 18);
  EXPECT_EQ(chip(1).inboxResets, 1);  // one wait ran out; nothing after it was tried
}

TEST_F(Dxt, UnsupportedTagIsLoggedAndSkipped) {
  Bytes p = seq(4);
  DxtBbdQuery q{kBbdDeviceDxt, 0x1777, 1, 0, p.data(), 4};
  // An unknown tag returns 0, so a newer image with an extra block can still be loaded.
  EXPECT_EQ(DXT_BbdBlockLoad(kSlot, 0, 0, &q), 0);
  EXPECT_EQ(logCount("DXT device driver WARNING: unsupported block tag 0x1777"), 1);
  // 0x1002 occurs in the held images, and accepting it without a command is the normal course.
  q.tag = 0x1002;
  EXPECT_EQ(DXT_BbdBlockLoad(kSlot, 0, 0, &q), 0);
  EXPECT_TRUE(chip(0).cmds.empty());
}
