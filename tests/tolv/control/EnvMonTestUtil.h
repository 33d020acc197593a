// Fixtures of the environment monitor and bring-up tests: the simulated
// board and I2C devices in a temporary system root, the virtual sleeper,
// the recording sender with the link check acknowledged (alarms go out at
// once), the monitor's start values, and a readable summary of what was sent.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TolvMsgTestUtil.h"
#include "control/TolvEnvMon.h"
#include "control/VaMem.h"
#include "platform/GwPath.h"
#include "platform/GwSimBoard.h"
#include "platform/GwSleep.h"

namespace tolvtest {

struct BoardFixture : LineMsgFixture {
  std::string savedRoot;
  GwVirtualSleepScope sleep;
  void SetUp() override {
    LineMsgFixture::SetUp();
    savedRoot = gwRoot();
    gwSetRoot(dir.path);
    ::mkdir(dir.file("GW").c_str(), 0755);
    ::mkdir(dir.file("GW/run").c_str(), 0755);
    ::mkdir(dir.file("tmp").c_str(), 0755);
    ASSERT_TRUE(gwSimBoard().attachTo(""));
    VaMemUnmapForTest();
    gwSetBoardBus(&gwSimBoard());
    VaMemInit();
    LinkChkAckFlag = 1;
    resetBoard();
  }
  // The board, the devices and the monitor back to their start values
  // (also between the cases of one test); the log stays.
  void resetBoard() {
    gwSimBoard().reset();
    SlotCtlSetDefaults();
    SlotCardTypeSetDefaults();
    AlarmLedShadow = 0xFF;
    EnvMon = TolvEnvMonState{};
    EnvMonVarInit();
    TempMonReset();
    PowerMonReset();
    PlovexMode = 0;
    FanMode = FAN_MODE_HIGH;
    ::unlink(dir.file("tmp/PLOVEX.ini").c_str());
    SendRecorder::sent.clear();
    sleep.clock.clear();
  }
  void TearDown() override {
    VaMemUnmapForTest();
    gwSetBoardBus(nullptr);
    gwSimBoard().attachTo("");
    gwSetRoot(savedRoot);
    LineMsgFixture::TearDown();
  }
  GwSimI2c& i2c() { return gwSimBoard().state()->i2c; }
  // Sets the tachometer count of fan input (controller, input).
  void fanCount(int ctl, int input, uint8_t count) {
    i2c().fan[ctl].regs[input] = count;
    i2c().fan[ctl].countSet[input] = 1;
  }
  // The values written to one register, in order.
  std::vector<uint32_t> writesTo(uint32_t addr) {
    std::vector<uint32_t> v;
    for (const auto& w : gwSimBoard().writes())
      if (w.addr == addr) v.push_back(w.value);
    return v;
  }
  // What was sent, one text per message: "45/<type>/<raised> <text>" for
  // an alarm, "49 <t> <f1> <f2> <f3>" for the cabinet status, else the id
  // in hex (and the port for slot reports).
  std::vector<std::string> sentSummary(bool withStatus = true) {
    std::vector<std::string> out;
    char b[320];
    for (const Sent& s : SendRecorder::sent) {
      const Bytes& m = s.body;
      if (m.size() < 12) continue;
      if (m[10] == TFI_TX_ALARM && m.size() >= 17) {
        std::string text(reinterpret_cast<const char*>(&m[16]), strnlen(reinterpret_cast<const char*>(&m[16]), m.size() - 16));
        snprintf(b, sizeof b, "45/%u/%u %s", m[11], m[12], text.c_str());
      } else if (m[10] == TFI_TX_CABINET_STATUS && m.size() >= 20) {
        if (!withStatus) continue;
        auto w = [&](int i) { return m[12 + 2 * i] << 8 | m[13 + 2 * i]; };
        snprintf(b, sizeof b, "49 %d %d %d %d", static_cast<int16_t>(w(0)), w(1), w(2), w(3));
      } else {
        snprintf(b, sizeof b, "%02X", m[10]);
      }
      out.push_back(b);
    }
    return out;
  }
  // The messages sent since the last call (without the cabinet status
  // when withStatus is false).
  std::vector<std::string> takeSent(bool withStatus = true) {
    std::vector<std::string> v = sentSummary(withStatus);
    SendRecorder::sent.clear();
    return v;
  }
};

}  // namespace tolvtest
