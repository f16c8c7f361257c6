// The kernel of the lane Montgomery exponentiation, written once and included by one file per
// extension, under that extension's target pragma. Each file defines its lane operations P:
//   P::kBits                limb width (26, or 52 for the IFMA form); P::kLanes lanes a vector
//   P::Mul(r, a, b, ring)   the almost Montgomery multiplication over the ring's limbs
//   P::Sqr(r, a, ring)      the same for a times a
// The 26-bit forms take them from LaneMul and LaneSqr below, with
//   P::V                    the vector type, of kLanes 64-bit lanes
//   P::Load, P::Store       unaligned, of kLanes 64-bit values
//   P::Zero, P::Set1(x)     all zero; x in the low half of every lane
//   P::Add(a, b), P::And    64-bit lane sums, bitwise and
//   P::MulLow(a, b)         products of the low 32 bits of each lane, 64 bits wide
// Everything here is in an unnamed namespace, so each extension's file has its own copy, compiled
// for that extension alone; it calls no inline function of another header, whose one shared copy
// could otherwise be this extension's, but ScrubbedVectorCall, whose copy each file makes its own
// by a stack size of its own (ScrubbedModExp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/montgomery_lanes.h"
#include "crypto/vector_scrub.h"
#include "crypto/wipe.h"

