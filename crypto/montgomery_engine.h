// The Montgomery engine, written once over its word form F, and instantiated for each word size
// in a file of its own (montgomery_word64.cpp, montgomery_word32.cpp, with the forms in their
// headers). A form names
//   F::Word, F::Wide        the word and a type that holds the product of two words
//   F::MulAdd, F::AddTwice  the accumulator steps below (MontPortableWord has plain forms)
//   F::kColumnRuns          true when a column's products run through F::MulAddRun, one loop,
//                           instead of the unrolled steps (for processors short of registers)
//   F::KernelMul, KernelSqr, KernelLookup, KernelExp
//                           hand an operation to the kernel row chosen for the modulus
//                           (montgomery_kernels.h), true when the row has one for it
//   F::kLaneWords, F::PrepareLanes
//                           room for a row's own constant (the lane exponentiation's R'^2 mod
//                           m), kept with the others, and its making for the smallest moduli
//                           (the engine makes it for the others)
// Results equal those of the BigNat arithmetic for every input the entries accept; for anything
// else they decline and the caller keeps the BigNat arithmetic. Caller-owned arrays only, no
// allocation, scratch wiped before returning.
#pragma once
#include <cstdint>
#include <cstring>

#include "crypto/bignat.h"
#include "crypto/ct.h"
#include "crypto/montgomery.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/montgomery_lanes.h"
#include "crypto/wipe.h"

// The plain accumulator steps and the hooks of a form without kernels, for any Word with a
// Wide twice its width. A form derives from it and replaces what it has better.
template <class W, class WW>
struct MontPortableWord {
  using Word = W;
  using Wide = WW;
  static constexpr unsigned kBits = sizeof(Word) * 8;

  // (c2, c1, c0) += x * y. Products gathered by column in this three-word accumulator need one
  // carry chain per product, while the multiplications do not depend on each other.
  static inline void MulAdd(Word& c0, Word& c1, Word& c2, Word x, Word y) {
    Wide p = static_cast<Wide>(x) * y;
    Word lo = static_cast<Word>(p), hi = static_cast<Word>(p >> kBits);
    // hi is at most 2^w - 2, so taking in the carry cannot overflow it.
    c0 += lo;
    hi += c0 < lo;
    c1 += hi;
    c2 += c1 < hi;
  }

  // (c2, c1, c0) += 2 (d2, d1, d0), for the doubled cross products of a square.
  static inline void AddTwice(Word& c0, Word& c1, Word& c2, Word d0, Word d1, Word d2) {
    for (int i = 0; i < 2; ++i) {
      Wide x = static_cast<Wide>(c0) + d0;
      c0 = static_cast<Word>(x);
      x = static_cast<Wide>(c1) + d1 + static_cast<Word>(x >> kBits);
      c1 = static_cast<Word>(x);
      c2 += d2 + static_cast<Word>(x >> kBits);
    }
  }

  static constexpr bool kColumnRuns = false;

  static bool KernelMul(const MontKernel*, Word*, const Word*, const Word*, const Word*, Word) {
    return false;
  }
  static bool KernelSqr(const MontKernel*, Word*, const Word*, const Word*, Word) { return false; }
  static bool KernelLookup(const MontKernel*, Word*, const Word*, unsigned, unsigned, unsigned) {
    return false;
  }
  static bool KernelExp(const MontKernel*, Word*, const Word*, const Digit*, unsigned, const Word*,
                        unsigned, Word, const Word*) {
    return false;
  }

  // No constant of its own: one word of room, zero, so that the kept bytes are the modulus's
  // alone.
  static constexpr unsigned kLaneWords = 1;
  static void PrepareLanes(Word* rrLanes, const Word*, const Word*, unsigned) { rrLanes[0] = 0; }
};

template <class F>
struct MontEngine {
  using Word = typename F::Word;
  using Wide = typename F::Wide;

  static constexpr unsigned kWordBits = sizeof(Word) * 8;
  static constexpr unsigned kDigitsPerWord = sizeof(Word) / sizeof(Digit);
  static constexpr unsigned kMaxWords = (BigNatMaxDigits + kDigitsPerWord - 1) / kDigitsPerWord;
  static constexpr unsigned kLog2WordBits = kWordBits == 64 ? 6 : 5;

  // Fixed window of the private exponentiations: 2^5 table entries, read in full for every
  // window.
  static constexpr unsigned kWindow = 5;
  static constexpr unsigned kTable = 1u << kWindow;

