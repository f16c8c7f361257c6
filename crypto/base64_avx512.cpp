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
  // The bytes of four steps' 48 as three whole 64-byte lines: line j from steps j and j + 1 (the
  // second source, bit 6), the gather above applied on the way.
  alignas(64) int8_t line[3][64];
  constexpr Tables() : spread(), gather(), value(), line() {
    for (int i = 0; i < 16; ++i) {
      spread[4 * i] = static_cast<int8_t>(3 * i + 1);
      spread[4 * i + 1] = static_cast<int8_t>(3 * i);
      spread[4 * i + 2] = static_cast<int8_t>(3 * i + 2);
      spread[4 * i + 3] = static_cast<int8_t>(3 * i + 1);
      gather[3 * i] = static_cast<int8_t>(4 * i + 2);
      gather[3 * i + 1] = static_cast<int8_t>(4 * i + 1);
      gather[3 * i + 2] = static_cast<int8_t>(4 * i);
    }
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 64; ++i) {
        const int at = 64 * j + i - 48 * j;  // byte i of line j, from the start of step j
        line[j][i] = static_cast<int8_t>(at < 48 ? gather[at] : 64 + gather[at - 48]);
      }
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

namespace {

// The decoding tables in registers.
struct Decoding {
  Decoding()
      : low(_mm512_load_si512(kTables.value)),
        high(_mm512_load_si512(kTables.value + 64)),
        order(_mm512_load_si512(kTables.gather)) {}
  __m512i low, high, order;
};

// The values of a step's 64 characters c, each lane's four as its low 24 bits (the first value
// highest); `bad` gets a bit for each character outside the alphabet ('=' included).
inline __m512i Words(const Decoding& d, __m512i c, __mmask64* bad) {
  // The permutation reads the low seven bits of each character; a character of 0x80 or more
  // keeps its top bit in the OR, as does every character outside the alphabet below it.
  const __m512i v = _mm512_permutex2var_epi8(d.low, c, d.high);
  *bad = _mm512_movepi8_mask(_mm512_or_si512(v, c));
  // Pairs of values into 12 bits, pairs of those into each lane's 24.
  const __m512i pairs = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
  return _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
}

// Whole steps of text[0..end) into out; stops before the first step holding a character outside
// the alphabet. Returns the characters done.
inline uint32_t CachedSteps(const Decoding& d, uint8_t* out, const char* text, uint32_t end) {
  uint32_t at = 0;
  for (; at + 64 <= end; at += 64, out += 48) {
    __mmask64 bad;
    const __m512i words = Words(d, _mm512_loadu_si512(text + at), &bad);
    if (bad != 0) break;
    // Exactly 48 bytes: the buffer has room for 3 per group and no more.
    _mm512_mask_storeu_epi8(out, kStepBytes, _mm512_permutexvar_epi8(d.order, words));
  }
  return at;
}

// The `chars` characters (a multiple of 4 below 64) of text into out; false, with nothing
// written, where one is outside the alphabet.
inline bool PartialStep(const Decoding& d, uint8_t* out, const char* text, uint32_t chars) {
  const __mmask64 read = (__mmask64{1} << chars) - 1;
  __mmask64 bad;
  const __m512i words = Words(d, _mm512_maskz_loadu_epi8(read, text), &bad);
  if ((bad & read) != 0) return false;
  _mm512_mask_storeu_epi8(out, (__mmask64{1} << (chars / 4 * 3)) - 1,
                          _mm512_permutexvar_epi8(d.order, words));
  return true;
}

// Texts from this length on decode with stores that bypass the cache: their bytes would push out
// of it everything else (as the text being read does anyway), and such stores need no read of
// each line before it is written, a third of the memory traffic of a long decoding.
constexpr uint32_t kStreamChars = uint32_t{1} << 22;

}  // namespace

QUOR_VECTOR_ENTRY uint32_t Base64DecodeAvx512Vbmi(uint8_t* data, const char* text, uint32_t limit) {
  // '=' is outside the alphabet here: a step that holds one is left to the plain code.
  const Decoding d;
  uint32_t at = 0;
  if (limit >= kStreamChars) {
    // Groups until the bytes reach a 64-byte boundary: 3 bytes per group and 43 * 3 = 1 modulo
    // 64, so 43 times the bytes missing, modulo 64, is the number of groups.
    const unsigned missing = static_cast<unsigned>(-reinterpret_cast<uintptr_t>(data) & 63);
    const uint32_t first = 4 * (43 * missing % 64);
    at = CachedSteps(d, data, text, first);
    if (at + 64 > first &&
        (at == first || PartialStep(d, data + at / 4 * 3, text + at, first - at))) {
      // Four steps at a time, three whole lines. A block with a character outside the alphabet
      // is left to the steps below, which stop at the one that holds it.
      for (at = first; at + 256 <= limit; at += 256) {
        __mmask64 bad0, bad1, bad2, bad3;
        const __m512i w0 = Words(d, _mm512_loadu_si512(text + at), &bad0);
        const __m512i w1 = Words(d, _mm512_loadu_si512(text + at + 64), &bad1);
        const __m512i w2 = Words(d, _mm512_loadu_si512(text + at + 128), &bad2);
        const __m512i w3 = Words(d, _mm512_loadu_si512(text + at + 192), &bad3);
        if ((bad0 | bad1 | bad2 | bad3) != 0) break;
        __m512i* line = reinterpret_cast<__m512i*>(data + at / 4 * 3);
        _mm512_stream_si512(line,
                            _mm512_permutex2var_epi8(w0, _mm512_load_si512(kTables.line[0]), w1));
        _mm512_stream_si512(line + 1,
                            _mm512_permutex2var_epi8(w1, _mm512_load_si512(kTables.line[1]), w2));
        _mm512_stream_si512(line + 2,
                            _mm512_permutex2var_epi8(w2, _mm512_load_si512(kTables.line[2]), w3));
      }
      _mm_sfence();
    }
  }
  return at + CachedSteps(d, data + at / 4 * 3, text + at, limit - at);
}

QUOR_TARGET_END

#else

uint32_t Base64EncodeAvx512Vbmi(char*, const uint8_t*, uint32_t, uint32_t) { return 0; }
uint32_t Base64DecodeAvx512Vbmi(uint8_t*, const char*, uint32_t) { return 0; }

#endif
