// The request checks of the C dispatch routine: the facts of the shared header, and the names an
// open may give.
#include "driver/backend.h"
#include "platform/port_requests.h"

int KvtRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  return PortRequestSizes(code, inLen, outLen) ? 1 : 0;
}

int KvtOpenNameAccepted(uint32_t nameBytes) { return nameBytes == 0 ? 1 : 0; }
