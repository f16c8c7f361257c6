// The table of the Montgomery engine's kernels: code written for one word size, one operand size
// and one set of processor features, which takes over the engine's own multiplication, square,
// table read or (for 32-bit words) the whole public exponentiation. The engine asks
// MontKernelFor once per modulus, with the features it may use; the rows are in
// montgomery_kernels.cpp.
#pragma once
#include <cstdint>

// r = a * b / 2^(64 n) mod m for the row's n words, fully reduced, for odd m, inv = -m^-1 mod
// 2^64 and a * b < m 2^(64 n); r may be a or b.
using MontMulKernel = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                               uint64_t inv);
// r = a^2 / 2^(64 n) mod m, as the multiplication of a by itself for a < m; r may be a.
using MontSqrKernel = void (*)(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t inv);
// r = entry `index` (a secret) of a table of `count` entries of n words, `stride` words apart,
// with every entry read whole: no address depends on the index.
using MontLookupKernel = void (*)(uint64_t* r, const uint64_t* table, unsigned stride,
                                  unsigned count, unsigned index);
// a = b^e mod m over n words of 32 bits, as montgomery_lanes.h describes MontLanesModExp; false,
// nothing written, when this form is not built or does not serve n words. A row of 64-bit words
// passes its n words as 2n words of 32 bits, least significant first.
using MontExpKernel = bool (*)(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                               const uint32_t* m, unsigned n, uint32_t inv,
                               const uint32_t* rrLanes);

struct MontKernel {
  const char* name;
  unsigned wordBits;  // 64 or 32: the engine's word size it serves
  unsigned words;     // the operand size in words; 0: any size
  unsigned features;  // CpuFeature bits it needs, all of them
  // 64-bit words: each null where the engine's own code serves.
  MontMulKernel mul;
  MontSqrKernel sqr;
  MontLookupKernel lookup;
  // The public exponentiation (null: the engine's own), over 32-bit words whatever the row's
  // word size.
  MontExpKernel exp;
};

// The first row for this word size and operand size whose features are all in `features` and
// supported by the processor; null when none is (the engine's own code serves).
const MontKernel* MontKernelFor(unsigned features, unsigned wordBits, unsigned words);

// Every row, in the order MontKernelFor reads them: for tests and the constant-time check, which
// run each row the processor can.
const MontKernel* MontKernelRows(unsigned* count);