  struct Modulus {
    Word m[kMaxWords];
    Word inv;                     // -m^-1 mod 2^kWordBits
    unsigned n;                   // words
    Word rr[kMaxWords];           // R^2 mod m, R = 2^(kWordBits n)
    Word one[kMaxWords];          // R mod m: 1 in Montgomery form
    Word rrLanes[F::kLaneWords];  // the kernel row's own constant, where the form has one
    const MontKernel* kernel;     // the row for this modulus's size, or null
    // Scratch of the multiplications, kept here so that it is wiped once, with the rest.
    Word t[2 * kMaxWords + 1];
    Word s[kMaxWords + 1];
  };

  static unsigned WordsFor(unsigned digits) {
    return (digits + kDigitsPerWord - 1) / kDigitsPerWord;
  }

  // x = the first `digits` digits of d, over `words` words (zero above).
  static void ToWords(Word* x, unsigned words, const Digit* d, unsigned digits) {
    for (unsigned i = 0; i < words; ++i) {
      Word w = 0;
      for (unsigned k = 0; k < kDigitsPerWord; ++k) {
        unsigned at = i * kDigitsPerWord + k;
        if (at < digits) w |= static_cast<Word>(d[at]) << (32 * k);
      }
      x[i] = w;
    }
  }

  // d = x over `digits` digits; digits beyond the words are zero.
  static void ToDigits(Digit* d, unsigned digits, const Word* x, unsigned words) {
    for (unsigned at = 0; at < digits; ++at) {
      unsigned i = at / kDigitsPerWord;
      d[at] = i < words ? static_cast<Digit>(x[i] >> (32 * (at % kDigitsPerWord))) : 0;
    }
  }

  // -m0^-1 mod 2^kWordBits for odd m0, by Newton's iteration: each step doubles the number of
  // correct low bits, and m0 itself is its own inverse modulo 8.
  static Word NegInverse(Word m0) {
    Word inv = m0;
    for (int i = 0; i < 5; ++i) inv *= 2 - m0 * inv;
    return static_cast<Word>(0) - inv;
  }

  // r = a - b over n words; returns the borrow (0 or 1). No branch on the values.
  static Word Sub(Word* r, const Word* a, const Word* b, unsigned n) {
    Word borrow = 0;
    for (unsigned i = 0; i < n; ++i) {
      Wide x = static_cast<Wide>(a[i]) - b[i] - borrow;
      r[i] = static_cast<Word>(x);
      borrow = static_cast<Word>(x >> kWordBits) & 1;
    }
    return borrow;
  }

  // r = a + b over n words; returns the carry.
  static Word Add(Word* r, const Word* a, const Word* b, unsigned n) {
    Word carry = 0;
    for (unsigned i = 0; i < n; ++i) {
      Wide x = static_cast<Wide>(a[i]) + b[i] + carry;
      r[i] = static_cast<Word>(x);
      carry = static_cast<Word>(x >> kWordBits);
    }
    return carry;
  }

