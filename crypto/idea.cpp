#include "crypto/idea.h"

#include "crypto/byte_order.h"
#include "crypto/cpu_features.h"
#include "crypto/idea_simd.h"
#include "crypto/simd_target.h"
#include "crypto/wipe.h"

namespace {

// Multiplication modulo 65537 with 0 standing for 65536. Inputs are below 65536; so is the
// result. Both candidate results are computed and one is picked without a branch: no timing
// difference on zero operands and no mispredictions on keys with zero subkeys.
inline uint32_t Mul(uint32_t a, uint32_t b) {
  uint32_t p = a * b;
  // p = hi * 65536 + lo and 65536 = -1 (mod 65537), so p = lo - hi; a negative difference is
  // brought into range by adding 65537, which in the low 16 bits is adding 1.
  uint32_t lo = p & 0xffff, hi = p >> 16;
  // One factor is 65536 = -1: the result is -(other) = 65537 - other = 1 - other, and since
  // the zero factor adds nothing, 1 - a - b covers both cases.
  uint32_t z = (1 - a - b) & 0xffff;
#if QUOR_X86
  // GCC turns a plain conditional into a branch (and so a timing difference on zero operands)
  // whatever hints it gets, so x86 builds pick with a conditional move directly. The difference
  // and its borrow are 16-bit operations, which leave the upper half of lo as it is (zero): the
  // result needs no mask, one step less on the chain of dependent multiplications that
  // enciphering is.
  __asm__(
      "subw %w[hi], %w[lo]\n\t"
      "adcw $0, %w[lo]\n\t"
      "test %[p], %[p]\n\t"
      "cmovz %[z], %[lo]"
      : [lo] "+&r"(lo)
      : [hi] "r"(hi), [p] "r"(p), [z] "r"(z)
      : "cc");
  return lo;
#else
  const uint32_t r = (lo - hi + (lo < hi)) & 0xffff;
  // For nonzero p one of p and -p has its top bit set: the mask is all ones exactly for p = 0.
  const uint32_t zero = ((p | (0u - p)) >> 31) - 1;
  return r ^ ((r ^ z) & zero);
#endif
}

// One IDEA round on N independent blocks at once. The blocks share nothing, so the N
// multiplication chains overlap in the pipeline; the chaining modes that allow it (CBC
// deciphering) use N > 1. Every X value stays below 65536 between statements.
template <int N>
__attribute__((always_inline)) inline void Round(uint32_t (&x1)[N], uint32_t (&x2)[N],
                                                 uint32_t (&x3)[N], uint32_t (&x4)[N],
                                                 const uint32_t* k) {
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    uint32_t a = Mul(x1[i], k[0]);
    uint32_t b = (x2[i] + k[1]) & 0xffff;
    uint32_t c = (x3[i] + k[2]) & 0xffff;
    uint32_t d = Mul(x4[i], k[3]);
    uint32_t t0 = Mul(k[4], a ^ c);
    uint32_t t1 = Mul(k[5], (t0 + (b ^ d)) & 0xffff);
    t0 = (t0 + t1) & 0xffff;
    x1[i] = a ^ t1;
    x4[i] = d ^ t0;
    x2[i] = c ^ t1;
    x3[i] = b ^ t0;
  }
}

// N blocks, each as the two big-endian words of the block layout, through all eight rounds
// and the output transformation.
template <int N>
__attribute__((always_inline)) inline void Cipher(uint32_t (&w0)[N], uint32_t (&w1)[N],
                                                  const uint32_t* k) {
  uint32_t x1[N], x2[N], x3[N], x4[N];
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    x1[i] = w0[i] >> 16;
    x2[i] = w0[i] & 0xffff;
    x3[i] = w1[i] >> 16;
    x4[i] = w1[i] & 0xffff;
  }
  Round<N>(x1, x2, x3, x4, k + 0);
  Round<N>(x1, x2, x3, x4, k + 6);
  Round<N>(x1, x2, x3, x4, k + 12);
  Round<N>(x1, x2, x3, x4, k + 18);
  Round<N>(x1, x2, x3, x4, k + 24);
  Round<N>(x1, x2, x3, x4, k + 30);
  Round<N>(x1, x2, x3, x4, k + 36);
  Round<N>(x1, x2, x3, x4, k + 42);
  // The last round's swap of X2 and X3 is undone here.
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    w0[i] = (Mul(x1[i], k[48]) << 16) | ((x3[i] + k[49]) & 0xffff);
    w1[i] = (((x2[i] + k[50]) & 0xffff) << 16) | Mul(x4[i], k[51]);
  }
}

inline void CipherOne(uint32_t& w0, uint32_t& w1, const uint32_t* k) {
  uint32_t a[1] = {w0}, b[1] = {w1};
  Cipher<1>(a, b, k);
  w0 = a[0];
  w1 = b[0];
}

