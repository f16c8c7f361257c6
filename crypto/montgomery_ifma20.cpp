// AVX-512 IFMA form of the lane Montgomery exponentiation for moduli of 32 words of 32 bits (the
// 1024-bit RSA public keys every seal uses): R' = 2^1040 in 20 limbs of 52 bits, three vectors
// of eight lanes, with the rows of each multiplication unrolled. The general IFMA form
// (montgomery_ifma.cpp) serves every other size.
//
// A multiplication is bound by the chain from one row's reduction factor y to the next: in the
// general form it runs through a broadcast by permutation, a lane move and the carry out of the
// column (26 cycles a row on this machine's processor). Here a row keeps the sums in a frame that
// moves down a lane per row (lane 0 is the column being reduced), and the chain is
//   y = the column times -m^-1 (one multiply-add), broadcast from lane 0,
//   the next frame = (the sums moved down + this row's products) + y m, moved down by reading
//   m a limb higher (one multiply-add, one addition),
// while the lane move, the products of a and b and the column's carry depend only on the frame
// before: the carry is the column's value divided by 2^52 and rounded up, since adding the low
// half of y m[0] clears the column's low 52 bits exactly when they are not already clear. Carries
// between the limbs of the result are taken once a multiplication, without a branch on the
// values (montgomery_ifma_carry.h).
//
// The whole file is compiled for AVX-512F and IFMA (the target pragma); callers reach it only when
// cpuid reports them and the operating system saves the 512-bit registers.
#include "crypto/montgomery_lanes.h"
#include "crypto/simd_target.h"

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
// The low 128 bits of x, as a register's own xmm half (GCC 12's cast goes through an extraction
// from an undefined vector).
inline __m128i Low128(__m512i x) {
  return reinterpret_cast<__m128i>(
      __builtin_shufflevector(reinterpret_cast<__v8di>(x), reinterpret_cast<__v8di>(x), 0, 1));
}
constexpr unsigned kWords = 32;  // of 32 bits
constexpr unsigned kLimbs = 20;  // of 52 bits
static_assert(MontLanesLimbs(kWords) == kLimbs, "R' = 2^(52 * 20) for 1024-bit moduli");

struct Ifma20 {
  static constexpr unsigned kBits = 52;
  static constexpr unsigned kLanes = 8;

  static void Sqr(uint64_t* r, const uint64_t* a, Ring& g) { Mul(r, a, a, g); }

  // r = a * b / R' mod m, below 2m, for a and b below 2m, in limbs below 2^52 (lanes 20 to 23
  // zero); r may be a or b. The lanes' sums stay below 2^60: a column takes at most four
  // products of 52 bits from each of the 20 rows, and carries of 8 bits.
  static void Mul(uint64_t* r, const uint64_t* a, const uint64_t* b, Ring& g) {
    const uint64_t* m = g.m + kLanes;  // m[j] = limb j; zeros below and above
    const __m512i zero = _mm512_setzero_si512();
    const __m512i mask = _mm512_set1_epi64((static_cast<long long>(1) << kBits) - 1);
    const __m512i k0 = _mm512_set1_epi64(static_cast<long long>(g.k0));
    const __m512i m0 = _mm512_loadu_si512(m), m1 = _mm512_loadu_si512(m + 8),
                  m2 = _mm512_loadu_si512(m + 16);
    // m a limb higher: lane j of a frame holds column i + 1 + j when the row's low products
    // y m[j + 1] are added.
    const __m512i n0 = _mm512_loadu_si512(m + 1), n1 = _mm512_loadu_si512(m + 9),
                  n2 = _mm512_loadu_si512(m + 17);
    const __m512i b0 = _mm512_loadu_si512(b), b1 = _mm512_loadu_si512(b + 8),
                  b2 = _mm512_loadu_si512(b + 16);
    __m512i ai = _mm512_set1_epi64(static_cast<long long>(a[0]));
    // Frame of row i: lane j holds column i + j.
    __m512i t0 = _mm512_madd52lo_epu64(zero, ai, b0), t1 = _mm512_madd52lo_epu64(zero, ai, b1),
            t2 = _mm512_madd52lo_epu64(zero, ai, b2);
#pragma GCC unroll 20
    for (unsigned i = 0; i < kLimbs; ++i) {
      const __m512i y =
          _mm512_maskz_broadcastq_epi64(kAll, Low128(_mm512_madd52lo_epu64(zero, t0, k0)));
      // Column i's carry: its value divided by 2^52, rounded up (below 2^60 + 2^52).
      const __m512i carry = _mm512_maskz_srli_epi64(1, _mm512_add_epi64(t0, mask), kBits);
      // The sums in the next row's frame, with the high halves of a[i] b and the low halves of
      // a[i + 1] b, which belong to the same columns.
      __m512i d0 = _mm512_madd52hi_epu64(zero, ai, b0), d1 = _mm512_madd52hi_epu64(zero, ai, b1),
              d2 = _mm512_madd52hi_epu64(zero, ai, b2);
      if (i + 1 < kLimbs) {
        ai = _mm512_set1_epi64(static_cast<long long>(a[i + 1]));
        d0 = _mm512_madd52lo_epu64(d0, ai, b0);
        d1 = _mm512_madd52lo_epu64(d1, ai, b1);
        d2 = _mm512_madd52lo_epu64(d2, ai, b2);
      }
      d0 = _mm512_add_epi64(d0, carry);
      // y m: the low halves a limb higher, the high halves in place, both in the next frame.
      t0 =
          _mm512_add_epi64(_mm512_madd52lo_epu64(_mm512_maskz_alignr_epi64(kAll, t1, t0, 1), y, n0),
                           _mm512_madd52hi_epu64(d0, y, m0));
      t1 =
          _mm512_add_epi64(_mm512_madd52lo_epu64(_mm512_maskz_alignr_epi64(kAll, t2, t1, 1), y, n1),
                           _mm512_madd52hi_epu64(d1, y, m1));
      t2 = _mm512_add_epi64(
          _mm512_madd52lo_epu64(_mm512_maskz_alignr_epi64(kAll, zero, t2, 1), y, n2),
          _mm512_madd52hi_epu64(d2, y, m2));
    }
    // Lane j holds column 20 + j of a value below 2m < 2^1025.
    CarryLimbs52(t0, t1, t2);
    _mm512_storeu_si512(r, t0);
    _mm512_storeu_si512(r + 8, t1);
    _mm512_storeu_si512(r + 16, t2);
  }
};

}  // namespace

QUOR_VECTOR_ENTRY bool MontLanesModExpIfma20(uint32_t* a, const uint32_t* b, const uint32_t* e,
                                             unsigned eBits, const uint32_t* m, unsigned n,
                                             uint32_t inv, const uint32_t* rrLanes) {
  if (n != kWords) return false;
  return ScrubbedModExp<Ifma20, ModExpScrubBytes<Ifma20>()>(VectorRegisters::Avx512, a, b, e, eBits,
                                                            m, kWords, inv, rrLanes);
}

QUOR_TARGET_END

#else

bool MontLanesModExpIfma20(uint32_t*, const uint32_t*, const uint32_t*, unsigned, const uint32_t*,
                           unsigned, uint32_t, const uint32_t*) {
  return false;
}

#endif
