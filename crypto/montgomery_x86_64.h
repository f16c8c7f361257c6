// Montgomery multiplication of 8-word (512-bit) numbers for x86-64 processors with BMI2 and ADX,
// the size of the primes of 1024-bit keys. mulx forms each product without touching the flags,
// so two carry chains run side by side: adcx adds the low halves of a row of products, adox the
// high halves, and the whole accumulator of ten words stays in registers. Written in assembly
// (the compiler does not emit adcx and adox from its intrinsics); callers reach it only when
// cpuid reports BMI2 and ADX. No branch and no address depends on the values. Beside it, the
// constant-time read of a window's table entry for the same size.
#pragma once
#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define QUOR_MONT_KERNEL_8 1

// r = a * b / 2^512 mod m, fully reduced, for odd m < 2^512, inv = -m^-1 mod 2^64, a < 2^512,
// b < 2^512 and a * b < m 2^512 (a, b < m is enough). All arrays are 8 words, least
// significant first; r may be a or b.
extern "C" void QuorMontMul8Adx(uint64_t r[8], const uint64_t a[8], const uint64_t b[8],
                                const uint64_t m[8], uint64_t inv);

// r = a^2 / 2^512 mod m, as QuorMontMul8Adx(r, a, a, m, inv) for a < m, with each cross product
// a[i] a[j] (i < j) formed once and doubled: 36 products where the multiplication has 64, before
// the 64 of the reduction. r may be a.
extern "C" void QuorMontSqr8Adx(uint64_t r[8], const uint64_t a[8], const uint64_t m[8],
                                uint64_t inv);

// r = entry `index` (a secret) of a table of `count` entries of 8 words, `stride` words apart:
// every entry is read whole and masked in, in SSE2 registers (every x86-64 processor has them).
extern "C" void QuorMontLookup8(uint64_t r[8], const uint64_t* table, unsigned stride,
                                unsigned count, unsigned index);
#endif
