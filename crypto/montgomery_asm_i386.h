// The 32-bit x86 assembly of the Montgomery engine: one column's run of products. There the
// compiler runs out of registers for the unrolled columns and keeps the accumulator in memory,
// where every add waits for the store before it; this loop keeps the accumulator, both pointers
// and the product in the seven registers there are, and reads the end from memory. Included only
// where __i386__ and GCC's assembly syntax are there (montgomery_word32.h).
#pragma once
#include <cstdint>

struct MontAsmI386 {
  // (c2, c1, c0) += the sum of x[j] * y[-j] for j below count.
  static inline void MulAddRun(uint32_t& c0, uint32_t& c1, uint32_t& c2, const uint32_t* x,
                               const uint32_t* y, unsigned count) {
    if (count == 0) return;
    const uint32_t* end = x + count;
    __asm__(
        "1:\n\t"
        "movl (%[x]), %%eax\n\t"
        "mull (%[y])\n\t"
        "addl %%eax, %[c0]\n\t"
        "adcl %%edx, %[c1]\n\t"
        "adcl $0, %[c2]\n\t"
        "addl $4, %[x]\n\t"
        "subl $4, %[y]\n\t"
        "cmpl %[end], %[x]\n\t"
        "jb 1b"
        : [c0] "+r"(c0), [c1] "+r"(c1), [c2] "+r"(c2), [x] "+r"(x), [y] "+r"(y)
        : [end] "m"(end)
        : "eax", "edx", "cc", "memory");
  }
};
