// The carries of a Montgomery product in limbs of 52 bits, for the AVX-512 IFMA forms of the
// lane exponentiation (montgomery_ifma.cpp, montgomery_ifma20.cpp), which include it under their
// target pragma. In an unnamed namespace: each of those files has its own copy.
#pragma once
#include <immintrin.h>

#include <cstdint>

namespace {

// t0, t1, t2 (lanes 0 to 23) hold the columns of a value below 2^(52 * 21), each below 2^60:
// afterwards its limbs, each below 2^52, with no branch or address depending on the values.
// A first pass moves every lane's carry up one lane, which leaves each below 2^52 + 2^12, so that
// a lane's carry out is now at most one. The second takes the lanes that carry out (gen) and
// those that pass a carry on (pass: all ones once the carry out is dropped): adding gen, moved up
// a lane, to pass runs each carry through its lanes of ones, and the bits that change are the
// lanes that gain one. (A lane that carries out is below 2^12 after the drop, so no lane is in
// both.)
inline void CarryLimbs52(__m512i& t0, __m512i& t1, __m512i& t2) {
  constexpr __mmask8 kAll = 0xFF;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64((static_cast<long long>(1) << 52) - 1);
  const __m512i c0 = _mm512_maskz_srli_epi64(kAll, t0, 52);
  const __m512i c1 = _mm512_maskz_srli_epi64(kAll, t1, 52);
  const __m512i c2 = _mm512_maskz_srli_epi64(kAll, t2, 52);
  t0 = _mm512_add_epi64(_mm512_and_si512(t0, mask), _mm512_maskz_alignr_epi64(kAll, c0, zero, 7));
  t1 = _mm512_add_epi64(_mm512_and_si512(t1, mask), _mm512_maskz_alignr_epi64(kAll, c1, c0, 7));
  t2 = _mm512_add_epi64(_mm512_and_si512(t2, mask), _mm512_maskz_alignr_epi64(kAll, c2, c1, 7));
  const uint32_t gen = static_cast<uint32_t>(_mm512_cmpgt_epu64_mask(t0, mask)) |
                       static_cast<uint32_t>(_mm512_cmpgt_epu64_mask(t1, mask)) << 8 |
                       static_cast<uint32_t>(_mm512_cmpgt_epu64_mask(t2, mask)) << 16;
  t0 = _mm512_and_si512(t0, mask);
  t1 = _mm512_and_si512(t1, mask);
  t2 = _mm512_and_si512(t2, mask);
  const uint32_t pass = static_cast<uint32_t>(_mm512_cmpeq_epu64_mask(t0, mask)) |
                        static_cast<uint32_t>(_mm512_cmpeq_epu64_mask(t1, mask)) << 8 |
                        static_cast<uint32_t>(_mm512_cmpeq_epu64_mask(t2, mask)) << 16;
  const uint32_t gains = ((gen << 1) + pass) ^ pass;
  const __m512i one = _mm512_set1_epi64(1);
  t0 = _mm512_and_si512(_mm512_mask_add_epi64(t0, static_cast<__mmask8>(gains), t0, one), mask);
  t1 =
      _mm512_and_si512(_mm512_mask_add_epi64(t1, static_cast<__mmask8>(gains >> 8), t1, one), mask);
  t2 = _mm512_and_si512(_mm512_mask_add_epi64(t2, static_cast<__mmask8>(gains >> 16), t2, one),
                        mask);
}

}  // namespace
