// The Montgomery engine's form of 32-bit words with 64-bit products, which every compiler has
// (the 32-bit Windows build uses it): a column's products in one assembly loop on 32-bit x86,
// and the kernel rows of 32-bit words (montgomery_kernels.h), the lane exponentiations of
// montgomery_lanes.h, with the constant they need kept beside the others. Instantiated once, in
// montgomery_word32.cpp.
#pragma once
#include <cstdint>

#include "crypto/montgomery_engine.h"
#include "crypto/montgomery_lanes.h"

#if defined(__GNUC__) && defined(__i386__)
#include "crypto/montgomery_asm_i386.h"
#define QUOR_MONT_COLUMN_RUNS 1
#endif

struct MontWord32 : MontPortableWord<uint32_t, uint64_t> {
#if defined(QUOR_MONT_COLUMN_RUNS)
  static constexpr bool kColumnRuns = true;
  static inline void MulAddRun(Word& c0, Word& c1, Word& c2, const Word* x, const Word* y,
                               unsigned count) {
    MontAsmI386::MulAddRun(c0, c1, c2, x, y, count);
  }
#endif

  static inline bool KernelExp(const MontKernel* k, Word* a, const Word* b, const Digit* e,
                               unsigned eBits, const Word* m, unsigned n, Word inv,
                               const Word* rrLanes) {
    if (k == nullptr || k->exp == nullptr || eBits == 0) return false;
    return k->exp(a, b, e, eBits, m, n, inv, rrLanes);
  }

  static constexpr unsigned kLaneWords = MontLanesMaxWords;
  static void PrepareLanes(Word* rrLanes, const Word* rr, const Word* m, unsigned n) {
    MontLanesSquareConstant(rrLanes, rr, m, n);
  }
};

extern template struct MontEngine<MontWord32>;
