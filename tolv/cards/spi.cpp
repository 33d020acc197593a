/*
 * Drives the SPI engines through registers on the board bus. SpiMemInit() publishes the mapped bus
 * in gBus, and each transfer function loads it, waits for the engine and then programs it.
 * Buffered transfers set control, chip and direction, fill the buffer and write the length
 * register last, because that write starts the engine. Both buffered functions build their trace
 * line in the shared SpiTraceText, so they must not overlap.
 */
#include "spi.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "CardCli.h"
#include "control/Tolv.h"
#include "log/ULog.h"
#include "platform/GwBoardBus.h"
#include "platform/GwSleep.h"

uint32_t SpiReadMax = kSpiMaxLen;
char SpiTraceText[kSpiTraceLen];

namespace {
std::atomic<GwBoardBus*> gBus{nullptr};  // set once the window is mapped

constexpr int kReadyChecks = 50;     // sleeps before the wait gives up
constexpr uint32_t kBufWaitUs = 10;  // buffered engine
constexpr uint32_t kByteWaitUs = 1;  // byte engine

// Waits while the status register reads 0 (busy); after 50 sleeps reports
// the timeout and lets the caller go on.
void readyWait(GwBoardBus* bus, uint32_t status, uint32_t sleepUs, const char* op, int line) {
  for (int waits = 0; bus->read8(status) == 0; waits++) {
    // The status is read up to 51 times around 50 sleeps, so the buffered engine gets at least 500
    // us before the timeout.
    if (waits == kReadyChecks) {
      CardCliLine("SPI BUSY Check Timeout!. (%s:%d)", op, line);
      return;
    }
    gwSleepUs(sleepUs);
  }
}

// Appends to the trace text (it never overflows: at most 128 bytes of
// three characters after a short prefix).
void traceAdd(const char* fmt, unsigned v) {
  size_t n = strlen(SpiTraceText);
  // Overwrites the old terminator and is bounded by the space left, so excess text is cut off.
  if (n < sizeof SpiTraceText) snprintf(SpiTraceText + n, sizeof SpiTraceText - n, fmt, v);
}

bool chipOnSlot(uint8_t slot, uint8_t chip) { return slot <= 3 && (chip <= 1 || (chip == 2 && slot == 0)); }
}  // namespace

void SpiMemInit() {
  GwBoardBus& bus = gwBoardBus();
  if (bus.open() < 0) {
    ULOG(LOG_MIN, APP, "SPI Memory Open Error");
    return;
  }
  if (!bus.map(kSpiWindow, kSpiWindowLen)) {
    bus.close();
    ULOG(LOG_MIN, APP, "SPI Memory mmap Error");
    return;
  }
  // Stored only after both steps succeeded, so a failed first start leaves gBus null and transfers
  // keep returning early.
  gBus.store(&bus);
  CardCliLine("SPI Memory Mapping Complete.");
}

// Only drops the pointer; the bus is neither unmapped nor closed here.
void SpiUnmapForTest() { gBus.store(nullptr); }

void SLI_SPI_WRITE(uint8_t slot, uint8_t chip, const uint8_t* data, uint8_t length) {
  // Cleared before the checks, so a dropped request does not leave the previous transfer's text.
  SpiTraceText[0] = '\0';
  // A length below 2 would wrap the length register into a 254- or 255-byte transfer.
  if (!chipOnSlot(slot, chip) || length < 2 || length > kSpiMaxLen) return;
  GwBoardBus* bus = gBus.load();
  if (!bus) return;
  readyWait(bus, SpiBufReg(slot, kSpiStatus), kBufWaitUs, "SLI_SPI_WRITE", __LINE__);
  bus->write8(SpiBufReg(slot, kSpiCtl), 0);
  bus->write8(SpiBufReg(slot, kSpiCs), chip);
  bus->write8(SpiBufReg(slot, kSpiDir), 0x00);
  bool trace = SpiTrace != 0;
  if (trace) snprintf(SpiTraceText, sizeof SpiTraceText, "SPI WRITE(S:%d C:%d) : ", slot, chip);
  for (int i = 0; i < length; i++) {
    bus->write8(SpiBufData(slot) + i, data[i]);
    if (trace) traceAdd("%02X ", data[i]);
  }
  // The register counts the bytes after the 2-byte header: a 5-byte write stores 3, a bare header
  // 0.
  uint8_t len = static_cast<uint8_t>(length - 2);
  bus->write8(SpiBufReg(slot, kSpiLen), len);
  if (trace) {
    traceAdd("(%02X) ", len);
    CardCliLine("%s", SpiTraceText);
  }
}

