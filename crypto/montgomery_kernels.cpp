// The Montgomery engine's kernels, one row each. Adding a kernel is one file and one row: the
// file with the kernel's code (under the guard of the processors it is built for), and here its
// declaration with a row naming its word size, operand size, the features it needs and the
// functions it brings; rows for the same sizes go most demanding first, since the first row the
// processor can run is taken. The tests and the constant-time check run every row against the
// engine's own code, so a new row is checked without a line of test of its own.
#include "crypto/montgomery_kernels.h"

#include "crypto/cpu_features.h"
#include "crypto/montgomery_lanes.h"
#include "crypto/simd_target.h"

// The 8-word kernels for BMI2 and ADX (montgomery_adx8.cpp): ELF objects on x86-64 only, as their
// assembly is written for that calling convention and those section directives.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#define QUOR_MONT_ADX8 1
extern "C" void QuorMontMul8Adx(uint64_t r[8], const uint64_t a[8], const uint64_t b[8],
                                const uint64_t m[8], uint64_t inv);
extern "C" void QuorMontSqr8Adx(uint64_t r[8], const uint64_t a[8], const uint64_t m[8],
                                uint64_t inv);
extern "C" void QuorMontLookup8(uint64_t r[8], const uint64_t* table, unsigned stride,
                                unsigned count, unsigned index);
// The 16-word kernels for BMI2 and ADX (montgomery_adx16.cpp), under the same conditions.
extern "C" void QuorMontMul16Adx(uint64_t r[16], const uint64_t a[16], const uint64_t b[16],
                                 const uint64_t m[16], uint64_t inv);
extern "C" void QuorMontSqr16Adx(uint64_t r[16], const uint64_t a[16], const uint64_t m[16],
                                 uint64_t inv);
#endif

// The 16-word multiplication and square where they are built, else the engine's own code.
#if defined(QUOR_MONT_ADX8)
#define QUOR_MONT_MUL16 QuorMontMul16Adx
#define QUOR_MONT_SQR16 QuorMontSqr16Adx
#define QUOR_MONT_ADX16_FEATURES CpuBmi2Adx
#else
#define QUOR_MONT_MUL16 nullptr
#define QUOR_MONT_SQR16 nullptr
#define QUOR_MONT_ADX16_FEATURES 0u
#endif

namespace {

constexpr MontKernel kRows[] = {
#if defined(QUOR_MONT_ADX8)
    {"8 words, mulx adcx adox", 64, 8, CpuBmi2Adx | CpuSse2, QuorMontMul8Adx, QuorMontSqr8Adx,
     QuorMontLookup8, nullptr},
    // Every x86-64 processor has SSE2; the table read needs nothing else.
    {"8 words, SSE2 table read", 64, 8, CpuSse2, nullptr, nullptr, QuorMontLookup8, nullptr},
#endif
#if QUOR_X86 && defined(__x86_64__)
    // The moduli of 1024-bit keys, public only. The exponentiation in 52-bit limbs takes the
    // whole public operation (its words read as 32 words of 32 bits); the multiplication and
    // square serve the making of the constants.
    {"16 words, AVX-512 IFMA exponentiation", 64, 16, CpuAvx512Ifma | QUOR_MONT_ADX16_FEATURES,
     QUOR_MONT_MUL16, QUOR_MONT_SQR16, nullptr, MontLanesModExpIfma20},
#endif
#if defined(QUOR_MONT_ADX8)
    // The engine's own table read serves them.
    {"16 words, mulx adcx adox", 64, 16, CpuBmi2Adx, QuorMontMul16Adx, QuorMontSqr16Adx, nullptr,
     nullptr},
#endif
#if QUOR_X86
    // The lane exponentiation for 32-bit words (montgomery_lanes.h): 32 words, unrolled.
    {"32 words, AVX-512 IFMA lanes", 32, 32, CpuAvx512Ifma, nullptr, nullptr, nullptr,
     MontLanesModExpIfma20},
    // Any modulus size.
    {"32-bit words, AVX-512 IFMA lanes", 32, 0, CpuAvx512Ifma, nullptr, nullptr, nullptr,
     MontLanesModExpIfma},
    {"32-bit words, AVX2 lanes", 32, 0, CpuAvx2, nullptr, nullptr, nullptr, MontLanesModExpAvx2},
    {"32-bit words, SSE2 lanes", 32, 0, CpuSse2, nullptr, nullptr, nullptr, MontLanesModExpSse2},
#endif
    // Keeps the table non-empty where no kernel is built; it needs a feature nothing has.
    {"none", 0, 0, ~0u, nullptr, nullptr, nullptr, nullptr},
};
constexpr unsigned kRowCount = sizeof kRows / sizeof kRows[0] - 1;

}  // namespace

const MontKernel* MontKernelFor(unsigned features, unsigned wordBits, unsigned words) {
  features &= CpuFeaturesSupported();
  for (unsigned i = 0; i < kRowCount; ++i) {
    const MontKernel& k = kRows[i];
    if (k.wordBits == wordBits && (k.words == 0 || k.words == words) &&
        (k.features & features) == k.features)
      return &k;
  }
  return nullptr;
}

const MontKernel* MontKernelRows(unsigned* count) {
  *count = kRowCount;
  return kRows;
}
