// The 64-bit Windows calling convention has every function give back xmm6-xmm15 as it found
// them. The vector paths that clear their registers after their work must keep to it, or the
// floating-point values of the program that called the DLL change under it. Each path the
// processor has runs here between a fill of xmm6-xmm15 with a known pattern and a read of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/cpu_features.h"
#include "crypto/idea.h"
#include "crypto/idea_simd.h"
#include "crypto/montgomery.h"
#include "quorcryptapiv21/adler32.h"

// QuorCallKeepingXmm(fn, arg, in, out): loads xmm6-xmm15 from in[0, 160), calls fn(arg), stores
// xmm6-xmm15 to out[0, 160), and gives its own caller back its xmm6-xmm15 (and rbx). The stack
// at the call is aligned to 16 with the 32 bytes of home space the convention asks for.
extern "C" void QuorCallKeepingXmm(void (*fn)(void*), void* arg, const uint8_t* in, uint8_t* out);
__asm__(
    ".text\n"
    ".globl QuorCallKeepingXmm\n"
    "QuorCallKeepingXmm:\n"
    "  pushq %rbx\n"       // entry rsp is 8 past a multiple of 16; now a multiple
    "  subq $192, %rsp\n"  // 32 of home space, then 160 for the caller's xmm6-xmm15
    "  movdqu %xmm6, 32(%rsp)\n"
    "  movdqu %xmm7, 48(%rsp)\n"
    "  movdqu %xmm8, 64(%rsp)\n"
    "  movdqu %xmm9, 80(%rsp)\n"
    "  movdqu %xmm10, 96(%rsp)\n"
    "  movdqu %xmm11, 112(%rsp)\n"
    "  movdqu %xmm12, 128(%rsp)\n"
    "  movdqu %xmm13, 144(%rsp)\n"
    "  movdqu %xmm14, 160(%rsp)\n"
    "  movdqu %xmm15, 176(%rsp)\n"
    "  movq %r9, %rbx\n"
    "  movq %rcx, %rax\n"
    "  movdqu 0(%r8), %xmm6\n"
    "  movdqu 16(%r8), %xmm7\n"
    "  movdqu 32(%r8), %xmm8\n"
    "  movdqu 48(%r8), %xmm9\n"
    "  movdqu 64(%r8), %xmm10\n"
    "  movdqu 80(%r8), %xmm11\n"
    "  movdqu 96(%r8), %xmm12\n"
    "  movdqu 112(%r8), %xmm13\n"
    "  movdqu 128(%r8), %xmm14\n"
    "  movdqu 144(%r8), %xmm15\n"
    "  movq %rdx, %rcx\n"
    "  call *%rax\n"
    "  movdqu %xmm6, 0(%rbx)\n"
    "  movdqu %xmm7, 16(%rbx)\n"
    "  movdqu %xmm8, 32(%rbx)\n"
    "  movdqu %xmm9, 48(%rbx)\n"
    "  movdqu %xmm10, 64(%rbx)\n"
    "  movdqu %xmm11, 80(%rbx)\n"
    "  movdqu %xmm12, 96(%rbx)\n"
    "  movdqu %xmm13, 112(%rbx)\n"
    "  movdqu %xmm14, 128(%rbx)\n"
    "  movdqu %xmm15, 144(%rbx)\n"
    "  movdqu 32(%rsp), %xmm6\n"
    "  movdqu 48(%rsp), %xmm7\n"
    "  movdqu 64(%rsp), %xmm8\n"
    "  movdqu 80(%rsp), %xmm9\n"
    "  movdqu 96(%rsp), %xmm10\n"
    "  movdqu 112(%rsp), %xmm11\n"
    "  movdqu 128(%rsp), %xmm12\n"
    "  movdqu 144(%rsp), %xmm13\n"
    "  movdqu 160(%rsp), %xmm14\n"
    "  movdqu 176(%rsp), %xmm15\n"
    "  addq $192, %rsp\n"
    "  popq %rbx\n"
    "  ret\n");

