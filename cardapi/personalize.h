// Writing personal data into an open card's memory through the direct port and verifying it by
// reading it back through the mailbox. Internal interface of the card layer; no exported
// function calls it. The context needs its card's port base (SetCardPortBase).
//
// Both overwrite parts of key set 1: the identity takes the place of its signed token, so the
// set no longer yields its identity token, and the derived key replaces its message key.
#pragma once
#include <cstdint>

#include "cardapi/card_protocol.h"

namespace cardapi {

constexpr int32_t IdentityTextMax = 16;      // characters of an identity text
constexpr uint32_t IdentityAddress = 0;      // key set 1's signed token
constexpr int32_t IdentityWriteSize = 128;   // the identity, then zeros to the end of the token
constexpr int32_t KeyInputSize = 256;        // the two texts together, zero-filled
constexpr uint32_t DerivedKeyAddress = 128;  // key set 1's message key
constexpr int32_t DerivedKeySize = 16;
static_assert(IdentityAddress + IdentityWriteSize == DerivedKeyAddress &&
                  DerivedKeyAddress == KeySetBase(1) + MessageKeyOffset,
              "the identity fills the signed token; the key lands on the message key");

// Writes the identity text, zero-filled to 128 bytes, at card memory 0 and checks the first 16
// bytes read back. 0; 14 / 15 (handle names no context / context not opened); 8 (text longer
// than 16 characters, or none; nothing sent); 9 (read back differs); or the failed transfer's
// code (3, 4, 15 from the write, 4 or 15 from the read-back). Every failure prints a diagnostic
// line; 8 and 9 are recorded in LastError. Nothing is undone after a failed read-back.
int32_t WriteCardIdentity(const char* handle, const char* identity);

// Writes MD5 of the 256-byte key input (the first text, the second right behind it, zeros to
// the end) at card memory 128 and checks it read back. The key depends only on the two texts
// put together. 0; 14 / 15; 7 (texts together longer than 256 characters, or one missing;
// nothing sent); 10 (read back differs); or the failed transfer's code. Diagnostics and
// LastError as for WriteCardIdentity (7 and 10 recorded).
int32_t WriteCardDerivedKey(const char* handle, const char* first, const char* second);

}  // namespace cardapi
