// What the card layer's modules and the message layer share: the opened-handle check every
// operation on an open card begins with, the recording of a failure code in LastError, and the
// recovery of the card's identity token. None of them prints: the caller prints the diagnostic
// line, so that the line names the file of the operation that failed.
#pragma once
#include <cstdint>

#include "cardapi/context.h"
#include "cardapi/message_format.h"

namespace cardapi {

// Stores `code` as the last failure and returns it, so a failure site can `return Record(c)`.
inline int32_t Record(int32_t code) {
  LastError.store(code);
  return code;
}

// The context named by `handle` when its card is open, or the code that refuses the handle:
// 14 when it names no live context (refused like the value zero, never followed), 15 when the
// context is not opened. *context (when given) is set to the context found, nullptr for none.
int32_t OpenedContext(const char* handle, CardContext** context = nullptr);

// The sender's identity token of an open context: the first MessageTokenSize bytes of what the
// RSA block operation makes of the signed token under the token key, whatever length it
// reports. False, `token` untouched, when the operation fails. The operation's output is wiped.
bool RecoverIdentityToken(const CardContext& context, uint8_t token[MessageTokenSize]);

}  // namespace cardapi
