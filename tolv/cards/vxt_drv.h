// The 40-port FXS card's driver (three VXT chips): its state and the
// pieces its files share. Private to tolv/cards (the line process sees the
// card only through the dispatch layer, CardDrv.h).
//
// All three chips sit behind slot 0's buffered SPI engine with chip select
// 0..2, whatever slot holds the card: the driver keeps its state per chip,
// and one 40-port card per board is served. Chip commands and events are
// 32-bit words in host order here, most significant byte first on the
// wire. Every chip operation returns 0 or one of the codes below.
//
//   vxt_access.cpp  register and mailbox access, command sending
//   vxt_events.cpp  interrupt poll, event reading and decoding, queries
//   vxt_line.cpp    the line-mode request
//   vxt_sig.cpp     tones, DTMF receiver, caller ID
//   vxt_gain.cpp    channel gain (dB to Q15 factors)
//   vxt_bbd.cpp     BBD image and gain table selection, the BBD download
//   vxt_init.cpp    card initialisation and firmware download
#pragma once
#include <cstdint>

struct SkPTmInfo;
struct ChipImage;

// ---------------------------------------------------------------- result codes
constexpr int VXT_OK = 0;
constexpr int VXT_ERR_OUTBOX_WAIT = 0x7049;   // the command outbox did not fill in time
constexpr int VXT_ERR_OUTBOX_MORE = 0x704A;   // more in the command outbox than the reply expected
constexpr int VXT_ERR_INBOX_WAIT = 0x704B;    // the command inbox had no room in time
constexpr int VXT_ERR_CMD_WRITE = 0x704C;     // a command could not be written
constexpr int VXT_ERR_REPLY = 0x704D;         // the expected reply is not available
constexpr int VXT_ERR_EVT_EMPTY = 0x704E;     // an interrupt with no event data
constexpr int VXT_ERR_EVT_OVERFLOW = 0x705C;  // more than 64 bytes in the event outbox
constexpr int VXT_ERR_REG_READ = 0x7061;      // a register read 0xFFFF on every try
constexpr int VXT_ERR_LINE_MODE = 0x7012;     // a line-mode request not taken from the current mode
constexpr int VXT_ERR_DTMF_CTRL = 0x706C;
constexpr int VXT_ERR_DTMF_COEF = 0x706D;
constexpr int VXT_ERR_NOT_EVENT = 0x8007;     // not an event, or of an unknown module
constexpr int VXT_ERR_BBD_NO_WORDS = 0x7013;  // a coefficient block (0x1001) without words
constexpr int VXT_ERR_BBD_NONE = 0x7014;      // no BBD image selected, or none of its blocks for this chip
constexpr int VXT_ERR_BBD_SHORT = 0x7015;     // a BBD block shorter than its command
constexpr int VXT_ERR_BBD_MODULE = 0x7016;    // a command of block 0x1010 not of module 6
constexpr int VXT_ERR_BBD_IMAGE = 0x7017;     // the selected BBD image failed the whole-image check
constexpr int VXT_ERR_BBD_COEF = 0x703D;      // a coefficient piece could not be sent
constexpr int VXT_ERR_FW_DOWNLOAD = 0x7058;
constexpr int VXT_ERR_GAIN_UNIT = 0x7085;     // a gain divisor above 1 that is not a multiple of 10
constexpr int VXT_ERR_GAIN_RANGE = 0x7086;    // a gain outside the chip's range

// ---------------------------------------------------------------- chip layout
constexpr int kVxtChips = 3;
constexpr int kVxtChannels = 16;   // per chip
constexpr int kVxtPorts = 40;
constexpr uint8_t kVxtSpiSlot = 0;  // the engine every chip is reached through

// Host registers (16 bits, at even byte addresses).
constexpr uint8_t VXT_HOST_CFG = 6;
constexpr uint8_t VXT_IEN1 = 8;
constexpr uint8_t VXT_IEN2 = 10;
constexpr uint8_t VXT_HOST_INT1 = 16;
constexpr uint8_t VXT_HOST_INT2 = 18;
constexpr uint8_t VXT_CMD_BOX = 20;
constexpr uint8_t VXT_EVT_BOX = 22;
constexpr uint8_t VXT_BOX_LEN = 24;
constexpr uint8_t VXT_EVT_LEN = 26;
constexpr uint8_t VXT_HOST_ACK = 28;
// SPI framing: a write is 0x7E, the register, the data; a read sends 0xBE
// and the register and then clocks the data in.
constexpr uint8_t kVxtSpiWrite = 0x7E;
constexpr uint8_t kVxtSpiRead = 0xBE;
constexpr int kVxtWritePiece = 126;  // data bytes per write transfer (128 with the framing)
constexpr int kVxtReadPiece = 128;

