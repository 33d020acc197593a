// The guard of the held chip images: a placeholder never reaches a chip on
// the real board bus.
#include "data/ChipImages.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"

const ChipImage* ChipImageOf(const uint8_t* data) {
  if (!data) return nullptr;
  for (const ChipImage& img : ChipImages)
    if (img.data == data) return &img;
  return nullptr;
}

bool ChipImageAllowed(const ChipImage& img, bool simulatedBus) {
  if (!img.placeholder || simulatedBus) return true;
  ULOG(LOG_CRIT, APP,
       "Chip image %s is a placeholder, not the chip maker's data: it is not downloaded on the real board bus. "
       "Build with the real chip images (cmake -DGW_CHIP_IMAGES_SOURCE=FILE).",
       img.name);
  return false;
}

bool ChipImageAllowed(const ChipImage& img) { return ChipImageAllowed(img, gwBoardBusSimulated()); }

bool ChipImagesAllowed(std::initializer_list<const ChipImage*> images) {
  for (const ChipImage* img : images)
    if (img && !ChipImageAllowed(*img)) return false;
  return true;
}
