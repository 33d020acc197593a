// The 4-port FXS card driver (two DXT chips of two channels each): its
// state, chip access and operations, shared by its source files
// (dxt_access.cpp, dxt_bbd.cpp, dxt_chan.cpp; the operation table in
// sli_card_api_4sli.cpp).
//
// Ports, chips, channels: port p of a slot is served by chip p / 2 and
// channel (p + 1) mod 2 of that chip (port 0 is chip 0 channel 1, port 3
// chip 1 channel 0).
//
// Chip access: 16-bit host registers on the slot's buffered SPI engine.
// Every transfer starts with 0x7E (write) or 0xBE (read) and the register,
// whose bit 0 is set when the transfer is not 2 bytes long and the register
// is not a mailbox data port (CMD_BOX, EVT_BOX). Words travel most
// significant byte first; the driver keeps them in host order.
//
// Messages (commands and events): two header words, then LENGTH payload
// bytes. Word 0: bit 15 readFlag, bit 13 BC (always 0), bits 12-8 cmdClass,
// bits 3-0 CHAN. Word 1: bits 15-13 module, bits 12-8 cmdId, bits 7-0
// LENGTH. A command is written class/module/id (1/0/7: class 1, module 0,
// id 7).
//
// Results: 0 success, else a driver code (DxtResult). Nothing here locks:
// the line process serialises the console's calls with the event loop.
#pragma once
#include <cstdint>

#include "BbdImage.h"

constexpr int kDxtSlots = 4;
constexpr int kDxtChips = 2;
constexpr int kDxtChans = 2;
constexpr uint8_t kDxtCardType = 0xF8;

// Host registers (byte addresses).
enum : uint8_t {
  DXT_HOST_CFG = 6,
  DXT_IEN1 = 8,
  DXT_IEN2 = 10,
  DXT_HOST_INT1 = 16,
  DXT_HOST_INT2 = 18,
  DXT_CMD_BOX = 20,
  DXT_EVT_BOX = 22,
  DXT_BOX_LEN = 24,
  DXT_EVT_LEN = 26,
  DXT_HOST_ACK = 28,
  DXT_BOOT_CTRL = 32,
  DXT_BOOT_CHKSUM = 34,
  DXT_BOOT_STATUS = 36,
};

// Header fields.
constexpr uint16_t DXT_CMD1_READ = 0x8000;
constexpr uint16_t DXT_CMD1_BC = 0x2000;
constexpr uint16_t DxtCmd1(unsigned cls, unsigned chan) { return static_cast<uint16_t>((cls & 0x1F) << 8 | (chan & 0xF)); }
constexpr uint16_t DxtCmd2(unsigned module, unsigned id, unsigned len) {
  return static_cast<uint16_t>((module & 7) << 13 | (id & 0x1F) << 8 | (len & 0xFF));
}
constexpr uint8_t DxtLen(const uint16_t* cmd) { return static_cast<uint8_t>(cmd[1] & 0xFF); }

// Result codes.
enum DxtResult : int {
  DXT_OK = 0,
  DXT_ERR_INBOX_RESET = 2,
  DXT_ERR_NO_ROOM = 3,
  DXT_ERR_OUTBOX_EMPTY = 4,
  DXT_ERR_READ = 5,
  DXT_ERR_EVT_EMPTY = 6,
  DXT_ERR_REVISION = 7,
  DXT_ERR_FW_ROOM = 10,
  DXT_ERR_FW_WRITE = 11,
  DXT_ERR_FW_START = 12,
  DXT_ERR_FW = 13,
  DXT_ERR_PATCH_CHKSUM = 14,
  DXT_ERR_BBD_CHECK = 17,
  DXT_ERR_BBD_BLOCK = 18,
  DXT_ERR_BBD = 19,
  DXT_ERR_BASIC_CFG = 20,
  DXT_ERR_STATE = 21,  // caller-ID event not taken; PCM interface already configured
  DXT_ERR_RX_GAIN = 22,
  DXT_ERR_TX_GAIN = 23,
  DXT_ERR_MODE_NOT_ALLOWED = 24,
  DXT_ERR_MODE_UNKNOWN = 25,
  DXT_ERR_TYPE_STEP = 26,
  DXT_ERR_TYPE_UNKNOWN = 27,
  DXT_ERR_PCM_REFUSED = 28,
  DXT_ERR_PCM_NOT_SET = 29,
  DXT_ERR_NO_DATA = 30,  // a coefficient block without (enough) data
  DXT_ERR_CID_COEF = 31,
  DXT_ERR_EVT_LONG = 33,
};