void SLI_SPI_READ(uint8_t slot, uint8_t chip, const uint8_t* header, uint8_t headerLength, uint8_t* out,
                  uint8_t outLength) {
  SpiTraceText[0] = '\0';
  if (!chipOnSlot(slot, chip) || outLength > SpiReadMax || headerLength != 2) {
    CardCliLine("SPI BUFFER MAX EXEED OR DXT READ HEADER IS NOT 2 BYTES");
    return;
  }
  GwBoardBus* bus = gBus.load();
  if (!bus) {
    memset(out, 0xFF, outLength);
    return;
  }
  readyWait(bus, SpiBufReg(slot, kSpiStatus), kBufWaitUs, "SLI_SPI_READ", __LINE__);
  bus->write8(SpiBufReg(slot, kSpiCtl), 0);
  bus->write8(SpiBufReg(slot, kSpiCs), chip);
  bus->write8(SpiBufReg(slot, kSpiDir), 0xFF);
  bool trace = SpiTrace != 0;
  if (trace) snprintf(SpiTraceText, sizeof SpiTraceText, "SPI READ(S:%d C:%d) : ", slot, chip);
  for (int i = 0; i < 2; i++) {
    bus->write8(SpiBufData(slot) + i, header[i]);
    if (trace) traceAdd("%02X ", header[i]);
  }
  bus->write8(SpiBufReg(slot, kSpiLen), outLength);
  // Waits for the transfer to finish, since the reply is read from the start of the same buffer
  // that held the header. After a timeout the copy goes ahead with whatever is there.
  readyWait(bus, SpiBufReg(slot, kSpiStatus), kBufWaitUs, "SLI_SPI_READ", __LINE__);
  for (int i = 0; i < outLength; i++) {
    out[i] = bus->read8(SpiBufData(slot) + i);
    if (trace) traceAdd("%02X ", out[i]);
  }
  if (trace) CardCliLine("%s", SpiTraceText);
}

void Trk4SpiWrite(uint8_t slot, uint8_t value) {
  GwBoardBus* bus = gBus.load();
  if (!bus || slot > 3) return;
  readyWait(bus, SpiByteReg(slot, kSpiByteStatus), kByteWaitUs, "Trk4SpiWrite", __LINE__);
  // For slot 1 this address is 0x11C00000 + 0x40 + 0x10, or 0x11C00050.
  bus->write8(SpiByteReg(slot, kSpiByteData), value);
  if (SpiTrace) CardCliLine("0x%08X <- 0x%02X", SpiByteReg(slot, kSpiByteData), value);
}

uint8_t Trk4SpiRead(uint8_t slot) {
  GwBoardBus* bus = gBus.load();
  if (!bus || slot > 3) return 0xFF;
  readyWait(bus, SpiByteReg(slot, kSpiByteStatus), kByteWaitUs, "Trk4SpiRead", __LINE__);
  (void)bus->read8(SpiByteReg(slot, kSpiByteData));  // starts the read cycle
  // The receive register is read only after this second wait, when the cycle started above has
  // ended or the wait has timed out.
  readyWait(bus, SpiByteReg(slot, kSpiByteStatus), kByteWaitUs, "Trk4SpiRead", __LINE__);
  uint8_t v = bus->read8(SpiByteReg(slot, kSpiByteRx));
  if (SpiTrace) CardCliLine("0x%08X -> 0x%02X", SpiByteReg(slot, kSpiByteData), v);
  return v;
}
