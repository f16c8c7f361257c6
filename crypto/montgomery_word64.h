// The Montgomery engine's form of 64-bit words with 128-bit products, for compilers that have
// them (64-bit targets): the accumulator steps in assembly on x86-64, and the kernel rows of
// 64-bit words (montgomery_kernels.h) for multiplication, square and table read. Instantiated
// once, in montgomery_word64.cpp; QUOR_MONT_WORD64 says it is built.
#pragma once

#if defined(__SIZEOF_INT128__)
#define QUOR_MONT_WORD64 1
#include <cstdint>

#include "crypto/montgomery_engine.h"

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
};

extern template struct MontEngine<MontWord64>;
#endif
