// Register accesses as control requests to the port-access driver: the request of each width,
// its input (port, then value) and the result taken from as many bytes as the driver returned.
#include <cstdint>

#include "cardapi/cardapi.h"
#include "crypto/byte_order.h"

namespace cardapi {

namespace {

// The request for a width character ('b', 'w' or 'd') in one direction; nullptr for another
// character.
const DeviceRequest* WidthRequest(char width, bool write) {
  const uint32_t bytes = width == 'b' ? 1 : width == 'w' ? 2 : width == 'd' ? 4 : 0;
  return ControlRequestOfWidth(bytes, write);
}

}  // namespace

int32_t PortDeviceRead(platform::Device device, char width, uint32_t port) {
  const DeviceRequest* request = WidthRequest(width, false);
  if (request == nullptr) return -1;
  uint8_t in[sizeof(KvtRequestInput)];
  StoreLe32(in, port);
  uint8_t out[4] = {};
  static_assert(sizeof out >= sizeof(KvtRequestOutput), "room for the widest read");
  uint32_t returned = 0;
  if (!platform::DeviceControl(device, request->code, in, request->inLen, out, request->outLen,
                               &returned)) {
    return -1;
  }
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

int32_t PortDeviceWrite(platform::Device device, char width, uint32_t port, uint32_t value) {
  const DeviceRequest* request = WidthRequest(width, true);
  if (request == nullptr) return 0;
  // The value in the request's width: the first `width` bytes of its little-endian form.
  uint8_t in[8];
  static_assert(sizeof in >= sizeof(KvtRequestInput), "room for the widest write");
  StoreLe32(in, port);
  StoreLe32(in + 4, value);
  uint32_t returned = 0;
  return platform::DeviceControl(device, request->code, in, request->inLen, nullptr, 0, &returned)
             ? 1
             : 0;
}

const char* DeviceFailureReason() { return platform::DeviceFailureReason(); }

}  // namespace cardapi