// Chip flags.
constexpr uint32_t kDxtFlagFirmware = 1u << 0;
constexpr uint32_t kDxtFlagSleepSeen = 1u << 1;
constexpr uint32_t kDxtFlagInit = 1u << 4;
constexpr uint32_t kDxtFlagPcmIf = 1u << 6;

// Line modes (bits 3-0 of the line-mode word).
enum DxtLineMode : uint16_t {
  DXT_MODE_DISABLED = 0,
  DXT_MODE_RING_BURST = 1,
  DXT_MODE_STANDBY = 2,
  DXT_MODE_ACTIVE = 3,
  DXT_MODE_FXO = 4,
  DXT_MODE_GR909 = 7,
};
constexpr uint16_t kDxtModeMask = 0x000F;
constexpr uint16_t kDxtModeMwi = 1u << 11;     // ring burst with message waiting
constexpr uint16_t kDxtModeRevPol = 1u << 15;  // reverse polarity

constexpr int kDxtCidMsgLen = 268;
constexpr int kDxtDigitRing = 10;
constexpr int kDxtRingCfgWords = 11;  // 1/0/5 with 18 payload bytes
constexpr int kDxtCmdWords = 32;      // the largest command buffer: 64 bytes

// The caller-ID templates of a channel (cidTemplates rows).
enum : int { kDxtCidCtrl = 0, kDxtCidData = 1, kDxtCidCoef = 2 };
// Sender control payload bits.
constexpr uint16_t kDxtCidCtrlOn = 1u << 15;
constexpr uint16_t kDxtCidCtrlEnd = 1u << 13;    // set before the stop that ends a complete message
constexpr uint16_t kDxtCidCtrlBit12 = 1u << 12;  // set as built
constexpr uint16_t kDxtCidCtrlCids = 1u << 11;   // SliCidsOn4sli / SliCidsOff4sli
constexpr uint16_t kDxtCidCtrlBit7 = 1u << 7;
constexpr uint16_t kDxtCidCtrlBit6 = 1u << 6;
// Caller-ID events of DXT_CidEvent.
enum : int { DXT_CID_EVT_START = 0, DXT_CID_EVT_DATA = 1, DXT_CID_EVT_EMPTY = 2, DXT_CID_EVT_OFFHOOK = 3 };
constexpr int kDxtCidPiece = 14;  // data bytes per caller-ID data command

// One channel: its command templates (host order, header first; each
// holds the values of its last sending) and its line state.
struct DxtChanRec {
  uint16_t lineMode[3];  // 1/0/7  L2: mode, bit 11 MWI, bit 15 reverse polarity
  uint16_t gain[4];      // 1/0/14 L4: transmit, receive coefficient
  uint16_t pcmChan[4];   // 6/0/1  L4: bit 15 active, bit 13, bit 12 law; time slots
  uint16_t toneData[4];  // 6/3/11 L4: frequency coefficients
  uint16_t toneCoef[3];  // 6/3/10 L2: 0x0D0D
  uint16_t toneCtrl[3];  // 6/3/3  L2: bit 15 on, bits 7-6 10 while on
  uint16_t dtmfCtrl[3];  // 6/6/4  L2: bit 15 on
  uint16_t dtmfCoef[3];  // 6/6/12 L2: level (bits 15-8), code (bits 7-0)
  // Caller ID (the sender's templates and message).
  uint16_t cidTemplates[4][kDxtCmdWords];
  uint8_t cidMsg[kDxtCidMsgLen];
  uint8_t cidLen;
  uint8_t cidPos;
  uint32_t cidState;  // 0 idle, 1 sending, 2 all data handed over
  uint8_t cidBusy;
  uint16_t ringCfg[kDxtRingCfgWords];  // as last written from the BBD image
  uint8_t faultEvent;
  int32_t digits[kDxtDigitRing];
  int32_t digitWr;
  int32_t digitRd;
  int32_t hookState;  // 1 off-hook, 0 on-hook
};

