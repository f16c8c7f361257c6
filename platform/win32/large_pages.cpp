// Large pages on Windows: none for heap memory. The system's large pages need the lock-memory
// privilege, which an ordinary user does not hold, and memory allocated for them alone
// (VirtualAlloc with MEM_LARGE_PAGE), never the runtime's heap, so the hint has nothing to ask.
#include "platform/platform.h"

namespace platform {

size_t LargePageSize() { return 0; }

void HintLargePages(void* start, size_t len) {
  static_cast<void>(start);
  static_cast<void>(len);
}

}  // namespace platform
