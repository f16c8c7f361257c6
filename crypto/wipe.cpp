#include "crypto/wipe.h"

#include <cstring>

#include "crypto/simd_target.h"

#if !defined(__GNUC__)
namespace {
// Where there is no compiler barrier, memset is called through a pointer the compiler must read
// at run time, so it cannot know the call is a dead store.
void* (*const volatile WipeMemset)(void*, int, size_t) = std::memset;
}  // namespace
#endif

void SecureWipe(void* data, size_t len) {
  if (data == nullptr || len == 0) return;
#if QUOR_X86 && defined(_WIN32)
  // The memset of msvcrt, which mingw-w64 programs call, stores 64 KiB at a quarter of the speed
  // of the string store (which processors since the Pentium Pro run a cache line at a time), and
  // a short wipe at half of it. The memory clobber keeps the stores, as the barrier below does.
  __asm__ __volatile__("rep stosb" : "+D"(data), "+c"(len) : "a"(0) : "memory");
#elif defined(__GNUC__)
  std::memset(data, 0, len);
  // The empty statement takes the address and may read any memory: the compiler must assume the
  // zeros are looked at, so neither the memset nor its stores may be removed or sunk past here.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  WipeMemset(data, 0, len);
#endif
}
