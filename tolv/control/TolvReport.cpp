// Reports of the line process: one small builder per line message to the
// call-control block (line events) and to the configuration block (board
// events, status and alarms). Each fills a message on its own stack and
// hands it to SendMsg under its own name; bytes a report does not use are 0.
#include <cstdio>
#include <cstring>

#include "control/CliSrv.h"
#include "control/TolvMsg.h"
#include "control/VaMem.h"
#include "log/ULog.h"
#include "platform/GwPath.h"

// Turns events of the lines and of the board into line messages and passes them to SendMsg. Nearly
// all entry points are thin: callMsg serves line events, boardMsg and slotMsg board and slot
// events, alarmMsg the alarms, and reports with a larger payload fill a Msg themselves. A slot or
// port out of range ends the call before a message is built, so a refused report leaves only its
// log line. Nothing is remembered between reports: raising an alarm twice sends it twice, and
// pairing a raise with its clear is up to the caller.
uint8_t PcbVersion = 0;
uint8_t PldVersion = 0;

namespace {

constexpr uint32_t kSupplyStatusReg = 0x11C00804;  // bit 0 / bit 1: supply 1 / 2 absent
// The longest report: 16 bytes before the text, 255 of text and a final NUL make 272. It is also
// the buffer size of every Msg, so a longer report needs this raised first, within the 512 bytes
// SendMsg takes.
constexpr uint32_t kAlarmLen = 272;
constexpr uint32_t kAlarmTextAt = 16;
constexpr uint32_t kAlarmTextMax = 255;
// The 12-byte head and three fields of 18 bytes (flag, length, 16 of text) at 12, 30 and 48 end at
// byte 66; the last two bytes stay 0.
constexpr uint32_t kCidLen = 68;
constexpr uint32_t kCidFieldLen = 16;

// A message being built: the head's bytes 0-11, the rest zero.
struct Msg {
  uint8_t b[kAlarmLen];
  // The len given here goes into the head and is the only size SendMsg can go by, since it gets no
  // length argument. It has to cover every byte a report fills in and stay within kAlarmLen.
  Msg(uint16_t port, uint16_t len, uint8_t dst, uint8_t id, uint8_t type) {
    std::memset(b, 0, sizeof b);
    MsgHeaderInit(b, port, len);
    b[8] = dst;
    b[9] = TFI_BLK_TOLV;
    b[10] = id;
    b[11] = type;
  }
  // SendMsg rewrites bytes 2-3 of b to the gateway-wide port, so build a new Msg for each send
  // instead of sending one twice.
  void send(const char* name) { SendMsg(b, name); }
};

// The line port of (slot, port), or -1 (logged) when either is out of range.
int linePort(const char* name, uint8_t slot, uint8_t port) {
  // Both values are checked before the table is indexed. Slot 2 port 3 gives 8 + 3 = line port 11;
  // slot 4 gives -1.
  if (slot >= kTolvSlotCount || port >= kTolvSlotPorts) {
    ULOG(LOG_MIN, APP, "[%s] Slot %d Port %d out of range. Msg not sent.", name, slot, port);
    return -1;
  }
  return SlotFirstPort[slot] + port;
}

// Port 0 is in range for any slot, so only a bad slot makes this -1.
int slotPort(const char* name, uint8_t slot) { return linePort(name, slot, 0); }

// A report about one line to the call-control block.
void callMsg(const char* name, uint8_t slot, uint8_t port, uint16_t len, uint8_t id, uint8_t type = 0,
             int byte12 = -1) {
  int lp = linePort(name, slot, port);
  if (lp < 0) return;
  Msg m(static_cast<uint16_t>(lp), len, TFI_BLK_CALLB, id, type);
  // byte12 is an int so that -1 can mean "not used" while every byte value, 0 included, can still
  // be sent.
  if (byte12 >= 0) m.b[12] = static_cast<uint8_t>(byte12);
  m.send(name);
}

// A report about the board to the configuration block.
void boardMsg(const char* name, uint16_t len, uint8_t id, uint8_t type = 0, int byte12 = -1) {
  // Board reports have no line of their own and travel under the first port of slot 0.
  Msg m(SlotFirstPort[0], len, TFI_BLK_CFGB, id, type);
  if (byte12 >= 0) m.b[12] = static_cast<uint8_t>(byte12);
  m.send(name);
}

// A report about one slot to the configuration block.
void slotMsg(const char* name, uint8_t slot, uint16_t len, uint8_t id, uint8_t type = 0) {
  int sp = slotPort(name, slot);
  if (sp < 0) return;
  Msg m(static_cast<uint16_t>(sp), len, TFI_BLK_CFGB, id, type);
  m.send(name);
}

// An alarm (id 0x45) on the board or a slot's port, raised (1) or cleared (0).
void alarmMsg(const char* name, int port, uint8_t type, uint8_t raised, const char* text) {
  // Slot alarms pass the result of slotPort straight in; -1 means the refusal has already been
  // logged, so nothing more is written here.
  if (port < 0) return;
  Msg m(static_cast<uint16_t>(port), kAlarmLen, TFI_BLK_CFGB, TFI_TX_ALARM, type);
  m.b[12] = raised;
  // The copy ends at byte 270 at the latest, and byte 271 is still 0 from the constructor, so even
  // a cut text is terminated. A null text is sent as an empty one.
  if (text) std::strncpy(reinterpret_cast<char*>(m.b + kAlarmTextAt), text, kAlarmTextMax);
  m.send(name);
}

// The caller-ID byte of an absent field.
uint8_t cidReason(uint8_t reason, bool numeric) {
  // The result takes the place of the field's present flag, where 1 means present, so the codes
  // start at 0xF0. The letters count for numbers and names alike, but 0 to 2 only for a number:
  // reason 0 gives 0xF3 for a number and 0 for a name.
  switch (reason) {
    case 'P': return 0xF0;
    case 'O': return 0xF1;
    case 'C': return 0xF2;
    case 0: return numeric ? 0xF3 : 0;
    case 1: return numeric ? 0xF4 : 0;
    case 2: return numeric ? 0xF5 : 0;
    default: return 0;
  }
}

// One present caller-ID field: flag, length and text at `at`, and its line.
void cidField(uint8_t* at, uint8_t len, const uint8_t* text, const char* fmt) {
  // The caller must have cut len to 16 with cap: a longer one would run into the next field of the
  // message and past the end of shown.
  at[0] = 1;
  at[1] = len;
  if (len && text) std::memcpy(at + 2, text, len);
  // One byte more than the longest text and all zero, so a full 16-byte text is still terminated
  // for the %s in fmt.
  char shown[kCidFieldLen + 1] = {};
  std::memcpy(shown, at + 2, len);
  ULOG(LOG_DEB2, APP, fmt, shown);
  if (CidRxTraceFlag) {
    std::snprintf(CliLineBuf, sizeof CliLineBuf, fmt, shown);
    CliSendLine(CliLineBuf);
  }
}

uint8_t cap(uint8_t len) { return len > kCidFieldLen ? kCidFieldLen : len; }

}  // namespace

