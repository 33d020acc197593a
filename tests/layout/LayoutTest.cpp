// The byte layout of every record that goes on the wire, into a file or
// into a mapping shared between processes: its size and the offset of each
// field, printed and checked on every host the tests run on (the 32-bit ARM
// board's layout must equal the development host's).
//
// Adding a record is one line in kRecords:
//   RECORD(Type, expected size, AT(field, offset), AT(field, offset), ...),
#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "containers/GenShm.h"
#include "containers/GenShmUId.h"
#include "control/Tolv.h"
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"
#include "platform/GwSimBoard.h"
#include "program/IpcMsg.h"
#include "quorb/Quorb.h"
#include "quorb/QuorbTemp.h"

namespace {

// One field's offset as compiled beside the offset it must have. AT fills it in the order name,
// offset, want, so the members must keep this order.
struct Field {
  const char* name;
  size_t offset;  // where the compiler put it
  size_t want;    // where the layout has it
};

// One record's compiled size and expected size with its checked fields. RECORD fills it by
// position, as AT does for Field.
struct Record {
  const char* name;
  size_t size;
  size_t want;
  std::vector<Field> fields;
};

// RECORD names the type once; AT then refers to it as R.
#define RECORD(T, size, ...)                                                  \
  [] {                                                                        \
    using R = T;                                                              \
    static_assert(std::is_standard_layout<R>::value, #T " has a fixed layout"); \
    return Record{#T, sizeof(R), size, {__VA_ARGS__}};                        \
  }()
// Works only inside RECORD, whose lambda declares R. The field name serves both as the printed
// text and as the offsetof argument, so the two cannot drift apart.
#define AT(f, off) \
  Field { #f, offsetof(R, f), off }

// Builds the table on the first call and returns the same one afterwards. Only listed fields are
// checked: one left out is noticed only if it shifts a later field or the size. Padding is listed
// by name too, so that a hole is a visible part of the layout. The offsets add up; in GwSimState,
// for example, ports starts at 128 and takes 3840 bytes, so log starts at 3968, and its 81920
// bytes put tsw at 85888. Changing one part moves everything behind it.
const std::vector<Record>& records() {
  static const std::vector<Record> kRecords = {
      RECORD(CeMsgHead, kCeMsgHeadLen, AT(bodyLen, 0), AT(msgId, 4), AT(src, 8), AT(dest, 12), AT(param1, 16),
             AT(param2, 20), AT(rsv, 24)),
      RECORD(CeAuthRecord, kCeAuthLen, AT(entId, 0), AT(sysId, 4), AT(currTime, 8), AT(accessId, 12)),
      RECORD(GenShmRec, 12, AT(mUsed, 0), AT(mEle, 4), AT(mExtra, 8)),
      RECORD(GenShmUIdEle, 12, AT(mUsed, 0), AT(mEle, 4), AT(mExtra, 8)),
      RECORD(KestoMsgHead, kKestoMsgHeadLen, AT(src, 0), AT(dst, 4), AT(seq, 8), AT(len, 12), AT(msg_id, 16),
             AT(link_num, 20)),
      RECORD(IpcLinkStatus, kIpcLinkStatusLen, AT(status, 0), AT(link_num, 4), AT(peer_ip, 8)),
      RECORD(TfiMsgHead, kTfiMsgHeadLen, AT(msgFlag, 0), AT(sysFlag, 1), AT(portNo, 2), AT(msgLen, 4), AT(reserved, 6),
             AT(dstBlk, 8), AT(srcBlk, 9), AT(msgId, 10), AT(msgType, 11)),
      RECORD(GwUpgradeRequest, 444, AT(BoardType, 0), AT(PrivateAddr, 4), AT(PrivatePort, 24), AT(PrivateProtocol, 28),
             AT(PublicAddr, 32), AT(PublicPort, 52), AT(PublicProtocol, 56), AT(HttpUser, 60), AT(HttpPassword, 124),
             AT(FtpUser, 188), AT(FtpPassword, 252), AT(File, 316)),
      RECORD(GwUpgradeResponse, 144, AT(BoardType, 0), AT(position, 4), AT(errType, 8), AT(Result, 12), AT(File, 13),
             AT(reserved, 141)),
      RECORD(GwBackupResponse, 144, AT(BoardType, 0), AT(position, 4), AT(errType, 8), AT(Result, 12), AT(File, 13),
             AT(reserved, 141)),
      RECORD(GwBackupRequest, 312, AT(PrivateAddr, 0), AT(PrivatePort, 20), AT(PrivateProtocol, 24), AT(PublicAddr, 28),
             AT(PublicPort, 48), AT(PublicProtocol, 52), AT(User, 56), AT(Password, 120), AT(File, 184)),
      RECORD(TempSensorInfo, 16, AT(check_interval, 0), AT(valid_min, 2), AT(normal_value, 4), AT(high_value, 6),
             AT(crit_value, 8), AT(valid_max, 10), AT(valid_threshold, 12), AT(reserved, 14)),
      RECORD(TfiTempReport, 20, AT(msgFlag, 0), AT(sysFlag, 1), AT(portNo, 2), AT(msgLen, 4), AT(reserved, 6),
             AT(dstBlk, 8), AT(srcBlk, 9), AT(msgId, 10), AT(msgType, 11), AT(temp, 12), AT(pad, 14)),
      RECORD(TfiAlarm, 272, AT(msgFlag, 0), AT(sysFlag, 1), AT(portNo, 2), AT(msgLen, 4), AT(reserved, 6),
             AT(dstBlk, 8), AT(srcBlk, 9), AT(msgId, 10), AT(almType, 11), AT(almLevel, 12), AT(pad, 13),
             AT(text, 14)),
      // The simulated board's file-backed mapping, shared between processes.
      RECORD(GwSimPort, 24, AT(hook, 0), AT(ring, 1), AT(polarity, 2), AT(loopCurrent, 3), AT(spare, 4),
             AT(digitHead, 5), AT(digitTail, 6), AT(pad, 7), AT(digits, 8)),
      RECORD(GwSimWrite, 20, AT(seq, 0), AT(addr, 4), AT(sec, 8), AT(usec, 12), AT(value, 16)),
      RECORD(GwSimFan, 12, AT(regs, 0), AT(countSet, 8), AT(fail, 10), AT(pad, 11)),
      RECORD(GwSimChipKnobs, 8, AT(fault, 0), AT(irq, 4)),
      RECORD(GwSimI2c, 72, AT(mux, 0), AT(muxFail, 1), AT(temperature, 2), AT(sensorPointer, 3), AT(sensorFail, 4),
             AT(openFail, 5), AT(powerFail, 6), AT(pad, 7), AT(fan, 8), AT(power, 32), AT(transfers, 64), AT(pad2, 68)),
      RECORD(GwSimState, 128 + 3840 + 81920 + 2 * 0x80000, AT(magic, 0), AT(version, 4), AT(size, 8), AT(boardOff, 12),
             AT(boardOffCount, 16), AT(logNext, 20), AT(pad, 24), AT(i2c, 32), AT(chips, 104), AT(pad3, 112), AT(ports, 128),
             AT(log, 3968), AT(tsw, 85888), AT(board, 85888 + 0x80000)),
  };
  return kRecords;
}

// Prints each record before checking it, so the output of two hosts can be compared line by line
// even when the checks pass.
TEST(Layout, EveryRecordHasItsSizeAndOffsets) {
  // These are the properties in which hosts commonly differ: the widths of pointers, long, size_t
  // and time_t, and whether plain char is signed. A field of such a type would change its size, or
  // its values, from one host to another.
  std::printf("host: %zu-bit pointers, long %zu, size_t %zu, time_t %zu, plain char %s\n", sizeof(void*) * CHAR_BIT,
              sizeof(long), sizeof(size_t), sizeof(time_t), std::is_signed<char>::value ? "signed" : "unsigned");
  for (const Record& r : records()) {
    // The line shows the compiled values, not the expected ones, for example "GwSimFan 12: regs@0
    // countSet@8 fail@10 pad@11".
    std::string line = std::string(r.name) + " " + std::to_string(r.size) + ":";
    for (const Field& f : r.fields) line += " " + std::string(f.name) + "@" + std::to_string(f.offset);
    std::printf("%s\n", line.c_str());
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every record that is
    // wrong.
    EXPECT_EQ(r.size, r.want) << r.name;
    // The size alone would not do: two fields of equal width could change places without altering
    // it.
    for (const Field& f : r.fields) EXPECT_EQ(f.offset, f.want) << r.name << "." << f.name;
  }
}

}  // namespace
