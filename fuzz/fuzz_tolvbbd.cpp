// Feeds arbitrary bytes as a BBD coefficient image to the 4-port FXS
// driver: the image check (for both devices), the lookups by tag and index,
// and the download to a DXT chip model on the simulated board. The bytes
// are copied into a buffer of exactly their size, so that any read beyond
// the image is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzCardBoard.h"
#include "data/ChipImages.h"
#include "dxt.h"
#include "log/ULog.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"
#include "sim/DxtModel.h"
#include "spi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    fuzzCardBoard(DxtModelInstall, kDxtCardType);
    return true;
  }();
  (void)once;
  fuzzCardChipsNew(kDxtCardType);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) memcpy(buf.get(), data, size);
  BbdImage img{buf.get(), static_cast<uint32_t>(size)};
  DxtBbdCheck(&img, kBbdDeviceDxt);
  DxtBbdCheck(&img, kBbdDeviceVxt);
  for (uint16_t tag : {0x1001, 0x1003, 0x1005, 0x1200, 0x0000})
    for (uint16_t i = 0; i < 3; i++) {
      DxtBbdQuery q{kBbdDeviceDxt, tag, 0, i, nullptr, 0};
      DxtBbdBlockFind(&img, &q);
      if (q.payload != kDxtBbdNotFound && q.length) {
        volatile uint8_t last = q.payload[q.length - 1];  // inside the image
        (void)last;
      }
    }
  DXT_BbdDownload(0, 0, &img);
  fuzzCardChipsGone();
  return 0;
}
