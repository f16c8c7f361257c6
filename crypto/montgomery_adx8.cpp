// Montgomery multiplication and square of 8-word (512-bit) numbers for x86-64 processors with
// BMI2 and ADX, the size of the primes of 1024-bit keys, each a function of its own in assembly,
// and the constant-time read of a window's table entry of the same size in SSE2 registers (every
// x86-64 processor has them). mulx forms each product without touching the flags, so two carry
// chains run side by side: adcx adds the low halves of a row of products, adox the high halves,
// and the whole accumulator of ten words stays in registers. Written in assembly (the compiler
// does not emit adcx and adox from its intrinsics); the kernel table (montgomery_kernels.cpp)
// declares them and hands them to the engine only when cpuid reports what they need. No branch
// and no address depends on the values.
//
// QuorMontMul8Adx(r, a, b, m, inv): r = a * b / 2^512 mod m, fully reduced, for odd m < 2^512,
// inv = -m^-1 mod 2^64, a < 2^512, b < 2^512 and a * b < m 2^512 (a, b < m is enough). All
// arrays are 8 words, least significant first; r may be a or b.
// QuorMontSqr8Adx(r, a, m, inv): as QuorMontMul8Adx(r, a, a, m, inv) for a < m, with each cross
// product a[i] a[j] (i < j) formed once and doubled: 36 products where the multiplication has
// 64, before the 64 of the reduction. r may be a.
// QuorMontLookup8(r, table, stride, count, index): r = entry `index` (a secret) of a table of
// `count` entries of 8 words, `stride` words apart, every entry read whole and masked in.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/ct.h"
#include "crypto/montgomery_asm_registers.h"
#include "crypto/montgomery_asm_x86_64.h"

extern "C" void QuorMontLookup8(uint64_t r[8], const uint64_t* table, unsigned stride,
                                unsigned count, unsigned index) {
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
  for (unsigned k = 0; k < count; ++k) {
    const __m128i* e = reinterpret_cast<const __m128i*>(table + static_cast<size_t>(k) * stride);
    const __m128i mask = _mm_set1_epi64x(static_cast<long long>(
        CtEqualMask(static_cast<uint64_t>(k), static_cast<uint64_t>(index))));
#pragma GCC unroll 4
    for (unsigned j = 0; j < 4; ++j)
      acc[j] = _mm_or_si128(acc[j], _mm_and_si128(mask, _mm_loadu_si128(e + j)));
  }
#pragma GCC unroll 4
  for (unsigned j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(r) + j, acc[j]);
}

// clang-format off
// The multiplication (System V calling convention: r in rdi, a in rsi, b in rdx, m in rcx, inv
// in r8).
//
// Operand scanning with the reduction after each row: t += a[i] b, then t += u m with
// u = t[0] inv mod 2^64, which clears t[0], and t moves down a word. Between rows t < b + m, nine
// words with a top word of 0 or 1; within a row it stays below 2^64 b + 2^65 m, ten words. Ten
// accumulator registers rotate by one name per row instead of moving their values: the register
// of the cleared t[0] becomes the next row's tenth word. Registers:
//   rdi rbp r8 .. r15   the accumulator (rotating)
//   rsi b, rcx m, rdx the multiplier of the row, rax and rbx the halves of a product;
//   on the stack: r (0), inv (8), a (16).
// Each row clears CF and OF (xor), then for each word j: mulx forms the product, adcx adds its
// low half into t[j] on CF's chain and adox its high half into t[j + 1] on OF's chain. After the
// last product CF still has to go into t[8], and OF and the carry of that into t[9]: a register
// known to be zero (the fresh tenth word, or t[0] once u m has cleared it) is the zero to add.
// The result, below 2m, loses m when t - m does not borrow, through cmov.

// t[0..8] += rdx * base[0..7] on the two chains.
#define QUOR_ROW(base, t0, t1, t2, t3, t4, t5, t6, t7, t8)                                  \
  QUOR_STEP("0", base, t0, t1) QUOR_STEP("8", base, t1, t2) QUOR_STEP("16", base, t2, t3)   \
  QUOR_STEP("24", base, t3, t4) QUOR_STEP("32", base, t4, t5) QUOR_STEP("40", base, t5, t6) \
  QUOR_STEP("48", base, t6, t7) QUOR_STEP("56", base, t7, t8)

