// Instruction-set extensions of the processor the toolkit runs on, found once with cpuid, for
// the code paths that have vector forms (IDEA-CBC deciphering, Base64, the Montgomery
// multiplication). Every path has a plain form, used when the processor lacks the extension or on
// other architectures.
#pragma once

enum CpuFeature : unsigned {
  CpuSse2 = 1u << 0,
  CpuSsse3 = 1u << 1,
  CpuAvx2 = 1u << 2,  // only when the operating system also saves the 256-bit registers
  // AVX-512F with AVX-512BW, only when the operating system also saves the 512-bit registers
  // and the mask registers
  CpuAvx512bw = 1u << 3,
  // BMI2 (mulx) and ADX (adcx, adox): general registers only, nothing for the system to save
  CpuBmi2Adx = 1u << 4,
  // AVX-512F with AVX-512 IFMA (the 52-bit multiply-add), with the same register saving
  CpuAvx512Ifma = 1u << 5,
};

// What this processor offers (0 on architectures without vector paths).
unsigned CpuFeaturesSupported();

// What the toolkit uses: the supported set, or none in a build configured with
// QUOR_FORCE_SCALAR, which runs every test on the plain paths.
unsigned CpuFeaturesUsed();
