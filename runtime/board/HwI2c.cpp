#include "board/HwI2c.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "log/ULog.h"
#include "platform/GwPath.h"

namespace {
std::atomic<HwI2cTexts> gTexts{HwI2cTexts::Tolv};

bool quorb() { return gTexts.load(std::memory_order_relaxed) == HwI2cTexts::Quorb; }

// Opens the bus and forces the slave address; the descriptor, or -1 (the
// descriptor then closed).
int openAt(int address) {
  int fd = HwI2cOpen();
  if (fd < 0) return -1;
  if (HwI2cSetSlaveAddr(fd, address, 1) < 0) {
    gwI2cBus().close(fd);
    return -1;
  }
  return fd;
}

// One transfer to `address` on a descriptor of its own. The transfer's
// result; -2 when the bus could not be opened or the address set.
int transfer(int address, uint8_t rw, uint8_t command, int size, union i2c_smbus_data* data) {
  int fd = openAt(address);
  if (fd < 0) return -2;
  int rc = HwI2cSmbusAccess(fd, rw, command, size, data);
  gwI2cBus().close(fd);
  return rc;
}
// transfer() for the device functions: 0, or -1 after writing `failText`
// on standard error when the transfer itself failed.
int checked(int address, uint8_t rw, uint8_t command, int size, union i2c_smbus_data* data, const char* failText) {
  int rc = transfer(address, rw, command, size, data);
  if (rc == -2) return -1;
  if (rc < 0) {
    fputs(failText, stderr);
    return -1;
  }
  return 0;
}
}  // namespace

void HwI2cSetTexts(HwI2cTexts texts) { gTexts.store(texts); }

int HwI2cSmbusAccess(int fd, uint8_t read_write, uint8_t command, int size, union i2c_smbus_data* data) {
  return gwI2cBus().smbus(fd, read_write, command, size, data);
}

int HwI2cSetSlaveAddr(int fd, int address, int force) {
  if (gwI2cBus().setSlave(fd, address, force != 0) < 0) {
    int e = errno;
    fprintf(stderr, "Error: Could not set address to 0x%02x: %s\n", address, strerror(e));
    return -e;
  }
  return 0;
}

int HwI2cOpen() {
  std::string dev = gwPath("/dev/i2c-0");
  int fd = gwI2cBus().open(dev.c_str());
  if (fd < 0) {
    ULOG(LOG_MIN, APP, "Error: Could not open i2c device driver");
    return -1;
  }
  return fd;
}

int HwI2cSelectPointer(uint8_t pointer) {
  // A failed selection is a failure for the reader that relies on it.
  return checked(kHwI2cSensorAddr, I2C_SMBUS_WRITE, pointer, I2C_SMBUS_BYTE, nullptr,
                 quorb() ? "Warning - Select Pointer failed\n" : "Warning - device select write failed\n");
}

int HwI2cReadWord(int address, uint8_t reg) {
  union i2c_smbus_data data;
  data.word = 0;
  if (checked(address, I2C_SMBUS_READ, reg, I2C_SMBUS_WORD_DATA, &data,
              quorb() ? "Error: Read Word failed\n" : "Error: Read failed\n") < 0)
    return -1;
  return data.word & 0xFFFF;
}

int HwI2cWriteWord(int address, uint8_t reg, int value) {
  union i2c_smbus_data data;
  data.word = static_cast<uint16_t>(value & 0xFFFF);
  return checked(address, I2C_SMBUS_WRITE, reg, I2C_SMBUS_WORD_DATA, &data,
                 quorb() ? "Error: Write Word failed\n" : "Error: Write failed\n");
}

int HwI2cReadByte(int address, uint8_t reg) {
  union i2c_smbus_data data;
  data.byte = 0;
  if (checked(address, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data, "Error: Read failed\n") < 0) return -1;
  return data.byte;
}

int HwI2cWriteByte(int address, uint8_t reg, uint8_t value) {
  union i2c_smbus_data data;
  data.byte = value;
  return checked(address, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data, "Error: Write failed\n");
}

int HwI2cMuxSelect(uint8_t control) {
  int rc = transfer(kHwI2cMuxAddr, I2C_SMBUS_WRITE, control, I2C_SMBUS_BYTE, nullptr);
  if (rc == -2) return -1;
  if (rc < 0) {
    if (quorb())
      ULOG(LOG_MIN, APP, "Warning - Select failed");
    else
      ULOG(LOG_MIN, APP, "Warning - write failed");
    return -1;
  }
  return 0;
}
