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
#include "messaging/CeConn.h"
#include "messaging/CeMsg.h"

namespace {

struct Field {
  const char* name;
  size_t offset;  // where the compiler put it
  size_t want;    // where the layout has it
};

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
#define AT(f, off) \
  Field { #f, offsetof(R, f), off }

const std::vector<Record>& records() {
  static const std::vector<Record> kRecords = {
      RECORD(CeMsgHead, kCeMsgHeadLen, AT(bodyLen, 0), AT(msgId, 4), AT(src, 8), AT(dest, 12), AT(param1, 16),
             AT(param2, 20), AT(rsv, 24)),
      RECORD(CeAuthRecord, kCeAuthLen, AT(entId, 0), AT(sysId, 4), AT(currTime, 8), AT(accessId, 12)),
      RECORD(GenShmRec, 12, AT(mUsed, 0), AT(mEle, 4), AT(mExtra, 8)),
      RECORD(GenShmUIdEle, 12, AT(mUsed, 0), AT(mEle, 4), AT(mExtra, 8)),
  };
  return kRecords;
}

TEST(Layout, EveryRecordHasItsSizeAndOffsets) {
  std::printf("host: %zu-bit pointers, long %zu, size_t %zu, time_t %zu, plain char %s\n", sizeof(void*) * CHAR_BIT,
              sizeof(long), sizeof(size_t), sizeof(time_t), std::is_signed<char>::value ? "signed" : "unsigned");
  for (const Record& r : records()) {
    std::string line = std::string(r.name) + " " + std::to_string(r.size) + ":";
    for (const Field& f : r.fields) line += " " + std::string(f.name) + "@" + std::to_string(f.offset);
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(r.size, r.want) << r.name;
    for (const Field& f : r.fields) EXPECT_EQ(f.offset, f.want) << r.name << "." << f.name;
  }
}

}  // namespace