  // r = mask ? a : b over n words.
  static void Select(Word* r, Word mask, const Word* a, const Word* b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) r[i] = CtSelect(mask, a[i], b[i]);
  }

  // t (n + 1 words, t < 2m) reduced below m into r, without a branch; s is scratch.
  static inline void FinalSubtract(Word* r, const Word* t, const Word* m, Word* s, unsigned n) {
    Word borrow = Sub(s, t, m, n);
    // t - m is negative exactly when the subtraction borrowed and t had no top word.
    Word keep = CtNonzeroMask(static_cast<Word>(borrow & (t[n] ^ 1)));
    Select(r, keep, t, s, n);
  }

  // The arithmetic below is written once for any word count n; N is the count when the caller
  // knows it at compile time (the sizes of 1024-bit and 512-bit moduli, whose loops the
  // compiler can then unroll), or 0 when it is n.

  // r = a * b / R mod m, fully reduced, for a < R and b < R with a * b < m * R: product
  // scanning with the reduction interleaved (column k gathers a[j] b[k-j] and u[j] m[k-j], and
  // u[k] is chosen to clear column k while k < n). r may be a or b.
  template <unsigned N>
  static inline void MulImpl(Word* r, const Word* a, const Word* b, Modulus& md, unsigned nRun) {
    const unsigned n = N ? N : nRun;
    // The scratch overlaps no operand; saying so lets the compiler keep values in registers.
    const Word* __restrict m = md.m;
    Word* __restrict u = md.t;  // reduction factors, then the result words that replace them
    Word c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) {
      if constexpr (F::kColumnRuns) {
        F::MulAddRun(c0, c1, c2, a, b + k, k);
        F::MulAddRun(c0, c1, c2, u, m + k, k);
      } else {
#pragma GCC unroll 16
        for (unsigned j = 0; j < k; ++j) {
          F::MulAdd(c0, c1, c2, a[j], b[k - j]);
          F::MulAdd(c0, c1, c2, u[j], m[k - j]);
        }
      }
      F::MulAdd(c0, c1, c2, a[k], b[0]);
      u[k] = c0 * md.inv;
      F::MulAdd(c0, c1, c2, u[k], m[0]);  // clears c0
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
    // Column k no longer needs u[k - n], so the result word k - n takes its place.
#pragma GCC unroll 16
    for (unsigned k = n; k < 2 * n - 1; ++k) {
      if constexpr (F::kColumnRuns) {
        F::MulAddRun(c0, c1, c2, a + (k - n + 1), b + (n - 1), 2 * n - 1 - k);
        F::MulAddRun(c0, c1, c2, u + (k - n + 1), m + (n - 1), 2 * n - 1 - k);
      } else {
#pragma GCC unroll 16
        for (unsigned j = k - n + 1; j < n; ++j) {
          F::MulAdd(c0, c1, c2, a[j], b[k - j]);
          F::MulAdd(c0, c1, c2, u[j], m[k - j]);
        }
      }
      u[k - n] = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
    u[n - 1] = c0;
    u[n] = c1;
    FinalSubtract(r, u, m, md.s, n);
  }

  // Column k of a square: the cross products a[j] a[k-j] for lo <= j < k - j, counted twice,
  // and the diagonal square of an even column.
  static inline void SquareColumn(Word& c0, Word& c1, Word& c2, const Word* a, unsigned k,
                                  unsigned lo) {
    Word d0 = 0, d1 = 0, d2 = 0;
    if constexpr (F::kColumnRuns) {
      // j runs from lo while j < k - j, that is up to (k - 1) / 2.
      if (k > 0 && (k + 1) / 2 > lo)
        F::MulAddRun(d0, d1, d2, a + lo, a + (k - lo), (k + 1) / 2 - lo);
    } else {
#pragma GCC unroll 16
      for (unsigned j = lo; j < k - j; ++j) F::MulAdd(d0, d1, d2, a[j], a[k - j]);
    }
    F::AddTwice(c0, c1, c2, d0, d1, d2);
    if ((k & 1) == 0) F::MulAdd(c0, c1, c2, a[k / 2], a[k / 2]);
  }

  // r = a^2 / R mod m for a < m, as MulImpl, with each cross product a[i] a[j] (i < j) formed
  // once and counted twice: three quarters of the products of a multiplication.
  template <unsigned N>
  static inline void SqrImpl(Word* r, const Word* a, Modulus& md, unsigned nRun) {
    const unsigned n = N ? N : nRun;
    const Word* __restrict m = md.m;
    Word* __restrict u = md.t;
    Word c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (unsigned k = 0; k < n; ++k) {
      SquareColumn(c0, c1, c2, a, k, 0);
      if constexpr (F::kColumnRuns) {
        F::MulAddRun(c0, c1, c2, u, m + k, k);
      } else {
#pragma GCC unroll 16
        for (unsigned j = 0; j < k; ++j) F::MulAdd(c0, c1, c2, u[j], m[k - j]);
      }
      u[k] = c0 * md.inv;
      F::MulAdd(c0, c1, c2, u[k], m[0]);  // clears c0
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
#pragma GCC unroll 16
    for (unsigned k = n; k < 2 * n - 1; ++k) {
      SquareColumn(c0, c1, c2, a, k, k - n + 1);
      if constexpr (F::kColumnRuns) {
        F::MulAddRun(c0, c1, c2, u + (k - n + 1), m + (n - 1), 2 * n - 1 - k);
      } else {
#pragma GCC unroll 16
        for (unsigned j = k - n + 1; j < n; ++j) F::MulAdd(c0, c1, c2, u[j], m[k - j]);
      }
      u[k - n] = c0;
      c0 = c1;
      c1 = c2;
      c2 = 0;
    }
    u[n - 1] = c0;
    u[n] = c1;
    FinalSubtract(r, u, m, md.s, n);
  }

  // r = md.t / R mod m for md.t of 2n words below m * R (Montgomery reduction). The carry out
  // of each row waits in `top` for the next one, so every row takes n + 1 steps whatever the
  // values.
  static inline void ReduceImpl(Word* r, Modulus& md, unsigned n) {
    const Word* __restrict m = md.m;
    Word* __restrict t = md.t;
    Word top = 0;
    for (unsigned i = 0; i < n; ++i) {
      Word u = t[i] * md.inv;
      Word carry = 0;
      for (unsigned j = 0; j < n; ++j) {
        Wide x = static_cast<Wide>(u) * m[j] + t[i + j] + carry;
        t[i + j] = static_cast<Word>(x);
        carry = static_cast<Word>(x >> kWordBits);
      }
      Wide x = static_cast<Wide>(t[i + n]) + carry + top;
      t[i + n] = static_cast<Word>(x);
      top = static_cast<Word>(x >> kWordBits);
    }
    t[2 * n] = top;
    // t / R = t[n .. 2n], below 2m.
    FinalSubtract(r, t + n, m, md.s, n);
  }

  // The multiplication and the square: the kernel row's where it has one, else the code above.
  static void Mul(Word* r, const Word* a, const Word* b, Modulus& md) {
    if (F::KernelMul(md.kernel, r, a, b, md.m, md.inv)) return;
    switch (md.n * kDigitsPerWord) {
      case 32:
        return MulImpl<32 / kDigitsPerWord>(r, a, b, md, md.n);
      case 16:
        return MulImpl<16 / kDigitsPerWord>(r, a, b, md, md.n);
      default:
        return MulImpl<0>(r, a, b, md, md.n);
    }
  }

  static void Sqr(Word* r, const Word* a, Modulus& md) {
    if (F::KernelSqr(md.kernel, r, a, md.m, md.inv)) return;
    switch (md.n * kDigitsPerWord) {
      case 32:
        return SqrImpl<32 / kDigitsPerWord>(r, a, md, md.n);
      case 16:
        return SqrImpl<16 / kDigitsPerWord>(r, a, md, md.n);
      default:
        return SqrImpl<0>(r, a, md, md.n);
    }
  }

  // r = t / R mod m for a plain number t of 2n words below m * R.
  static void Reduce(Word* r, const Word* t, Modulus& md) {
    for (unsigned i = 0; i < 2 * md.n; ++i) md.t[i] = t[i];
    ReduceImpl(r, md, md.n);
  }

  // Bit length of x without a branch on its value.
  static unsigned BitLengthWord(Word x) {
    unsigned r = 0;
    for (unsigned b = kWordBits / 2; b >= 1; b /= 2) {
      Word hi = x >> b;
      Word has = CtNonzeroMask(hi);
      r += static_cast<unsigned>(b & has);
      x = CtSelect(has, hi, x);
    }
    return r + static_cast<unsigned>(x);
  }

  // Bit length of an n-word number, with no branch or address depending on its value.
  static unsigned BitLength(const Word* x, unsigned n) {
    unsigned len = 0;
    for (unsigned i = 0; i < n; ++i) {
      unsigned here = i * kWordBits + BitLengthWord(x[i]);
      len = CtSelect(static_cast<unsigned>(CtNonzeroMask(x[i])), here, len);
    }
    return len;
  }

  // The kernel row for md's size among `features`: the one place the engine reads the table.
  static void Attach(Modulus* md, unsigned features) {
    md->kernel = MontKernelFor(features, kWordBits, md->n);
  }

  // Fills in the constants of md for its modulus m (odd, at least 3) of `bits` bits, md's kernel
  // attached. R^2 mod m: 2^(bits - 1) < m is doubled (subtracting m when it is exceeded) up to
  // 2^(W n + n) mod m, W the word width; then each Montgomery squaring takes 2^(W n + s) to
  // 2^(W n + 2s), so log2(W) of them reach 2^(2 W n).
  static void MakeConstants(Modulus* md, unsigned bits) {
    const unsigned n = md->n;
    md->inv = NegInverse(md->m[0]);
    Word x[kMaxWords + 1] = {}, s[kMaxWords + 1];
    x[(bits - 1) / kWordBits] = static_cast<Word>(1) << ((bits - 1) % kWordBits);
    for (unsigned k = bits - 1; k < kWordBits * n + n; ++k) {
      Word top = x[n - 1] >> (kWordBits - 1);
      for (unsigned i = n - 1; i > 0; --i) x[i] = (x[i] << 1) | (x[i - 1] >> (kWordBits - 1));
      x[0] <<= 1;
      Word borrow = Sub(s, x, md->m, n);
      Word keep = CtNonzeroMask(static_cast<Word>(borrow & (top ^ 1)));
      Select(x, keep, x, s, n);
    }
    for (unsigned k = 0; k < kLog2WordBits; ++k) Sqr(x, x, *md);
    for (unsigned i = 0; i < n; ++i) md->rr[i] = x[i];
    Word unit[kMaxWords] = {1};
    Mul(md->one, md->rr, unit, *md);
    MakeLaneSquare(md);
    SecureWipe(x, sizeof x);
    SecureWipe(s, sizeof s);
  }

  // R'^2 mod m of the lane exponentiation (montgomery_lanes.h), where the form keeps it:
  // R'^2 = R^2 2^k with k = 2 (52 L - W n) bits, and two Montgomery multiplications by R^2 take
  // 2^k (below R) to 2^(k + W n), then to 2^(k + 2 W n). The form's own doublings serve the
  // smallest moduli, where 2^k is not below R.
  static void MakeLaneSquare(Modulus* md) {
    const unsigned n = md->n, digits = n * kDigitsPerWord;
    if (F::kLaneWords < n || digits > MontLanesMaxWords) {
      F::PrepareLanes(md->rrLanes, md->rr, md->m, n);
      return;
    }
    const unsigned k = 2 * (52 * MontLanesLimbs(digits) - 32 * digits);
    if (k >= kWordBits * n) {
      F::PrepareLanes(md->rrLanes, md->rr, md->m, n);
      return;
    }
    Word x[kMaxWords] = {};
    x[k / kWordBits] = static_cast<Word>(1) << (k % kWordBits);
    Mul(x, x, md->rr, *md);
    Mul(md->rrLanes, x, md->rr, *md);
    for (unsigned i = n; i < F::kLaneWords; ++i) md->rrLanes[i] = 0;
    SecureWipe(x, sizeof x);
  }

  // Bits [at, at + width) of the exponent (fewer at the top); the position is public.
  static unsigned WindowAt(const Word* e, unsigned at, unsigned width) {
    unsigned i = at / kWordBits, shift = at % kWordBits;
    Word v = e[i] >> shift;
    if (shift + width > kWordBits && i + 1 < kMaxWords) v |= e[i + 1] << (kWordBits - shift);
    return static_cast<unsigned>(v & ((static_cast<Word>(1) << width) - 1));
  }

  // r = table[index] for a secret index: every entry is read and masked in.
  static void Lookup(Word* r, const Word (*table)[kMaxWords], unsigned index, const Modulus& md) {
    if (F::KernelLookup(md.kernel, r, table[0], kMaxWords, kTable, index)) return;
    const unsigned n = md.n;
    for (unsigned i = 0; i < n; ++i) r[i] = 0;
    for (unsigned k = 0; k < kTable; ++k) {
      Word mask = CtEqualMask(static_cast<Word>(k), static_cast<Word>(index));
      for (unsigned i = 0; i < n; ++i) r[i] |= table[k][i] & mask;
    }
  }

  // r = x^e mod m in Montgomery form for x in Montgomery form, over all `bits` exponent bits
  // with a fixed window: the same squarings and multiplications whatever the exponent.
  static void ExpConstTime(Word* r, const Word* x, const Word* e, unsigned bits, Modulus& md) {
    const unsigned n = md.n;
    Word table[kTable][kMaxWords];
    Word factor[kMaxWords];
    for (unsigned i = 0; i < n; ++i) {
      table[0][i] = md.one[i];
      table[1][i] = x[i];
    }
    for (unsigned k = 2; k < kTable; ++k) Mul(table[k], table[k - 1], x, md);
    unsigned windows = (bits + kWindow - 1) / kWindow;
    unsigned at = (windows - 1) * kWindow;
    Lookup(r, table, WindowAt(e, at, bits - at), md);
    while (at > 0) {
      at -= kWindow;
      for (unsigned k = 0; k < kWindow; ++k) Sqr(r, r, md);
      Lookup(factor, table, WindowAt(e, at, kWindow), md);
      Mul(r, r, factor, md);
    }
    SecureWipe(table, sizeof table);
    SecureWipe(factor, sizeof factor);
  }

  // Significant digit count of a, with no branch on its digits.
  static unsigned DigitCount(const Digit* a, unsigned n) {
    unsigned count = 0;
    for (unsigned i = 0; i < n; ++i) count = CtSelect(CtNonzeroMask(a[i]), i + 1, count);
    return count;
  }

  // All ones when a < b over n words.
  static Word LessMask(const Word* a, const Word* b, unsigned n) {
    Word s[2 * kMaxWords];
    Word borrow = Sub(s, a, b, n);
    SecureWipe(s, sizeof s);
    return CtNonzeroMask(borrow);
  }

  // r = a * b in full (2n words), schoolbook without a branch on the values.
  static void MulPlain(Word* r, const Word* a, const Word* b, unsigned n) {
    for (unsigned i = 0; i < 2 * n; ++i) r[i] = 0;
    for (unsigned i = 0; i < n; ++i) {
      Word carry = 0;
      for (unsigned j = 0; j < n; ++j) {
        Wide x = static_cast<Wide>(a[i]) * b[j] + r[i + j] + carry;
        r[i + j] = static_cast<Word>(x);
        carry = static_cast<Word>(x >> kWordBits);
      }
      r[i + n] = carry;
    }
  }

  // One prime of the CRT: out = (c mod m)^e mod m in plain form, e over `expBits` bits, for c
  // of 2n words below m * R.
  static void PrimePower(Word* out, const Word* c2, const Word* e, unsigned expBits, Modulus& md) {
    Word x[kMaxWords], unit[kMaxWords] = {1};
    Reduce(x, c2, md);     // c / R mod m
    Mul(x, x, md.rr, md);  // c mod m
    Mul(x, x, md.rr, md);  // (c mod m) in Montgomery form
    ExpConstTime(out, x, e, expBits, md);
    Mul(out, out, unit, md);  // back to plain form
    SecureWipe(x, sizeof x);
  }

  // The constants of md for the modulus d of dn digits, with the kernel row among `features`;
  // false (nothing prepared) unless d is odd and at least 3.
  static bool PrepareModulus(Modulus* md, unsigned features, const Digit* d, unsigned dn) {
    if (dn == 0 || (d[0] & 1) == 0) return false;
    unsigned dBits = BigNatBitLength(d, dn);
    if (dBits < 2) return false;  // d = 1
    md->n = WordsFor(dn);
    ToWords(md->m, md->n, d, dn);
    Attach(md, features);
    MakeConstants(md, dBits);
    return true;
  }

  // The kept part of a Modulus: everything but the kernel and the multiplications' scratch.
  struct Constants {
    Word m[kMaxWords];
    Word inv;
    Word rr[kMaxWords];
    Word one[kMaxWords];
    Word rrLanes[F::kLaneWords];
    Word words;
  };
  static_assert(sizeof(Constants) <= sizeof(MontConstants::store), "kept constants fit");

  static void ExpPublic(Digit* a, const Digit* b, const Digit* e, unsigned en, unsigned dn,
                        Modulus& md);

  // The entries, with the kernel rows among `features` (CpuFeature bits) allowed: montgomery.h
  // describes them, under the names MontModExp, MontPrepare, MontModExpKept and MontPrivateCrt.
  static bool ModExp(unsigned features, Digit* a, const Digit* b, const Digit* e, unsigned en,
                     const Digit* d, unsigned dn);
  static bool Keep(unsigned features, MontConstants* kept, const Digit* d, unsigned dn);
  static bool ModExpKept(unsigned features, Digit* a, const Digit* b, const Digit* e, unsigned en,
                         const MontConstants* kept, unsigned dn);
  static bool PrivateCrt(unsigned features, Digit* t, const Digit* c, const Digit* n, unsigned nd,
                         const Digit* p, const Digit* q, const Digit* dP, const Digit* dQ,
                         const Digit* qInv);
};

// a = b^e mod m over dn digits with the prepared md (variable time, for public values); md's
// scratch is wiped before returning.
template <class F>
void MontEngine<F>::ExpPublic(Digit* a, const Digit* b, const Digit* e, unsigned en, unsigned dn,
                              Modulus& md) {
  Word base[kMaxWords], acc[kMaxWords], unit[kMaxWords] = {1};
  // A row with an exponentiation of its own (vector lanes) takes it whole.
  ToWords(base, md.n, b, dn);
  if (F::KernelExp(md.kernel, acc, base, e, BigNatBitLength(e, en), md.m, md.n, md.inv,
                   md.rrLanes)) {
    ToDigits(a, dn, acc, md.n);
    SecureWipe(base, sizeof base);
    SecureWipe(acc, sizeof acc);
    SecureWipe(&md, sizeof md);
    return;
  }
  Word table[kTable / 2][kMaxWords];  // odd powers x, x^3, ..., in Montgomery form
  Mul(base, base, md.rr, md);

  // Sliding window over the exponent's significant bits: squarings for the zero bits, and
  // one multiplication by an odd power per window of up to `width` bits.
  unsigned eBits = BigNatBitLength(e, en);
  unsigned width = eBits > 256 ? 5 : eBits > 64 ? 4 : eBits > 24 ? 3 : 1;
  Word square[kMaxWords] = {};
  for (unsigned i = 0; i < md.n; ++i) table[0][i] = base[i];
  if (width > 1) Sqr(square, base, md);  // a window of one bit needs no odd powers beyond x
  for (unsigned k = 1; k < (1u << (width - 1)); ++k) Mul(table[k], table[k - 1], square, md);

  auto bit = [e](unsigned i) { return (e[i / 32] >> (i % 32)) & 1; };
  for (unsigned i = 0; i < md.n; ++i) acc[i] = md.one[i];
  int at = static_cast<int>(eBits) - 1;
  bool started = false;  // until the first window, acc is 1 and needs no squaring
  while (at >= 0) {
    if (!bit(static_cast<unsigned>(at))) {
      Sqr(acc, acc, md);
      --at;
      continue;
    }
    // The longest window ending in a one bit.
    int low = at - static_cast<int>(width) + 1;
    if (low < 0) low = 0;
    while (!bit(static_cast<unsigned>(low))) ++low;
    unsigned value = 0;
    for (int i = at; i >= low; --i) {
      value = (value << 1) | bit(static_cast<unsigned>(i));
      if (started) Sqr(acc, acc, md);
    }
    if (started) {
      Mul(acc, acc, table[value >> 1], md);
    } else {
      for (unsigned i = 0; i < md.n; ++i) acc[i] = table[value >> 1][i];
      started = true;
    }
    at = low - 1;
  }
  Mul(acc, acc, unit, md);
  ToDigits(a, dn, acc, md.n);

  SecureWipe(base, sizeof base);
  SecureWipe(acc, sizeof acc);
  SecureWipe(square, sizeof square);
  SecureWipe(table, sizeof table);
  // The multiplications' scratch holds the last products: the result itself, and in the prime
  // test the candidate's powers.
  SecureWipe(&md, sizeof md);
}

template <class F>
bool MontEngine<F>::ModExp(unsigned features, Digit* a, const Digit* b, const Digit* e, unsigned en,
                           const Digit* d, unsigned dn) {
  Modulus md;
  if (!PrepareModulus(&md, features, d, dn)) return false;
  ExpPublic(a, b, e, en, dn, md);
  return true;
}

template <class F>
bool MontEngine<F>::Keep(unsigned features, MontConstants* kept, const Digit* d, unsigned dn) {
  SecureWipe(kept, sizeof *kept);
  Modulus md;
  if (!PrepareModulus(&md, features, d, dn)) return false;
  Constants c;
  // Zeros beyond the modulus's words and in any padding: the kept bytes depend on it alone.
  std::memset(&c, 0, sizeof c);
  for (unsigned i = 0; i < md.n; ++i) {
    c.m[i] = md.m[i];
    c.rr[i] = md.rr[i];
    c.one[i] = md.one[i];
  }
  for (unsigned i = 0; i < F::kLaneWords && i < md.n; ++i) c.rrLanes[i] = md.rrLanes[i];
  c.inv = md.inv;
  c.words = md.n;
  std::memcpy(kept->store, &c, sizeof c);
  kept->digits = dn;
  SecureWipe(&md, sizeof md);
  SecureWipe(&c, sizeof c);
  return true;
}

template <class F>
bool MontEngine<F>::ModExpKept(unsigned features, Digit* a, const Digit* b, const Digit* e,
                               unsigned en, const MontConstants* kept, unsigned dn) {
  if (kept->digits == 0 || kept->digits != dn) return false;
  Constants c;
  std::memcpy(&c, kept->store, sizeof c);
  Modulus md;
  for (unsigned i = 0; i < c.words; ++i) {
    md.m[i] = c.m[i];
    md.rr[i] = c.rr[i];
    md.one[i] = c.one[i];
  }
  for (unsigned i = 0; i < F::kLaneWords && i < c.words; ++i) md.rrLanes[i] = c.rrLanes[i];
  md.inv = c.inv;
  md.n = static_cast<unsigned>(c.words);
  Attach(&md, features);
  ExpPublic(a, b, e, en, dn, md);
  SecureWipe(&c, sizeof c);
  return true;
}

template <class F>
bool MontEngine<F>::PrivateCrt(unsigned features, Digit* t, const Digit* c, const Digit* n,
                               unsigned nd, const Digit* p, const Digit* q, const Digit* dP,
                               const Digit* dQ, const Digit* qInv) {
  // The sizes of the primes are public; their values are not.
  unsigned pd = DigitCount(p, BigNatMaxDigits);
  CtDeclassify(&pd, sizeof pd);
  if (pd == 0) return false;
  const unsigned words = WordsFor(pd);

  Modulus mp, mq;
  mp.n = mq.n = words;
  ToWords(mp.m, words, p, pd);
  ToWords(mq.m, words, q, pd);

  // Shape: both odd, 1 < q < p, and n < q * 2^(32 pd), so that c < n lies below q R and p R
  // and every step below is exact. Computed with masks; only the verdict is made public.
  Digit nWide[2 * BigNatMaxDigits] = {}, qShifted[2 * BigNatMaxDigits] = {};
  for (unsigned i = 0; i < nd; ++i) nWide[i] = n[i];
  for (unsigned i = 0; i < pd; ++i) qShifted[pd + i] = q[i];
  Word nW[2 * kMaxWords], qW[2 * kMaxWords];
  ToWords(nW, 2 * words, nWide, 2 * BigNatMaxDigits);
  ToWords(qW, 2 * words, qShifted, 2 * BigNatMaxDigits);
  Word unit[kMaxWords] = {1};
  Word ok = CtNonzeroMask(static_cast<Word>(mp.m[0] & mq.m[0] & 1));
  ok &= LessMask(unit, mq.m, words) & LessMask(mq.m, mp.m, words);
  ok &= LessMask(nW, qW, 2 * words);
  // n beyond 2 * words words cannot lie below q * 2^(32 pd).
  for (unsigned i = 2 * words * kDigitsPerWord; i < BigNatMaxDigits && i < nd; ++i)
    ok &= ~CtNonzeroMask(static_cast<Word>(n[i]));
  bool shaped = ok != 0;
  CtDeclassify(&shaped, sizeof shaped);
  SecureWipe(qShifted, sizeof qShifted);
  SecureWipe(qW, sizeof qW);
  if (!shaped) {
    SecureWipe(&mp, sizeof mp);
    SecureWipe(&mq, sizeof mq);
    return false;
  }

  unsigned pBits = BitLength(mp.m, words), qBits = BitLength(mq.m, words);
  CtDeclassify(&pBits, sizeof pBits);
  CtDeclassify(&qBits, sizeof qBits);
  Attach(&mp, features);
  Attach(&mq, features);
  MakeConstants(&mp, pBits);
  MakeConstants(&mq, qBits);

  Word c2[2 * kMaxWords], e[kMaxWords], mP[kMaxWords], mQ[kMaxWords], h[kMaxWords];
  ToWords(c2, 2 * words, c, nd);  // c < n <= 2 words words
  ToWords(e, words, dP, pd);
  PrimePower(mP, c2, e, 32 * pd, mp);
  ToWords(e, words, dQ, pd);
  PrimePower(mQ, c2, e, 32 * pd, mq);

  // h = (mP - mQ) mod p: mQ < q < p, so adding p back once is enough.
  Word borrow = Sub(h, mP, mQ, words);
  Word pMasked[kMaxWords];
  for (unsigned i = 0; i < words; ++i) pMasked[i] = mp.m[i] & CtNonzeroMask(borrow);
  Add(h, h, pMasked, words);
  // h = h * qInv mod p; qInv < R and h < p keep the product below p R.
  ToWords(e, words, qInv, pd);
  Mul(h, h, e, mp);
  Mul(h, h, mp.rr, mp);

  // t = h * q + mQ over nd digits; digits above stay as the product leaves them.
  Word prod[2 * kMaxWords];
  MulPlain(prod, h, mq.m, words);
  Digit sum[2 * BigNatMaxDigits], mQd[BigNatMaxDigits];
  ToDigits(sum, 2 * BigNatMaxDigits, prod, 2 * words);
  ToDigits(mQd, BigNatMaxDigits, mQ, words);
  Digit carry = 0;
  for (unsigned i = 0; i < nd; ++i) {
    uint64_t x = static_cast<uint64_t>(sum[i]) + mQd[i] + carry;
    sum[i] = static_cast<Digit>(x);
    carry = static_cast<Digit>(x >> 32);
  }
  for (unsigned i = 0; i < 2 * BigNatMaxDigits; ++i) t[i] = sum[i];

  SecureWipe(&mp, sizeof mp);
  SecureWipe(&mq, sizeof mq);
  SecureWipe(c2, sizeof c2);
  SecureWipe(e, sizeof e);
  SecureWipe(mP, sizeof mP);
  SecureWipe(mQ, sizeof mQ);
  SecureWipe(h, sizeof h);
  SecureWipe(pMasked, sizeof pMasked);
  SecureWipe(prod, sizeof prod);
  SecureWipe(sum, sizeof sum);
  SecureWipe(mQd, sizeof mQd);
  return true;
}
