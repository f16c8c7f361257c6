// The request facts of the shared header, for the C dispatch routine.
#include "driver/backend.h"
#include "platform/port_requests.h"

int KvtRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  return PortRequestSizes(code, inLen, outLen) ? 1 : 0;
}