inline uint32_t Neg(uint32_t x) { return (0x10000 - x) & 0xffff; }

// The multiplicative subkeys a decipher schedule inverts: two per round and two of the output
// transformation.
constexpr int InvertedCount = 18;

// They are inverted in independent batches side by side: one batch is a chain of about 53
// dependent multiplications (the products, the inverse, the way back); two batches of 9 values
// are chains of 36 that the processor runs overlapped, for 19 more multiplications in all. (Three
// batches ran slower on x86-64: their values no longer fit the registers.)
constexpr int Batches = 2;
constexpr int PerBatch = InvertedCount / Batches;
static_assert(PerBatch * Batches == InvertedCount, "whole batches");

// x[b] = x[b]^(2^16 - 1) = x[b]^-1 in the multiplicative group modulo 65537, whose order is 2^16
// (0 stands for 65536 = -1 and maps to itself): 15 squarings and 4 multiplications, the same for
// every x.
inline void PowerInverse(uint32_t (&x)[Batches]) {
  uint32_t e[Batches], t[Batches];  // e = x^(2^k - 1), k = 1, 2, 4, 8, 16
  for (int b = 0; b < Batches; ++b) e[b] = x[b];
#pragma GCC unroll 4
  // Unrolled, so that the batches' values stay in registers.
  for (int k = 1; k < 16; k *= 2) {
    for (int b = 0; b < Batches; ++b) t[b] = e[b];
#pragma GCC unroll 8
    for (int i = 0; i < k; ++i) {
      for (int b = 0; b < Batches; ++b) t[b] = Mul(t[b], t[b]);
    }
    for (int b = 0; b < Batches; ++b) e[b] = Mul(t[b], e[b]);
  }
  for (int b = 0; b < Batches; ++b) x[b] = e[b];
}

// v[i] = v[i]^-1 for all i by one inversion per batch (Montgomery's batch inversion): the prefix
// products, the inverse of the whole product, and back again, two multiplications per value.
// Batch b holds v[b], v[b + Batches], ...; every step is a multiplication without a branch, so the
// time does not depend on the subkeys.
void InvertAll(uint32_t (&v)[InvertedCount]) {
  uint32_t prefix[InvertedCount];  // prefix[i]: the product of v[i], v[i - Batches], ...
  for (int b = 0; b < Batches; ++b) prefix[b] = v[b];
#pragma GCC unroll 18
  for (int i = Batches; i < InvertedCount; ++i) prefix[i] = Mul(prefix[i - Batches], v[i]);
  uint32_t inverse[Batches];  // of prefix[i] for the batch's last i so far
  for (int b = 0; b < Batches; ++b) inverse[b] = prefix[InvertedCount - Batches + b];
  PowerInverse(inverse);
#pragma GCC unroll 18
  for (int i = InvertedCount - 1; i >= Batches; --i) {
    uint32_t& inv = inverse[i % Batches];
    const uint32_t own = Mul(inv, prefix[i - Batches]);
    inv = Mul(inv, v[i]);
    v[i] = own;
  }
  for (int b = 0; b < Batches; ++b) v[b] = inverse[b];
  SecureWipe(prefix, sizeof prefix);
  SecureWipe(inverse, sizeof inverse);
}

// Blocks deciphered side by side in CBC. Three overlap the multiplier latency; four ran slower
// on x86-64 as the lanes no longer fit the registers.
constexpr int Lanes = 3;

// Enciphering takes len > 0, so the chaining block always ends as the last ciphertext block;
// deciphering may be left nothing by the vector forms and then hands the chain back as it is.
void CbcEncipher(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                 uint8_t chain[8]) {
  // work[0..1] is the chaining value; work[2..3] holds the zero-padded final block.
  uint32_t work[4];
  work[0] = LoadBe32(chain);
  work[1] = LoadBe32(chain + 4);
  int32_t whole = len & ~7;
  for (int32_t at = 0; at < whole; at += 8) {
    work[0] ^= LoadBe32(in + at);
    work[1] ^= LoadBe32(in + at + 4);
    CipherOne(work[0], work[1], k);
    StoreBe32(out + at, work[0]);
    StoreBe32(out + at + 4, work[1]);
  }
  int32_t rest = len - whole;
  if (rest != 0) {
    uint8_t* pad = reinterpret_cast<uint8_t*>(&work[2]);
    for (int i = 0; i < 8; ++i) pad[i] = i < rest ? in[whole + i] : 0;
    work[0] ^= LoadBe32(pad);
    work[1] ^= LoadBe32(pad + 4);
    CipherOne(work[0], work[1], k);
    StoreBe32(out + whole, work[0]);
    StoreBe32(out + whole + 4, work[1]);
  }
  StoreBe32(chain, work[0]);
  StoreBe32(chain + 4, work[1]);
  SecureWipe(work, sizeof work);
}

