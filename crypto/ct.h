// Constant-time building blocks: masks instead of branches, and the one place where a value
// derived from a secret is declared public (a digit count, a bit length, a yes/no about the
// shape of a key) so that a checker that follows secret data can be told about it.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(QUOR_CT_VALGRIND)
#include <valgrind/memcheck.h>
#endif

// Hides a value from the optimiser, so that a mask computed from it is not turned back into
// a branch.
template <typename T>
inline T CtBarrier(T x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));
#endif
  return x;
}

// All ones when x is nonzero, else zero.
template <typename T>
inline T CtNonzeroMask(T x) {
  constexpr unsigned kTop = sizeof(T) * 8 - 1;
  return static_cast<T>(0) - CtBarrier(static_cast<T>((x | (static_cast<T>(0) - x)) >> kTop));
}

// All ones when a == b, else zero.
template <typename T>
inline T CtEqualMask(T a, T b) {
  return static_cast<T>(~CtNonzeroMask(static_cast<T>(a ^ b)));
}

// a where mask is all ones, b where it is zero.
template <typename T>
inline T CtSelect(T mask, T a, T b) {
  return static_cast<T>(b ^ ((a ^ b) & mask));
}

// Marks bytes that were computed from secrets as public. A no-op in the library; the
// constant-time check builds the toolkit with QUOR_CT_VALGRIND, marks the secrets of a key as
// undefined for memcheck and lets it report every branch or address that depends on them.
inline void CtDeclassify(const void* data, size_t len) {
#if defined(QUOR_CT_VALGRIND)
  VALGRIND_MAKE_MEM_DEFINED(data, len);
#else
  (void)data;
  (void)len;
#endif
}
