// On-hook caller ID of the 4-port FXS driver on the DXT models: the
// messages with their checksums, the pieces and their padding, every state
// and event, off-hook while sending, and the shortening of long fields.
#include <algorithm>

#include "CardDrv.h"
#include "DxtFixture.h"

namespace dxttest {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Takes the characters without a terminating zero, so the vector's size is the field length to
// send.
Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct DxtCid : Dxt {
  void SetUp() override {
    Dxt::SetUp();
    SliDrvReset4sli();
    for (int c = 0; c < 2; c++) DXT_TemplatesBuild(kSlot, static_cast<uint8_t>(c), 0, 8);
  }
  // Port 0: chip 0, channel 1.
  DxtChanRec& c0() { return DxtSlotState[kSlot][0].chan[1]; }
  Bytes msg(const DxtChanRec& c) { return Bytes(c.cidMsg, c.cidMsg + c.cidLen); }
  // The lengths are passed as uint8_t, so a field of more than 255 bytes would wrap to a wrong
  // length.
  void send(const Bytes& date, const Bytes& num, const Bytes& name) {
    SliCidSend(kSlot, 0, static_cast<uint8_t>(date.size()), date.data(), static_cast<uint8_t>(num.size()), num.data(),
               static_cast<uint8_t>(name.size()), name.data());
  }
  // Queues one chip event and runs the interrupt service at once, so its effects are complete on
  // return. Bit 1 asks for data, bit 0 reports an empty buffer.
  void cisEvent(uint16_t bits) {
    chip(0).pushEvent({0x0701, 0x0404, 0, bits});
    DXT_ChipIrqService(kSlot, 0);
  }
};

// A whole message, checksum included, adds up to 0 modulo 256. For the date "0101" the bytes
// before it add up to 0x14D, so the checksum is 0xB3.
int sum(const Bytes& m) {
  int s = 0;
  for (uint8_t v : m) s += v;
  return s & 0xFF;
}

TEST_F(DxtCid, MessagesAndChecksums) {
  // A number or name of one byte is a reason code and not text: 0xF0 becomes P, 0xF1 O, and the
  // other values used here C, even the printable 0x41. An empty date still gets its element (01
  // 00), while an empty number or name is left out.
  struct Case {
    const char* name;
    Bytes date, num, name_;
    Bytes want;  // without the checksum
  } cases[] = {
      {"date and number", b("12161530"), b("5551234"), {},
       [] {
         // The second byte counts the elements without the checksum: 2 + 8 for the date and 2 + 7
         // for the number make 19 = 0x13.
         Bytes w = {0x80, 0x13, 0x01, 0x08};
         for (char c : std::string("12161530")) w.push_back(static_cast<uint8_t>(c));
         w.push_back(0x02), w.push_back(0x07);
         for (char c : std::string("5551234")) w.push_back(static_cast<uint8_t>(c));
         return w;
       }()},
      {"reasons P and O", b("1216"), {0xF0}, {0xF1}, {0x80, 0x0C, 0x01, 0x04, '1', '2', '1', '6', 0x04, 0x01, 'P', 0x08, 0x01, 'O'}},
      {"reasons C", {}, {0xF2}, {0x41}, {0x80, 0x08, 0x01, 0x00, 0x04, 0x01, 'C', 0x08, 0x01, 'C'}},
      {"number and name", b("1"), b("12"), b("KIM"),
       {0x80, 0x0C, 0x01, 0x01, '1', 0x02, 0x02, '1', '2', 0x07, 0x03, 'K', 'I', 'M'}},
      {"reason number, name", b("1"), {0x99}, b("AB"), {0x80, 0x0A, 0x01, 0x01, '1', 0x04, 0x01, 'C', 0x07, 0x02, 'A', 'B'}},
      {"date only", b("0101"), {}, {}, {0x80, 0x06, 0x01, 0x04, '0', '1', '0', '1'}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DxtChanRec c{};
    int n = DxtCidMsgBuild(c, kSlot, 0, static_cast<uint8_t>(k.date.size()), k.date.data(),
                           static_cast<uint8_t>(k.num.size()), k.num.data(), static_cast<uint8_t>(k.name_.size()),
                           k.name_.data());
    Bytes got = msg(c);
    ASSERT_EQ(n, static_cast<int>(k.want.size()) + 1);
    EXPECT_EQ(Bytes(got.begin(), got.end() - 1), k.want);
    EXPECT_EQ(sum(got), 0);
  }
  EXPECT_EQ(DxtCidLevelCoef(0), 32767);
  // The coefficient is 32767 * 10^(-level / 20), rounded; level 96 gives 0.52 and so 1.
  EXPECT_EQ(DxtCidLevelCoef(15), 5827);
  EXPECT_EQ(DxtCidLevelCoef(96), 1);
}

TEST_F(DxtCid, LongFieldsAreShortenedNameFirst) {
  // The elements may fill 252 bytes, which with type, length and checksum makes 255. The name
  // shrinks first, down to 2, then the number down to 2, then the date: for 100/200/200 that is
  // 102 + 146 + 4 = 252. Two is the shortest length that still counts as text, as one byte is a
  // reason code.
  struct Case {
    int date, num, name;
    int wantDate, wantNum, wantName;
  } cases[] = {{16, 32, 53, 16, 32, 53}, {10, 200, 200, 10, 200, 36}, {100, 200, 200, 100, 144, 2},
               {255, 255, 255, 242, 2, 2}, {0, 0, 250, 0, 0, 248}};
  int cuts = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.date * 1000000 + k.num * 1000 + k.name);
    Bytes date(k.date, '1'), num(k.num, '2'), name(k.name, 'N');
    DxtChanRec c{};
    int n = DxtCidMsgBuild(c, kSlot, 0, static_cast<uint8_t>(k.date), date.data(), static_cast<uint8_t>(k.num),
                           num.data(), static_cast<uint8_t>(k.name), name.data());
    Bytes m = msg(c);
    EXPECT_LE(n, 255);
    EXPECT_EQ(sum(m), 0);
    EXPECT_EQ(m[1], n - 3);
    EXPECT_EQ(m[3], k.wantDate);
    // Skips type, length and the date element, and so points at the type byte of the next element;
    // its length follows.
    size_t at = 4 + k.wantDate;
    if (k.wantNum) {
      EXPECT_EQ(m[at + 1], k.wantNum);
      at += 2 + k.wantNum;
    }
    if (k.wantName) {
      EXPECT_EQ(m[at + 1], k.wantName);
    }
    bool cut = k.wantDate != k.date || k.wantNum != k.num || k.wantName != k.name;
    cuts += cut;
    // One log line per shortened message; the count runs on over the cases.
    EXPECT_EQ(logCount("CID message of"), cuts);
  }
}

