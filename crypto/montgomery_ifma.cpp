// AVX-512 IFMA form of the lane Montgomery exponentiation: limbs of 52 bits, eight to a vector,
// multiplied by the 52-bit multiply-add, whose low and high halves go to a column and the next.
// The whole file is compiled for AVX-512F and IFMA (the target pragma gives each function the
// target attribute), so no build needs to assume them; callers reach it only when cpuid reports
// them and the operating system saves the 512-bit registers.
#include "crypto/montgomery_lanes.h"
#include "crypto/simd_target.h"
#include "crypto/wipe.h"

#if QUOR_X86
#include <immintrin.h>

#include <cstdint>

QUOR_TARGET_BEGIN("avx512f,avx512ifma")

#include "crypto/montgomery_ifma_carry.h"
#include "crypto/montgomery_lanes_kernel.h"

namespace {

// The unmasked forms of some intrinsics start from an undefined vector, which GCC 12 reports as
// uninitialized; their zero-masked forms over every lane are the same instructions.
constexpr __mmask8 kAll = 0xFF;

struct Ifma {
  static constexpr unsigned kBits = 52;
  static constexpr unsigned kLanes = 8;

  static void Sqr(uint64_t* r, const uint64_t* a, Ring& g) { Mul(r, a, a, g); }

  // The limbs of the longest modulus fit three vectors; lanes from `limbs` on are read as zero.
  // Writes 24 limbs of r (the arrays of the kernel have room for them).
  static void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, Ring& g) {
    static_assert(MontLanesLimbs(MontLanesMaxWords) <= 3 * kLanes, "three vectors of limbs");
    const unsigned limbs = g.limbs;
    const uint64_t* m = g.m + kLanes;
    auto lanes = [limbs](unsigned from) -> __mmask8 {
      return from >= limbs ? 0 : limbs - from >= 8 ? 0xFF : (1u << (limbs - from)) - 1;
    };
    const __mmask8 k0 = lanes(0), k1 = lanes(8), k2 = lanes(16);
    const __m512i b0 = _mm512_maskz_loadu_epi64(k0, b), b1 = _mm512_maskz_loadu_epi64(k1, b + 8),
                  b2 = _mm512_maskz_loadu_epi64(k2, b + 16);
    const __m512i m0 = _mm512_maskz_loadu_epi64(k0, m), m1 = _mm512_maskz_loadu_epi64(k1, m + 8),
                  m2 = _mm512_maskz_loadu_epi64(k2, m + 16);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i inv = _mm512_set1_epi64(static_cast<long long>(g.k0));
    // Lane j of t0, t1, t2 holds column i + j of row i's sums. Every product is formed into a
    // zero vector and added after, so that the sums' own chain from row to row is additions, and
    // only the choice of y (a multiply-add, a broadcast and a multiply-add) waits on them.
    __m512i t0 = zero, t1 = zero, t2 = zero;
    for (unsigned i = 0; i < limbs; ++i) {
      const __m512i ai = _mm512_set1_epi64(static_cast<long long>(a[i]));
      t0 = _mm512_add_epi64(t0, _mm512_madd52lo_epu64(zero, ai, b0));
      t1 = _mm512_add_epi64(t1, _mm512_madd52lo_epu64(zero, ai, b1));
      t2 = _mm512_add_epi64(t2, _mm512_madd52lo_epu64(zero, ai, b2));
      // The high halves belong one column up: added after the move down below.
      const __m512i h0 = _mm512_madd52hi_epu64(zero, ai, b0);
      const __m512i h1 = _mm512_madd52hi_epu64(zero, ai, b1);
      const __m512i h2 = _mm512_madd52hi_epu64(zero, ai, b2);
      // y = column i * -m^-1 mod 2^52, in every lane.
      const __m512i y =
          _mm512_maskz_permutexvar_epi64(kAll, zero, _mm512_madd52lo_epu64(zero, t0, inv));
      t0 = _mm512_add_epi64(t0, _mm512_madd52lo_epu64(zero, y, m0));
      t1 = _mm512_add_epi64(t1, _mm512_madd52lo_epu64(zero, y, m1));
      t2 = _mm512_add_epi64(t2, _mm512_madd52lo_epu64(zero, y, m2));
      const __m512i g0 = _mm512_add_epi64(h0, _mm512_madd52hi_epu64(zero, y, m0));
      const __m512i g1 = _mm512_add_epi64(h1, _mm512_madd52hi_epu64(zero, y, m1));
      const __m512i g2 = _mm512_add_epi64(h2, _mm512_madd52hi_epu64(zero, y, m2));
      // Column i is now a multiple of 2^52: its carry joins column i + 1, which moves to lane 0.
      const __m512i carry = _mm512_maskz_srli_epi64(1, t0, 52);
      t0 = _mm512_maskz_alignr_epi64(kAll, t1, t0, 1);
      t1 = _mm512_maskz_alignr_epi64(kAll, t2, t1, 1);
      t2 = _mm512_maskz_alignr_epi64(kAll, zero, t2, 1);
      t0 = _mm512_add_epi64(_mm512_add_epi64(t0, carry), g0);
      t1 = _mm512_add_epi64(t1, g1);
      t2 = _mm512_add_epi64(t2, g2);
    }
    // The result's columns with their carries: below 2m < R' <= 2^(52 * 21), so no carry leaves
    // lane L - 1.
    CarryLimbs52(t0, t1, t2);
    // Lanes from L on are zero, as the caller's limbs from L to `width` must be.
    _mm512_storeu_si512(r, t0);
    _mm512_storeu_si512(r + 8, t1);
    _mm512_storeu_si512(r + 16, t2);
  }
};

}  // namespace

QUOR_VECTOR_ENTRY bool MontLanesModExpIfma(uint32_t* a, const uint32_t* b, const uint32_t* e,
                                           unsigned eBits, const uint32_t* m, unsigned n,
                                           uint32_t inv, const uint32_t* rrLanes) {
  return ScrubbedModExp<Ifma, ModExpScrubBytes<Ifma>() + 48>(VectorRegisters::Avx512, a, b, e,
                                                             eBits, m, n, inv, rrLanes);
}

QUOR_TARGET_END

#else

bool MontLanesModExpIfma(uint32_t*, const uint32_t*, const uint32_t*, unsigned, const uint32_t*,
                         unsigned, uint32_t, const uint32_t*) {
  return false;
}

#endif
