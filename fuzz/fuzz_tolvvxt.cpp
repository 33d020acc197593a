// Feeds arbitrary bytes to the 40-port FXS driver as what a VXT chip's
// event outbox shows: the event reading with its reassembly and refusals,
// the three decoders (and the commands they send back), then every query;
// then the same bytes (after byte 0) as a BBD image, downloaded to the chip
// (the block walk and every block handler), from a buffer of exactly their
// size so that any read beyond the image is caught.
//
// Input: byte 0 chooses the chip (bits 0..1), whether it is configured
// (bit 2), and HOST_INT2 bits 0..1 (bits 3..4); then chunks, each a length
// byte and up to that many bytes, which the chip shows one after the other.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "BbdImage.h"

#include "CardDrv.h"
#include "FuzzCardBoard.h"
#include "sim/VxtModel.h"
#include "vxt_drv.h"

namespace {
constexpr uint8_t kCard = 5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzzCardBoard(VxtModelInstall, kCard);
    return true;
  }();
  (void)once;
  if (size == 0) return 0;
  fuzzCardChipsNew(kCard);
  int chip = data[0] & 3;
  if (chip >= kVxtChips) chip = 0;
  VxtModel* m = VxtModel::at(chip);
  if (!m) {
    fuzzCardChipsGone();
    return 0;
  }
  memset(VxtChips, 0, sizeof VxtChips);
  for (uint8_t c = 0; c < kVxtChips; c++) {
    VxtLineModeTemplatesBuild(c, kCard);
    VxtSigTemplatesBuild(c, kCard);
  }
  VxtChips[chip].flags = (data[0] & 4) ? kVxtFlagReady | kVxtFlagConfigured : kVxtFlagReady;
  m->clearEvents();
  m->setInt2(static_cast<uint16_t>(data[0] >> 3 & 3));
  int chunks = 0;
  for (size_t at = 1; at < size;) {
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    m->injectBytes(std::vector<uint8_t>(data + at, data + at + n));
    at += n;
    chunks++;
  }
  for (int i = 0; i < chunks + 4; i++) VxtEventRead(static_cast<uint8_t>(chip));
  for (uint8_t port = 0; port < kVxtPorts; port++) {
    uint8_t d;
    SliHookStateGet40sli(0, port);
    SliHookFlashGet40sli(0, port);
    SliOffHookGet40sli(0, port);
    while (SliDigitGet40sli(0, port, &d)) {
    }
    SliPortEventPoll40sli(0, port);
  }
  char text[kCardErrTextLen];
  while (SliCardErrCheck40sli(0, kCard, text)) {
  }
  m->clearEvents();
  std::unique_ptr<uint8_t[]> img(new uint8_t[size]);
  memcpy(img.get(), data + 1, size - 1);
  const BbdImage saved = VxtBbdImage;
  VxtBbdImage = {img.get(), static_cast<uint32_t>(size - 1)};
  VxtLineTemplatesBuild(static_cast<uint8_t>(chip), kCard);
  VxtBbdDownload(static_cast<uint8_t>(chip), kCard);
  VxtBbdImage = saved;
  fuzzCardChipsGone();
  return 0;
}