TEST_F(DxtCid, TransmissionInPiecesToTheEnd) {
  send(b("12161530"), b("5551234"), {});
  // The sender is switched off before its coefficients change and on again after them. The first
  // coefficient, 0x16C3 = 5827, is the one for level 15.
  EXPECT_EQ(cmds(0), (Strings{"W 6/3/2 c1 L2 1000", "W 6/3/8 c1 L6 16C3 012C 0096", "W 6/3/2 c1 L2 9080"}));
  EXPECT_EQ(c0().cidBusy, 1);
  EXPECT_EQ(SliCidBusyGet(kSlot, 0), 1);
  EXPECT_EQ(c0().cidState, 1u);
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 CID TX - CID Coff Setting Complete."), 1);
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 CID TX - Send Trigger Success."), 1);
  clearCmds();
  cisEvent(0x0002);  // data request: 14 bytes
  cisEvent(0x0002);  // the last 8
  EXPECT_EQ(c0().cidState, 2u);
  cisEvent(0x0002);  // nothing left: taken, nothing sent
  cisEvent(0x0001);  // buffer empty: finished
  // A piece is a leading word plus up to 14 message bytes, so 22 bytes go as 14 and 8, with
  // lengths 16 and 10. The closing 5F is the checksum.
  EXPECT_EQ(cmds(0), (Strings{"W 6/3/9 c1 L16 0000 8013 0108 3132 3136 3135 3330 0207",
                              "W 6/3/9 c1 L10 0000 3535 3531 3233 345F", "W 6/3/2 c1 L2 3000"}));
  EXPECT_EQ(c0().cidBusy, 0);
  EXPECT_EQ(c0().cidState, 0u);
  EXPECT_EQ(logCount("CIS_REQ."), 3);
  EXPECT_EQ(logCount("CIS_BUF."), 1);
  // A piece of 7 bytes: LENGTH 10, word 0 bit 0, the last word padded.
  clearCmds();
  send(b("12161530"), b("555123"), {});  // 21 bytes
  cisEvent(0x0002);
  clearCmds();
  cisEvent(0x0002);
  ASSERT_EQ(cmds(0).size(), 1u);
  // The two digits between the compared parts are the checksum byte, which is left out; the 00
  // after it is the padding.
  EXPECT_EQ(cmds(0)[0].substr(0, 35), "W 6/3/9 c1 L10 0001 3535 3531 3233 ");
  EXPECT_EQ(cmds(0)[0].substr(37), "00");
}

