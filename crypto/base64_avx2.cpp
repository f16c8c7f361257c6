// AVX2 form of the Base64 codec: the SSSE3 steps on both 128-bit halves at once. The whole
// file is compiled for AVX2 (the target pragma gives each function the target attribute, under GCC
// and clang alike); callers reach it only when cpuid reports AVX2 and the operating system saves
// its registers.
#include "crypto/base64_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
#include <immintrin.h>

QUOR_TARGET_BEGIN("avx2")

namespace {

inline __m256i Both(__m128i x) { return _mm256_broadcastsi128_si256(x); }

// See base64_ssse3.cpp for the derivation of each step.
inline __m256i Characters(__m256i v) {
  __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), v);
  range = _mm256_or_si256(range, _mm256_and_si256(capital, _mm256_set1_epi8(13)));
  const __m256i shift =
      Both(_mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                         '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  return _mm256_add_epi8(_mm256_shuffle_epi8(shift, range), v);
}

inline __m256i Values(__m256i in) {
  in = _mm256_shuffle_epi8(in,
                           Both(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
  __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                  _mm256_set1_epi32(0x04000040));
  __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                  _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(ac, bd);
}

inline bool Decode(__m256i c, __m256i* v) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
  __m256i lo = _mm256_and_si256(c, nibble);
  const __m256i refusedLo = Both(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                               0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a));
  const __m256i classHi = Both(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  __m256i refused =
      _mm256_and_si256(_mm256_shuffle_epi8(refusedLo, lo), _mm256_shuffle_epi8(classHi, hi));
  if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(refused, _mm256_setzero_si256())) != -1) return false;
  const __m256i shift =
      Both(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  *v = _mm256_add_epi8(c, _mm256_shuffle_epi8(shift, _mm256_add_epi8(slash, hi)));
  return true;
}

// 12 bytes in the low part of each half, then the halves joined into the low 24 bytes.
inline __m256i Pack(__m256i v) {
  __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
  __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  __m256i packed = _mm256_shuffle_epi8(
      words, Both(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

}  // namespace

QUOR_VECTOR_ENTRY uint32_t Base64EncodeAvx2(char* text, const uint8_t* data, uint32_t limit,
                                            uint32_t readable) {
  uint32_t at = 0;
  // Each step reads bytes at..at+15 and at+12..at+27 and consumes 24.
  for (; at + 24 <= limit && at + 28 <= readable; at += 24, text += 32) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(text), Characters(Values(in)));
  }
  return at;
}

QUOR_VECTOR_ENTRY uint32_t Base64DecodeAvx2(uint8_t* data, const char* text, uint32_t limit) {
  uint32_t at = 0;
  for (; at + 32 <= limit; at += 32, data += 24) {
    __m256i v;
    if (!Decode(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at)), &v)) break;
    __m256i bytes = Pack(v);
    // Exactly 24 bytes: the buffer has room for 3 per group and no more.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(data), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(data + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return at;
}

QUOR_TARGET_END

#else

uint32_t Base64EncodeAvx2(char*, const uint8_t*, uint32_t, uint32_t) { return 0; }
uint32_t Base64DecodeAvx2(uint8_t*, const char*, uint32_t) { return 0; }

#endif
