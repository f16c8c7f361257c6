// The six control requests of the port-access device: device type 0x9C40, METHOD_BUFFERED.
// Input: the port as a 32-bit little-endian value, then for a write the value in the request's
// width. Reads answer with 1, 2 or 4 output bytes, writes with none. Shared by the library and
// the simulated driver, which must agree on them byte for byte.
#pragma once
#include <cstdint>

constexpr uint32_t IOCTL_PORT_READ_BYTE = 0x9C406400;
constexpr uint32_t IOCTL_PORT_READ_WORD = 0x9C406404;
constexpr uint32_t IOCTL_PORT_READ_DWORD = 0x9C406408;
constexpr uint32_t IOCTL_PORT_WRITE_BYTE = 0x9C40A40C;
constexpr uint32_t IOCTL_PORT_WRITE_WORD = 0x9C40A410;
constexpr uint32_t IOCTL_PORT_WRITE_DWORD = 0x9C40A414;

// Largest input, and largest output, of one control request that the device layer passes on and
// the driver service accepts. The largest real request needs 8 input bytes (a double-word write)
// and 4 output bytes (a double-word read); the margin keeps the bound clear of both.
constexpr uint32_t ControlRequestMaxBytes = 16;
static_assert(ControlRequestMaxBytes >= 8, "room for the largest real request");

// The exact input and output sizes of a request: the port, then for a write the value in the
// request's width; a read answers in its width, a write with nothing. False for any other code.
inline bool PortRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  switch (code) {
    case IOCTL_PORT_READ_BYTE:
      *inLen = 4, *outLen = 1;
      return true;
    case IOCTL_PORT_READ_WORD:
      *inLen = 4, *outLen = 2;
      return true;
    case IOCTL_PORT_READ_DWORD:
      *inLen = 4, *outLen = 4;
      return true;
    case IOCTL_PORT_WRITE_BYTE:
      *inLen = 5, *outLen = 0;
      return true;
    case IOCTL_PORT_WRITE_WORD:
      *inLen = 6, *outLen = 0;
      return true;
    case IOCTL_PORT_WRITE_DWORD:
      *inLen = 8, *outLen = 0;
      return true;
    default:
      return false;
  }
}
