// The utility process's own tables: board position and archive name by
// system type, the request field reader, and the senders' refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quorb/Quorb.h"
#include "quorb/QuorbRequest.h"
#include "quorb/QuorbState.h"
#include "quorb/QuorbTestRoot.h"

namespace {

class Tables : public quorbtest::QuorbRoot {
 protected:
  // These globals outlive a test, so they go back to type 0 and position -1 here, and the board
  // one case picked does not reach the next test in the same process.
  void TearDown() override {
    g_MySystemType = 0;
    g_MyPosition = -1;
    QuorbRoot::TearDown();
  }
};

TEST_F(Tables, PositionBySystemType) {
  gwtest::writeFile(at("/GW/config/ecu_info"), "2\n");
  gwtest::writeFile(at("/GW/config/pru_info"), "3\n");
  gwtest::writeFile(at("/GW/config/vpu_info"), "5\n");
  // The 3 and 5 in the files come back unchanged for types 4, 5 and 6, 110, while type 3 gives 6
  // from ecu_info's 2, an offset of 4.
  struct {
    int type;
    int position;
  } cases[] = {{1, 0}, {2, 0}, {100, 0}, {3, 6}, {4, 3}, {5, 3}, {6, 5}, {110, 5}, {7, -1}, {200, -1}, {0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    g_MySystemType = c.type;
    EXPECT_EQ(quorbPositionOf(c.type), c.position);
  }
}

TEST_F(Tables, ArchiveNameBySystemType) {
  struct {
    int type;
    int position;
    // The name undoes that offset: type 3 at position 6 is E02, while type 4 at 3 stays S03.
    const char* name;  // "" for none
  } cases[] = {{1, 0, "log_NPU.tar.gz"}, {2, 0, "log_GWU.tar.gz"}, {100, 0, "log_GWU.tar.gz"},
               {3, 6, "log_E02.tar.gz"}, {4, 3, "log_S03.tar.gz"}, {5, 3, "log_S03.tar.gz"},
               {6, 1, "log_S01.tar.gz"}, {110, 12, "log_S12.tar.gz"}, {7, -1, ""}, {200, -1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    char out[128];
    // out is not set before the call, so the comparison after it also needs a terminated string
    // when the name is refused.
    EXPECT_EQ(quorbArchiveName("log_", c.type, c.position, out, sizeof(out)), *c.name ? 1 : 0);
    EXPECT_STREQ(out, c.name);
  }
  // A name that does not fit is no name.
  char small[8];
  // log_NPU.tar.gz takes 15 bytes with its terminator; in 8 bytes the result is empty, not cut
  // short.
  EXPECT_EQ(quorbArchiveName("log_", 1, 0, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(Tables, FieldsAreReadWithinThemselves) {
  char full[8];
  // With no zero byte in the field the reader still stops one short of its size: 8 bytes give 7
  // characters.
  std::memset(full, 'x', sizeof(full));
  EXPECT_EQ(quorbField(full, sizeof(full)), "xxxxxxx");
  char shortText[8] = "ab\0cd";
  EXPECT_EQ(quorbField(shortText, sizeof(shortText)), "ab");
  // A response's File keeps at most 127 characters and its last byte 0.
  GwUpgradeResponse r = quorbResponse(1, 0, std::string(200, 'f'));
  EXPECT_EQ(std::string(r.File), std::string(127, 'f'));
  EXPECT_EQ(r.reserved[0] | r.reserved[1] | r.reserved[2], 0);
}

TEST_F(Tables, SendersRefuseWhatTheyCannotSend) {
  struct {
    int index;
    // Both ends of the index range are refused on one kind of line; a valid index without a
    // connection has another.
    const char* line;
  } blk[] = {{4, "[sendMsgtoBlk] blk_id(4)is overflow"},
             {-1, "[sendMsgtoBlk] blk_id(-1)is overflow"},
             {QUORB_BLK_ACFGB, "[sendMsgtoBlk] Blk Conn(3)is NULL"}};
  for (const auto& c : blk) {
    SCOPED_TRACE(c.line);
    clearLog();
    EXPECT_EQ(sendMsgtoBlk(c.index, "x", 1, 0x01), 0);
    EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
  }
  clearLog();
  EXPECT_EQ(sendMsgtoExt(nullptr, "x", 1, 0x01, 5), 0);
  EXPECT_NE(logText().find("[sendMsgtoExt] connection is null"), std::string::npos);
  clearLog();
  EXPECT_EQ(SendLongTimeProcToPlsmb(1), 0);
  EXPECT_NE(logText().find("[SendLongTimeProcToPlsmb] PLSMB Conn is NULL"), std::string::npos);
}

}  // namespace
