// SSSE3 form of the Base64 codec. The whole file is compiled for SSSE3 (the target pragma
// gives each function the target attribute); callers reach it only when cpuid reports SSSE3.
#include "crypto/base64_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
#include <tmmintrin.h>

#include <cstring>

QUOR_TARGET_BEGIN("ssse3")

namespace {

// 6-bit values (one per byte) to their characters: a shift per range, chosen by how far the
// value lies above 51 (0 for 26..51, 1..10 for the digits, 11 '+', 12 '/') and by a mark 13
// for the capitals 0..25.
inline __m128i Characters(__m128i v) {
  __m128i range = _mm_subs_epu8(v, _mm_set1_epi8(51));
  __m128i capital = _mm_cmpgt_epi8(_mm_set1_epi8(26), v);
  range = _mm_or_si128(range, _mm_and_si128(capital, _mm_set1_epi8(13)));
  const __m128i shift =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(_mm_shuffle_epi8(shift, range), v);
}

// Bytes b0 b1 b2 of each 3 (in the low 12 bytes) to the four 6-bit values, one per byte.
inline __m128i Values(__m128i in) {
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  // Each 32-bit lane now holds b1 b0 | b2 b1 as two 16-bit halves; the multiplications move
  // the four fields to the bytes where they belong.
  __m128i ac =
      _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  __m128i bd =
      _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  return _mm_or_si128(ac, bd);
}

// Characters to 6-bit values. Returns false when any of the 16 is outside the alphabet: a
// character is refused when the bits its low nibble allows do not include its high nibble's.
inline bool Decode(__m128i c, __m128i* v) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  __m128i hi = _mm_and_si128(_mm_srli_epi32(c, 4), nibble);
  __m128i lo = _mm_and_si128(c, nibble);
  const __m128i refusedLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m128i classHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                        0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  __m128i refused = _mm_and_si128(_mm_shuffle_epi8(refusedLo, lo), _mm_shuffle_epi8(classHi, hi));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(refused, _mm_setzero_si128())) != 0xffff) return false;
  // Value = character + a shift by high nibble; '/' shares its nibble with '+' and takes
  // the entry before.
  const __m128i shift = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
  *v = _mm_add_epi8(c, _mm_shuffle_epi8(shift, _mm_add_epi8(slash, hi)));
  return true;
}

// Four 6-bit values per 32-bit lane to their 3 bytes, packed into the low 12 bytes.
inline __m128i Pack(__m128i v) {
  __m128i pairs = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));   // a b -> ab, c d -> cd
  __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));  // ab cd -> abcd
  return _mm_shuffle_epi8(words,
                          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

}  // namespace

QUOR_VECTOR_ENTRY uint32_t Base64EncodeSsse3(char* text, const uint8_t* data, uint32_t limit,
                                             uint32_t readable) {
  uint32_t at = 0;
  // Each step reads 16 bytes and consumes 12.
  for (; at + 12 <= limit && at + 16 <= readable; at += 12, text += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text), Characters(Values(in)));
  }
  return at;
}

QUOR_VECTOR_ENTRY uint32_t Base64DecodeSsse3(uint8_t* data, const char* text, uint32_t limit) {
  uint32_t at = 0;
  for (; at + 16 <= limit; at += 16, data += 12) {
    __m128i v;
    if (!Decode(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), &v)) break;
    __m128i bytes = Pack(v);
    // Exactly 12 bytes: the buffer has room for 3 per group and no more.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(data), bytes);
    uint32_t tail = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(data + 8, &tail, 4);
  }
  return at;
}

QUOR_TARGET_END

#else

uint32_t Base64EncodeSsse3(char*, const uint8_t*, uint32_t, uint32_t) { return 0; }
uint32_t Base64DecodeSsse3(uint8_t*, const char*, uint32_t) { return 0; }

#endif