namespace {

// MontLanesLimbs(MontLanesMaxWords) = 21 limbs of 52 bits, 42 of 26, rounded up to whole
// vectors of eight lanes.
constexpr unsigned kMaxLimbs = 48;
static_assert(2 * MontLanesLimbs(MontLanesMaxWords) <= kMaxLimbs,
              "limbs of the longest modulus fit");
// Sliding window of up to 5 bits: 16 odd powers.
constexpr unsigned kOddPowers = 16;

// One modulus in limbs, and the rows' sums of the multiplication.
struct Ring {
  // The modulus's limbs and the current multiplier's, each from index P::kLanes on, with zeros
  // below and above.
  alignas(32) uint64_t m[kMaxLimbs + 8];
  alignas(32) uint64_t b[kMaxLimbs + 8];
  // Row i adds to the columns t[i .. i + L); the result is t[L .. 2L).
  alignas(32) uint64_t t[3 * kMaxLimbs];
  unsigned limbs;  // of P::kBits bits
  unsigned width;  // limbs rounded up to whole vectors; limbs from `limbs` to `width` are zero
  uint64_t k0;     // -m^-1 mod 2^kBits
};

// x = the n words w in limbs of kBits bits (at most 52), zero from the top limb up to `width`.
// The limb width is a constant, so that the positions are shifts and multiplications.
template <unsigned kBits>
inline void Pack(uint64_t* x, const uint32_t* w, unsigned n, unsigned width) {
  static_assert(kBits <= 52, "a limb spans at most three words");
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  for (unsigned j = 0; j < width; ++j) {
    const unsigned at = j * kBits, i = at / 32, shift = at % 32;
    // Words i to i + 2, zero past the top: a limb starts in word i and ends by word i + 2.
    const uint64_t w0 = i < n ? w[i] : 0, w1 = i + 1 < n ? w[i + 1] : 0,
                   w2 = i + 2 < n ? w[i + 2] : 0;
    // (w2 << 1) << (63 - shift) is w2 << (64 - shift), and zero for shift = 0.
    x[j] = ((w0 | w1 << 32) >> shift | (w2 << 1) << (63 - shift)) & kMask;
  }
}

// w = the value of the `limbs` limbs x of kBits bits (each below 2^kBits) over n words.
template <unsigned kBits>
inline void Unpack(uint32_t* w, unsigned n, const uint64_t* x, unsigned limbs) {
  for (unsigned i = 0; i < n; ++i) {
    const unsigned at = 32 * i, j = at / kBits, shift = at % kBits;
    // A word takes the limbs from j on, two of 52 bits or three of 26; none past the top.
    const uint64_t x0 = j < limbs ? x[j] : 0, x1 = j + 1 < limbs ? x[j + 1] : 0;
    uint64_t v = x0 >> shift | x1 << (kBits - shift);
    if constexpr (kBits < 32) v |= (j + 2 < limbs ? x[j + 2] : 0) << (2 * kBits - shift);
    w[i] = static_cast<uint32_t>(v);
  }
}

// r = the columns t[L .. 2L) with the carry into the first of them, in limbs: below 2m < R',
// so nothing is left over.
template <class P>
inline void Finish(uint64_t* r, const uint64_t* t, uint64_t carry, const Ring& g) {
  constexpr uint64_t kLimbMask = (uint64_t{1} << P::kBits) - 1;
  for (unsigned j = 0; j < g.limbs; ++j) {
    const uint64_t x = t[g.limbs + j] + carry;
    r[j] = x & kLimbMask;
    carry = x >> P::kBits;
  }
  for (unsigned j = g.limbs; j < g.width; ++j) r[j] = 0;
}

// r = a * b / R' mod m, below 2m, for a and b below 2m (in limbs, each below 2^26, zero from
// L to width). Row i adds a[i] b and y m to the columns from i on, y chosen so that column i
// becomes a multiple of 2^28; the column's value moves on as a carry into the next row's column,
// and the columns above keep their sums without carries until the end. The sums stay where
// whole vectors of them start, and the operands are read shifted instead (from copies with
// zeros below them), so that each row reads back exactly what the row before stored.
// r may be a or b.
template <class P>
inline void LaneMul(uint64_t* r, const uint64_t* a, const uint64_t* b, Ring& g) {
  using V = typename P::V;
  constexpr uint32_t kLimbMask = (1u << P::kBits) - 1;
  constexpr unsigned W = P::kLanes;
  const unsigned limbs = g.limbs, width = g.width;
  uint64_t* __restrict t = g.t;
  // b[j] at bz[j + W], zero below j = 0 and from L on.
  uint64_t* __restrict bz = g.b;
  const uint64_t* __restrict mz = g.m;
  for (unsigned j = 0; j < width; j += W) P::Store(bz + W + j, P::Load(b + j));
  for (unsigned j = 0; j < limbs + width + W; j += W) P::Store(t + j, P::Zero());
  const uint32_t b0 = static_cast<uint32_t>(b[0]), m0 = static_cast<uint32_t>(mz[W]);
  const uint32_t b1 = static_cast<uint32_t>(bz[W + 1]), m1 = static_cast<uint32_t>(mz[W + 1]);
  uint64_t carry = 0;
  // Column i as the rows before i leave it. The row before adds its products to it here, in
  // the general registers, so that choosing y waits for no vector step.
  uint64_t next = 0;
  for (unsigned i = 0; i < limbs; ++i) {
    const uint32_t ai = static_cast<uint32_t>(a[i]);
    // Column i in full: the carry out of column i - 1 and this row's two products as well.
    uint64_t column = next + carry + static_cast<uint64_t>(ai) * b0;
    const uint32_t y = (static_cast<uint32_t>(column) * static_cast<uint32_t>(g.k0)) & kLimbMask;
    column += static_cast<uint64_t>(y) * m0;
    carry = column >> P::kBits;
    // Column i + 1 before this row's vector step (which adds the same products there).
    next = t[i + 1] + static_cast<uint64_t>(ai) * b1 + static_cast<uint64_t>(y) * m1;
    const V va = P::Set1(ai), vy = P::Set1(y);
    // Columns from the vector that holds column i up to i + L, operands shifted by i.
    const unsigned first = i / W * W;
    const uint64_t* bs = bz + W + first - i;
    const uint64_t* ms = mz + W + first - i;
    for (unsigned j = 0; j < width + W && first + j < i + limbs; j += W) {
      V sum = P::Add(P::MulLow(va, P::Load(bs + j)), P::MulLow(vy, P::Load(ms + j)));
      P::Store(t + first + j, P::Add(P::Load(t + first + j), sum));
    }
  }
  Finish<P>(r, t, carry, g);
}

// r = a^2 / R' mod m, as LaneMul(r, a, a), with each cross product a[i] a[k] (i < k) formed once:
// row i adds a[i] 2a[k] to column i + k from column 2i on, so that a row's products begin
// further up with every row, while the reduction's run the whole width as in LaneMul. The
// doubled operand also counts each square a[i]^2 twice; column 2i starts at -a[i]^2 (mod 2^64)
// for it, and is whole again (and below 2^60) before it is read.
template <class P>
inline void LaneSqr(uint64_t* r, const uint64_t* a, Ring& g) {
  using V = typename P::V;
  constexpr uint32_t kLimbMask = (1u << P::kBits) - 1;
  constexpr unsigned W = P::kLanes;
  // Lanes from s on kept: the eight values from 4 - s.
  alignas(32) static constexpr uint64_t kKeep[8] = {0, 0, 0, 0, ~0ull, ~0ull, ~0ull, ~0ull};
  const unsigned limbs = g.limbs, width = g.width;
  uint64_t* __restrict t = g.t;
  // 2a[k] at dz[k + W], zero below k = 0 and from L on.
  uint64_t* __restrict dz = g.b;
  const uint64_t* __restrict mz = g.m;
  for (unsigned j = 0; j < width; j += W) {
    const V x = P::Load(a + j);
    P::Store(dz + W + j, P::Add(x, x));
  }
  for (unsigned j = 0; j < limbs + width + W; j += W) P::Store(t + j, P::Zero());
  for (unsigned i = 0; i < limbs; ++i) t[2 * i] = 0 - static_cast<uint64_t>(a[i]) * a[i];
  const uint32_t m0 = static_cast<uint32_t>(mz[W]), m1 = static_cast<uint32_t>(mz[W + 1]);
  const uint32_t d0 = static_cast<uint32_t>(dz[W]), d1 = static_cast<uint32_t>(dz[W + 1]);
  uint64_t carry = 0, next = t[0];  // as in LaneMul
  for (unsigned i = 0; i < limbs; ++i) {
    const uint32_t ai = static_cast<uint32_t>(a[i]);
    // Row i's own products reach column i only for i = 0, and column i + 1 only for i <= 1.
    uint64_t column = next + carry + (i == 0 ? static_cast<uint64_t>(ai) * d0 : 0);
    const uint32_t y = (static_cast<uint32_t>(column) * static_cast<uint32_t>(g.k0)) & kLimbMask;
    column += static_cast<uint64_t>(y) * m0;
    carry = column >> P::kBits;
    next = t[i + 1] + static_cast<uint64_t>(y) * m1 + (i <= 1 ? static_cast<uint64_t>(ai) * d1 : 0);
    const V va = P::Set1(ai), vy = P::Set1(y);
    const unsigned first = i / W * W, firstSquare = 2 * i / W * W, end = i + limbs;
    const uint64_t* ds = dz + W + first - i;
    const uint64_t* ms = mz + W + first - i;
    unsigned j = 0;
    for (; first + j < firstSquare; j += W) {
      P::Store(t + first + j, P::Add(P::Load(t + first + j), P::MulLow(vy, P::Load(ms + j))));
    }
    // The vector that holds column 2i takes row i's products from that column on only.
    const V vaFrom = P::And(va, P::Load(kKeep + 4 - (2 * i - firstSquare)));
    V sum = P::Add(P::MulLow(vaFrom, P::Load(ds + j)), P::MulLow(vy, P::Load(ms + j)));
    P::Store(t + first + j, P::Add(P::Load(t + first + j), sum));
    for (j += W; first + j < end; j += W) {
      sum = P::Add(P::MulLow(va, P::Load(ds + j)), P::MulLow(vy, P::Load(ms + j)));
      P::Store(t + first + j, P::Add(P::Load(t + first + j), sum));
    }
  }
  Finish<P>(r, t, carry, g);
}

// a = b^e mod m: the sliding window of the word engine's public exponentiation, in limbs.
template <class P>
inline void ModExp(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                   const uint32_t* mw, unsigned n, uint32_t inv, const uint32_t* rrLanes) {
  constexpr unsigned W = P::kLanes;
  Ring g = {};  // (zero: the compiler cannot follow the vector stores that clear the sums)
  g.limbs = MontLanesLimbs(n) * 52 / P::kBits;
  g.width = (g.limbs + W - 1) / W * W;
  // -m^-1 mod 2^kBits: inv is it mod 2^32, and each Newton step doubles the correct low bits.
  const uint64_t m64 = mw[0] | (n > 1 ? static_cast<uint64_t>(mw[1]) << 32 : 0);
  uint64_t minv = static_cast<uint64_t>(0) - inv;  // m^-1 mod 2^32
  minv *= 2 - m64 * minv;
  g.k0 = (static_cast<uint64_t>(0) - minv) & ((uint64_t{1} << P::kBits) - 1);
  Pack<P::kBits>(g.m + W, mw, n, g.width);

  // The limbs of the longest modulus in whole vectors: 24 of 52 bits, 48 of 26.
  constexpr unsigned L = (MontLanesLimbs(MontLanesMaxWords) * 52 / P::kBits + W - 1) / W * W;
  static_assert(L <= kMaxLimbs, "the ring holds them");
  alignas(32) uint64_t base[L] = {}, acc[L] = {}, square[L] = {};
  alignas(32) uint64_t unit[L] = {};
  alignas(32) uint64_t table[kOddPowers][L];  // x, x^3, ... times R' mod m
  Pack<P::kBits>(base, b, n, g.width);
  Pack<P::kBits>(square, rrLanes, n, g.width);
  P::Mul(base, base, square, g);  // b R' mod m

  const unsigned width = eBits > 256 ? 5 : eBits > 64 ? 4 : eBits > 24 ? 3 : 1;
  for (unsigned j = 0; j < g.width; ++j) table[0][j] = base[j];
  if (width > 1) P::Sqr(square, base, g);
  for (unsigned k = 1; k < (1u << (width - 1)); ++k) P::Mul(table[k], table[k - 1], square, g);

  auto bit = [e](unsigned i) { return (e[i / 32] >> (i % 32)) & 1; };
  int at = static_cast<int>(eBits) - 1;  // the top bit is one: acc starts at its window
  bool started = false;
  while (at >= 0) {
    if (!bit(static_cast<unsigned>(at))) {
      P::Sqr(acc, acc, g);
      --at;
      continue;
    }
    int low = at - static_cast<int>(width) + 1;
    if (low < 0) low = 0;
    while (!bit(static_cast<unsigned>(low))) ++low;
    unsigned value = 0;
    for (int i = at; i >= low; --i) {
      value = (value << 1) | bit(static_cast<unsigned>(i));
      if (started) P::Sqr(acc, acc, g);
    }
    if (started) {
      P::Mul(acc, acc, table[value >> 1], g);
    } else {
      for (unsigned j = 0; j < g.width; ++j) acc[j] = table[value >> 1][j];
      started = true;
    }
    at = low - 1;
  }
  // Out of Montgomery form: acc / R' mod m for acc below 2m is at most m, and m itself only
  // for a multiple of m, which is 0.
  for (unsigned j = 0; j < g.width; ++j) unit[j] = j == 0;
  P::Mul(acc, acc, unit, g);
  uint32_t x[MontLanesMaxWords], s[MontLanesMaxWords];
  Unpack<P::kBits>(x, n, acc, g.limbs);
  uint32_t borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint64_t d = static_cast<uint64_t>(x[i]) - mw[i] - borrow;
    s[i] = static_cast<uint32_t>(d);
    borrow = static_cast<uint32_t>(d >> 32) & 1;
  }
  const uint32_t below = 0u - borrow;  // all ones when x < m
  for (unsigned i = 0; i < n; ++i) a[i] = (x[i] & below) | (s[i] & ~below);
  // The sums and powers hold the result and, in the prime test, the candidate's powers: ModExp
  // runs only under ScrubbedModExp, which wipes its whole frame and the registers.
}

