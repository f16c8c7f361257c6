// AVX-512BW form of IDEA-CBC deciphering: a group of 32 blocks in four 512-bit registers, each
// 16-bit lane one block's word. Unlike the narrower forms it takes every whole block it is given:
// the last group is loaded and stored under a mask of its blocks, so a short message (a 100-byte
// open has 12 to 17 blocks) is one group, with no block left to the serial plain code. The whole
// file is compiled for AVX-512BW (the target pragma gives each function the target attribute,
// under GCC and clang alike), so no build needs to assume it; callers reach it only when cpuid
// reports AVX-512F and AVX-512BW and the operating system saves the 512-bit and mask registers.
#include "crypto/idea_simd.h"
#include "crypto/simd_target.h"

#if QUOR_X86
#include <immintrin.h>

#include <cstdint>
#include <cstring>

QUOR_TARGET_BEGIN("avx512f,avx512bw")

#include "crypto/idea_lanes.h"

namespace {

using V = __m512i;

// The rounds and the groups' loads and stores are one stretch of code, whose values the
// compiler keeps in registers rather than in the frame of a call.
#define QUOR_IDEA_INLINE __attribute__((always_inline)) inline

constexpr int kBlocksPerGroup = 32;
// Groups deciphered side by side in 64-bit code: one group's rounds are a chain of dependent
// multiplications, and four chains keep the vector units busy (two give 0.83 ms for 4 MiB here,
// three 0.61, four 0.51, five no better, six worse as they no longer fit the registers). 32-bit
// code has eight vector registers, too few for two.
constexpr int kGroupsAtOnce = 4;

// A multiplicative subkey K broadcast, with 1 - K (the product's value where the other factor
// is 0, standing for 65536) and a mask of all ones where K is not 0.
struct Factor {
  V k, oneMinusK, nonZero;
};

// Multiplication modulo 65537 with 0 standing for 65536, as the plain code computes it: where
// neither factor is 0, lo - hi plus one where lo < hi (unsigned; the borrow is the saturated
// difference hi - lo capped at 1), else 1 - a - K. Which case holds is known from the factors
// before the product is, and both fixes happen in the last instruction, a masked addition: the
// mask registers' compares cost this processor several cycles more on the chain of dependent
// multiplications than these vector operations do (a multiplication here: 10.8 cycles, against
// 15.0 with the conditions compared from the product's halves).
inline V Mul(V a, const Factor& f) {
  const __mmask32 nonZero = _mm512_test_epi16_mask(a, f.nonZero);
  const V lo = _mm512_mullo_epi16(a, f.k), hi = _mm512_mulhi_epu16(a, f.k);
  const V borrow = _mm512_min_epu16(_mm512_subs_epu16(hi, lo), _mm512_set1_epi16(1));
  return _mm512_mask_add_epi16(_mm512_sub_epi16(f.oneMinusK, a), nonZero, _mm512_sub_epi16(lo, hi),
                               borrow);
}

inline V Add(V a, V b) { return _mm512_add_epi16(a, b); }
// The 32- and 64-bit unpacks in their zero-masked form with every lane kept: the same
// instruction, without the undefined source operand that GCC 12 warns about.
inline V Lo32(V a, V b) { return _mm512_maskz_unpacklo_epi32(0xFFFF, a, b); }
inline V Hi32(V a, V b) { return _mm512_maskz_unpackhi_epi32(0xFFFF, a, b); }
inline V Lo64(V a, V b) { return _mm512_maskz_unpacklo_epi64(0xFF, a, b); }
inline V Hi64(V a, V b) { return _mm512_maskz_unpackhi_epi64(0xFF, a, b); }
inline V Xor(V a, V b) { return _mm512_xor_si512(a, b); }

inline Factor MakeFactor(uint32_t k) {
  const V key = _mm512_set1_epi16(static_cast<short>(k));
  return {key, _mm512_sub_epi16(_mm512_set1_epi16(1), key),
          _mm512_movm_epi16(_mm512_test_epi16_mask(key, key))};
}

// The subkeys of a decryption schedule in the order the rounds take them: per round the
// factors of X1, X4 and the two of the mixing step, and the addends of X2 and X3; then the output
// transformation's two factors and two addends.
struct Table {
  Factor factor[34];
  V addend[18];
};

void FillTable(const uint32_t* k, Table* t) {
  for (int r = 0; r < 9; ++r) {
    const uint32_t* s = k + 6 * r;
    t->factor[4 * r] = MakeFactor(s[0]);
    t->factor[4 * r + 1] = MakeFactor(s[3]);
    t->addend[2 * r] = _mm512_set1_epi16(static_cast<short>(s[1]));
    t->addend[2 * r + 1] = _mm512_set1_epi16(static_cast<short>(s[2]));
    if (r == 8) break;
    t->factor[4 * r + 2] = MakeFactor(s[4]);
    t->factor[4 * r + 3] = MakeFactor(s[5]);
  }
}

// The subkeys read from a table made once per call (many groups). Each group takes the table's
// address afresh through an empty assembly statement: the compiler cannot then hoist the loads
// out of the loop into registers it does not have, where it would copy the whole table into
// spill slots of its own (twice the frame, a copy per group).
struct TableKeys {
  explicit TableKeys(const Table* table) : t(table) { __asm__("" : "+r"(t)); }
  const Table* t;
  Factor FactorAt(int i) const { return t->factor[i]; }
  V AddendAt(int i) const { return t->addend[i]; }
};

// The subkeys broadcast from the schedule where they are used (one group: a table would cost
// more than it saves).
struct ScheduleKeys {
  const uint32_t* k;
  static int Word(int factor) {
    const int r = factor / 4, i = factor % 4;
    return 6 * r + (i == 0 ? 0 : i + 2);
  }
  Factor FactorAt(int i) const { return MakeFactor(k[Word(i)]); }
  V AddendAt(int i) const {
    return _mm512_set1_epi16(static_cast<short>(k[6 * (i / 2) + 1 + i % 2]));
  }
};

// Per 128-bit lane (two blocks A and B of four big-endian words each): the words in the order
// X1A X1B X2A X2B X3A X3B X4A X4B, little-endian; and back.
inline V ToWords(V v) {
  const V order = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(1, 0, 9, 8, 3, 2, 11, 10, 5, 4, 13, 12, 7, 6, 15, 14));
  return _mm512_shuffle_epi8(v, order);
}
inline V FromWords(V v) {
  const V order = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, 3, 2, 7, 6, 11, 10, 15, 14));
  return _mm512_shuffle_epi8(v, order);
}

