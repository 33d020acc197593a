// The line chips' images held in the program: the DXT and VXT firmware, the
// DXT patch stream, the BBD coefficient images of both FXS chips and the
// trunk card's coefficient tables, in one table.
//
// The build writes the table with tools/gw_chip_images.py: deterministic
// placeholders of the exact sizes and structures below, each flagged
// `placeholder`, which the simulated board's chip models take but the real
// board bus never gets (ChipImageAllowed). The chip makers' images replace
// it: configure with -DGW_CHIP_IMAGES_SOURCE=<file.cpp> naming a source
// that defines ChipImages in the same order and clears the flag.
//
// Image structures (all multi-byte fields big-endian):
//   firmware      raw bytes, sent in their stored order
//   DXT patch     2 unused bytes, then records {count u8 (0 ends), type u8,
//                 start address u16, count elements: type 0 three bytes,
//                 type 2 none, any other type two bytes}, then a 0 byte
//   BBD image     blocks {tag u16, version u16, length u32, payload}: a magic
//                 block (tag 0x000A, "!bbd" and the device magic "DXT!" or
//                 "Vxt!"), the data blocks, an end block (tag 0)
//   trunk table   243 sets of 216 bytes; a set is 18-byte records {command,
//                 length 1..15, mask, 15 data bytes}, the first of length 0
//                 ending it (11 records and the terminator)
#pragma once
#include <cstdint>
#include <initializer_list>

enum class ChipImageKind : uint8_t { DxtFirmware, DxtPatch, DxtBbd, VxtBbd, VxtFirmware, TrkCoefTable };

// The entries in table order.
enum ChipImageId : uint8_t {
  kImgDxtFwRev3,  // DXT firmware for chips of revision 3 (2,288 bytes)
  kImgDxtFw,      // DXT firmware for every other revision (33,776 bytes)
  kImgDxtPatch,   // DXT patch stream (3,980 bytes: 80 records, 1,984 elements)
  kImgDxtBbdKorUsa,
  kImgDxtBbdComplex,
  kImgDxtBbdAus,
  kImgDxtBbdSouthAfrica,  // DXT BBD images (402 bytes each)
  kImgVxtBbdKorUsa,
  kImgVxtBbdComplex,
  kImgVxtBbdAus,
  kImgVxtBbdSouthAfrica,  // VXT BBD images (400 bytes each)
  kImgVxtFw,              // VXT firmware (81,364 bytes)
  kImgTrkCoef1And82,      // trunk tables: country codes 1 and 82,
  kImgTrkCoef61,          //   61,
  kImgTrkCoefOther,       //   every other code (52,488 bytes each)
  kChipImageCount
};

struct ChipImage {
  const char* name;
  ChipImageKind kind;
  const uint8_t* data;
  uint32_t size;
  uint8_t placeholder;  // 1: generated stand-in, not the chip maker's data
};

extern const ChipImage ChipImages[kChipImageCount];

// The held image whose bytes start at `data`; nullptr for any other data
// (an image the console loaded from a file, say).
const ChipImage* ChipImageOf(const uint8_t* data);
// Whether a held image may go to the chips over a bus: a placeholder never
// goes to the real board bus. A refusal is logged (LOG_CRIT) with the
// image's name and how to build with the real images. The card starts ask
// before they touch their card, and fail when it is refused.
bool ChipImageAllowed(const ChipImage& img, bool simulatedBus);
// The same for this process's board bus (gwBoardBusSimulated()).
bool ChipImageAllowed(const ChipImage& img);
// Every image of the list (nullptr entries skipped), on this process's bus;
// stops at the first refused.
bool ChipImagesAllowed(std::initializer_list<const ChipImage*> images);

// ---- structures inside the images (byte layouts, the same on every host)
constexpr uint16_t kBbdTagMagic = 0x000A;
constexpr uint16_t kBbdTagEnd = 0x0000;
constexpr uint32_t kBbdDeviceDxt = 0x44585421;  // "DXT!"
constexpr uint32_t kBbdDeviceVxt = 0x56787421;  // "Vxt!"
constexpr uint32_t kBbdMagicStep = 20;          // a reader steps this far past a magic block

struct __attribute__((packed)) BbdBlockHead {
  uint8_t tag[2];
  uint8_t version[2];
  uint8_t length[4];
};
static_assert(sizeof(BbdBlockHead) == 8, "BBD block header is 8 bytes");

constexpr int kTrkCoefSets = 243;
constexpr int kTrkCoefRecords = 12;  // 11 records and the terminator
struct __attribute__((packed)) TrkCoefRecord {
  uint8_t command;  // SLAC write command; read back with command + 1
  uint8_t length;   // data bytes, 1..15; 0 ends the set
  uint8_t mask;     // carried, not used
  uint8_t data[15];
};
static_assert(sizeof(TrkCoefRecord) == 18, "trunk coefficient record is 18 bytes");
struct __attribute__((packed)) TrkCoefSetImage {
  TrkCoefRecord rec[kTrkCoefRecords];
};
static_assert(sizeof(TrkCoefSetImage) == 216, "trunk coefficient set is 216 bytes");

inline uint16_t ChipBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ChipBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