// The vector forms of CBC deciphering in `features`, widest first: each takes the whole groups
// of what the wider ones leave.
using CbcBulk = int32_t (*)(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                            uint8_t chain[8]);
struct IdeaPath {
  CbcBulk decipher[3];  // null after the last
};

IdeaPath PickIdeaPath(unsigned features) {
  IdeaPath path = {};
  unsigned n = 0;
  if (features & CpuAvx512bw) path.decipher[n++] = IdeaCbcDecipherAvx512;
  if (features & CpuAvx2) path.decipher[n++] = IdeaCbcDecipherAvx2;
  if (features & CpuSse2) path.decipher[n++] = IdeaCbcDecipherSse2;
  return path;
}

// The longest prefix of whole vector groups through the path's forms; returns the bytes done,
// with `chain` continued.
int32_t CbcDecipherVector(const IdeaPath& path, const uint8_t* in, uint8_t* out, int32_t len,
                          const uint32_t* k, uint8_t chain[8]) {
  int32_t done = 0;
  for (CbcBulk decipher : path.decipher) {
    if (decipher == nullptr) break;
    done += decipher(in + done, out + done, len - done, k, chain);
  }
  return done;
}

void CbcDecipher(const IdeaPath& path, const uint8_t* in, uint8_t* out, int32_t len,
                 const uint32_t* k, uint8_t chain[8]) {
  int32_t bulk = CbcDecipherVector(path, in, out, len & ~7, k, chain);
  in += bulk;
  out += bulk;
  len -= bulk;
  // work[0..1]: previous ciphertext; work[2..3]: the final block's plaintext, so that the
  // bytes not written out are still wiped.
  uint32_t work[4];
  work[0] = LoadBe32(chain);
  work[1] = LoadBe32(chain + 4);
  int32_t whole = len & ~7;
  int32_t at = 0;
  for (; at + 8 * Lanes <= whole; at += 8 * Lanes) {
    uint32_t c0[Lanes], c1[Lanes], p0[Lanes], p1[Lanes];
    for (int i = 0; i < Lanes; ++i) {
      c0[i] = p0[i] = LoadBe32(in + at + 8 * i);
      c1[i] = p1[i] = LoadBe32(in + at + 8 * i + 4);
    }
    Cipher<Lanes>(p0, p1, k);
    for (int i = 0; i < Lanes; ++i) {
      StoreBe32(out + at + 8 * i, p0[i] ^ work[0]);
      StoreBe32(out + at + 8 * i + 4, p1[i] ^ work[1]);
      work[0] = c0[i];
      work[1] = c1[i];
    }
  }
  for (; at < whole; at += 8) {
    uint32_t c0 = LoadBe32(in + at), c1 = LoadBe32(in + at + 4);
    uint32_t p0 = c0, p1 = c1;
    CipherOne(p0, p1, k);
    StoreBe32(out + at, p0 ^ work[0]);
    StoreBe32(out + at + 4, p1 ^ work[1]);
    work[0] = c0;
    work[1] = c1;
  }
  int32_t rest = len - whole;
  if (rest != 0) {
    uint32_t c0 = LoadBe32(in + whole), c1 = LoadBe32(in + whole + 4);
    work[2] = c0;
    work[3] = c1;
    CipherOne(work[2], work[3], k);
    uint8_t plain[8];
    StoreBe32(plain, work[2] ^ work[0]);
    StoreBe32(plain + 4, work[3] ^ work[1]);
    for (int32_t i = 0; i < rest; ++i) out[whole + i] = plain[i];
    SecureWipe(plain, sizeof plain);
    work[0] = c0;
    work[1] = c1;
  }
  StoreBe32(chain, work[0]);
  StoreBe32(chain + 4, work[1]);
  SecureWipe(work, sizeof work);
}

}  // namespace

int IdeaMulInverse(int x) {
  if (x == 0) return 0;  // 0 stands for 65536 = -1, which is its own inverse
  // Extended Euclid on (65537, x), tracking only the coefficient of x. The invariant is
  // r(i) = t(i) * x (mod 65537); since 65537 is prime the remainders reach 1.
  int32_t r0 = 65537, r1 = x;
  int32_t t0 = 0, t1 = 1;
  while (r1 != 1) {
    int32_t q = r0 / r1;
    int32_t r2 = r0 - q * r1;
    int32_t t2 = t0 - q * t1;
    r0 = r1;
    r1 = r2;
    t0 = t1;
    t1 = t2;
  }
  return t1 < 0 ? t1 + 65537 : t1;
}

