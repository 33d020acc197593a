// The line chips behind the simulated board's SPI engines.
//
// The simulated board attaches chip models to a slot from its card-ID
// input (0x11C00811 + slot), and again whenever that input changes, also
// while a process runs (hot plug): 0xF8 two DXT chips (chip selects 0, 1),
// 0xF9 one SLAC (the byte engine), 4 or 5 on slot 0 three VXT chips (chip
// selects 0..2); any other ID, no chips. A slot's model set with
// GwSimBoard::setSpiModel takes the place of the attached chips.
//
// Each kind is made by its factory (gwSimSetChipFactory); until a driver's
// model is set, a blank chip answers every read with zeros. The interrupt
// registers follow the chips: 0x11C00820 has bit s low while a DXT chip of
// slot s wants service and bits 0..2 low while VXT chip 0..2 does;
// 0x11C00821 + s has bit c low while DXT chip c of slot s does (each ANDed
// with the value stored there, 0xFF by default).
//
// Knobs, inputs of the shared state (gw_board_sim chipfault / chipirq):
// a chip in a slot's fault mask answers nothing (reads stay 0xFF); one in
// its interrupt mask holds its interrupt line low. The busy knob of an
// engine is its status register (0 = busy).
//
// Every transfer is recorded (the latest 1024, in this process); a decoder
// prints one as text for test tables.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class GwSimChipKind : uint8_t { Dxt, Vxt, Slac };

class GwSimBoard;

// One chip on a slot card.
class GwSimChip {
 public:
  virtual ~GwSimChip() = default;
  // A buffered-engine transfer. `len` is the value written to the length
  // register; a write brings len + 2 bytes in `buf`, a read its 2-byte
  // header and leaves the len answer bytes in `buf` from offset 0.
  virtual void transfer(bool read, uint8_t len, uint8_t* buf) = 0;
  // The byte engine (the SLAC): a byte sent, and a read cycle's answer.
  virtual void byteWrite(uint8_t value) { (void)value; }
  virtual uint8_t byteRead() { return 0x00; }
  // true while the chip pulls its interrupt line low.
  virtual bool interruptPending() { return false; }
  // The slot's reset register was written: held (0x00) or released.
  virtual void resetLine(bool held) { (void)held; }
  // The board the chip is attached to (set before its first access; null
  // on a rack of no board): a model reads the slot's line inputs and
  // registers there (GwSimBoard::peek, the port inputs), never its engines.
  void attachBoard(GwSimBoard* board) { board_ = board; }

 protected:
  GwSimBoard* board_ = nullptr;
};

// Makes the model of one chip (slot, chip select). nullptr: the blank chip.
using GwSimChipFactory = std::unique_ptr<GwSimChip> (*)(int slot, int chip);
void gwSimSetChipFactory(GwSimChipKind kind, GwSimChipFactory make);

// One recorded transfer.
struct GwSimSpiXfer {
  enum Op : uint8_t { Write, Read, ByteWrite, ByteRead };
  uint8_t slot;
  uint8_t chip;  // chip select (buffered engine); 0 on the byte engine
  Op op;
  uint8_t len;                // the length register (buffered engine)
  std::vector<uint8_t> sent;  // write: the len + 2 bytes; read: the header; byte: the byte
  std::vector<uint8_t> got;   // read: the answer; byte read: the byte
};

// "S1C0 W 7E 14 01 02", "S1C0 R BE 12 : 00 3C", "S2 w 81", "S2 r 3C".
std::string gwSimSpiText(const GwSimSpiXfer& x);

// The board's side: the chips of the four slots and the transfer log. The
// simulated board holds one and serialises the calls.
class GwSimChipRack {
 public:
  explicit GwSimChipRack(GwSimBoard* board = nullptr);
  ~GwSimChipRack();
  // Attaches the chips of a card ID, unless they are attached already.
  void sync(int slot, uint8_t cardId);
  size_t chipCount(int slot) const;
  bool isKind(int slot, GwSimChipKind kind) const;
  // The engines. A chip in `faultMask` (bit = chip select) answers nothing.
  void bufferedTransfer(int slot, int chip, bool read, uint8_t len, uint8_t* buf, uint8_t faultMask);
  void byteWrite(int slot, uint8_t value, uint8_t faultMask);
  uint8_t byteRead(int slot, uint8_t faultMask);
  // The slot's reset register was written (0x00 holds the card in reset).
  void resetLine(int slot, bool held);
  // Bit c set while FXS chip c of the slot wants service (or is in irqKnob).
  uint8_t pendingMask(int slot, uint8_t irqKnob);
  void record(GwSimSpiXfer x);
  std::vector<GwSimSpiXfer> transfers() const;  // oldest first
  void clearTransfers();

 private:
  struct Slot {
    bool attached = false;
    uint8_t cardId = 0xFF;
    int kind = -1;  // a GwSimChipKind while chips are attached
    std::vector<std::unique_ptr<GwSimChip>> chips;
  };
  static constexpr size_t kLogMax = 1024;
  GwSimBoard* board_;
  Slot slots_[4];
  std::vector<GwSimSpiXfer> log_;
  size_t next_ = 0;
};