struct DxtChipRec {
  uint8_t revision;
  uint32_t flags;
  uint16_t hostCfg;
  uint16_t ien1;
  uint16_t ien2;
  uint8_t patchFlag;
  DxtChanRec chan[kDxtChans];
  uint8_t sleepFault;
};

// All four slots, two chips each; zero at start, cleared by SliDrvReset4sli.
extern DxtChipRec DxtSlotState[kDxtSlots][kDxtChips];

// The selected gain level tables (0.1 dB, indexed 0..8).
struct DxtGainTable {
  int16_t tx[9];
  int16_t rx[9];
};
extern const DxtGainTable* DxtGainSel;

inline uint8_t DxtPortChip(uint8_t port) { return static_cast<uint8_t>(port / 2); }
inline uint8_t DxtPortChan(uint8_t port) { return static_cast<uint8_t>((port + 1) % 2); }
inline uint8_t DxtChanPort(uint8_t chip, uint8_t chan) { return static_cast<uint8_t>(chip * 2 + (chan ? 0 : 1)); }

// ---- chip access (dxt_access.cpp)
// Reads `count` bytes of a register or data port into `out` as host-order words.
void DXT_SpiRead(uint8_t slot, uint8_t chip, uint8_t reg, uint16_t* out, uint32_t count);
// Writes `count` bytes, given as host-order words.
void DXT_SpiWrite(uint8_t slot, uint8_t chip, uint8_t reg, const uint16_t* data, uint32_t count);
uint16_t DXT_RegRead(uint8_t slot, uint8_t chip, uint8_t reg);
void DXT_RegWrite(uint8_t slot, uint8_t chip, uint8_t reg, uint16_t value);
// 0 once the command inbox has room for `bytes`; 2 after a failed wait and
// an inbox reset.
int DXT_InboxWait(uint8_t slot, uint8_t chip, uint8_t bytes);
// Resets the command inbox (HOST_ACK bit 0) and waits for the reset.
void DXT_InboxReset(uint8_t slot, uint8_t chip);
// One command (header and `length` payload bytes) into the inbox: 0 or 3.
int DXT_CmdWrite(uint8_t slot, uint8_t chip, uint16_t* cmd, uint8_t length);
// The same, only when the inbox has room at once: 0 or 2.
int DXT_CmdWriteNow(uint8_t slot, uint8_t chip, const uint16_t* cmd, uint8_t length);
// 0 once the command outbox holds at least *expected bytes (stored in
// *expected); else 4.
int DXT_OutboxWait(uint8_t slot, uint8_t chip, uint16_t* expected);
// Sends `cmd` as a read command asking for `expected` payload bytes and
// reads the reply (header and payload) into `reply`: 0 or 5.
int DXT_CmdRead(uint8_t slot, uint8_t chip, uint16_t* cmd, uint16_t* reply, uint8_t expected);
// Reads the event outbox into `buf` (*length: its size in, bytes read out):
// 0, 6 (empty) or 33 (more than the buffer holds).
int DXT_EventMailboxRead(uint8_t slot, uint8_t chip, uint16_t* buf, uint16_t* length);

// The dispatch layer's driver operations.
int SliPortCount4sli(uint8_t slot);
void SliDrvReset4sli();