// G groups through the eight rounds and the output transformation; x[g][i] holds word X(i+1)
// of every block of group g, and afterwards Y(i+1).
template <int G, class Keys>
QUOR_IDEA_INLINE void Rounds(V (&x)[G][4], const Keys& keys) {
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    const Factor k1 = keys.FactorAt(4 * r), k4 = keys.FactorAt(4 * r + 1);
    const Factor k5 = keys.FactorAt(4 * r + 2), k6 = keys.FactorAt(4 * r + 3);
    const V k2 = keys.AddendAt(2 * r), k3 = keys.AddendAt(2 * r + 1);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const V a = Mul(x[g][0], k1), b = Add(x[g][1], k2), c = Add(x[g][2], k3);
      const V d = Mul(x[g][3], k4);
      V t0 = Mul(Xor(a, c), k5);
      const V t1 = Mul(Add(t0, Xor(b, d)), k6);
      t0 = Add(t0, t1);
      x[g][0] = Xor(a, t1);
      x[g][3] = Xor(d, t0);
      x[g][1] = Xor(c, t1);
      x[g][2] = Xor(b, t0);
    }
  }
  // The output transformation; the last round's swap of X2 and X3 is undone here.
  const Factor k1 = keys.FactorAt(32), k4 = keys.FactorAt(33);
  const V k2 = keys.AddendAt(16), k3 = keys.AddendAt(17);
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const V y2 = Add(x[g][2], k2), y3 = Add(x[g][1], k3);
    x[g][0] = Mul(x[g][0], k1);
    x[g][1] = y2;
    x[g][2] = y3;
    x[g][3] = Mul(x[g][3], k4);
  }
}

// The block masks of a group's four registers, eight blocks each, for `blocks` (1 to 32) blocks.
struct GroupMasks {
  __mmask8 m[4];
  explicit GroupMasks(int blocks) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const int n = blocks - 8 * j;
      m[j] = static_cast<__mmask8>(n >= 8 ? 0xFF : n > 0 ? (1u << n) - 1 : 0);
    }
  }
};

