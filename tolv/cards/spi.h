// The board's SPI engines: one buffered engine (FXS chips: a 2-byte command
// header and up to 128 bytes per transfer) and one byte engine (the trunk
// card's SLAC) per slot, in the board control window at 0x11C00000.
//
// Accesses go through the board bus; the ready waits through the sleeper.
// Before each access the engine's status register is polled: while it
// reads 0 the caller sleeps (10 us on the buffered engine, 1 us on the byte
// engine), at most 50 times, and then sends "SPI BUSY Check Timeout!.
// (op:line)" to the console and goes on as if the engine were ready (a
// stuck engine costs a few ms per wait: each real sleep lasts 50 us or
// more beyond the time asked, see GwSleep.h). The operations give no
// failure result: the drivers verify by read-back.
//
// Until SpiMemInit has mapped the window (or after it failed) every
// operation returns at once: reads fill `out` with 0xFF, Trk4SpiRead gives
// 0xFF. Nothing here locks: callers are serialised on the event loop.
#pragma once
#include <cstdint>

constexpr uint32_t kSpiWindow = 0x11C00000;
constexpr uint32_t kSpiWindowLen = 0x80000;
constexpr int kSpiMaxLen = 128;       // bytes per buffered transfer, header included for writes
constexpr int kSpiTraceLen = 512;

// Buffered engine of slot s: control, chip select, length (its write
// starts the transfer), direction (0xFF read, 0 write), status.
constexpr uint32_t SpiBufReg(uint8_t slot, uint32_t reg) { return kSpiWindow + 0x10u * slot + reg; }
constexpr uint32_t kSpiCtl = 0, kSpiCs = 1, kSpiLen = 2, kSpiDir = 3, kSpiStatus = 4;
// Transfer buffer of slot s (256 bytes).
constexpr uint32_t SpiBufData(uint8_t slot) { return kSpiWindow + 0x100u + 0x100u * slot; }
// Byte engine of slot s: data (a read starts a cycle), status, receive.
constexpr uint32_t SpiByteReg(uint8_t slot, uint32_t reg) { return kSpiWindow + 0x40u + 0x10u * slot + reg; }
constexpr uint32_t kSpiByteData = 0, kSpiByteStatus = 1, kSpiByteRx = 2;

// The read limit (a process-wide word, 128).
extern uint32_t SpiReadMax;
// The text a buffered transfer's trace line is built in.
extern char SpiTraceText[kSpiTraceLen];

// Maps the engines' window; once, at start-up. Logs "SPI Memory Open
// Error" or "SPI Memory mmap Error" (MIN) on failure, else sends "SPI Memory
// Mapping Complete." to the console.
void SpiMemInit();
// Sends `length` bytes (2-byte header first; 2..128) to the chip; returns
// once the transfer is started. Other requests are dropped silently: slot
// above 3, chip not on the slot's card (0..1; 0..2 on slot 0, the 40-port
// card's third chip), length below 2 or above 128.
void SLI_SPI_WRITE(uint8_t slot, uint8_t chip, const uint8_t* data, uint8_t length);
// Sends the 2-byte header and reads `outLength` bytes into `out`. A bad
// request (slot, chip, outLength above SpiReadMax, headerLength not 2) is
// refused with "SPI BUFFER MAX EXEED OR DXT READ HEADER IS NOT 2 BYTES"
// and `out` is left as it was.
void SLI_SPI_READ(uint8_t slot, uint8_t chip, const uint8_t* header, uint8_t headerLength, uint8_t* out,
                  uint8_t outLength);
// The trunk card's SLAC, one byte at a time (the slot is not checked beyond
// 0..3: the trunk driver passes trunk slots only).
void Trk4SpiWrite(uint8_t slot, uint8_t value);
uint8_t Trk4SpiRead(uint8_t slot);

// Tests: forgets the mapping, so that SpiMemInit can run again.
void SpiUnmapForTest();
