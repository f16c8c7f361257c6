// The handle check that every operation on an open card begins with.
#include "cardapi/card_checks.h"

// The context named by `handle` when its card is open, or the code that refuses the handle. A
// handle naming no live context is refused like the value zero; it is never followed.
int32_t OpenedContext(const char* handle, CardContext** context) {
  CardContext* found = FindCardContext(handle);
  if (context != nullptr) *context = found;
  if (found == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrNullHandle;
  }
  if (found->opened == 0) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  return QuorOk;
}
