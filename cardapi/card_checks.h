// Checks and records the card layer's modules share: the opened-handle check every operation on
// an open card begins with, and the recording of a failure code in LastError. Internal to the
// card layer.
#pragma once
#include <cstdint>

#include "cardapi/context.h"

// Stores `code` as the last failure and returns it, so a failure site can `return Record(c)`.
inline int32_t Record(int32_t code) {
  LastError.store(code);
  return code;
}

// The context named by `handle` when its card is open, or the code that refuses the handle:
// 14 when it names no live context (refused like the value zero, never followed), 15 when the
// context is not opened; either with a diagnostic line. *context (when given) is set to the
// context found, nullptr for none.
int32_t OpenedContext(const char* handle, CardContext** context = nullptr);
