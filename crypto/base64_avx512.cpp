// AVX-512 VBMI form of the Base64 codec: 48 bytes to 64 characters per step and back, where one
// byte permutation does a whole step's table lookup. The whole file is compiled for AVX-512F,
// AVX-512BW and AVX-512 VBMI; callers reach it only when cpuid reports them and the operating
// system saves the 512-bit and mask registers.
#include "crypto/base64_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
// GCC's VBMI intrinsics start from _mm512_undefined_epi32(), which its flow analysis takes for
// an uninitialized value once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

QUOR_TARGET_BEGIN("avx512f,avx512bw,avx512vbmi")

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 48 bytes of a step: only they are read (a masked load touches no byte past them).
constexpr __mmask64 kStepBytes = (__mmask64{1} << 48) - 1;

// The byte permutations and the decoding table, made by the compiler.
struct Tables {
  alignas(64) int8_t spread[64];  // see Spread
  alignas(64) int8_t gather[64];  // lane i's 24 bits, low byte first, to bytes 3i..3i+2, high first
  alignas(64) int8_t value[128];  // each character's 6-bit value, 0x80 outside the alphabet
  constexpr Tables() : spread(), gather(), value() {
    for (int i = 0; i < 16; ++i) {
      spread[4 * i] = static_cast<int8_t>(3 * i + 1);
      spread[4 * i + 1] = static_cast<int8_t>(3 * i);
      spread[4 * i + 2] = static_cast<int8_t>(3 * i + 2);
      spread[4 * i + 3] = static_cast<int8_t>(3 * i + 1);
      gather[3 * i] = static_cast<int8_t>(4 * i + 2);
      gather[3 * i + 1] = static_cast<int8_t>(4 * i + 1);
      gather[3 * i + 2] = static_cast<int8_t>(4 * i);
    }
    for (int i = 0; i < 128; ++i) value[i] = static_cast<int8_t>(0x80);
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr Tables kTables;

// Group i of three bytes (b0, b1, b2) into 32-bit lane i as the bytes b1, b0, b2, b1: read as a
// little-endian word, its bits 10-15 are the first 6-bit value, 4-9 the second, 22-27 the
// third and 16-21 the fourth.
inline __m512i Spread(__m512i bytes) {
  return _mm512_permutexvar_epi8(_mm512_load_si512(kTables.spread), bytes);
}

// Character i of a step from the spread word: the byte at those bit offsets of each 64-bit
// lane (two words), of which the permutation below reads the low six bits only.
inline __m512i Characters(__m512i spread, __m512i alphabet) {
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);  // 10 4 22 16, 42 36 54 48
  return _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(shifts, spread), alphabet);
}

}  // namespace

QUOR_VECTOR_ENTRY uint32_t Base64EncodeAvx512Vbmi(char* text, const uint8_t* data, uint32_t limit,
                                                  uint32_t readable) {
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  uint32_t at = 0;
  // A first step of fewer groups brings the text to a 64-byte boundary, where it can be, so that
  // no later store straddles two cache lines (which costs a long text about a third more).
  const uintptr_t misaligned = reinterpret_cast<uintptr_t>(text) & 63;
  if (misaligned != 0 && misaligned % 4 == 0 && limit >= 48 && readable >= 48) {
    const unsigned groups = static_cast<unsigned>(64 - misaligned) / 4;
    const __m512i bytes = _mm512_maskz_loadu_epi8((__mmask64{1} << (3 * groups)) - 1, data);
    _mm512_mask_storeu_epi8(text, (__mmask64{1} << (4 * groups)) - 1,
                            Characters(Spread(bytes), alphabet));
    at = 3 * groups;
    text += 4 * groups;
  }
  if ((reinterpret_cast<uintptr_t>(text) & 63) == 0 && limit - at >= (uint32_t{1} << 22)) {
    for (; at + 48 <= limit && at + 48 <= readable; at += 48, text += 64) {
      const __m512i bytes = _mm512_maskz_loadu_epi8(kStepBytes, data + at);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(text), Characters(Spread(bytes), alphabet));
    }
    _mm_sfence();
  }
  for (; at + 48 <= limit && at + 48 <= readable; at += 48, text += 64) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(kStepBytes, data + at);
    _mm512_storeu_si512(text, Characters(Spread(bytes), alphabet));
  }
  return at;
}

QUOR_VECTOR_ENTRY uint32_t Base64DecodeAvx512Vbmi(uint8_t* data, const char* text, uint32_t limit) {
  // '=' is outside the alphabet here: a step that holds one is left to the plain code.
  const __m512i low = _mm512_load_si512(kTables.value);
  const __m512i high = _mm512_load_si512(kTables.value + 64);
  const __m512i order = _mm512_load_si512(kTables.gather);
  uint32_t at = 0;
  for (; at + 64 <= limit; at += 64, data += 48) {
    const __m512i c = _mm512_loadu_si512(text + at);
    // The permutation reads the low seven bits of each character; a character of 0x80 or more
    // keeps its top bit in the OR, as does every character outside the alphabet below it.
    const __m512i v = _mm512_permutex2var_epi8(low, c, high);
    if (_mm512_movepi8_mask(_mm512_or_si512(v, c)) != 0) break;
    // Pairs of values into 12 bits, pairs of those into each lane's 24.
    const __m512i pairs = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
    const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    // Exactly 48 bytes: the buffer has room for 3 per group and no more.
    _mm512_mask_storeu_epi8(data, kStepBytes, _mm512_permutexvar_epi8(order, words));
  }
  return at;
}

QUOR_TARGET_END

#else

uint32_t Base64EncodeAvx512Vbmi(char*, const uint8_t*, uint32_t, uint32_t) { return 0; }
uint32_t Base64DecodeAvx512Vbmi(uint8_t*, const char*, uint32_t) { return 0; }

#endif