// Deciphers G groups from `src` to `dst`; `prev` holds the ciphertext block before them in its
// last 64-bit lane on entry, and the group's last register on return. With `masks` only the
// blocks they name are read and written (G = 1).
template <int G, class Keys>
QUOR_IDEA_INLINE void Groups(const uint8_t* src, uint8_t* dst, V& prev, const Keys& keys,
                             const GroupMasks* masks) {
  V c[G][4], x[G][4];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const uint8_t* p = src + 256 * g + 64 * j;
      c[g][j] = masks ? _mm512_maskz_loadu_epi64(masks->m[j], p) : _mm512_loadu_si512(p);
    }
    const V s0 = ToWords(c[g][0]), s1 = ToWords(c[g][1]);
    const V s2 = ToWords(c[g][2]), s3 = ToWords(c[g][3]);
    const V u0 = Lo32(s0, s1), u1 = Hi32(s0, s1);
    const V u2 = Lo32(s2, s3), u3 = Hi32(s2, s3);
    x[g][0] = Lo64(u0, u2);
    x[g][1] = Hi64(u0, u2);
    x[g][2] = Lo64(u1, u3);
    x[g][3] = Hi64(u1, u3);
  }
  Rounds<G>(x, keys);
  // Everything is read before anything is written, so dst may be src.
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const V l12 = Lo32(x[g][0], x[g][1]);
    const V h12 = Hi32(x[g][0], x[g][1]);
    const V l34 = Lo32(x[g][2], x[g][3]);
    const V h34 = Hi32(x[g][2], x[g][3]);
    V p[4] = {FromWords(Lo64(l12, l34)), FromWords(Hi64(l12, l34)), FromWords(Lo64(h12, h34)),
              FromWords(Hi64(h12, h34))};
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      // Each block's chaining value is the ciphertext block before it.
      p[j] = Xor(p[j], _mm512_maskz_alignr_epi64(0xFF, c[g][j], prev, 7));
      prev = c[g][j];
      uint8_t* q = dst + 256 * g + 64 * j;
      if (masks)
        _mm512_mask_storeu_epi64(q, masks->m[j], p[j]);
      else
        _mm512_storeu_si512(q, p[j]);
    }
  }
}

// The arguments as ScrubbedVectorCall passes them; returns the bytes done, `chain` continued.
template <bool Many>
QUOR_VECTOR_ENTRY int32_t Decipher(void* context) {
  const IdeaDecipherCall* call = static_cast<const IdeaDecipherCall*>(context);
  const uint8_t* in = call->in;
  uint8_t* out = call->out;
  const int32_t blocks = call->len / 8;
  // The chain's next value, read before any store (out may be in).
  uint8_t last[8];
  std::memcpy(last, in + 8 * (blocks - 1), 8);
  uint64_t chain;
  std::memcpy(&chain, call->chain, 8);
  V prev = _mm512_set1_epi64(static_cast<long long>(chain));
  int32_t at = 0;
  if (Many) {
    Table table;
    FillTable(call->k, &table);
#if defined(__x86_64__)
    for (; blocks - at >= kGroupsAtOnce * kBlocksPerGroup; at += kGroupsAtOnce * kBlocksPerGroup)
      Groups<kGroupsAtOnce>(in + 8 * at, out + 8 * at, prev, TableKeys(&table), nullptr);
#endif
    for (; blocks - at >= kBlocksPerGroup; at += kBlocksPerGroup)
      Groups<1>(in + 8 * at, out + 8 * at, prev, TableKeys(&table), nullptr);
    if (at < blocks) {
      const GroupMasks masks(blocks - at);
      Groups<1>(in + 8 * at, out + 8 * at, prev, TableKeys(&table), &masks);
    }
  } else {
    const GroupMasks masks(blocks);
    Groups<1>(in, out, prev, ScheduleKeys{call->k}, &masks);
  }
  std::memcpy(call->chain, last, 8);
  return 8 * blocks;
}

// The depth of the work's frames, wiped after it, with room to spare. One group broadcasts its
// subkeys where they are used: no spill in 64-bit code, 1 KiB of them with the eight vector
// registers of 32-bit code. Many groups keep the table of broadcast subkeys in the frame
// (7.5 KiB), with the spills of four groups' rounds: about 10 KiB in all with GCC 12 in 64-bit
// code, 9 in 32-bit code. An unoptimized build gives every value of the rounds a slot of its own
// (with GCC 12 about 12 and 23 KiB).
#if defined(__OPTIMIZE__)
constexpr size_t kOneGroupScrubBytes = 2 * 1024;
constexpr size_t kManyGroupsScrubBytes = sizeof(Table) + 6 * 1024;
#else
constexpr size_t kOneGroupScrubBytes = 16 * 1024;
constexpr size_t kManyGroupsScrubBytes = 32 * 1024;
#endif

}  // namespace

QUOR_VECTOR_ENTRY int32_t IdeaCbcDecipherAvx512(const uint8_t* in, uint8_t* out, int32_t len,
                                                const uint32_t* k, uint8_t chain[8]) {
  if (len < 8) return 0;
  IdeaDecipherCall call{in, out, len, k, chain};
  if (len <= 8 * kBlocksPerGroup)
    return ScrubbedVectorCall<kOneGroupScrubBytes, int32_t>(VectorRegisters::Avx512,
                                                            &Decipher<false>, &call);
  return ScrubbedVectorCall<kManyGroupsScrubBytes, int32_t>(VectorRegisters::Avx512,
                                                            &Decipher<true>, &call);
}

QUOR_TARGET_END

#else

int32_t IdeaCbcDecipherAvx512(const uint8_t*, uint8_t*, int32_t, const uint32_t*, uint8_t*) {
  return 0;
}

#endif
