// Opens arbitrary text with arbitrary capacities on a simulated card: nothing may crash, leak or
// touch memory outside the buffers.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_card.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"

namespace {

IsolatedIpcNames g_names("decrypt-fuzz");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCard* card = new FuzzCard;
  // The first two bytes choose the capacity, the rest is the text.
  int32_t capacity = 0;
  if (size >= 2) {
    capacity = (data[0] | (data[1] << 8)) % 20000;
    data += 2;
    size -= 2;
  }
  std::vector<uint8_t> plain(static_cast<size_t>(capacity) + 1);
  uint8_t token[QUOR_TOKEN_SIZE];
  int32_t plainLen = capacity, tokenLen = 0;
  int32_t rc =
      QuorDecryptMessageV21(card->handle, reinterpret_cast<const char*>(data),
                            static_cast<int32_t>(size), plain.data(), &plainLen, token, &tokenLen);
  if (rc != 0 && rc != 11) std::abort();
  if (rc == 0 && (plainLen < 0 || plainLen > capacity)) std::abort();
  if (rc != 0 && plainLen != capacity) std::abort();
  return 0;
}
