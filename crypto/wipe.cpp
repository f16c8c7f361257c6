#include "crypto/wipe.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>
#endif

void SecureWipe(void* data, size_t len) {
  if (data == nullptr || len == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(data, len);
#else
  explicit_bzero(data, len);
#endif
}