// Interrupt lines of chips 0..2 (bits 0..2, low while a chip has something pending).
constexpr uint32_t kVxtIntReg = 0x11C00820;

// ---------------------------------------------------------------- command header
// VxtCmdHeader: the 32-bit word that leads every command and event message,
// LENGTH payload bytes in 32-bit words after it (all most significant byte
// first on the wire): bit 31 read flag, 24..28 class, 16..19 channel
// (events: 16..23 the channel byte), 13..15 module, 8..12 id, 0..7 LENGTH.
// Commands and events are held as host-order word arrays, this word first;
// the VxtHdr helpers below read and build it in place.
constexpr uint32_t kVxtReadFlag = 0x80000000u;
constexpr uint8_t VXT_CLASS_CHAN = 1;    // channel resource commands
constexpr uint8_t VXT_CLASS_FW = 6;      // firmware module commands
constexpr uint8_t VXT_CLASS_EVENT = 9;   // event messages from the chip
struct VxtCmdHeader {
  uint32_t word;
  static constexpr VxtCmdHeader of(uint32_t cls, uint32_t module, uint32_t id, uint32_t chan, uint32_t len) {
    return {(cls & 0x1F) << 24 | (chan & 0xF) << 16 | (module & 7) << 13 | (id & 0x1F) << 8 | (len & 0xFF)};
  }
  constexpr bool readFlag() const { return (word & kVxtReadFlag) != 0; }
  constexpr uint8_t cmdClass() const { return static_cast<uint8_t>(word >> 24 & 0x1F); }
  constexpr uint8_t chan() const { return static_cast<uint8_t>(word >> 16 & 0xFF); }
  constexpr uint8_t module() const { return static_cast<uint8_t>(word >> 13 & 7); }
  constexpr uint8_t cmdId() const { return static_cast<uint8_t>(word >> 8 & 0x1F); }
  constexpr uint8_t length() const { return static_cast<uint8_t>(word & 0xFF); }
};
static_assert(sizeof(VxtCmdHeader) == 4, "the command header is one 32-bit word");
constexpr uint32_t VxtHdr(uint32_t cls, uint32_t module, uint32_t id, uint32_t chan, uint32_t len) {
  return VxtCmdHeader::of(cls, module, id, chan, len).word;
}
constexpr uint8_t VxtHdrClass(uint32_t h) { return VxtCmdHeader{h}.cmdClass(); }
constexpr uint8_t VxtHdrChan(uint32_t h) { return VxtCmdHeader{h}.chan(); }
constexpr uint8_t VxtHdrModule(uint32_t h) { return VxtCmdHeader{h}.module(); }
constexpr uint8_t VxtHdrId(uint32_t h) { return VxtCmdHeader{h}.cmdId(); }
constexpr uint8_t VxtHdrLen(uint32_t h) { return VxtCmdHeader{h}.length(); }
inline void VxtHdrSetLen(uint32_t* h, uint32_t len) { *h = (*h & ~0xFFu) | (len & 0xFF); }
// A word as it goes on the wire (most significant byte first); ChipBe32
// (data/ChipImages.h) reads one back.
inline void VxtPutWord(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

// ---------------------------------------------------------------- state
// Chip flags.
constexpr uint32_t kVxtFlagReady = 1u << 0;
constexpr uint32_t kVxtFlagConfigured = 1u << 2;
constexpr uint32_t kVxtFlagDevReset = 1u << 5;  // the whole word after a device reset

constexpr int kVxtDigitRing = 10;

// What the chip's events report of one line; read by the query operations.
struct VxtLineStatus {
  uint8_t hookState;   // 1 off-hook, by the chip's hook discriminator
  uint8_t flash;       // 1 while a reported hook flash is not taken
  uint8_t rawOffHook;  // the chip's raw hook bit
  int32_t digit[kVxtDigitRing];
  int32_t digitWr;
  int32_t digitRd;
  uint8_t overTemp;
  uint8_t ssiError;
};

// The channel gain as last applied: gains in 1/unitDivisor dB.
struct VxtGainRecord {
  int16_t rxGain;
  int16_t txGain;
  uint16_t unitDivisor;
};

// The line command templates of one channel (header word first).
struct VxtLineTemplates {
  uint32_t lineMode[2];     // 1/0/7: bits 16..19 the chip line mode, 27 ringing, 31 polarity reversal
  uint32_t hookDsc[6];      // 6/1/5: hook discriminator
  uint32_t gain[2];         // 1/0/14
  uint32_t evtNotify[2];    // 6/1/7
  uint32_t ringCfgA[7];     // 1/0/4, the chip's copy once read back
  uint32_t ringCfgB[6];     // 1/0/5, likewise
  uint32_t ringCadence[3];  // 1/0/6
  VxtGainRecord gainRec;
  int modeChangePending;
};

// The signalling command templates of one channel.
constexpr int kVxtCidsmBufLen = 56;  // payload bytes of the caller-ID buffer
struct VxtSigTemplates {
  uint32_t toneCtl[2];    // 6/2/3: bit 31 generator on
  uint32_t toneData[6];   // 6/6/11: word 1 the two frequency codes
  uint32_t toneCoef[3];   // 6/6/10
  uint32_t dtmfCtl[2];    // 6/2/4: bit 31 receiver on
  uint32_t dtmfCoef[2];   // 6/6/12
  uint32_t cidsCtl[2];    // 6/2/2: caller-ID sender control
  uint32_t cidsCoef[3];   // 6/6/8
  uint32_t cidsmCtl[2];   // 6/7/23: bit 31 start, bit 30 cleared at each start
  uint32_t cidsmCfg[4];   // 6/7/24
  uint32_t cidsmBuf[1 + kVxtCidsmBufLen / 4];  // 6/7/25: the message, first byte in bits 24..31
};

// One chip's record. Zero at start; card initialisation clears it before
// it touches the chip.
struct VxtChipState {
  uint32_t flags;
  uint8_t fwVersion[5];
  VxtLineTemplates line[kVxtChannels];
  VxtSigTemplates sig[kVxtChannels];
  uint32_t pcmChan[kVxtChannels][4];
  uint8_t cidBusy[kVxtChannels];
  uint8_t ringCfgRead[kVxtChannels];
  uint32_t slstCmd[2];  // the Smart SLIC status read and its reply word (low byte: SLST)
  uint8_t eventBuf[128];  // event outbox bytes as read (wire order), a partial message kept
  uint16_t eventFill;
  uint8_t gkLow[kVxtChannels];
  uint8_t gkHigh[kVxtChannels];
  VxtLineStatus status[kVxtChannels];
};
extern VxtChipState VxtChips[kVxtChips];

// Port 0..39 to chip and channel.
extern const uint8_t VxtPortChip[kVxtPorts];
extern const uint8_t VxtPortChan[kVxtPorts];
// false for a port beyond the card (nothing may be touched for it).
bool VxtPortMap(uint8_t port, int* chip, int* chan);
// Channels configured on each chip: type 5 {16, 8, 16}, type 4 {16, 8, 0},
// other types none.
int VxtChipChannels(uint8_t cardType, int chip);
// 1 when the Smart SLIC of the channel is present (SLST bit chan / 2).
int VxtSlicPresent(int chip, int chan);

// ---------------------------------------------------------------- access (vxt_access.cpp)
int VxtSpiTransfer(uint8_t chip, const uint8_t* out, int outLength, uint8_t* in, int inLength);
void VxtPortWrite(uint8_t chip, uint8_t reg, const uint8_t* data, int count);
void VxtPortRead(uint8_t chip, uint8_t reg, uint8_t* out, int count);
int VxtRegWrite(uint8_t chip, uint8_t reg, uint16_t value);
int VxtRegRead(uint8_t chip, uint8_t reg, uint16_t* out);
int VxtInboxWait(uint8_t chip, int bytes);
int VxtOutboxWait(uint8_t chip, uint8_t* expected);
int VxtInboxWrite(uint8_t chip, const uint8_t* wire, int length);
int VxtCmdDataRead(uint8_t chip, uint32_t* out, int length);
int VXT_CRL_CmdWrite(uint8_t chip, uint32_t* command, int length);
// Sends `command` (header first) as a write command with LENGTH = length,
// or, with `reply`, as a read command whose reply (header word first and
// replyLength payload bytes) lands in `reply`. The template's header keeps
// the LENGTH and read flag of this sending.
int VxtCmdSend(uint8_t chip, uint32_t* command, int length, uint32_t* reply, int replyLength);
// Reads `count` bytes from a data port and forgets them (a stale reply or
// event data that cannot be used).
void VxtPortDrain(uint8_t chip, uint8_t reg, int count);

// ---------------------------------------------------------------- events (vxt_events.cpp)
void VxtIntPoll();
int vxt_10ms_timer(SkPTmInfo* info);
void SliDrvTimerStart40sli();
int VxtHostIntService(uint8_t chip, int* nothing);
int VxtEventRead(uint8_t chip);
void VxtFwRebootCheck(uint8_t chip, const uint32_t* msg);
int VxtEventDispatch(uint8_t chip, const uint32_t* msg);
// Pushes a digit into the line's ring; a full ring keeps its nine digits
// and drops the new one.
void VxtDigitPush(int chip, int chan, int32_t digit);

int SliHookStateGet40sli(uint8_t slot, uint8_t port);
int SliHookFlashGet40sli(uint8_t slot, uint8_t port);
int SliOffHookGet40sli(uint8_t slot, uint8_t port);
int SliDigitGet40sli(uint8_t slot, uint8_t port, uint8_t* digit);
int SliPortEventPoll40sli(uint8_t slot, uint8_t port);
int SliCidBusyGet40sli(uint8_t slot, uint8_t port);
int SliCardErrCheck40sli(uint8_t slot, uint8_t cardType, char* text);

// ---------------------------------------------------------------- line mode (vxt_line.cpp)
// Requests of SliLineModeSet40sli.
enum VxtLineMode : uint8_t {
  VXT_LM_ACTIVE = 0,
  VXT_LM_ACTIVE_REV = 1,
  VXT_LM_STANDBY = 2,
  VXT_LM_DISABLED = 4,
  VXT_LM_ACTIVE_6 = 6,
  VXT_LM_PRS = 7,
  VXT_LM_RING_BURST = 10,
  VXT_LM_ACTIVE_KEEP = 11,
  VXT_LM_ACTIVE_13 = 13,
  VXT_LM_ACTIVE_14 = 14,
  VXT_LM_STANDBY_17 = 17,
  VXT_LM_21 = 21,
};
int SliLineModeSet40sli(uint8_t chip, uint8_t chan, uint8_t request);
// The cached chip line mode (bits 16..19 of the line-mode template).
int VxtLineModeOf(int chip, int chan);
void VxtLineModeCache(int chip, int chan, uint32_t mode);
// The line-mode and hook discriminator templates of the chip's channels
// (the rest of the line templates is built with them at card start).
void VxtLineModeTemplatesBuild(uint8_t chip, uint8_t cardType);

// The rest of the line templates (event notification, gain, the two ring
// configurations, the ring cadence header), then the PCM channel commands
// (bits 28..31 of word 1: 0xB for µ-law, 0xA for A-law).
void VxtLineTemplatesBuild(uint8_t chip, uint8_t cardType);
void VxtPcmTemplatesBuild(uint8_t chip, uint8_t cardType, uint32_t pcmLaw);
int VxtPcmConfig(uint8_t chip, uint8_t cardType, uint8_t firstTs);
int VxtLineInit(uint8_t chip, uint8_t cardType, uint32_t hookOnTime, uint32_t hookOffTime, uint32_t hookFlashMin,
                uint32_t hookFlashMax);
void SliLineModeActive40sli(uint8_t slot, uint8_t port);
void SliLineModeStandby40sli(uint8_t slot, uint8_t port);
void SliLineModeDisabled40sli(uint8_t slot, uint8_t port);
void SliLineModePrs40sli(uint8_t slot, uint8_t port);
void SliLineModeRing40sli(uint8_t slot, uint8_t port);
void SliRingStart40sli(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs);
void SliRingStop40sli(uint8_t slot, uint8_t port);
void SliHookParamSet40sli(uint8_t slot, uint8_t port, uint32_t hookOnTime, uint32_t hookOffTime,
                          uint32_t hookFlashMin, uint32_t hookFlashMax);
void SliPcmOn40sli(uint8_t slot, uint8_t port);
void SliPcmOff40sli(uint8_t slot, uint8_t port);

// ---------------------------------------------------------------- gain (vxt_gain.cpp)
constexpr int kVxtGainLevels = 9;
// The selected gain level tables (tenths of a dB; nullptr until a BBD
// selection ran). Only the low 16 bits of an entry are used.
extern const int32_t* VxtGainTx;
extern const int32_t* VxtGainRx;
int32_t Q15Mul(int32_t a, int32_t b);
// 32768 x 2^(g/d dB as a power of 2 less the direction's offset): the
// chip's factor for receive (0) or transmit (1); above 0xFFFF it gives 0xFFFF.
uint16_t DbToLinearQ15(int16_t gain, uint16_t divisor, int direction);
int SliGainApply40sli(uint8_t chip, uint8_t chan, const VxtGainRecord* rec);
void SliGainSet40sli(uint8_t slot, uint8_t port, uint8_t txLevel, uint8_t rxLevel);
// The console form: gains in tenths of a dB, answered on the console.
void SliGainCmd40sli(uint8_t slot, uint8_t port, int txGain, int rxGain);

// ---------------------------------------------------------------- BBD (vxt_bbd.cpp)
struct BbdImage;
struct BbdQuery;
// The selected VXT BBD image (nullptr / 0 until a selection ran).
extern BbdImage VxtBbdImage;
extern const uint16_t VxtBbdTagOrder[9];
void SliBbdSelect40sli(uint16_t country);
void SliDrvReset40sli();
int VxtBbdDownload(uint8_t chip, uint8_t cardType);
int VxtBbdBlockLoad(uint8_t chip, uint8_t chan, const BbdQuery* block);
int VxtBbdTag1001(uint8_t chip, uint8_t chan, const BbdQuery* block);
int VxtBbdTag1010(uint8_t chip, uint8_t chan, const BbdQuery* block);
int VxtBbdTag1200(uint8_t chip, uint8_t chan, const BbdQuery* block);

// ---------------------------------------------------------------- card start (vxt_init.cpp)
// Polls of the current wait of card initialisation, per chip.
extern int VxtWaitCount[kVxtChips];
// The VXT firmware image held in the program (81,364 bytes, the chip
// images' table), sent byte for byte in its stored order.
const ChipImage& VxtFwImage();
int VxtFwDownload(uint8_t chip);
int VxtFwVersionRead(uint8_t chip);
int VxtErrEventEnable(uint8_t chip, uint8_t cardType);
int SliCardInit40sli(uint8_t slot, uint8_t cardType, uint32_t pcmLaw, uint8_t firstTs, uint32_t hookOnTime,
                     uint32_t hookOffTime, uint32_t hookFlashMin, uint32_t hookFlashMax);

// ---------------------------------------------------------------- signalling (vxt_sig.cpp)
void VxtSigTemplatesBuild(uint8_t chip, uint8_t cardType);
int VxtSigInit(uint8_t chip, uint8_t cardType);
int VxtDtmfRcvOn(uint8_t chip, uint8_t chan);
uint16_t VxtToneCode(uint32_t freq);
// Builds the on-hook caller-ID message (MDMF with its checksum) in `msg`
// (kVxtCidsmBufLen bytes), shortening the name, then the number, then the
// date until it fits; its byte count.
int VxtCidMessageBuild(uint8_t* msg, uint8_t dateLen, const uint8_t* date, uint8_t numLen, const uint8_t* num,
                       uint8_t nameLen, const uint8_t* name, bool* shortened);
void SliToneGenStart40sli(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level);
void SliToneGenStop40sli(uint8_t slot, uint8_t port);
void SliCidsOn40sli(uint8_t slot, uint8_t port);
void SliCidsOff40sli(uint8_t slot, uint8_t port);
void SliCidSend40sli(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                     const uint8_t* num, uint8_t nameLen, const uint8_t* name);
void SliCidStop40sli(uint8_t slot, uint8_t port);

// ---------------------------------------------------------------- card (sli_card_api_40sli.cpp)
int SliPortCount40sli(uint8_t slot);
int SliPortCount20sli(uint8_t slot);
