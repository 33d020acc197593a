// The driver of the 4-port trunk card (card type 0xF9): one SLAC serving the
// four trunk lines as channels 0 to 3, reached byte by byte over the slot's
// SPI byte engine (spi.h); ring detection and the slot's power and reset
// lines are board registers (VaMem.h). The dispatch layer reaches these
// operations through TrkDrvTable (CardDrvOps.h); the console's coefficient
// write (TrkCoefSet4trk, CardDrv.h) reaches the table's coefSet entry.
//
// Every programming step is read back (the register of command + 1) and
// each differing byte counts one mismatch; card init and recovery give 1
// only when none differed, else 2. Slots above 3 are refused (init and
// recovery give 2, queries 0) so that no register of another slot is
// touched. Nothing here locks: callers are serialised on the event loop.
#pragma once
#include <cstdint>

#include "CardDrv.h"
#include "data/ChipImages.h"

constexpr int kTrkCoefMaxData = 15;

// The SLAC commands this driver sends and the data bytes each write command
// takes: its own registers (time slots, clock slot, device configuration,
// channel select, I/O data and status, PCM law, conditions: one byte each;
// reset, no-op and activate: none) and the coefficient registers of the
// console's default set. A read command (command + 1) answers as many bytes.
struct TrkSlacCommand {
  uint8_t command;
  uint8_t length;
};
extern const TrkSlacCommand TrkSlacCommands[21];
// The data bytes of write command `command`; 0 for one not in the set.
int TrkSlacDataLength(uint8_t command);

// The working coefficient table (243 sets) and the PCM law flag of the last
// init_4trk (1 mu-law, 0 A-law; 0 after the driver reset).
extern TrkCoefSetImage TrkCoefTable[kTrkCoefSets];
extern uint32_t TrkPcmLaw;
// The held table TrkCoefTable was loaded from (nullptr before the first
// load). Card init, recovery and the gain set refuse a placeholder table on
// the real board bus (ChipImageAllowed) and write nothing then.
extern const ChipImage* TrkCoefTableImage;

// The set of indices (a, b, c): (a mod 3) * 81 + (b mod 9) * 9 + (c mod 9).
int TrkCoefSetNumber(uint8_t a, uint8_t b, uint8_t c);
// Coefficient indices of card initialisation (set 202) and of recovery (212).
constexpr uint8_t kTrkInitCoef[3] = {2, 4, 4};
constexpr uint8_t kTrkRecoveryCoef[3] = {2, 5, 5};

// Board registers of slot s.
constexpr uint32_t TrkPowerReg(uint8_t slot) { return 0x11C00819u + slot; }   // 0: power on
constexpr uint32_t TrkResetReg(uint8_t slot) { return 0x11C00815u + slot; }   // 0: reset held, 0xFF: released
constexpr uint32_t TrkStatusReg(uint8_t slot) { return 0x11C00831u + slot; }  // bit p: ring on port p

int TrkPortCount4trk(uint8_t slot);
void TrkHookOn4trk(uint8_t slot, uint8_t port);
void TrkHookOff4trk(uint8_t slot, uint8_t port);
int TrkPolarityGet4trk(uint8_t slot, uint8_t port);     // bit 3 of the I/O data
int TrkLoopCurrentGet4trk(uint8_t slot, uint8_t port);  // 1 while loop current flows
int TrkRingGet4trk(uint8_t slot, uint8_t port);         // the port's ring-detect bit
// The fault scan: 1 with "Slot:%d Port:%d CF" (or CI) in `text` (50 bytes)
// for the first faulty channel, else 0.
int TrkCardErrCheck4trk(uint8_t slot, char* text);
// Power, reset and full programming of the four channels: 1 or 2.
int init_4trk(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
// Programming of the four channels again, the card powered and not reset: 1 or 2.
int recovery_4trk(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
// Writes set (a, b, c) of TrkCoefTable to one channel and rewrites its PCM law.
void set_trk_gain_level_4trk(uint8_t slot, uint8_t port, uint8_t a, uint8_t b, uint8_t c);
// Writes set (a, b, c) to the channel already selected: its mismatches.
uint8_t Init_trkSLAC(uint8_t slot, uint8_t a, uint8_t b, uint8_t c);
// Driver reset: TrkPcmLaw 0, the table of country codes 1 and 82.
void TrkChipEtcvalInit4trk();
// Loads TrkCoefTable from the built-in table of a country: 1 or 82, 61, any other.
void TrkCoefSelect4trk(uint16_t country);

// true when a 216-byte set keeps to the set format: a record of length 0
// within its 12 records, every record before it of 1 to 15 data bytes.
bool TrkCoefSetValid(const uint8_t* set);
