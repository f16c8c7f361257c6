// AVX2 form of the lane Montgomery exponentiation: four products per vector multiplication. The
// whole file is compiled for AVX2 (the target pragma gives each function the target attribute),
// so no build needs to assume it; callers reach it only when cpuid reports AVX2 and the operating
// system saves its registers.
#include "crypto/montgomery_lanes.h"
#include "crypto/simd_target.h"
#include "crypto/wipe.h"

#if QUOR_X86
#include <immintrin.h>

#include <cstdint>

QUOR_TARGET_BEGIN("avx2")

#include "crypto/montgomery_lanes_kernel.h"

namespace {

struct Avx2 {
  using V = __m256i;
  static constexpr unsigned kBits = 26;
  static constexpr unsigned kLanes = 4;
  static V Load(const uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void Store(uint64_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V Zero() { return _mm256_setzero_si256(); }
  static V Set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V Add(V a, V b) { return _mm256_add_epi64(a, b); }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V MulLow(V a, V b) { return _mm256_mul_epu32(a, b); }
  static void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, Ring& g) {
    LaneMul<Avx2>(r, a, b, g);
  }
  static void Sqr(uint64_t* r, const uint64_t* a, Ring& g) { LaneSqr<Avx2>(r, a, g); }
};

}  // namespace

QUOR_VECTOR_ENTRY bool MontLanesModExpAvx2(uint32_t* a, const uint32_t* b, const uint32_t* e,
                                           unsigned eBits, const uint32_t* m, unsigned n,
                                           uint32_t inv, const uint32_t* rrLanes) {
  return ScrubbedModExp<Avx2, ModExpScrubBytes<Avx2>() + 16>(VectorRegisters::Avx, a, b, e, eBits,
                                                             m, n, inv, rrLanes);
}

QUOR_TARGET_END

#else

bool MontLanesModExpAvx2(uint32_t*, const uint32_t*, const uint32_t*, unsigned, const uint32_t*,
                         unsigned, uint32_t, const uint32_t*) {
  return false;
}

#endif