// The stack ModExp's frames take (its arrays and spills): with limbs of 52 bits about 6.5 KiB,
// 7.6 in 32-bit code (eight vector registers, more spills); with limbs of 26 about 10.
// Unoptimised and sanitizer builds keep every vector of the multiplications in frames of their
// own, with guard zones around the arrays: several times that.
template <class P>
constexpr size_t ModExpScrubBytes() {
#if defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__)
  return P::kBits == 52 ? 12288 : 16384;
#else
  return 65536;
#endif
}

// ModExp through ScrubbedVectorCall, the one way it runs: its frames and the registers hold the
// base's powers and the result (the arrays, spilled vectors, the last words written). Bytes is
// the file's own, ModExpScrubBytes<P>() plus a few: one copy of ScrubbedVectorCall per
// extension, compiled for it.
template <class P, size_t Bytes>
inline bool ScrubbedModExp(VectorRegisters which, uint32_t* a, const uint32_t* b, const uint32_t* e,
                           unsigned eBits, const uint32_t* m, unsigned n, uint32_t inv,
                           const uint32_t* rrLanes) {
  static_assert(Bytes >= ModExpScrubBytes<P>(), "room for ModExp's frames");
  struct Call {
    uint32_t* a;
    const uint32_t *b, *e, *m, *rrLanes;
    unsigned eBits, n;
    uint32_t inv;
  } call{a, b, e, m, rrLanes, eBits, n, inv};
  auto work = [](void* context) -> bool {
    const Call& c = *static_cast<const Call*>(context);
    ModExp<P>(c.a, c.b, c.e, c.eBits, c.m, c.n, c.inv, c.rrLanes);
    return true;
  };
  return ScrubbedVectorCall<Bytes, bool>(which, work, &call);
}

}  // namespace
