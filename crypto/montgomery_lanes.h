// Montgomery exponentiation for public exponents with the products of one row in vector lanes,
// for processors whose general registers are 32 bits wide. R' = 2^(52 L) over L = ceil((32 n +
// 2) / 52) limbs of 52 bits for n words of 32 bits, so that multiplications of values below 2m
// stay below 2m (almost Montgomery multiplication) and only the final result is fully reduced.
// The AVX-512 form multiplies 52-bit limbs with the 52-bit multiply-add of AVX-512 IFMA, eight
// lanes at once; the SSE2 and AVX2 forms hold the same R' in 2L limbs of 26 bits, each in the
// low half of a 64-bit lane, and form two or four 32 x 32 -> 64-bit products per vector
// multiplication. Either way a lane takes the sum of every product of its column without a
// carry (below 2^60), so a row of the multiplication is a run of independent vector steps and
// carries move once per multiplication. Results equal those of the word engine bit for bit.
#pragma once
#include <cstdint>

// Words of 32 bits of the longest modulus (BigNatMaxDigits digits).
constexpr unsigned MontLanesMaxWords = 33;
// The 52-bit limbs L of a modulus of n words: R' = 2^(52 L).
constexpr unsigned MontLanesLimbs(unsigned n) { return (32 * n + 2 + 51) / 52; }

// rrLanes = R'^2 mod m, from rr = 2^(64 n) mod m (the word engine's constant for n words of
// 32 bits), for m odd and at least 3, all over n words, n at most MontLanesMaxWords. Variable
// time in nothing but n.
void MontLanesSquareConstant(uint32_t* rrLanes, const uint32_t* rr, const uint32_t* m, unsigned n);

// a = b^e mod m over n words (b < m; m odd and at least 3; inv = -m^-1 mod 2^32), e over
// eBits bits (its bit length), by the sliding window of the word engine's public exponentiation
// (variable time, for public exponents), with only the vector extensions in `features`
// (CpuFeature bits) allowed. False, nothing written, when no allowed extension has a form here,
// the processor lacks it, or e is zero. Scratch wiped before returning.
bool MontLanesModExp(unsigned features, uint32_t* a, const uint32_t* b, const uint32_t* e,
                     unsigned eBits, const uint32_t* m, unsigned n, uint32_t inv,
                     const uint32_t* rrLanes);

// The forms of MontLanesModExp, each compiled for its extension; false where it is not built.
bool MontLanesModExpSse2(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                         const uint32_t* m, unsigned n, uint32_t inv, const uint32_t* rrLanes);
bool MontLanesModExpAvx2(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                         const uint32_t* m, unsigned n, uint32_t inv, const uint32_t* rrLanes);
bool MontLanesModExpIfma(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                         const uint32_t* m, unsigned n, uint32_t inv, const uint32_t* rrLanes);
// The IFMA form for n = 32 alone (1024-bit moduli), its multiplication unrolled; false for any
// other n.
bool MontLanesModExpIfma20(uint32_t* a, const uint32_t* b, const uint32_t* e, unsigned eBits,
                           const uint32_t* m, unsigned n, uint32_t inv, const uint32_t* rrLanes);