// ---- BBD images (dxt_bbd.cpp)
// The DXT lookup: a 16-bit index, "not found" as the all-ones pointer.
struct DxtBbdQuery {
  uint32_t device;
  uint16_t tag;
  uint16_t version;
  uint16_t index;
  const uint8_t* payload;
  uint32_t length;
};
extern const uint8_t* const kDxtBbdNotFound;
void DxtBbdBlockFind(const BbdImage* image, DxtBbdQuery* query);
// 256 for one well-formed image of `device` (the check's codes, BbdImage.h).
enum : int {
  DXT_BBD_GOOD = BBD_CHECK_GOOD,
  DXT_BBD_EMPTY = BBD_CHECK_EMPTY,
  DXT_BBD_NO_MAGIC = BBD_CHECK_NO_MAGIC,
  DXT_BBD_BAD_MAGIC = BBD_CHECK_BAD_MAGIC,
  DXT_BBD_NO_DATA = BBD_CHECK_NO_DATA,
  DXT_BBD_NO_DEVICE = BBD_CHECK_NO_DEVICE,
  DXT_BBD_MANY_DEVICE = BBD_CHECK_MANY_DEVICE,
  DXT_BBD_NO_END = BBD_CHECK_NO_END,
  DXT_BBD_MANY_END = BBD_CHECK_MANY_END,
  DXT_BBD_OVERRUN = BBD_CHECK_OVERRUN,
};
int DxtBbdCheck(const BbdImage* image, uint32_t device);
// The console's check of a loaded file before it becomes the selected
// image: DxtBbdCheck of `size` bytes at `image` against "DXT!".
int DxtBbdImageCheck(const uint8_t* image, uint32_t size);
void SliBbdSelect4sli(uint16_t country);
// Selects the KOR/USA image and tables, without a log line.
void DxtBbdSelectDefault();
int DXT_BbdDownload(uint8_t slot, uint8_t chip, const BbdImage* image);
int DXT_BbdBlockLoad(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block);
int DXT_BbdCoefRam(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block);
int DXT_BbdRingCfg(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block);
int DXT_BbdBasicCfg(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block);
int DXT_BbdRawCmd(uint8_t slot, uint8_t chip, uint8_t chan, const DxtBbdQuery* block);

// ---- channel operations (dxt_chan.cpp)
// The channel templates of a chip (line mode Disabled, PCM word from the law
// and the slot's first time slot + 2 x port); caller-ID state idle.
void DXT_TemplatesBuild(uint8_t slot, uint8_t chip, uint32_t pcmLaw, uint8_t firstTs);
int DXT_LineModeSet(uint8_t slot, uint8_t chip, uint8_t chan, uint8_t request);
int DXT_LineTypeSet(uint8_t slot, uint8_t chip, uint8_t chan, uint8_t type);
int DXT_GainSet(uint8_t slot, uint8_t chip, uint8_t chan, int rxGain, int txGain);
int DXT_DtmfRcvCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on);
int DXT_DtmfRcvCoefSet(uint8_t slot, uint8_t chip, uint8_t chan, int level, int index);
int DXT_PcmChannelCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on);
int DXT_PcmIfConfig(uint8_t slot, uint8_t chip, const uint32_t w[9]);
int DXT_PcmIfInit(uint8_t slot, uint8_t chip);
int DXT_ToneGenSetup(uint8_t slot, uint8_t chip, uint8_t chan);
// Gain coefficients: transmit g = -40..240, receive g = -240..10 (0.1 dB).
uint16_t DxtTxGainCoef(int g);
uint16_t DxtRxGainCoef(int g);
extern const uint8_t DxtDtmfRcvCode[13];

void SliLineModeActive4sli(uint8_t slot, uint8_t port);
void SliLineModeStandby4sli(uint8_t slot, uint8_t port);
void SliLineModeDisabled4sli(uint8_t slot, uint8_t port);
void SliLineModePrs4sli(uint8_t slot, uint8_t port);
void SliLineModeRing4sli(uint8_t slot, uint8_t port);
void SliNormalMwStart4sli(uint8_t slot, uint8_t port, uint32_t onMs, uint32_t offMs);
void SliRingStop4sli(uint8_t slot, uint8_t port);
void SliToneGenStart4sli(uint8_t slot, uint8_t port, uint32_t freq1, uint32_t freq2, int level);
void SliToneGenStop4sli(uint8_t slot, uint8_t port);
void SliGainSet4sli(uint8_t slot, uint8_t port, uint8_t txIndex, uint8_t rxIndex);
void SliDtmfRcvOn4sli(uint8_t slot, uint8_t port);
void SliDtmfRcvOff4sli(uint8_t slot, uint8_t port);
void SliPcmOn4sli(uint8_t slot, uint8_t port);
void SliPcmOff4sli(uint8_t slot, uint8_t port);
// The console's gain command (the table's gainCmd, behind SliGainCmd4sli).
void DxtGainCmd(uint8_t slot, uint8_t port, int txGain, int rxGain);

