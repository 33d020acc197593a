// Fixtures of the line-message tests: line messages built byte by byte, a
// recording stand-in for the block-table sender with per-block reachability,
// and the process values put back between tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/GwLogCapture.h"
#include "common/GwTestUtil.h"
#include "log/ULogLimit.h"
#include "control/Tolv.h"
#include "control/TolvMain.h"
#include "control/TolvMsg.h"

namespace tolvtest {

using Bytes = std::vector<uint8_t>;

// A line message of bufLen bytes (len when 0) whose head says port, len, id
// and type; destination 0x30, source 0x22; payload zero.
inline Bytes lineMsg(uint8_t id, uint16_t port, uint16_t len, uint8_t type = 0, size_t bufLen = 0) {
  Bytes m(bufLen ? bufLen : len, 0);
  uint8_t head[12];
  MsgHeaderInit(head, port, len);
  head[8] = TFI_BLK_TOLV;
  head[9] = TFI_BLK_CALLB;
  head[10] = id;
  head[11] = type;
  for (size_t i = 0; i < 12 && i < m.size(); i++) m[i] = head[i];
  return m;
}

inline void put16(Bytes& m, size_t at, uint16_t v) {
  m[at] = static_cast<uint8_t>(v >> 8);
  m[at + 1] = static_cast<uint8_t>(v);
}

inline std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    snprintf(x, sizeof x, "%02X", c);
    s += x;
  }
  return s;
}

// One block message the queues handed to the block-table sender.
struct Sent {
  uint32_t index;
  uint32_t msgId;
  Bytes body;
};

// The recording sender: a block whose entry in up[] is false refuses.
struct SendRecorder {
  static inline std::vector<Sent> sent;
  static inline bool up[5] = {true, true, true, true, true};
  static int send(uint32_t index, const void* body, int len, uint32_t msgId) {
    if (index >= 5 || !up[index]) return 0;
    const uint8_t* b = static_cast<const uint8_t*>(body);
    sent.push_back(Sent{index, msgId, Bytes(b, b + len)});
    return 1;
  }
  static void reset() {
    sent.clear();
    for (bool& u : up) u = true;
  }
};

// Every test starts from the start-up values, with empty queues, the
// recording sender and the log in a file of its own.
struct LineMsgFixture : ::testing::Test {
  gwtest::TempDir dir;
  gwtest::SavedLog log;
  int savedLinkType = 0;
  void SetUp() override {
    log.redirect(dir.file("log"), LOG_INFO | LOG_MIN | LOG_MAJ | LOG_CRIT | LOG_DEB0 | LOG_DEB2 | ulog::FILE);
    uLogLimitSitesReset();  // a flood of one test does not hide the lines of the next
    TolvValuesSetDefaults();
    TolvMsgValuesSetDefaults();
    SlotCtlSetDefaults();
    SlotCardTypeSetDefaults();
    TolvTxQueuesReset();
    AlarmTxQueue.clear();
    SliMwParam = SliMwParamDefaults();
    TrkTimerParam = TrkTimerParamDefaults();
    DspToneDetParam = DspToneDetParamDefaults();
    DspEcEnable = 1;
    DspEcMode = 0;
    SendRecorder::reset();
    TolvBlkSend = SendRecorder::send;
    savedLinkType = MyLinkType;
  }
  void TearDown() override {
    TolvBlkSend = sendMsgtoBlk;
    MyLinkType = savedLinkType;
    TolvTxQueuesReset();
    AlarmTxQueue.clear();
    log.restore();
  }
  std::string logText() { return gwtest::readFile(dir.file("log")); }
  int logCount(const std::string& what) { return gwtest::countOf(logText(), what); }
};

}  // namespace tolvtest
