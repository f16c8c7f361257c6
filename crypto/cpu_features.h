// Instruction-set extensions of the processor the toolkit runs on, found once with cpuid, for
// the code paths that have vector forms (IDEA-CBC deciphering, Base64, the Montgomery
// multiplication, Adler-32, the zlib decoder's matches). Every path has a plain form, used when the
// processor lacks the extension or on other architectures.
//
// Each such algorithm chooses its vector path one way: a struct P of function pointers (null
// where the plain code serves) made by a function P Pick(unsigned features) from the features it
// may use, through VectorPath<P, Pick>() for its ordinary entries, and through Pick(features) in
// its *Using(features, ...) entries, which tests and benchmarks call to run every path the
// processor has against the others. The Montgomery engine's kernels are rows of a table instead
// (montgomery_kernels.h), picked per modulus, as they depend on its size.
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
  // AVX-512F and AVX-512BW with AVX-512 VBMI (byte permutations across the register), with the
  // same register saving
  CpuAvx512Vbmi = 1u << 6,
  // AVX-512F and AVX-512BW with AVX-512VL (the byte-masked loads and stores at 128 and 256
  // bits), with the same register saving
  CpuAvx512Vl = 1u << 7,
};

// What this processor offers (0 on architectures without vector paths).
unsigned CpuFeaturesSupported();

// What the toolkit uses: the supported set, or none in a build configured with
// QUOR_FORCE_SCALAR, which runs every test on the plain paths.
unsigned CpuFeaturesUsed();

// The path Pick makes of the features the toolkit uses, made once, at the first call: a
// function-local constant, so that loading the library runs nothing (no static initializer, no
// resolver) and concurrent first calls are safe.
template <class P, P (*Pick)(unsigned features)>
const P& VectorPath() {
  static const P path = Pick(CpuFeaturesUsed());
  return path;
}
