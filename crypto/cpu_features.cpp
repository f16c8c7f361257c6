#include "crypto/cpu_features.h"

#include "crypto/simd_target.h"

#if QUOR_X86
#include <cpuid.h>
#endif

namespace {

unsigned Detect() {
#if QUOR_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  unsigned features = 0;
  if (d & (1u << 26)) features |= CpuSse2;
  if (c & (1u << 9)) features |= CpuSsse3;
  // AVX2 needs the processor's flag and an operating system that saves the YMM registers
  // (OSXSAVE, then XCR0 bits 1 and 2).
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  const bool leaf7 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) != 0;
  const bool osxsave = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0;
  if (osxsave && avx && leaf7) {
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    if ((xcr0Low & 6u) == 6u && (b7 & (1u << 5))) features |= CpuAvx2;
    // AVX-512: XCR0 bits 5 to 7 (mask registers, upper halves of zmm0-15, zmm16-31) as well,
    // and the processor's AVX-512F (bit 16) and AVX-512BW (bit 30).
    if ((xcr0Low & 0xE6u) == 0xE6u && (b7 & (1u << 16)) && (b7 & (1u << 30)))
      features |= CpuAvx512bw;
    // AVX-512 IFMA: leaf 7, EBX bit 21.
    if ((xcr0Low & 0xE6u) == 0xE6u && (b7 & (1u << 16)) && (b7 & (1u << 21)))
      features |= CpuAvx512Ifma;
    // AVX-512 VBMI: leaf 7, ECX bit 1.
    if ((features & CpuAvx512bw) && (c7 & (1u << 1))) features |= CpuAvx512Vbmi;
    // AVX-512VL: leaf 7, EBX bit 31.
    if ((features & CpuAvx512bw) && (b7 & (1u << 31))) features |= CpuAvx512Vl;
  }
  if (leaf7 && (b7 & (1u << 8)) && (b7 & (1u << 19))) features |= CpuBmi2Adx;
  return features;
#else
  return 0;
#endif
}

}  // namespace

unsigned CpuFeaturesSupported() {
  static const unsigned features = Detect();
  return features;
}

unsigned CpuFeaturesUsed() {
#if defined(QUOR_FORCE_SCALAR)
  return 0;
#else
  return CpuFeaturesSupported();
#endif
}
