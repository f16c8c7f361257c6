// Register accesses as control requests to the port-access driver: the request of each width,
// its input (port, then value) and the result taken from as many bytes as the driver returned.
#include <cstdint>

#include "cardapi/cardapi.h"
#include "crypto/byte_order.h"

namespace {

// Control code and value width for a width character; false for none of the three.
bool WidthRequest(char width, bool write, uint32_t* code, uint32_t* bytes) {
  switch (width) {
    case 'b':
      *code = write ? IOCTL_PORT_WRITE_BYTE : IOCTL_PORT_READ_BYTE;
      *bytes = 1;
      return true;
    case 'w':
      *code = write ? IOCTL_PORT_WRITE_WORD : IOCTL_PORT_READ_WORD;
      *bytes = 2;
      return true;
    case 'd':
      *code = write ? IOCTL_PORT_WRITE_DWORD : IOCTL_PORT_READ_DWORD;
      *bytes = 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t PortDeviceRead(PlatDevice device, char width, uint32_t port) {
  uint32_t code, bytes;
  if (!WidthRequest(width, false, &code, &bytes)) return -1;
  uint8_t in[4];
  StoreLe32(in, port);
  uint8_t out[4] = {};
  uint32_t returned = 0;
  if (!PlatDeviceControl(device, code, in, sizeof in, out, bytes, &returned)) return -1;
  switch (returned) {
    case 1:
      return out[0];
    case 2:
      return LoadLe16(out);
    case 4:
      // All 32 bits, so a value with the top bit set reads as negative, -1 included.
      return static_cast<int32_t>(LoadLe32(out));
    default:
      return -1;
  }
}

int32_t PortDeviceWrite(PlatDevice device, char width, uint32_t port, uint32_t value) {
  uint32_t code, bytes;
  if (!WidthRequest(width, true, &code, &bytes)) return 0;
  // The value in the request's width: the first `bytes` bytes of its little-endian form.
  uint8_t in[8];
  StoreLe32(in, port);
  StoreLe32(in + 4, value);
  uint32_t returned = 0;
  return PlatDeviceControl(device, code, in, 4 + bytes, nullptr, 0, &returned) ? 1 : 0;
}
