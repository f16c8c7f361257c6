// AVX-512BW form of IDEA-CBC deciphering, 32 blocks at once: a 512-bit register holds four
// groups of eight side by side, as the AVX2 form holds two. The whole file is compiled for
// AVX-512BW (the target pragma gives each function the target attribute, under GCC and clang
// alike), so no build needs to assume it; callers reach it only when cpuid reports AVX-512F and
// AVX-512BW and the operating system saves the 512-bit and mask registers.
#include "crypto/idea_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
#include <immintrin.h>

#include <cstdint>
#include <cstring>

QUOR_TARGET_BEGIN("avx512f,avx512bw")

#include "crypto/idea_lanes.h"

namespace {

struct Avx512 {
  using T = __m512i;
  static T Load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void Store(uint8_t* p, T v) { _mm512_storeu_si512(p, v); }
  static T Set1(uint16_t x) { return _mm512_set1_epi16(static_cast<short>(x)); }
  static T Add(T a, T b) { return _mm512_add_epi16(a, b); }
  static T Sub(T a, T b) { return _mm512_sub_epi16(a, b); }
  static T Xor(T a, T b) { return _mm512_xor_si512(a, b); }
  static T Or(T a, T b) { return _mm512_or_si512(a, b); }
  static T MulLo(T a, T b) { return _mm512_mullo_epi16(a, b); }
  static T MulHi(T a, T b) { return _mm512_mulhi_epu16(a, b); }
  static T Slli(T a, int n) { return _mm512_slli_epi16(a, static_cast<unsigned>(n)); }
  static T Srli(T a, int n) { return _mm512_srli_epi16(a, static_cast<unsigned>(n)); }
  static T UnpackLo16(T a, T b) { return _mm512_unpacklo_epi16(a, b); }
  static T UnpackHi16(T a, T b) { return _mm512_unpackhi_epi16(a, b); }
  // The 32- and 64-bit unpacks in their zero-masked form with every lane kept: the same
  // instruction, without the undefined source operand that GCC 12 warns about.
  static T UnpackLo32(T a, T b) { return _mm512_maskz_unpacklo_epi32(0xFFFF, a, b); }
  static T UnpackHi32(T a, T b) { return _mm512_maskz_unpackhi_epi32(0xFFFF, a, b); }
  static T UnpackLo64(T a, T b) { return _mm512_maskz_unpacklo_epi64(0xFF, a, b); }
  static T UnpackHi64(T a, T b) { return _mm512_maskz_unpackhi_epi64(0xFF, a, b); }
};

// The multiplication modulo 65537 of the other forms, with the two conditions in mask registers:
// lo - hi, plus one where lo < hi (unsigned), and 1 - a - b where the product is zero.
template <>
inline __m512i IdeaLanes<Avx512>::Mul(__m512i a, __m512i b) {
  const __m512i lo = _mm512_mullo_epi16(a, b), hi = _mm512_mulhi_epu16(a, b);
  __m512i r = _mm512_sub_epi16(lo, hi);
  r = _mm512_mask_add_epi16(r, _mm512_cmplt_epu16_mask(lo, hi), r, _mm512_set1_epi16(1));
  const __m512i both = _mm512_or_si512(lo, hi);
  const __m512i z = _mm512_sub_epi16(_mm512_sub_epi16(_mm512_set1_epi16(1), a), b);
  return _mm512_mask_mov_epi16(r, _mm512_testn_epi16_mask(both, both), z);
}

}  // namespace

QUOR_VECTOR_ENTRY int32_t IdeaCbcDecipherAvx512(const uint8_t* in, uint8_t* out, int32_t len,
                                                const uint32_t* k, uint8_t chain[8]) {
  IdeaDecipherCall call{in, out, len, k, chain};
  return ScrubbedVectorCall<IdeaLanesScrubBytes, int32_t>(
      VectorRegisters::Avx512, &IdeaLanes<Avx512>::DecipherScrubbed, &call);
}

QUOR_TARGET_END

#else

int32_t IdeaCbcDecipherAvx512(const uint8_t*, uint8_t*, int32_t, const uint32_t*, uint8_t*) {
  return 0;
}

#endif