// t = a[0] b (nine words, one carry chain), and a zero tenth word.
#define QUOR_FIRST_ROW(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  "movq 16(%rsp), %rdx\n\t"                                    \
  "movq (%rdx), %rdx\n\t"                                      \
  "xorq " t9 ", " t9 "\n\t"                                    \
  "mulxq 0(%rsi), " t0 ", " t1 "\n\t"                          \
  "mulxq 8(%rsi), %rax, " t2 "\n\t"                            \
  "addq %rax, " t1 "\n\t"                                      \
  "mulxq 16(%rsi), %rax, " t3 "\n\t"                           \
  "adcq %rax, " t2 "\n\t"                                      \
  "mulxq 24(%rsi), %rax, " t4 "\n\t"                           \
  "adcq %rax, " t3 "\n\t"                                      \
  "mulxq 32(%rsi), %rax, " t5 "\n\t"                           \
  "adcq %rax, " t4 "\n\t"                                      \
  "mulxq 40(%rsi), %rax, " t6 "\n\t"                           \
  "adcq %rax, " t5 "\n\t"                                      \
  "mulxq 48(%rsi), %rax, " t7 "\n\t"                           \
  "adcq %rax, " t6 "\n\t"                                      \
  "mulxq 56(%rsi), %rax, " t8 "\n\t"                           \
  "adcq %rax, " t7 "\n\t"                                      \
  "adcq $0, " t8 "\n\t"

// t += a[i] b, i = off / 8, into a tenth word t9 that starts at zero.
#define QUOR_MUL_ROW(off, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  "movq 16(%rsp), %rdx\n\t"                                       \
  "movq " off "(%rdx), %rdx\n\t"                                  \
  "xorq " t9 ", " t9 "\n\t"                                      \
  QUOR_ROW("%rsi", t0, t1, t2, t3, t4, t5, t6, t7, t8)            \
  "adcxq " t9 ", " t8 "\n\t"                                      \
  "adoxq " t9 ", " t9 "\n\t"                                      \
  "adcq $0, " t9 "\n\t"

// t += u m, u = t[0] inv; t[0] becomes zero, and t[1..9] is the new t.
#define QUOR_REDUCE_ROW(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  "movq " t0 ", %rdx\n\t"                                       \
  "imulq 8(%rsp), %rdx\n\t"                                     \
  "xorl %eax, %eax\n\t"                                         \
  QUOR_ROW("%rcx", t0, t1, t2, t3, t4, t5, t6, t7, t8)          \
  "adcxq " t0 ", " t8 "\n\t"                                    \
  "adoxq " t0 ", " t9 "\n\t"                                    \
  "adcq $0, " t9 "\n\t"

// Row i of the multiplication: t += a[i] b, then its reduction.
#define QUOR_MUL_REDUCE(off, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9)  \
  QUOR_MUL_ROW(off, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9)           \
  QUOR_REDUCE_ROW(t0, t1, t2, t3, t4, t5, t6, t7, t8, t9)

#define QUOR_SUB_WORD(off, t)    \
  "movq " t ", %rax\n\t"         \
  "sbbq " off "(%rcx), %rax\n\t" \
  "movq %rax, " off "(%rsi)\n\t"

#define QUOR_PICK_WORD(off, t)       \
  "cmovncq " off "(%rsi), " t "\n\t" \
  "movq " t ", " off "(%rsi)\n\t"

