// VXT channel gain: levels from the selected gain tables, records in
// 1/divisor dB turned into the chip's Q15 factors, and the console form.
#include <cstring>

#include "CardCli.h"
#include "log/ULog.h"
#include "vxt_drv.h"

namespace {
constexpr VxtGainRecord kDefaultGain = {-30, 2, 10};
constexpr int64_t kLog2Of10Over20 = 2786640;        // 2^24 x log2(10) / 20
constexpr int64_t kRxOffset = 1562119, kTxOffset = 11680641;  // in units of 2^-24
constexpr int64_t kOne = 0x1000000;
constexpr int64_t kFactorCap = 0x20000;  // beyond this the factor only saturates
}  // namespace

int32_t Q15Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b + 0x4000) >> 15);
}

// 2^(n / 2^24) as f x (1 + x + x^2/2 + x^3/6 + x^4/24) with x = n' ln 2 for
// the fraction n' in [-1/2, 1/2). The exponent and the power of two are
// held in 64 bits, so that no gain can overflow them.
uint16_t DbToLinearQ15(int16_t gain, uint16_t divisor, int direction) {
  int64_t e = gain * kLog2Of10Over20;
  if (divisor > 1) e /= divisor;
  int64_t n = e - (direction == 0 ? kRxOffset : kTxOffset);
  int64_t f = 0x8000;
  while (n > 0x7FFFFF) {
    n -= kOne;
    if (f < kFactorCap) f <<= 1;
  }
  while (n < -0x800000) {
    n += kOne;
    f >>= 1;
  }
  const int32_t m = static_cast<int32_t>(n);
  const int32_t x = Q15Mul(m >> 9, 22713);
  const int32_t x2 = Q15Mul(x, x >> 1);
  const int32_t x3 = Q15Mul(x2, Q15Mul(x, 10923));
  const int32_t x4 = Q15Mul(x3, x >> 2);
  const int64_t r = (f * (x + x2 + x3 + x4 + 0x8000) + 0x4000) >> 15;
  return r > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(r);
}

int SliGainApply40sli(uint8_t chip, uint8_t chan, const VxtGainRecord* rec) {
  if (chip >= kVxtChips || chan >= kVxtChannels) return VXT_ERR_GAIN_RANGE;
  uint16_t div = rec->unitDivisor;
  if (div > 1 && div % 10) return VXT_ERR_GAIN_UNIT;
  if (div == 0) div = 1;
  if (rec->rxGain / div > 0 || rec->txGain / div < -4) return VXT_ERR_GAIN_RANGE;
  const uint16_t rx = DbToLinearQ15(rec->rxGain, div, 0);
  // -txGain of -32768 does not fit 16 bits; only a divisor that lets it
  // through the range check above would meet it, and such a gain is 0 dB.
  const int16_t negTx = rec->txGain == INT16_MIN ? 0 : static_cast<int16_t>(-rec->txGain);
  const uint16_t tx = DbToLinearQ15(negTx, div, 1);
  if ((rx | tx) & 0x8000) return VXT_ERR_GAIN_RANGE;
  VxtLineTemplates& t = VxtChips[chip].line[chan];
  uint32_t copy[2] = {t.gain[0], static_cast<uint32_t>(tx) << 16 | rx};
  int r = VxtCmdSend(chip, copy, 4, nullptr, 0);
  if (r == VXT_OK) {
    memcpy(t.gain, copy, sizeof copy);
    t.gainRec = *rec;
  }
  return r;
}

void SliGainSet40sli(uint8_t, uint8_t port, uint8_t txLevel, uint8_t rxLevel) {
  int chip, chan;
  if (!VxtPortMap(port, &chip, &chan)) return;
  VxtGainRecord rec = kDefaultGain;
  if (txLevel >= kVxtGainLevels || rxLevel >= kVxtGainLevels) {
    ULOG(LOG_DEB2, APP, "[SP] Gain Level Parameter Error. Default Gain Level Set.");
  } else if (!VxtGainTx || !VxtGainRx) {
    ULOG(LOG_DEB2, APP, "[VXT] No Gain Level Table Selected. Default Gain Level Set.");
  } else {
    rec = {static_cast<int16_t>(VxtGainRx[rxLevel] & 0xFFFF), static_cast<int16_t>(VxtGainTx[txLevel] & 0xFFFF), 10};
  }
  if (SliGainApply40sli(static_cast<uint8_t>(chip), static_cast<uint8_t>(chan), &rec))
    ULOG(LOG_DEB2, APP, "[VXT] CHIP:%02X CH:%02X Gain Setting Error.", chip, chan);
}

void SliGainCmd40sli(uint8_t slot, uint8_t port, int txGain, int rxGain) {
  int chip, chan;
  if (!VxtPortMap(port, &chip, &chan)) {
    CardCliLine("Port input error");
    return;
  }
  // A gain beyond 16 bits is outside the chip's range, not a wrapped value.
  int r = VXT_ERR_GAIN_RANGE;
  if (txGain >= INT16_MIN && txGain <= INT16_MAX && rxGain >= INT16_MIN && rxGain <= INT16_MAX) {
    VxtGainRecord rec = {static_cast<int16_t>(rxGain), static_cast<int16_t>(txGain), 10};
    r = SliGainApply40sli(static_cast<uint8_t>(chip), static_cast<uint8_t>(chan), &rec);
  }
  if (r == VXT_ERR_GAIN_RANGE)
    CardCliLine("Gain Input Error. -40 <= txGain, rxGain <= 0");
  else if (r)
    CardLogLine(LOG_DEB2, "[VXT] CHIP:%02X CH:%02X Gain Setting Error.", chip, chan);
  else
    CardCliLine("SLOT:%d PORT:%d Gain Set Success", slot, port);
}
