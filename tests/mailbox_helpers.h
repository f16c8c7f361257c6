// Raw control requests and the byte-wise mailbox protocol, for tests that drive the card
// without the card layer.
#pragma once
#include <cstdint>

#include "crypto/byte_order.h"
#include "platform/platform.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"

// Word read of a register; -1 for a refused request, -2 for a wrong byte count.
inline int32_t ReadWord(platform::Device device, uint32_t port) {
  uint8_t in[4];
  StoreLe32(in, port);
  uint8_t out[4] = {};
  uint32_t returned = 0;
  if (!platform::DeviceControl(device, IOCTL_PORT_READ_WORD, in, 4, out, 4, &returned)) return -1;
  if (returned != 2) return -2;
  return LoadLe16(out);
}

inline bool WriteWord(platform::Device device, uint32_t port, uint16_t value) {
  uint8_t in[6];
  StoreLe32(in, port);
  StoreLe16(in + 4, value);
  uint32_t returned = 99;
  int ok = platform::DeviceControl(device, IOCTL_PORT_WRITE_WORD, in, 6, nullptr, 0, &returned);
  return ok == 1 && returned == 0;
}

// Polls a status half until its full bit equals `full`; returns the polls that saw the other
// state, or -1 when `limit` polls did not get there (or a read failed).
inline int PollsUntil(platform::Device device, uint32_t reg, bool full, int limit = 1000) {
  for (int polls = 0; polls < limit; ++polls) {
    int32_t status = ReadWord(device, reg);
    if (status < 0) return -1;
    if (((status & MAILBOX_FULL_BIT) != 0) == full) return polls;
  }
  return -1;
}

inline bool CardWrite(platform::Device device, uint16_t address, uint8_t value) {
  if (PollsUntil(device, REG_STATUS_OUT, false) < 0) return false;
  if (!WriteWord(device, REG_OUT_MAILBOX, CMD_WRITE | value)) return false;
  if (PollsUntil(device, REG_STATUS_OUT, false) < 0) return false;
  return WriteWord(device, REG_OUT_MAILBOX, address);
}

// The byte at `address`, or a negative value when a request failed or no reply came.
inline int32_t CardRead(platform::Device device, uint16_t address) {
  if (PollsUntil(device, REG_STATUS_OUT, false) < 0) return -1;
  if (!WriteWord(device, REG_OUT_MAILBOX, CMD_READ)) return -1;
  if (PollsUntil(device, REG_STATUS_OUT, false) < 0) return -1;
  if (!WriteWord(device, REG_OUT_MAILBOX, address)) return -1;
  if (PollsUntil(device, REG_STATUS_IN, true) < 0) return -1;
  int32_t reply = ReadWord(device, REG_IN_MAILBOX);
  return reply < 0 ? reply : reply & 0xFF;
}
