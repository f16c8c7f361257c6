// What a vector path leaves behind when it returns, wiped: its stack frames (the compiler spills
// vector registers there, broadcast subkeys and blocks of plaintext among them) and the vector
// registers themselves. Every vector entry that handles secrets runs its work through
// ScrubbedVectorCall; a signal that arrives in the middle of the work still finds them in its
// frame, which no code of ours can wipe.
//
// The work runs in a frame called from the entry, and the wipe in one called from the same
// frame, so the wipe's area lies where the work's frames were. Each entry gives the depth of
// its work's frames (their calls included), with room to spare: the wipe costs about as much as a
// memset of that size.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/simd_target.h"
#include "crypto/wipe.h"

// The vector registers a path uses, by the widest extension it runs.
enum class VectorRegisters { Sse, Avx, Avx512 };

namespace vector_scrub {

#if QUOR_X86 && defined(__GNUC__)
#define QUOR_VECTOR_SCRUB_NOINLINE __attribute__((noinline))
#else
#define QUOR_VECTOR_SCRUB_NOINLINE
#endif

// Wipes `Bytes` of the stack beneath its caller's frame.
template <size_t Bytes>
QUOR_VECTOR_SCRUB_NOINLINE void WipeStackBeneath() {
  unsigned char area[Bytes];
  SecureWipe(area, sizeof area);
}

// The registers xmm0-15 named as clobbered by the clearing below in 64-bit code, so that the
// compiler keeps nothing of its own in them across it and saves and restores those the calling
// convention has a function preserve: xmm6-15 under 64-bit Windows, where a clearing that did
// not say so zeroed the floating-point values of the caller's caller. (What the work left in
// those is not secret there: the work itself restores them before it returns.) The AVX-512
// registers and masks are not named: every convention lets a call change them, and the compiler
// holds nothing in them across this code, which it builds without AVX-512. Nor are any in 32-bit
// code: every convention there lets a call change all of them, and a build without SSE may not
// name them.
#if defined(__x86_64__)
#define QUOR_VECTOR_SCRUB_CLOBBERS                                                         \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory"
#else
#define QUOR_VECTOR_SCRUB_CLOBBERS "memory"
#endif

// Sets every register of `which` to zero. The assembler takes these instructions whatever the
// compiler targets; callers reach them only where the extension runs.
inline void ClearRegisters(VectorRegisters which) {
#if QUOR_X86
  if (which == VectorRegisters::Sse) {
    __asm__ volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
#if defined(__x86_64__)
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
        "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
        "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15\n\t"
#endif
        ::
            : QUOR_VECTOR_SCRUB_CLOBBERS);
    return;
  }
  // vzeroall clears the registers the AVX state has (ymm0-15, ymm0-7 in 32-bit code); the
  // AVX-512 state adds zmm16-31 and the mask registers in 64-bit code.
  __asm__ volatile("vzeroall" ::: QUOR_VECTOR_SCRUB_CLOBBERS);
#if defined(__x86_64__)
  if (which == VectorRegisters::Avx512) {
    __asm__ volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31\n\t"
        "kxorq %%k1, %%k1, %%k1\n\tkxorq %%k2, %%k2, %%k2\n\tkxorq %%k3, %%k3, %%k3\n\t"
        "kxorq %%k4, %%k4, %%k4\n\tkxorq %%k5, %%k5, %%k5\n\tkxorq %%k6, %%k6, %%k6\n\t"
        "kxorq %%k7, %%k7, %%k7\n\t" ::
            : "memory");
  }
#endif
#else
  (void)which;
#endif
}

}  // namespace vector_scrub

// Runs `work(context)` (a function the compiler cannot fold into this frame), then wipes `Bytes`
// of the stack its frames used and the registers of `which`; returns what the work returned.
template <size_t Bytes, typename Result>
QUOR_VECTOR_SCRUB_NOINLINE Result ScrubbedVectorCall(VectorRegisters which, Result (*work)(void*),
                                                     void* context) {
  __asm__ volatile("" : "+r"(work));  // no inlining of the work into this frame
  const Result result = work(context);
  vector_scrub::WipeStackBeneath<Bytes>();
  vector_scrub::ClearRegisters(which);
  return result;
}
