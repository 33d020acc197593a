// I2C device functions of Tolv and Quorb: each device function opens the
// bus, forces the slave address, makes one SMBus transfer and closes the
// descriptor again, on every path. The bus itself is the platform's I2C
// seam (GwI2cBus.h): i2c-dev on the board, simulated devices elsewhere.
//
// A multiplexer selection and the transfers that depend on it belong
// together: callers hold a GwI2cLock across them and select their own
// branch inside it (another process may have left a different one).
#pragma once
#include <linux/i2c.h>

#include <cstdint>

#include "platform/GwI2cBus.h"

// The texts that differ between the two programs (Tolv is the default).
enum class HwI2cTexts { Tolv, Quorb };
void HwI2cSetTexts(HwI2cTexts texts);

// ioctl I2C_SMBUS with {read_write, command, size, data}: its result.
int HwI2cSmbusAccess(int fd, uint8_t read_write, uint8_t command, int size, union i2c_smbus_data* data);
// I2C_SLAVE_FORCE when force is non-zero, else I2C_SLAVE: 0, or -errno.
int HwI2cSetSlaveAddr(int fd, int address, int force);
// Opens /dev/i2c-0: the descriptor, or -1.
int HwI2cOpen();
// Send byte `pointer` to the sensor 0x49: 0, or -1.
int HwI2cSelectPointer(uint8_t pointer);
// Read word data: first byte in bits 0-7, second in 8-15; -1 on failure.
int HwI2cReadWord(int address, uint8_t reg);
// Write word data (low byte first): 0, or -1.
int HwI2cWriteWord(int address, uint8_t reg, int value);
// Read byte data: 0..255, or -1.
int HwI2cReadByte(int address, uint8_t reg);
// Write byte data: 0, or -1.
int HwI2cWriteByte(int address, uint8_t reg, uint8_t value);
// Send byte `control` to the multiplexer 0x70: 0, or -1.
int HwI2cMuxSelect(uint8_t control);

constexpr int kHwI2cMuxAddr = 0x70;
constexpr int kHwI2cSensorAddr = 0x49;
constexpr int kHwI2cFanAddr = 0x1B;
constexpr int kHwI2cPowerAddr = 0x40;
constexpr uint8_t kHwI2cBranchSensor = 0x02;
constexpr uint8_t kHwI2cBranchFan1 = 0x04;
constexpr uint8_t kHwI2cBranchFan2 = 0x08;