namespace {

// One vector path over a buffer of 1 KiB, a whole number of groups for each of them.
struct PathCall {
  const char* name;
  unsigned needs;  // CpuFeature bits
  void (*run)(void*);
};

std::vector<uint8_t>& Buffer() {
  static std::vector<uint8_t> buffer(1024, 0x5c);
  return buffer;
}

template <int32_t (*Decipher)(const uint8_t*, uint8_t*, int32_t, const uint32_t*, uint8_t*)>
void RunDecipher(void* done) {
  IdeaSchedule enc, dec;
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  IdeaExpandKey(key, &enc);
  IdeaInvertSchedule(&enc, &dec);
  uint8_t chain[8] = {};
  std::vector<uint8_t>& b = Buffer();
  *static_cast<int32_t*>(done) =
      Decipher(b.data(), b.data(), static_cast<int32_t>(b.size()), dec.subkey, chain);
}

void RunAdler(void* done) {
  const std::vector<uint8_t>& b = Buffer();
  const bool same = Adler32Avx2(1, b.data(), b.size()) == Adler32Plain(1, b.data(), b.size());
  *static_cast<int32_t*>(done) = same ? static_cast<int32_t>(b.size()) : 0;
}

// The public exponentiation of a 1024-bit modulus, which the IFMA row takes whole, against the
// plain arithmetic.
void RunModExp(void* done) {
  Digit d[BigNatMaxDigits] = {}, b[BigNatMaxDigits] = {}, e[BigNatMaxDigits] = {};
  Digit got[BigNatMaxDigits] = {}, want[BigNatMaxDigits] = {};
  for (unsigned i = 0; i < 32; ++i) {
    d[i] = 0x9e3779b9u * (i + 1);
    b[i] = 0x7f4a7c15u * (i + 3);
  }
  d[0] |= 1;
  d[31] |= 0x80000000u;
  b[31] &= 0x7fffffffu;
  e[0] = 65537;
  const bool took = MontModExp(got, b, e, 1, d, 32);
  BigNatModExp(want, b, e, 1, d, 32);
  const bool same = took && std::memcmp(got, want, sizeof got) == 0;
  *static_cast<int32_t*>(done) = same ? 1024 : 0;
}

const PathCall kPaths[] = {
    {"IDEA-CBC decipher, SSE2", CpuSse2, RunDecipher<IdeaCbcDecipherSse2>},
    {"IDEA-CBC decipher, AVX2", CpuAvx2, RunDecipher<IdeaCbcDecipherAvx2>},
    {"IDEA-CBC decipher, AVX-512", CpuAvx512bw, RunDecipher<IdeaCbcDecipherAvx512>},
    {"Adler-32, AVX2", CpuAvx2, RunAdler},
    {"RSA public exponentiation, AVX-512 IFMA", CpuAvx512Ifma, RunModExp},
};

TEST(XmmKept, EveryVectorPathGivesBackXmm6To15) {
  uint8_t pattern[160];
  for (int i = 0; i < 160; ++i) pattern[i] = static_cast<uint8_t>(0xa5 ^ (i * 7));
  for (const PathCall& path : kPaths) {
    if ((CpuFeaturesSupported() & path.needs) != path.needs) {
      std::printf("not on this processor: %s\n", path.name);
      continue;
    }
    int32_t done = 0;
    uint8_t after[160] = {};
    QuorCallKeepingXmm(path.run, &done, pattern, after);
    EXPECT_EQ(done, 1024) << path.name << ": the path did not run over the whole buffer alike";
    for (int r = 0; r < 10; ++r)
      EXPECT_EQ(0, std::memcmp(pattern + 16 * r, after + 16 * r, 16))
          << path.name << ": xmm" << 6 + r << " changed";
  }
}

}  // namespace
