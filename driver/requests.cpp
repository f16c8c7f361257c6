// The request checks of the C dispatch routine: the facts of the shared header, and the names an
// open may give.
#include "driver/backend.h"
#include "platform/port_requests.h"

// A request is the same bytes whatever the pointer size of its sender and of the driver: a 32-bit
// program under WoW64 sends the x86-64 driver what it sends the 32-bit one, and the driver
// answers with the same byte counts. So the driver's buffers are bytes only (no pointer, no
// padding that a wider member would bring), exactly as large as the largest control request.
constexpr bool RequestBytesAreFixed() {
  uint32_t largestIn = 0, largestOut = 0;
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (!request.byDriver()) continue;
    largestIn = request.inLen > largestIn ? request.inLen : largestIn;
    largestOut = request.outLen > largestOut ? request.outLen : largestOut;
  }
  return alignof(KvtRequestInput) == 1 && alignof(KvtRequestOutput) == 1 &&
         sizeof(KvtRequestInput) == largestIn && sizeof(KvtRequestOutput) == largestOut;
}
static_assert(RequestBytesAreFixed(), "no request's layout depends on the pointer size");

int KvtRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  return PortRequestSizes(code, inLen, outLen) ? 1 : 0;
}

int KvtOpenNameAccepted(uint32_t nameBytes) { return nameBytes == 0 ? 1 : 0; }