TEST_F(DxtCid, EveryStateAndEvent) {
  // Events are 0 start, 1 data request, 2 buffer empty and 3 stop; states are 0 idle, 1 sending
  // and 2 all data handed over. Result 21 refuses an event without a change, also for numbers
  // outside 0..3. A stop while idle is accepted but sends nothing.
  struct Case {
    uint32_t state;
    int event;
    int result;
    uint32_t after;
    size_t sent;
  } cases[] = {
      {0, 0, 0, 1, 1},  {0, 1, 21, 0, 0}, {0, 2, 21, 0, 0}, {0, 3, 0, 0, 0},  {1, 0, 21, 1, 0}, {1, 1, 0, 1, 1},
      {1, 2, 0, 0, 1},  {1, 3, 0, 0, 1},  {2, 0, 21, 2, 0}, {2, 1, 0, 2, 0},  {2, 2, 0, 0, 1}, {2, 3, 0, 0, 1},
      {0, 7, 21, 0, 0}, {2, -1, 21, 2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.state << "/" << k.event);
    DxtChanRec& c = c0();
    // 40 bytes are more than one piece, so a data request in state 1 leaves a remainder and the
    // state stays 1.
    c.cidLen = 40;
    c.cidPos = 0;
    c.cidBusy = 1;
    c.cidState = k.state;
    c.hookState = 0;
    // Bit 13 is set beforehand, so a start or stop that has to clear it shows a visible change.
    uint16_t ctrlBefore = static_cast<uint16_t>(c.cidTemplates[kDxtCidCtrl][2] | kDxtCidCtrlEnd);
    c.cidTemplates[kDxtCidCtrl][2] = ctrlBefore;
    clearCmds();
    EXPECT_EQ(DXT_CidEvent(kSlot, 0, 1, k.event), k.result);
    EXPECT_EQ(c.cidState, k.after);
    EXPECT_EQ(cmds(0).size(), k.sent);
    uint16_t ctrl = c.cidTemplates[kDxtCidCtrl][2];
    // Busy ends here only when the buffer runs empty after all data. An empty buffer in state 1
    // comes too early: the sender stops, but busy stays set.
    EXPECT_EQ(c.cidBusy, k.state == 2 && k.event == 2 ? 0 : 1);
    // Bit 13: cleared by a start and a stop while sending, set by the
    // finish, kept by the stop after all data.
    bool end = ctrl & kDxtCidCtrlEnd;
    if ((k.state == 0 && k.event == 0) || (k.state == 1 && (k.event == 2 || k.event == 3))) {
      EXPECT_FALSE(end);
    }
    if (k.state == 2 && (k.event == 2 || k.event == 3)) {
      EXPECT_TRUE(end);
    }
    c.cidTemplates[kDxtCidCtrl][2] = kDxtCidCtrlBit12;  // as built
  }
  // A data request while off-hook stops the sender.
  DxtChanRec& c = c0();
  c.cidState = 1;
  c.hookState = 1;
  clearCmds();
  EXPECT_EQ(DXT_CidEvent(kSlot, 0, 1, 1), 0);
  EXPECT_EQ(c.cidState, 0u);
  EXPECT_EQ(cmds(0), Strings{"W 6/3/2 c1 L2 1000"});
}

TEST_F(DxtCid, OffHookWhileSendingAndStop) {
  send(b("12161530"), b("5551234"), b("CALLER NAME"));
  cisEvent(0x0002);
  clearCmds();
  chip(0).pushEvent({0x0701, 0x0104, 0, 0x0002});  // off-hook on port 0
  DXT_ChipIrqService(kSlot, 0);
  EXPECT_EQ(cmds(0), Strings{"W 6/3/2 c1 L2 1000"});  // sender off, bit 13 clear
  EXPECT_EQ(c0().cidState, 0u);
  // Off-hook ends the sending but not the busy mark, which stays until SliCidStop or a regular
  // finish clears it.
  EXPECT_EQ(c0().cidBusy, 1);
  // A new message stops the old one first.
  clearCmds();
  // Puts the port back on-hook by hand; with the off-hook state left, a data request would stop
  // the new message.
  c0().hookState = 0;
  send(b("0101"), {}, {});
  ASSERT_GE(cmds(0).size(), 2u);
  // The first switch-off ends the old message, the second is the one that opens a transmission.
  EXPECT_EQ(cmds(0)[0], "W 6/3/2 c1 L2 1000");
  EXPECT_EQ(cmds(0)[1], "W 6/3/2 c1 L2 1000");
  SliCidStop(kSlot, 0);
  EXPECT_EQ(c0().cidBusy, 0);
  EXPECT_EQ(c0().cidState, 0u);
  // Bit 11: on and off; a turn-on clears it.
  SliCidsOn(kSlot, 0);
  EXPECT_TRUE(c0().cidTemplates[kDxtCidCtrl][2] & kDxtCidCtrlCids);
  SliCidsOff(kSlot, 0);
  EXPECT_FALSE(c0().cidTemplates[kDxtCidCtrl][2] & kDxtCidCtrlCids);
  SliCidsOn(kSlot, 0);
  send(b("0101"), {}, {});
  EXPECT_FALSE(c0().cidTemplates[kDxtCidCtrl][2] & kDxtCidCtrlCids);
  // A sender that cannot be reached: the coefficient line and nothing started.
  SliCidStop(kSlot, 0);
  chip(0).roomStuck = true;
  send(b("0101"), {}, {});
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 CID COEF Setting Fail."), 1);
  EXPECT_EQ(logCount("[DXT] SLOT:1 CHIP:0 CH:1 CID SEND - CID COEF Setting Error. err:0x1F"), 1);
  // Busy must not stay set after a failed start, since no buffer event would come to clear it.
  EXPECT_EQ(c0().cidBusy, 0);
}

}  // namespace
}  // namespace dxttest