// ---------------------------------------------------------------- call control

void CallMsgSliHookOff(uint8_t s, uint8_t p) { callMsg("CallMsgSliHookOff", s, p, 12, 0x00); }
void CallMsgSliHookOn(uint8_t s, uint8_t p) { callMsg("CallMsgSliHookOn", s, p, 12, 0x01); }
void CallMsgSliHookFlash(uint8_t s, uint8_t p) { callMsg("CallMsgSliHookFlash", s, p, 12, 0x02); }
// The digit travels in the type byte (byte 11), so 12 bytes are enough; CallMsgTrkDTMFDet puts its
// digit in byte 12 and needs 13.
void CallMsgSliDigit(uint8_t s, uint8_t p, uint8_t digit) { callMsg("CallMsgSliDigit", s, p, 12, 0x03, digit); }
void CallMsgSliLoopOpenEnd(uint8_t s, uint8_t p) { callMsg("CallMsgSliLoopOpenEnd", s, p, 12, 0x04); }
void CallMsgTrkRingDetect(uint8_t s, uint8_t p) { callMsg("CallMsgTrkRingDetect", s, p, 12, 0x05); }
void CallMsgTrkNoRing(uint8_t s, uint8_t p) { callMsg("CallMsgTrkNoRing", s, p, 12, 0x06); }
// Id 0x08 is shared by the trunk tone reports, and the type tells them apart: 2 busy, 3 NU, 4
// DTMF. Only the last fills byte 12; here it is sent as 0.
void CallMsgTrkBusytoneDet(uint8_t s, uint8_t p) { callMsg("CallMsgTrkBusytoneDet", s, p, 13, 0x08, 2); }
void CallMsgTrkNutoneDet(uint8_t s, uint8_t p) { callMsg("CallMsgTrkNutoneDet", s, p, 13, 0x08, 3); }
void CallMsgTrkDTMFDet(uint8_t s, uint8_t p, uint8_t digit) { callMsg("CallMsgTrkDTMFDet", s, p, 13, 0x08, 4, digit); }
void CallMsgTrkPrs(uint8_t s, uint8_t p) { callMsg("CallMsgTrkPrs", s, p, 12, 0x09); }
void CallMsgTrkLoopOpen(uint8_t s, uint8_t p) { callMsg("CallMsgTrkLoopOpen", s, p, 12, 0x0A); }
// The outcome is the type byte: 0 ack, 1 nack, 2 collision. The diagnostic responses below use the
// same three values under id 0x0C.
void CallMsgTrkLoopRespAck(uint8_t s, uint8_t p) { callMsg("CallMsgTrkLoopRespAck", s, p, 12, 0x0B, 0); }
void CallMsgTrkLoopRespNack(uint8_t s, uint8_t p) { callMsg("CallMsgTrkLoopRespNack", s, p, 12, 0x0B, 1); }
void CallMsgTrkLoopRespCollision(uint8_t s, uint8_t p) { callMsg("CallMsgTrkLoopRespCollision", s, p, 12, 0x0B, 2); }
void CallMsgTrkDiagRespAck(uint8_t s, uint8_t p) { callMsg("CallMsgTrkDiagRespAck", s, p, 16, 0x0C, 0); }
void CallMsgTrkDiagRespNack(uint8_t s, uint8_t p) { callMsg("CallMsgTrkDiagRespNack", s, p, 16, 0x0C, 1); }
void CallMsgTrkDiagRespCollision(uint8_t s, uint8_t p) { callMsg("CallMsgTrkDiagRespCollision", s, p, 16, 0x0C, 2); }
void CallMsgTrkHookFlashEnd(uint8_t s, uint8_t p) { callMsg("CallMsgTrkHookFlashEnd", s, p, 12, 0x0D); }
void CallMsgDtmfSendEnd(uint8_t s, uint8_t p) { callMsg("CallMsgDtmfSendEnd", s, p, 12, 0x0E); }
void CallMsgTrkDialPulseEnd(uint8_t s, uint8_t p) { callMsg("CallMsgTrkDialPulseEnd", s, p, 12, 0x0F); }