// r = t - m where that does not borrow, else t.
#define QUOR_FINAL(t0, t1, t2, t3, t4, t5, t6, t7, t8)                     \
  "movq 0(%rsp), %rsi\n\t"                                                 \
  "movq " t0 ", %rax\n\t"                                                  \
  "subq 0(%rcx), %rax\n\t"                                                 \
  "movq %rax, 0(%rsi)\n\t"                                                 \
  QUOR_SUB_WORD("8", t1) QUOR_SUB_WORD("16", t2) QUOR_SUB_WORD("24", t3)   \
  QUOR_SUB_WORD("32", t4) QUOR_SUB_WORD("40", t5) QUOR_SUB_WORD("48", t6)  \
  QUOR_SUB_WORD("56", t7)                                                  \
  "sbbq $0, " t8 "\n\t"                                                    \
  QUOR_PICK_WORD("0", t0) QUOR_PICK_WORD("8", t1) QUOR_PICK_WORD("16", t2) \
  QUOR_PICK_WORD("24", t3) QUOR_PICK_WORD("32", t4) QUOR_PICK_WORD("40", t5) \
  QUOR_PICK_WORD("48", t6) QUOR_PICK_WORD("56", t7)

// The square's steps. Row i of the cross products begins: rdx = a[i], a zero top word (which
// also clears CF and OF).
#define QUOR_CROSS_BEGIN(off, top)     \
  "movq " off "(%rsi), %rdx\n\t"       \
  "xorq " top ", " top "\n\t"

// ... and ends: the carry into the top word, and the two words it finished to the stack.
#define QUOR_CROSS_END(top, x, xat, y, yat) \
  "adcq $0, " top "\n\t"               \
  QUOR_STORE2(x, xat, y, yat)

// rax, rbx = a[i]^2, i = off / 8.
#define QUOR_SQUARE_OF(off)            \
  "movq " off "(%rsi), %rdx\n\t"       \
  "mulxq %rdx, %rax, %rbx\n\t"

// x, y (words 2i and 2i + 1 of the cross products) doubled on CF's chain, plus a[i]^2 on OF's.
#define QUOR_DOUBLE_ADD(x, y)          \
  "adcxq " x ", " x "\n\t"             \
  "adcxq " y ", " y "\n\t"             \
  "adoxq %rax, " x "\n\t"              \
  "adoxq %rbx, " y "\n\t"

#define QUOR_LOAD2(xat, x, yat, y)     \
  "movq " xat "(%rsp), " x "\n\t"      \
  "movq " yat "(%rsp), " y "\n\t"

#define QUOR_STORE2(x, xat, y, yat)    \
  "movq " x ", " xat "(%rsp)\n\t"      \
  "movq " y ", " yat "(%rsp)\n\t"

__asm__(
    QUOR_ENTRY("QuorMontMul8Adx", "24")
    "movq %rdi, 0(%rsp)\n\t"
    "movq %r8, 8(%rsp)\n\t"
    "movq %rsi, 16(%rsp)\n\t"
    "movq %rdx, %rsi\n\t"
    QUOR_FIRST_ROW(P0, P1, P2, P3, P4, P5, P6, P7, P8, P9)
    QUOR_REDUCE_ROW(P0, P1, P2, P3, P4, P5, P6, P7, P8, P9)
    QUOR_MUL_REDUCE("8", P1, P2, P3, P4, P5, P6, P7, P8, P9, P0)
    QUOR_MUL_REDUCE("16", P2, P3, P4, P5, P6, P7, P8, P9, P0, P1)
    QUOR_MUL_REDUCE("24", P3, P4, P5, P6, P7, P8, P9, P0, P1, P2)
    QUOR_MUL_REDUCE("32", P4, P5, P6, P7, P8, P9, P0, P1, P2, P3)
    QUOR_MUL_REDUCE("40", P5, P6, P7, P8, P9, P0, P1, P2, P3, P4)
    QUOR_MUL_REDUCE("48", P6, P7, P8, P9, P0, P1, P2, P3, P4, P5)
    QUOR_MUL_REDUCE("56", P7, P8, P9, P0, P1, P2, P3, P4, P5, P6)
    QUOR_FINAL(P8, P9, P0, P1, P2, P3, P4, P5, P6)
    "movq $0, 8(%rsp)\n\t"
    QUOR_EXIT("QuorMontMul8Adx", "24"));

