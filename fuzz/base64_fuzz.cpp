// Base64 decoding of arbitrary text into exactly the room the decoder documents (3 bytes per
// group of 4 characters): no write beyond it, a refusal leaves the count alone, and what decodes
// encodes back to text that decodes to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const size_t room = static_cast<size_t>(Base64DataRoom(size));
  // Exactly the room on the heap, so that the sanitizer sees a byte written past it.
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[room]);
  int length = -7;
  int rc = Base64Decode(decoded.get(), &length, text, static_cast<uint32_t>(size));
  if (rc != 0) {
    if (rc != Base64ErrText || length != -7) std::abort();
    return 0;
  }
  if (length < 0 || static_cast<size_t>(length) > room) std::abort();

  const size_t encodedSize = static_cast<size_t>(Base64TextLength(static_cast<uint64_t>(length)));
  std::unique_ptr<char[]> encoded(new char[encodedSize + 1]);
  int encodedLength = -1;
  Base64Encode(encoded.get(), &encodedLength, decoded.get(), static_cast<uint32_t>(length));
  if (encodedLength < 0 || static_cast<size_t>(encodedLength) != encodedSize) std::abort();
  // Strict decoding takes whole groups only, so the text had the encoded length.
  if (encodedSize != size) std::abort();

  std::unique_ptr<uint8_t[]> again(new uint8_t[room]);
  int againLength = -1;
  if (Base64Decode(again.get(), &againLength, encoded.get(), static_cast<uint32_t>(encodedSize)) !=
          0 ||
      againLength != length || std::memcmp(again.get(), decoded.get(), length) != 0) {
    std::abort();
  }
  return 0;
}