void IdeaExpandKey(const uint8_t key[16], IdeaSchedule* schedule) {
  uint32_t* z = schedule->subkey;
  for (int j = 0; j < 8; ++j) z[j] = (static_cast<uint32_t>(key[2 * j]) << 8) | key[2 * j + 1];
#pragma GCC unroll 44
  // Each group of eight is the previous one rotated left by 25 bits: word j takes the low 7
  // bits of word j+1 and the high 9 bits of word j+2 of the previous group. Reading the
  // previous group straight out of the schedule needs no working copy of the key. Unrolled, the
  // index arithmetic is gone and the compiler takes the previous words from its registers rather
  // than loading each one back just after storing it (about 25 ns of a 100-byte open before).
  for (int n = 8; n < 52; ++n) {
    const uint32_t* prev = z + (n & ~7) - 8;
    int j = n & 7;
    z[n] = ((prev[(j + 1) & 7] << 9) | (prev[(j + 2) & 7] >> 7)) & 0xffff;
  }
}

void IdeaInvertSchedule(const IdeaSchedule* enc, IdeaSchedule* dec) {
  // Z(n) in the 1-based numbering of the cipher's definition (no pointer before the array).
  auto z = [enc](int n) { return enc->subkey[n - 1]; };
  uint32_t* d = dec->subkey;
  // The multiplicative subkeys go in pairs, round j's (j = 1 for the output transformation's
  // Z49 and Z52, up to 9 for Z1 and Z4) at inv[2j - 2] and inv[2j - 1], inverted all at once.
  uint32_t inv[InvertedCount];
  for (int j = 1; j <= 9; ++j) {
    inv[2 * j - 2] = z(55 - 6 * j);
    inv[2 * j - 1] = z(58 - 6 * j);
  }
  InvertAll(inv);
  d[0] = inv[0];
  d[1] = Neg(z(50));
  d[2] = Neg(z(51));
  d[3] = inv[1];
  for (int j = 1; j <= 8; ++j) {
    uint32_t* round = d + 6 * (j - 1);
    round[4] = z(53 - 6 * j);
    round[5] = z(54 - 6 * j);
    if (j == 1) continue;
    // Rounds 2 to 8 of deciphering: the additive subkeys change places, since the encipher
    // round they undo is followed by the swap of X2 and X3.
    round[0] = inv[2 * j - 2];
    round[1] = Neg(z(57 - 6 * j));
    round[2] = Neg(z(56 - 6 * j));
    round[3] = inv[2 * j - 1];
  }
  d[48] = inv[16];
  d[49] = Neg(z(2));
  d[50] = Neg(z(3));
  d[51] = inv[17];
  SecureWipe(inv, sizeof inv);
}

void IdeaCipherBlock(uint32_t block[2], const IdeaSchedule* schedule) {
  CipherOne(block[0], block[1], schedule->subkey);
}

namespace {

void ChainCbc(const IdeaPath& path, const uint8_t* in, uint8_t* out, int32_t len,
              const IdeaSchedule* schedule, uint8_t chain[8], int encrypt) {
  if (len <= 0) return;
  // Enciphering is serial by nature: each block needs the one before it.
  if (encrypt)
    CbcEncipher(in, out, len, schedule->subkey, chain);
  else
    CbcDecipher(path, in, out, len, schedule->subkey, chain);
}

}  // namespace

void IdeaChainCbcUsing(unsigned features, const uint8_t* in, uint8_t* out, int32_t len,
                       const IdeaSchedule* schedule, uint8_t chain[8], int encrypt) {
  ChainCbc(PickIdeaPath(features & CpuFeaturesSupported()), in, out, len, schedule, chain, encrypt);
}

void IdeaChainCbc(const uint8_t* in, uint8_t* out, int32_t len, const IdeaSchedule* schedule,
                  uint8_t chain[8], int encrypt) {
  ChainCbc(VectorPath<IdeaPath, PickIdeaPath>(), in, out, len, schedule, chain, encrypt);
}

void IdeaChainCfb64(const uint8_t* in, uint8_t* out, int32_t len, const IdeaSchedule* enc,
                    uint8_t chain[8], int* position, int encrypt) {
  uint32_t work[2];
  int n = *position & 7;
  for (int32_t i = 0; i < len; ++i) {
    if (n == 0) {
      work[0] = LoadBe32(chain);
      work[1] = LoadBe32(chain + 4);
      CipherOne(work[0], work[1], enc->subkey);
      StoreBe32(chain, work[0]);
      StoreBe32(chain + 4, work[1]);
    }
    uint8_t c = static_cast<uint8_t>(in[i] ^ chain[n]);
    chain[n] = encrypt ? c : in[i];
    out[i] = c;
    n = (n + 1) & 7;
  }
  *position = n;
  SecureWipe(work, sizeof work);
}