// ---- interrupt poll and events (dxt_events.cpp)
struct SkPTmInfo;
// Attaches dxt_10ms_timer to TolvTimerSet (1 tick, endless): 1 attached, 0
// not (no timer set, or the attach failed).
int SliDrvTimerStart4sli();
// The 10 ms poll: 1, or 0 without a timer record.
int dxt_10ms_timer(SkPTmInfo* info);
void DXT_IrqPoll();
void DXT_ChipIrqService(uint8_t slot, uint8_t chip);
// Reads and decodes the chip's event outbox: 0, or 6 when it is empty. An
// outbox holding more than the 64-byte buffer is read message by message.
int DXT_EventRead(uint8_t slot, uint8_t chip);
// Decoders of one event message (host-order words, header first; the
// walk passes at least the words each reads).
void DXT_LineEvent(uint8_t slot, uint8_t chip, const uint16_t* msg);
void DXT_SystemEvent(uint8_t slot, uint8_t chip, const uint16_t* msg);
void DXT_CisEvent(uint8_t slot, uint8_t chip, const uint16_t* msg);
void DXT_DigitEvent(uint8_t slot, uint8_t chip, const uint16_t* msg);
int SliOffHookGet4sli(uint8_t slot, uint8_t port);
int SliDigitGet4sli(uint8_t slot, uint8_t port, uint8_t* digit);
int SliPortEventPoll4sli(uint8_t slot, uint8_t port);
int SliCardErrCheck4sli(uint8_t slot, char* text);

// ---- firmware download and slot initialisation (dxt_init.cpp)
// The firmware images and the patch stream (the chip images' table).
const BbdImage& DxtFwImageRev3();
const BbdImage& DxtFwImage();
const BbdImage& DxtPatchImage();
// 1 success, 2 failure.
int SliCardInit4sli(uint8_t slot, uint32_t pcmLaw, uint8_t firstTs);
int DXT_InitChip(uint8_t slot, uint8_t chip, uint32_t pcmLaw, uint8_t firstTs);
int DXT_RevisionRead(uint8_t slot, uint8_t chip);
int DXT_DwldFirmware(uint8_t slot, uint8_t chip, const uint8_t* image, uint32_t size);
int DXT_FwWrite(uint8_t slot, uint8_t chip, const uint8_t* image, uint32_t size);
int DXT_PatchDownload(uint8_t slot, uint8_t chip, const uint8_t* stream, uint32_t size);
int DXT_IrqEnable(uint8_t slot, uint8_t chip);
int DXT_BasicConfig(uint8_t slot, uint8_t chip);
int DXT_ChannelInit(uint8_t slot, uint8_t chip, uint8_t chan);

// ---- on-hook caller ID (dxt_cid.cpp)
// The level coefficient for -n dB, n = 0..96 (0 outside).
uint16_t DxtCidLevelCoef(int n);
// Builds the message into the channel's cidMsg and cidLen (at most 255
// bytes with the checksum: a longer name, then number, then date is
// shortened, logged). Its size.
int DxtCidMsgBuild(DxtChanRec& c, uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                   const uint8_t* num, uint8_t nameLen, const uint8_t* name);
int DXT_CidSenderCtrl(uint8_t slot, uint8_t chip, uint8_t chan, int on);
int DXT_CidCoefSet(uint8_t slot, uint8_t chip, uint8_t chan, int mode, int level, uint16_t a, uint16_t b);
int DXT_CidEvent(uint8_t slot, uint8_t chip, uint8_t chan, int event);
int DXT_CidIdle(uint8_t slot, uint8_t chip, uint8_t chan, int event);
int DXT_CidSending(uint8_t slot, uint8_t chip, uint8_t chan, int event);
int DXT_CidSent(uint8_t slot, uint8_t chip, uint8_t chan, int event);
void SliCidSend4sli(uint8_t slot, uint8_t port, uint8_t dateLen, const uint8_t* date, uint8_t numLen,
                    const uint8_t* num, uint8_t nameLen, const uint8_t* name);
int SliCidStop4sli(uint8_t slot, uint8_t port);
void SliCidsOn4sli(uint8_t slot, uint8_t port);
void SliCidsOff4sli(uint8_t slot, uint8_t port);
int SliCidBusyGet4sli(uint8_t slot, uint8_t port);