void CallMsgTrkCid(uint8_t slot, uint8_t port, uint8_t dateValid, uint8_t dateLen, const uint8_t* date,
                   uint8_t numberValid, uint8_t numberLen, const uint8_t* number, uint8_t numberReason,
                   uint8_t nameValid, uint8_t nameLen, const uint8_t* name, uint8_t nameReason) {
  static const char kName[] = "CallMsgTrkCid";
  int lp = linePort(kName, slot, port);
  if (lp < 0) return;
  Msg m(static_cast<uint16_t>(lp), kCidLen, TFI_BLK_CALLB, 0x07, 0);
  // The lengths are cut before anything uses them, so a 20-byte number is sent with length 16, and
  // the blank test below sees only those 16 bytes.
  dateLen = cap(dateLen);
  numberLen = cap(numberLen);
  nameLen = cap(nameLen);
  if (dateValid) cidField(m.b + 12, dateLen, date, "date : %s");
  // A number or name of blanks only counts as absent.
  if (!numberValid)
    m.b[30] = cidReason(numberReason, true);
  else if (number && !IsAllSpace(reinterpret_cast<const char*>(number), numberLen))
    cidField(m.b + 30, numberLen, number, "num  : %s");
  // The name follows the number's rule: marked invalid, its flag byte carries the reason; marked
  // valid but blank or of length 0, its whole field stays 0 and the reason is not used.
  if (!nameValid)
    m.b[48] = cidReason(nameReason, false);
  else if (name && !IsAllSpace(reinterpret_cast<const char*>(name), nameLen))
    cidField(m.b + 48, nameLen, name, "name : %s");
  m.send(kName);
}

