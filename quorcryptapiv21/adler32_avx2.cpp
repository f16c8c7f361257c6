// AVX2 form of Adler-32. For a block of 32 bytes x[0..31] the two sums move as
//   a' = a + sum x[i],   b' = b + 32 a + sum (32 - i) x[i],
// so over the blocks of one chunk the vector lanes gather the plain byte sums (psadbw), the
// weighted sums (pmaddubsw, then pmaddwd to 32 bits) and the running total of the byte sums
// before each block (for the 32 a terms); everything is reduced modulo 65521 once per chunk. The
// whole file is compiled for AVX2; callers reach it only when cpuid reports AVX2 and the operating
// system saves its registers.
#include "crypto/simd_target.h"
#include "crypto/vector_scrub.h"
#include "quorcryptapiv21/adler32.h"

#if QUOR_X86
#include <immintrin.h>

QUOR_TARGET_BEGIN("avx2")

namespace {

constexpr uint32_t Base = 65521;
// Blocks per chunk: the lanes' totals stay far below 2^32 (the running total, the largest,
// reaches 8 * 255 * Blocks^2 / 2 per lane), and b + 32 a Blocks fits in 64 bits anyway.
constexpr size_t Blocks = 256;

inline uint64_t Sum32(__m256i v) {
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4e));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xb1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// The sums over plaintext, through ScrubbedVectorCall below: no block of it stays in a frame or
// a register. Its frame holds a few registers' spills: 1 KiB is wiped.
struct Adler32Call {
  uint32_t adler;
  const uint8_t* data;
  size_t len;
};

QUOR_VECTOR_ENTRY uint32_t Adler32Lanes(uint32_t adler, const uint8_t* data, size_t len) {
  uint64_t a = adler & 0xffff, b = adler >> 16;
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  size_t blocks = len / 32;
  while (blocks > 0) {
    size_t n = blocks < Blocks ? blocks : Blocks;
    blocks -= n;
    __m256i sums = zero, weighted = zero, before = zero;
    for (size_t i = 0; i < n; ++i, data += 32) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(x, zero));
      weighted =
          _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(x, weights), ones));
    }
    b += 32 * a * n + 32 * Sum32(before) + Sum32(weighted);
    a += Sum32(sums);
    a %= Base;
    b %= Base;
  }
  return static_cast<uint32_t>(b << 16 | a);
}

QUOR_VECTOR_ENTRY uint32_t Adler32Scrubbed(void* context) {
  const Adler32Call* c = static_cast<const Adler32Call*>(context);
  return Adler32Lanes(c->adler, c->data, c->len);
}

}  // namespace

QUOR_VECTOR_ENTRY uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, size_t len) {
  Adler32Call call{adler, data, len};
  return ScrubbedVectorCall<1024, uint32_t>(VectorRegisters::Avx, &Adler32Scrubbed, &call);
}

QUOR_TARGET_END

#else

uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, size_t len) {
  return Adler32Plain(adler, data, len);
}

#endif
