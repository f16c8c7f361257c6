// SSE2 form of the lane Montgomery exponentiation: two products per vector multiplication. The
// whole file is compiled for SSE2 (the target pragma gives each function the target attribute),
// so a 32-bit build that does not assume SSE2 elsewhere still loads and runs on any x86; callers
// reach it only when cpuid reports SSE2.
#include "crypto/montgomery_lanes.h"
#include "crypto/simd_target.h"
#include "crypto/wipe.h"

#if QUOR_X86
#include <emmintrin.h>

#include <cstdint>

QUOR_TARGET_BEGIN("sse2")

#include "crypto/montgomery_lanes_kernel.h"

namespace {

struct Sse2 {
  using V = __m128i;
  static constexpr unsigned kBits = 26;
  static constexpr unsigned kLanes = 2;
  static V Load(const uint64_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void Store(uint64_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static V Zero() { return _mm_setzero_si128(); }
  static V Set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static V Add(V a, V b) { return _mm_add_epi64(a, b); }
  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V MulLow(V a, V b) { return _mm_mul_epu32(a, b); }
  static void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, Ring& g) {
    LaneMul<Sse2>(r, a, b, g);
  }
  static void Sqr(uint64_t* r, const uint64_t* a, Ring& g) { LaneSqr<Sse2>(r, a, g); }
};

}  // namespace

QUOR_VECTOR_ENTRY bool MontLanesModExpSse2(uint32_t* a, const uint32_t* b, const uint32_t* e,
                                           unsigned eBits, const uint32_t* m, unsigned n,
                                           uint32_t inv, const uint32_t* rrLanes) {
  return ScrubbedModExp<Sse2, ModExpScrubBytes<Sse2>() + 32>(VectorRegisters::Sse, a, b, e, eBits,
                                                             m, n, inv, rrLanes);
}

QUOR_TARGET_END

#else

bool MontLanesModExpSse2(uint32_t*, const uint32_t*, const uint32_t*, unsigned, const uint32_t*,
                         unsigned, uint32_t, const uint32_t*) {
  return false;
}

#endif