// ---------------------------------------------------------------- configuration

void CfgMsgSlotStatusResp() {
  Msg m(SlotFirstPort[0], 24, TFI_BLK_CFGB, TFI_TX_SLOT_STATUS, 0);
  // Overwrites the type given above: 1 when at least one supply is absent, 2 when both are there.
  // Register bits 01, 10 and 11 all give 1.
  m.b[11] = (VaMemRead(kSupplyStatusReg) & 0x03) ? 1 : 2;
  std::memcpy(m.b + 12, SlotCardType, kTolvSlotCount);
  ULOG(LOG_DEB2, APP, "[%s] %02X %02X %02X %02X", "CfgMsgSlotStatusResp", SlotCardType[0], SlotCardType[1],
       SlotCardType[2], SlotCardType[3]);
  m.send("CfgMsgSlotStatusResp");
}

// The answer to this message sets LinkChkAckFlag (LinkChkAckMsgSrv); alarms are held until then.
void CfgMsgLinkCheck() { boardMsg("CfgMsgLinkCheck", 12, TFI_TX_LINK_CHECK); }

void CfgMsgTolvBootUp() {
  Msg m(0, 32, TFI_BLK_CFGB, 0x42, 0);
  m.b[12] = PcbVersion;
  m.b[13] = PldVersion;
  // A missing file is no error: the text stays zero and the report still goes out with the board
  // versions.
  if (FILE* f = std::fopen(gwPath("/GW/version.ini").c_str(), "r")) {
    char* text = reinterpret_cast<char*>(m.b + 16);
    // fgets stores at most 15 characters and a NUL, which fills bytes 16-31 and so ends exactly at
    // the message length of 32. After a failed read the buffer may hold anything, so it is cleared
    // again.
    if (std::fgets(text, 16, f) == nullptr) std::memset(text, 0, 16);
    std::fclose(f);
  }
  m.send("CfgMsgTolvBootUp");
}

void CgfMsgCardIn(uint8_t slot, uint8_t cardId) {
  int sp = slotPort("CgfMsgCardIn", slot);
  if (sp < 0) return;
  Msg m(static_cast<uint16_t>(sp), 16, TFI_BLK_CFGB, 0x43, 0);
  // The slot is sent twice, as its first port in the head and as its own number here: slot 2 has
  // port 8 and byte 12 = 2.
  m.b[12] = slot;
  m.b[13] = cardId;
  m.send("CgfMsgCardIn");
}

void CfgMsgCardOut(uint8_t slot) {
  int sp = slotPort("CfgMsgCardOut", slot);
  if (sp < 0) return;
  Msg m(static_cast<uint16_t>(sp), 16, TFI_BLK_CFGB, 0x44, 0);
  m.b[12] = slot;
  m.send("CfgMsgCardOut");
}

void CfgMsgInitSuccess(uint8_t slot) { slotMsg("CfgMsgInitSuccess", slot, 12, 0x46, 0); }
void CfgMsgInitFail(uint8_t slot) { slotMsg("CfgMsgInitFail", slot, 12, 0x46, 1); }
void CgfMsgCabinetBlock() { boardMsg("CgfMsgCabinetBlock", 12, 0x47); }
// For id 0x48 the type says blocked (0) or recovered (1), and byte 12 names the half, 0 for the
// first and 1 for the second.
void CfgMsg40Fxs1stHalfServiceBlock() { boardMsg("CfgMsg40Fxs1stHalfServiceBlock", 16, 0x48, 0, 0); }
void CfgMsg40Fxs1stHalfServiceRecovered() { boardMsg("CfgMsg40Fxs1stHalfServiceRecovered", 16, 0x48, 1, 0); }
void CfgMsg40Fxs2ndHalfServiceBlock() { boardMsg("CfgMsg40Fxs2ndHalfServiceBlock", 16, 0x48, 0, 1); }
void CfgMsg40Fxs2ndHalfServiceRecovered() { boardMsg("CfgMsg40Fxs2ndHalfServiceRecovered", 16, 0x48, 1, 1); }

