// SSE2 form of IDEA-CBC deciphering, 8 blocks at once. The whole file is compiled for SSE2
// (the target pragma gives each function the target attribute, under GCC and clang alike), so a
// 32-bit build that does not assume SSE2 elsewhere still loads and runs on any x86; callers reach
// it only when cpuid reports SSE2.
#include "crypto/idea_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

QUOR_TARGET_BEGIN("sse2")

#include "crypto/idea_lanes.h"

namespace {

struct Sse2 {
  using T = __m128i;
  static T Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  static void Store(uint8_t* p, T v) { _mm_storeu_si128(reinterpret_cast<T*>(p), v); }
  static T Set1(uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
  static T Zero() { return _mm_setzero_si128(); }
  static T Add(T a, T b) { return _mm_add_epi16(a, b); }
  static T Sub(T a, T b) { return _mm_sub_epi16(a, b); }
  static T Xor(T a, T b) { return _mm_xor_si128(a, b); }
  static T Or(T a, T b) { return _mm_or_si128(a, b); }
  static T And(T a, T b) { return _mm_and_si128(a, b); }
  static T AndNot(T a, T b) { return _mm_andnot_si128(a, b); }
  static T MulLo(T a, T b) { return _mm_mullo_epi16(a, b); }
  static T MulHi(T a, T b) { return _mm_mulhi_epu16(a, b); }
  static T CmpEq(T a, T b) { return _mm_cmpeq_epi16(a, b); }
  static T CmpGt(T a, T b) { return _mm_cmpgt_epi16(a, b); }
  static T Slli(T a, int n) { return _mm_slli_epi16(a, n); }
  static T Srli(T a, int n) { return _mm_srli_epi16(a, n); }
  static T UnpackLo16(T a, T b) { return _mm_unpacklo_epi16(a, b); }
  static T UnpackHi16(T a, T b) { return _mm_unpackhi_epi16(a, b); }
  static T UnpackLo32(T a, T b) { return _mm_unpacklo_epi32(a, b); }
  static T UnpackHi32(T a, T b) { return _mm_unpackhi_epi32(a, b); }
  static T UnpackLo64(T a, T b) { return _mm_unpacklo_epi64(a, b); }
  static T UnpackHi64(T a, T b) { return _mm_unpackhi_epi64(a, b); }
};

}  // namespace

QUOR_VECTOR_ENTRY int32_t IdeaCbcDecipherSse2(const uint8_t* in, uint8_t* out, int32_t len,
                                              const uint32_t* k, uint8_t chain[8]) {
  // Nothing to do: no frame to wipe either.
  if (len < IdeaLanes<Sse2>::kGroupBytes) return 0;
  IdeaDecipherCall call{in, out, len, k, chain};
  return ScrubbedVectorCall<IdeaLanesScrubBytes, int32_t>(
      VectorRegisters::Sse, &IdeaLanes<Sse2>::DecipherScrubbed, &call);
}

QUOR_TARGET_END

#else

int32_t IdeaCbcDecipherSse2(const uint8_t*, uint8_t*, int32_t, const uint32_t*, uint8_t*) {
  return 0;
}

#endif