// The square (r in rdi, a in rsi, m in rdx, inv in rcx). The square of a, 16 words, is formed
// first; its low half then takes the reduction rows of the multiplication. On the stack: r (0),
// inv (8), the words of the square that leave the registers (16 + 8 k for word k).
__asm__(
    QUOR_ENTRY("QuorMontSqr8Adx", "144")
    "movq %rdi, 0(%rsp)\n\t"
    "movq %rcx, 8(%rsp)\n\t"
    "movq %rdx, %rcx\n\t"
    // Cross products a[i] a[j], i < j: row i adds a[i] a[i+1..7] at word 2i + 1 on; words 2i + 1
    // and 2i + 2 are final after it and go to the stack. Row 0 has one chain, nothing to add to.
    "movq 0(%rsi), %rdx\n\t"
    "mulxq 8(%rsi), " P0 ", " P1 "\n\t"
    "mulxq 16(%rsi), %rax, " P2 "\n\t"
    "addq %rax, " P1 "\n\t"
    "mulxq 24(%rsi), %rax, " P3 "\n\t"
    "adcq %rax, " P2 "\n\t"
    "mulxq 32(%rsi), %rax, " P4 "\n\t"
    "adcq %rax, " P3 "\n\t"
    "mulxq 40(%rsi), %rax, " P5 "\n\t"
    "adcq %rax, " P4 "\n\t"
    "mulxq 48(%rsi), %rax, " P6 "\n\t"
    "adcq %rax, " P5 "\n\t"
    "mulxq 56(%rsi), %rax, " P7 "\n\t"
    "adcq %rax, " P6 "\n\t"
    "adcq $0, " P7 "\n\t"
    QUOR_STORE2(P0, "24", P1, "32")
    QUOR_CROSS_BEGIN("8", P8)
    QUOR_STEP("16", "%rsi", P2, P3) QUOR_STEP("24", "%rsi", P3, P4)
    QUOR_STEP("32", "%rsi", P4, P5) QUOR_STEP("40", "%rsi", P5, P6)
    QUOR_STEP("48", "%rsi", P6, P7) QUOR_STEP("56", "%rsi", P7, P8)
    QUOR_CROSS_END(P8, P2, "40", P3, "48")
    QUOR_CROSS_BEGIN("16", P9)
    QUOR_STEP("24", "%rsi", P4, P5) QUOR_STEP("32", "%rsi", P5, P6)
    QUOR_STEP("40", "%rsi", P6, P7) QUOR_STEP("48", "%rsi", P7, P8)
    QUOR_STEP("56", "%rsi", P8, P9)
    QUOR_CROSS_END(P9, P4, "56", P5, "64")
    QUOR_CROSS_BEGIN("24", P0)
    QUOR_STEP("32", "%rsi", P6, P7) QUOR_STEP("40", "%rsi", P7, P8)
    QUOR_STEP("48", "%rsi", P8, P9) QUOR_STEP("56", "%rsi", P9, P0)
    QUOR_CROSS_END(P0, P6, "72", P7, "80")
    QUOR_CROSS_BEGIN("32", P1)
    QUOR_STEP("40", "%rsi", P8, P9) QUOR_STEP("48", "%rsi", P9, P0)
    QUOR_STEP("56", "%rsi", P0, P1)
    QUOR_CROSS_END(P1, P8, "88", P9, "96")
    QUOR_CROSS_BEGIN("40", P2)
    QUOR_STEP("48", "%rsi", P0, P1) QUOR_STEP("56", "%rsi", P1, P2)
    QUOR_CROSS_END(P2, P0, "104", P1, "112")
    QUOR_CROSS_BEGIN("48", P3)
    QUOR_STEP("56", "%rsi", P2, P3)
    QUOR_CROSS_END(P3, P2, "120", P3, "128")
    // s = 2 (cross products) + the squares: words 0 to 7 stay in registers for the reduction,
    // 8 to 15 go back to the stack. Word 0 of the cross products is zero.
    "xorl %eax, %eax\n\t"
    QUOR_SQUARE_OF("0")
    "movq %rax, " P0 "\n\t"
    "movq 24(%rsp), " P1 "\n\t"
    "adcxq " P1 ", " P1 "\n\t"
    "adoxq %rbx, " P1 "\n\t"
    QUOR_SQUARE_OF("8") QUOR_LOAD2("32", P2, "40", P3) QUOR_DOUBLE_ADD(P2, P3)
    QUOR_SQUARE_OF("16") QUOR_LOAD2("48", P4, "56", P5) QUOR_DOUBLE_ADD(P4, P5)
    QUOR_SQUARE_OF("24") QUOR_LOAD2("64", P6, "72", P7) QUOR_DOUBLE_ADD(P6, P7)
    QUOR_SQUARE_OF("32") QUOR_LOAD2("80", "%rdx", "88", P8)
    QUOR_DOUBLE_ADD("%rdx", P8) QUOR_STORE2("%rdx", "80", P8, "88")
    QUOR_SQUARE_OF("40") QUOR_LOAD2("96", "%rdx", "104", P8)
    QUOR_DOUBLE_ADD("%rdx", P8) QUOR_STORE2("%rdx", "96", P8, "104")
    QUOR_SQUARE_OF("48") QUOR_LOAD2("112", "%rdx", "120", P8)
    QUOR_DOUBLE_ADD("%rdx", P8) QUOR_STORE2("%rdx", "112", P8, "120")
    QUOR_SQUARE_OF("56") "movq 128(%rsp), %rdx\n\t" "movq $0, " P8 "\n\t"
    QUOR_DOUBLE_ADD("%rdx", P8) QUOR_STORE2("%rdx", "128", P8, "136")
    // (s + u m) / 2^512 = s[8..15] + (s[0..7] + u m) / 2^512: the reduction rows of the
    // multiplication over the low half, then the high half added.
    "xorq " P8 ", " P8 "\n\t"
    "xorq " P9 ", " P9 "\n\t"
    QUOR_REDUCE_ROW(P0, P1, P2, P3, P4, P5, P6, P7, P8, P9)
    QUOR_REDUCE_ROW(P1, P2, P3, P4, P5, P6, P7, P8, P9, P0)
    QUOR_REDUCE_ROW(P2, P3, P4, P5, P6, P7, P8, P9, P0, P1)
    QUOR_REDUCE_ROW(P3, P4, P5, P6, P7, P8, P9, P0, P1, P2)
    QUOR_REDUCE_ROW(P4, P5, P6, P7, P8, P9, P0, P1, P2, P3)
    QUOR_REDUCE_ROW(P5, P6, P7, P8, P9, P0, P1, P2, P3, P4)
    QUOR_REDUCE_ROW(P6, P7, P8, P9, P0, P1, P2, P3, P4, P5)
    QUOR_REDUCE_ROW(P7, P8, P9, P0, P1, P2, P3, P4, P5, P6)
    "addq 80(%rsp), " P8 "\n\t"
    "adcq 88(%rsp), " P9 "\n\t"
    "adcq 96(%rsp), " P0 "\n\t"
    "adcq 104(%rsp), " P1 "\n\t"
    "adcq 112(%rsp), " P2 "\n\t"
    "adcq 120(%rsp), " P3 "\n\t"
    "adcq 128(%rsp), " P4 "\n\t"
    "adcq 136(%rsp), " P5 "\n\t"
    "adcq $0, " P6 "\n\t"
    QUOR_FINAL(P8, P9, P0, P1, P2, P3, P4, P5, P6)
    // The square and inv leave the stack.
    "pxor %xmm0, %xmm0\n\t"
    "movdqu %xmm0, 8(%rsp)\n\t"
    "movdqu %xmm0, 24(%rsp)\n\t"
    "movdqu %xmm0, 40(%rsp)\n\t"
    "movdqu %xmm0, 56(%rsp)\n\t"
    "movdqu %xmm0, 72(%rsp)\n\t"
    "movdqu %xmm0, 88(%rsp)\n\t"
    "movdqu %xmm0, 104(%rsp)\n\t"
    "movdqu %xmm0, 120(%rsp)\n\t"
    "movq $0, 136(%rsp)\n\t"
    QUOR_EXIT("QuorMontSqr8Adx", "144"));
// clang-format on

#endif
