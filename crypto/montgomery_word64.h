// The Montgomery engine's form of 64-bit words with 128-bit products, for compilers that have
// them (64-bit targets): the accumulator steps in assembly on x86-64, and the kernel rows of
// 64-bit words (montgomery_kernels.h) for multiplication, square and table read. Instantiated
// once, in montgomery_word64.cpp; QUOR_MONT_WORD64 says it is built.
#pragma once

#if defined(__SIZEOF_INT128__)
#define QUOR_MONT_WORD64 1
#include <cstdint>

#include "crypto/montgomery_engine.h"
#include "crypto/montgomery_lanes.h"
#include "crypto/wipe.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include "crypto/montgomery_asm_x86_64.h"
using MontWord64Steps = MontAsmX86_64;
#else
using MontWord64Steps = MontPortableWord<uint64_t, unsigned __int128>;
#endif

struct MontWord64 : MontPortableWord<uint64_t, unsigned __int128> {
  static inline void MulAdd(Word& c0, Word& c1, Word& c2, Word x, Word y) {
    MontWord64Steps::MulAdd(c0, c1, c2, x, y);
  }
  static inline void AddTwice(Word& c0, Word& c1, Word& c2, Word d0, Word d1, Word d2) {
    MontWord64Steps::AddTwice(c0, c1, c2, d0, d1, d2);
  }

  static inline bool KernelMul(const MontKernel* k, Word* r, const Word* a, const Word* b,
                               const Word* m, Word inv) {
    if (k == nullptr || k->mul == nullptr) return false;
    k->mul(r, a, b, m, inv);
    return true;
  }
  static inline bool KernelSqr(const MontKernel* k, Word* r, const Word* a, const Word* m,
                               Word inv) {
    if (k == nullptr || k->sqr == nullptr) return false;
    k->sqr(r, a, m, inv);
    return true;
  }
  static inline bool KernelLookup(const MontKernel* k, Word* r, const Word* table, unsigned stride,
                                  unsigned count, unsigned index) {
    if (k == nullptr || k->lookup == nullptr) return false;
    k->lookup(r, table, stride, count, index);
    return true;
  }

  // n words as 2n words of 32 bits, least significant first, and back.
  static inline void Split(uint32_t* h, const Word* w, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      h[2 * i] = static_cast<uint32_t>(w[i]);
      h[2 * i + 1] = static_cast<uint32_t>(w[i] >> 32);
    }
  }
  static inline void Join(Word* w, const uint32_t* h, unsigned n) {
    for (unsigned i = 0; i < n; ++i) w[i] = h[2 * i] | static_cast<Word>(h[2 * i + 1]) << 32;
  }

  // The row's exponentiation, over the same numbers in 32-bit words.
  static inline bool KernelExp(const MontKernel* k, Word* a, const Word* b, const Digit* e,
                               unsigned eBits, const Word* m, unsigned n, Word inv,
                               const Word* rrLanes) {
    if (k == nullptr || k->exp == nullptr || eBits == 0 || 2 * n > MontLanesMaxWords) return false;
    uint32_t a32[MontLanesMaxWords], b32[MontLanesMaxWords], m32[MontLanesMaxWords],
        rr32[MontLanesMaxWords];
    Split(b32, b, n);
    Split(m32, m, n);
    Split(rr32, rrLanes, n);
    const bool done = k->exp(a32, b32, e, eBits, m32, 2 * n, static_cast<uint32_t>(inv), rr32);
    if (done) Join(a, a32, n);
    // The base and its power; the modulus and the constant are public.
    SecureWipe(a32, sizeof a32);
    SecureWipe(b32, sizeof b32);
    return done;
  }

  // Room for the lane exponentiation's R'^2 mod m (montgomery_lanes.h) of the moduli it can
  // serve, and its making for the smallest (the engine makes the others').
  static constexpr unsigned kLaneWords = (MontLanesMaxWords + 1) / 2;
  static void PrepareLanes(Word* rrLanes, const Word* rr, const Word* m, unsigned n) {
    for (unsigned i = 0; i < kLaneWords; ++i) rrLanes[i] = 0;
    if (2 * n > MontLanesMaxWords) return;
    uint32_t rr32[MontLanesMaxWords] = {}, m32[MontLanesMaxWords] = {}, out[MontLanesMaxWords];
    Split(rr32, rr, n);
    Split(m32, m, n);
    MontLanesSquareConstant(out, rr32, m32, 2 * n);
    Join(rrLanes, out, n);
  }
};

extern template struct MontEngine<MontWord64>;
#endif