void CfgMsgCabinetStatus(int8_t temperature, uint16_t fan1, uint16_t fan2, uint16_t fan3) {
  Msg m(SlotFirstPort[0], 20, TFI_BLK_CFGB, TFI_TX_CABINET_STATUS, 0);
  // Going through int16_t keeps the sign of a temperature below zero: -5 becomes 0xFFFB and is
  // sent as FF FB.
  const uint16_t words[4] = {static_cast<uint16_t>(static_cast<int16_t>(temperature)), fan1, fan2, fan3};
  for (int i = 0; i < 4; i++) {
    m.b[12 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    m.b[13 + 2 * i] = static_cast<uint8_t>(words[i]);
  }
  m.send("CfgMsgCabinetStatus");
}

// ---------------------------------------------------------------- alarms

void CfgMsgFanErrAlarm() { alarmMsg("CfgMsgFanErrAlarm", 0, 0, 1, "FAN ERROR"); }
// An end report repeats the type of its alarm with the raised byte 0, so the type numbers of each
// pair must stay equal.
void CfgMsgFanErrAlarmEnd() { alarmMsg("CfgMsgFanErrAlarmEnd", 0, 0, 0, "FAN ERROR END"); }
void CfgMsgCritTempAlarm() { alarmMsg("CfgMsgCritTempAlarm", 0, 1, 1, "CRITICAL TEMPERATURE"); }
void CfgMsgPower1ErrAlarm() { alarmMsg("CfgMsgPower1ErrAlarm", 0, 2, 1, "POWER1 ERROR DETECT"); }
void CfgMsgPower1Recovered() { alarmMsg("CfgMsgPower1Recovered", 0, 2, 0, "POWER1 RECOVERED"); }
void CfgMsgPower2ErrAlarm() { alarmMsg("CfgMsgPower2ErrAlarm", 0, 3, 1, "POWER2 ERROR DETECT"); }
void CfgMsgPower2Recovered() { alarmMsg("CfgMsgPower2Recovered", 0, 3, 0, "POWER2 RECOVERED"); }
void CfgMsgPowerCutAlarm(const char* text) { alarmMsg("CfgMsgPowerCutAlarm", 0, 4, 1, text); }
void CfgMsgCardErrDetect(uint8_t slot, const char* text) {
  // A bad slot makes slotPort return -1, and alarmMsg then sends nothing.
  alarmMsg("CfgMsgCardErrDetect", slotPort("CfgMsgCardErrDetect", slot), 5, 1, text);
}
// Recovery has a type of its own (6) and is sent as raised; it does not clear type 5 with a 0.
void CfgMsgCardRecovered(uint8_t slot) {
  char text[32];
  std::snprintf(text, sizeof text, "SLOT %d RECOVERED", slot);
  alarmMsg("CfgMsgCardRecovered", slotPort("CfgMsgCardRecovered", slot), 6, 1, text);
}
void CfgMsgCardRecoveryFail(uint8_t slot) {
  char text[32];
  // Even slot 255 gives only 22 characters, so 32 bytes hold the text. It is formatted before the
  // slot is checked and simply dropped when the slot is refused.
  std::snprintf(text, sizeof text, "SLOT %d RECOVERY FAIL", slot);
  alarmMsg("CfgMsgCardRecoveryFail", slotPort("CfgMsgCardRecoveryFail", slot), 7, 1, text);
}
void CfgMsgTempSensorErrAlarm() { alarmMsg("CfgMsgTempSensorErrAlarm", 0, 8, 1, "Temperature Seneor Failure"); }
void CfgMsgHighTempAlarm() { alarmMsg("CfgMsgHighTempAlarm", 0, 9, 1, "HIGH TEMPERATURE"); }
void CfgMsgHighTempAlarmEnd() { alarmMsg("CfgMsgHighTempAlarmEnd", 0, 9, 0, "HIGH TEMPERATURE END"); }
