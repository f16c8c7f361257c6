// Montgomery multiplication and square of 16-word (1024-bit) numbers for x86-64 processors with
// BMI2 and ADX: the size of the moduli of 1024-bit keys, whose public operation (e = 65537) is
// sixteen squares and a few multiplications. Sixteen words do not fit the registers as one
// accumulator, so each number is taken as two halves of 8 words, and every product is formed in
// 8 x 8 blocks whose accumulator (ten words) does stay in registers, with mulx forming the
// products and adcx and adox adding their low and high halves on two carry chains at once (the
// technique of montgomery_adx8.cpp). The blocks go to a 33-word number T on the stack, added
// there on one plain carry chain that runs to its top word:
//   the product:  T = A0 B0 + (A0 B1 + A1 B0) 2^512 + A1 B1 2^1024 (the square: A0^2, A1^2 and
//                 A0 A1 added twice: 136 word products where the multiplication has 256);
//   the reduction, twice, for the low half of the words still to clear: eight rows with the low
//                 half M0 of m choose the factors U (each row clears one word of T), and U M1
//                 is added 2^512 above: T + U m is divisible by 2^512 more.
// T / 2^1024 is below 2m and loses m when that does not borrow, through cmov. Every step runs
// whatever the values: no branch and no address depends on them. The stack frame holds the
// square or product and the factors, and is cleared before returning.
//
// QuorMontMul16Adx(r, a, b, m, inv): r = a * b / 2^1024 mod m, fully reduced, for odd
// m < 2^1024, inv = -m^-1 mod 2^64, a, b < 2^1024 and a * b < m 2^1024. Arrays of 16 words,
// least significant first; r may be a or b (they are read in full before r is written).
// QuorMontSqr16Adx(r, a, m, inv): as QuorMontMul16Adx(r, a, a, m, inv) for a < m. r may be a.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__)
#include <cstdint>

#include "crypto/montgomery_asm_registers.h"
#include "crypto/montgomery_asm_x86_64.h"

// clang-format off
// The frame (System V calling convention; the pointers stay in their argument registers only
// until they are stored here):
//   0 r, 8 inv, 16 a, 24 b, 32 m,
//   40   T, 33 words (word k at 40 + 8 k)
//   304  X, 16 words: one 8 x 8 block's product before it is added to T
//   432  U, 8 words: the reduction's factors of one half
#define Q16_FRAME "496"
#define Q16_R "0(%rsp)"
#define Q16_INV "8(%rsp)"
#define Q16_A "16(%rsp)"
#define Q16_B "24(%rsp)"
#define Q16_M "32(%rsp)"
#define Q16_T "40"
#define Q16_X "304"
#define Q16_U "432"
// Word k of the block at `base` (a frame offset) as an operand.
#define Q16_AT(base, k) base "+8*" #k "(%rsp)"
#define Q16_T_AT(k) Q16_AT(Q16_T, k)
#define Q16_X_AT(k) Q16_AT(Q16_X, k)

// t[0..8] += rdx * base[0..7] on the two chains.
#define Q16_ROW(base, t0, t1, t2, t3, t4, t5, t6, t7, t8)                                   \
  QUOR_STEP("0", base, t0, t1) QUOR_STEP("8", base, t1, t2) QUOR_STEP("16", base, t2, t3)   \
  QUOR_STEP("24", base, t3, t4) QUOR_STEP("32", base, t4, t5) QUOR_STEP("40", base, t5, t6) \
  QUOR_STEP("48", base, t6, t7) QUOR_STEP("56", base, t7, t8)

// ---- The 8 x 8 block product: words 0 to 15 at frame offset `dst` = the 8 words at rcx times
// the 8 words at rsi. Row k adds rcx[k] times rsi[0..7] into the ten-word window t[k..k+9],
// whose registers rotate by one name per row; t[k] is final after it and goes to the frame.

// Row 0: t = rcx[0] rsi[0..7] on one chain, nine words, and a zero tenth.
#define Q16_PROD_FIRST(dst)                \
  "movq 0(%rcx), %rdx\n\t"                 \
  "xorq " P9 ", " P9 "\n\t"                \
  "mulxq 0(%rsi), " P0 ", " P1 "\n\t"      \
  "mulxq 8(%rsi), %rax, " P2 "\n\t"        \
  "addq %rax, " P1 "\n\t"                  \
  "mulxq 16(%rsi), %rax, " P3 "\n\t"       \
  "adcq %rax, " P2 "\n\t"                  \
  "mulxq 24(%rsi), %rax, " P4 "\n\t"       \
  "adcq %rax, " P3 "\n\t"                  \
  "mulxq 32(%rsi), %rax, " P5 "\n\t"       \
  "adcq %rax, " P4 "\n\t"                  \
  "mulxq 40(%rsi), %rax, " P6 "\n\t"       \
  "adcq %rax, " P5 "\n\t"                  \
  "mulxq 48(%rsi), %rax, " P7 "\n\t"       \
  "adcq %rax, " P6 "\n\t"                  \
  "mulxq 56(%rsi), %rax, " P8 "\n\t"       \
  "adcq %rax, " P7 "\n\t"                  \
  "adcq $0, " P8 "\n\t"                    \
  "movq " P0 ", " Q16_AT(dst, 0) "\n\t"

// Row k >= 1, t9 the fresh tenth word: after the products CF still goes into t8, and OF and the
// carry of that into t9.
#define Q16_PROD_ROW(dst, k, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  "movq 8*" #k "(%rcx), %rdx\n\t"                                     \
  "xorq " t9 ", " t9 "\n\t"                                           \
  Q16_ROW("%rsi", t0, t1, t2, t3, t4, t5, t6, t7, t8)                 \
  "adcxq " t9 ", " t8 "\n\t"                                          \
  "adoxq " t9 ", " t9 "\n\t"                                          \
  "adcq $0, " t9 "\n\t"                                               \
  "movq " t0 ", " Q16_AT(dst, k) "\n\t"

// The whole block; word 16 of the window (P6 at the end) is zero, as the product has 16 words.
#define Q16_PROD(dst)                                              \
  Q16_PROD_FIRST(dst)                                              \
  Q16_PROD_ROW(dst, 1, P1, P2, P3, P4, P5, P6, P7, P8, P9, P0)     \
  Q16_PROD_ROW(dst, 2, P2, P3, P4, P5, P6, P7, P8, P9, P0, P1)     \
  Q16_PROD_ROW(dst, 3, P3, P4, P5, P6, P7, P8, P9, P0, P1, P2)     \
  Q16_PROD_ROW(dst, 4, P4, P5, P6, P7, P8, P9, P0, P1, P2, P3)     \
  Q16_PROD_ROW(dst, 5, P5, P6, P7, P8, P9, P0, P1, P2, P3, P4)     \
  Q16_PROD_ROW(dst, 6, P6, P7, P8, P9, P0, P1, P2, P3, P4, P5)     \
  Q16_PROD_ROW(dst, 7, P7, P8, P9, P0, P1, P2, P3, P4, P5, P6)     \
  "movq " P8 ", " Q16_AT(dst, 8) "\n\t"                            \
  "movq " P9 ", " Q16_AT(dst, 9) "\n\t"                            \
  "movq " P0 ", " Q16_AT(dst, 10) "\n\t"                           \
  "movq " P1 ", " Q16_AT(dst, 11) "\n\t"                           \
  "movq " P2 ", " Q16_AT(dst, 12) "\n\t"                           \
  "movq " P3 ", " Q16_AT(dst, 13) "\n\t"                           \
  "movq " P4 ", " Q16_AT(dst, 14) "\n\t"                           \
  "movq " P5 ", " Q16_AT(dst, 15) "\n\t"

// ---- The 8-word block square: words 0 to 15 at frame offset `dst` = (the 8 words at rsi)^2,
// each cross product rsi[i] rsi[j] (i < j) formed once. Cross row i adds rsi[i] rsi[i+1..7] at
// word 2i + 1 on; words 2i + 1 and 2i + 2 are final after it and go to the frame. Then the
// cross products are doubled on CF's chain while the squares rsi[i]^2 come in on OF's.
#define Q16_CROSS_BEGIN(i, top)        \
  "movq 8*" #i "(%rsi), %rdx\n\t"      \
  "xorq " top ", " top "\n\t"

#define Q16_CROSS_END(dst, top, x, xk, y, yk) \
  "adcq $0, " top "\n\t"                      \
  "movq " x ", " Q16_AT(dst, xk) "\n\t"       \
  "movq " y ", " Q16_AT(dst, yk) "\n\t"

// rax, rbx = rsi[i]^2.
#define Q16_SQUARE_OF(i)               \
  "movq 8*" #i "(%rsi), %rdx\n\t"      \
  "mulxq %rdx, %rax, %rbx\n\t"

// Words 2i and 2i + 1: the cross products' words doubled, plus rsi[i]^2, back to the frame.
#define Q16_DOUBLE_ADD(dst, i, x, xk, y, yk) \
  Q16_SQUARE_OF(i)                           \
  "movq " Q16_AT(dst, xk) ", " x "\n\t"      \
  "movq " Q16_AT(dst, yk) ", " y "\n\t"      \
  "adcxq " x ", " x "\n\t"                   \
  "adcxq " y ", " y "\n\t"                   \
  "adoxq %rax, " x "\n\t"                    \
  "adoxq %rbx, " y "\n\t"                    \
  "movq " x ", " Q16_AT(dst, xk) "\n\t"      \
  "movq " y ", " Q16_AT(dst, yk) "\n\t"

#define Q16_SQR(dst)                                                          \
  "movq 0(%rsi), %rdx\n\t"                                                    \
  "mulxq 8(%rsi), " P0 ", " P1 "\n\t"                                         \
  "mulxq 16(%rsi), %rax, " P2 "\n\t"                                          \
  "addq %rax, " P1 "\n\t"                                                     \
  "mulxq 24(%rsi), %rax, " P3 "\n\t"                                          \
  "adcq %rax, " P2 "\n\t"                                                     \
  "mulxq 32(%rsi), %rax, " P4 "\n\t"                                          \
  "adcq %rax, " P3 "\n\t"                                                     \
  "mulxq 40(%rsi), %rax, " P5 "\n\t"                                          \
  "adcq %rax, " P4 "\n\t"                                                     \
  "mulxq 48(%rsi), %rax, " P6 "\n\t"                                          \
  "adcq %rax, " P5 "\n\t"                                                     \
  "mulxq 56(%rsi), %rax, " P7 "\n\t"                                          \
  "adcq %rax, " P6 "\n\t"                                                     \
  "adcq $0, " P7 "\n\t"                                                       \
  "movq " P0 ", " Q16_AT(dst, 1) "\n\t"                                       \
  "movq " P1 ", " Q16_AT(dst, 2) "\n\t"                                       \
  Q16_CROSS_BEGIN(1, P8)                                                      \
  QUOR_STEP("16", "%rsi", P2, P3) QUOR_STEP("24", "%rsi", P3, P4)             \
  QUOR_STEP("32", "%rsi", P4, P5) QUOR_STEP("40", "%rsi", P5, P6)             \
  QUOR_STEP("48", "%rsi", P6, P7) QUOR_STEP("56", "%rsi", P7, P8)             \
  Q16_CROSS_END(dst, P8, P2, 3, P3, 4)                                        \
  Q16_CROSS_BEGIN(2, P9)                                                      \
  QUOR_STEP("24", "%rsi", P4, P5) QUOR_STEP("32", "%rsi", P5, P6)             \
  QUOR_STEP("40", "%rsi", P6, P7) QUOR_STEP("48", "%rsi", P7, P8)             \
  QUOR_STEP("56", "%rsi", P8, P9)                                             \
  Q16_CROSS_END(dst, P9, P4, 5, P5, 6)                                        \
  Q16_CROSS_BEGIN(3, P0)                                                      \
  QUOR_STEP("32", "%rsi", P6, P7) QUOR_STEP("40", "%rsi", P7, P8)             \
  QUOR_STEP("48", "%rsi", P8, P9) QUOR_STEP("56", "%rsi", P9, P0)             \
  Q16_CROSS_END(dst, P0, P6, 7, P7, 8)                                        \
  Q16_CROSS_BEGIN(4, P1)                                                      \
  QUOR_STEP("40", "%rsi", P8, P9) QUOR_STEP("48", "%rsi", P9, P0)             \
  QUOR_STEP("56", "%rsi", P0, P1)                                             \
  Q16_CROSS_END(dst, P1, P8, 9, P9, 10)                                       \
  Q16_CROSS_BEGIN(5, P2)                                                      \
  QUOR_STEP("48", "%rsi", P0, P1) QUOR_STEP("56", "%rsi", P1, P2)             \
  Q16_CROSS_END(dst, P2, P0, 11, P1, 12)                                      \
  Q16_CROSS_BEGIN(6, P3)                                                      \
  QUOR_STEP("56", "%rsi", P2, P3)                                             \
  Q16_CROSS_END(dst, P3, P2, 13, P3, 14)                                      \
  /* Word 0 of the cross products is zero, word 15 too: a[7]^2 fills it. */  \
  "movq $0, " Q16_AT(dst, 15) "\n\t"                                          \
  "xorl %eax, %eax\n\t"                                                       \
  Q16_SQUARE_OF(0)                                                            \
  "movq %rax, " Q16_AT(dst, 0) "\n\t"                                         \
  "movq " Q16_AT(dst, 1) ", " P1 "\n\t"                                       \
  "adcxq " P1 ", " P1 "\n\t"                                                  \
  "adoxq %rbx, " P1 "\n\t"                                                    \
  "movq " P1 ", " Q16_AT(dst, 1) "\n\t"                                       \
  Q16_DOUBLE_ADD(dst, 1, P2, 2, P3, 3)                                        \
  Q16_DOUBLE_ADD(dst, 2, P4, 4, P5, 5)                                        \
  Q16_DOUBLE_ADD(dst, 3, P6, 6, P7, 7)                                        \
  Q16_DOUBLE_ADD(dst, 4, P8, 8, P9, 9)                                        \
  Q16_DOUBLE_ADD(dst, 5, P2, 10, P3, 11)                                      \
  Q16_DOUBLE_ADD(dst, 6, P4, 12, P5, 13)                                      \
  Q16_DOUBLE_ADD(dst, 7, P6, 14, P7, 15)

// ---- Additions into T on the plain carry chain, which runs on to T's top word (33 words in
// all, word 32): every sum below is a part of the final one, below 2^1025 m < 2^2112, so
// nothing is lost above it.
#define Q16_ADC0(k) "adcq $0, " Q16_T_AT(k) "\n\t"

// T[k..k+15] += X; the carry on from word k + 16 (whose chain the caller writes out).
#define Q16_ADD_X(k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15)     \
  "movq " Q16_X_AT(0) ", %rax\n\t"  "addq %rax, " Q16_T_AT(k0) "\n\t"                     \
  "movq " Q16_X_AT(1) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k1) "\n\t"                     \
  "movq " Q16_X_AT(2) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k2) "\n\t"                     \
  "movq " Q16_X_AT(3) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k3) "\n\t"                     \
  "movq " Q16_X_AT(4) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k4) "\n\t"                     \
  "movq " Q16_X_AT(5) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k5) "\n\t"                     \
  "movq " Q16_X_AT(6) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k6) "\n\t"                     \
  "movq " Q16_X_AT(7) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k7) "\n\t"                     \
  "movq " Q16_X_AT(8) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k8) "\n\t"                     \
  "movq " Q16_X_AT(9) ", %rax\n\t"  "adcq %rax, " Q16_T_AT(k9) "\n\t"                     \
  "movq " Q16_X_AT(10) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k10) "\n\t"                    \
  "movq " Q16_X_AT(11) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k11) "\n\t"                    \
  "movq " Q16_X_AT(12) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k12) "\n\t"                    \
  "movq " Q16_X_AT(13) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k13) "\n\t"                    \
  "movq " Q16_X_AT(14) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k14) "\n\t"                    \
  "movq " Q16_X_AT(15) ", %rax\n\t" "adcq %rax, " Q16_T_AT(k15) "\n\t"

// T[8..23] += X, on to word 32.
#define Q16_ADD_X_AT8                                                                     \
  Q16_ADD_X(8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23)                \
  Q16_ADC0(24) Q16_ADC0(25) Q16_ADC0(26) Q16_ADC0(27) Q16_ADC0(28) Q16_ADC0(29)          \
  Q16_ADC0(30) Q16_ADC0(31) Q16_ADC0(32)

// T[8..23] += 2 X, on to word 32, in one pass: X goes in once on CF's chain and once on OF's.
#define Q16_ADD2_WORD(j, k)                \
  "movq " Q16_T_AT(k) ", %rbx\n\t"        \
  "movq " Q16_X_AT(j) ", %rax\n\t"        \
  "adcxq %rax, %rbx\n\t"                  \
  "adoxq %rax, %rbx\n\t"                  \
  "movq %rbx, " Q16_T_AT(k) "\n\t"

// The carries of both chains on through word k (rdx zero).
#define Q16_ADD2_CARRY(k)                  \
  "movq " Q16_T_AT(k) ", %rbx\n\t"        \
  "adcxq %rdx, %rbx\n\t"                  \
  "adoxq %rdx, %rbx\n\t"                  \
  "movq %rbx, " Q16_T_AT(k) "\n\t"

#define Q16_ADD_2X_AT8                                                                     \
  "xorl %edx, %edx\n\t"                                                                    \
  Q16_ADD2_WORD(0, 8) Q16_ADD2_WORD(1, 9) Q16_ADD2_WORD(2, 10) Q16_ADD2_WORD(3, 11)        \
  Q16_ADD2_WORD(4, 12) Q16_ADD2_WORD(5, 13) Q16_ADD2_WORD(6, 14) Q16_ADD2_WORD(7, 15)      \
  Q16_ADD2_WORD(8, 16) Q16_ADD2_WORD(9, 17) Q16_ADD2_WORD(10, 18) Q16_ADD2_WORD(11, 19)    \
  Q16_ADD2_WORD(12, 20) Q16_ADD2_WORD(13, 21) Q16_ADD2_WORD(14, 22) Q16_ADD2_WORD(15, 23)  \
  Q16_ADD2_CARRY(24) Q16_ADD2_CARRY(25) Q16_ADD2_CARRY(26) Q16_ADD2_CARRY(27)              \
  Q16_ADD2_CARRY(28) Q16_ADD2_CARRY(29) Q16_ADD2_CARRY(30) Q16_ADD2_CARRY(31)              \
  Q16_ADD2_CARRY(32)

// T[16..31] += X, on to word 32.
#define Q16_ADD_X_AT16                                                                    \
  Q16_ADD_X(16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31)              \
  Q16_ADC0(32)

// ---- The reduction of one half: T[k..k+7] (the words still to clear) in the registers, eight
// rows of the multiplication's reduction with the low half of m (rcx), each factor u = t[0] inv
// kept in U; the window's nine words (T[k..k+7] + U M0) / 2^512 then go into T[k+8..k+16], and
// U M1 into T[k+8..k+23].

// t += u M0, u = t[0] inv; t[0] becomes zero, and t[1..9] is the new t.
#define Q16_REDUCE_ROW(j, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9) \
  "movq " t0 ", %rdx\n\t"                                         \
  "imulq " Q16_INV ", %rdx\n\t"                                   \
  "movq %rdx, " Q16_AT(Q16_U, j) "\n\t"                           \
  "xorl %eax, %eax\n\t"                                           \
  Q16_ROW("%rcx", t0, t1, t2, t3, t4, t5, t6, t7, t8)             \
  "adcxq " t0 ", " t8 "\n\t"                                      \
  "adoxq " t0 ", " t9 "\n\t"                                      \
  "adcq $0, " t9 "\n\t"

#define Q16_REDUCE_HALF(k0, k1, k2, k3, k4, k5, k6, k7)           \
  "movq " Q16_M ", %rcx\n\t"                                      \
  "movq " Q16_T_AT(k0) ", " P0 "\n\t"                             \
  "movq " Q16_T_AT(k1) ", " P1 "\n\t"                             \
  "movq " Q16_T_AT(k2) ", " P2 "\n\t"                             \
  "movq " Q16_T_AT(k3) ", " P3 "\n\t"                             \
  "movq " Q16_T_AT(k4) ", " P4 "\n\t"                             \
  "movq " Q16_T_AT(k5) ", " P5 "\n\t"                             \
  "movq " Q16_T_AT(k6) ", " P6 "\n\t"                             \
  "movq " Q16_T_AT(k7) ", " P7 "\n\t"                             \
  "xorq " P8 ", " P8 "\n\t"                                       \
  "xorq " P9 ", " P9 "\n\t"                                       \
  Q16_REDUCE_ROW(0, P0, P1, P2, P3, P4, P5, P6, P7, P8, P9)       \
  Q16_REDUCE_ROW(1, P1, P2, P3, P4, P5, P6, P7, P8, P9, P0)       \
  Q16_REDUCE_ROW(2, P2, P3, P4, P5, P6, P7, P8, P9, P0, P1)       \
  Q16_REDUCE_ROW(3, P3, P4, P5, P6, P7, P8, P9, P0, P1, P2)       \
  Q16_REDUCE_ROW(4, P4, P5, P6, P7, P8, P9, P0, P1, P2, P3)       \
  Q16_REDUCE_ROW(5, P5, P6, P7, P8, P9, P0, P1, P2, P3, P4)       \
  Q16_REDUCE_ROW(6, P6, P7, P8, P9, P0, P1, P2, P3, P4, P5)       \
  Q16_REDUCE_ROW(7, P7, P8, P9, P0, P1, P2, P3, P4, P5, P6)

// The window after the rows: P8 P9 P0 .. P6, into T[k..k+8].
#define Q16_ADD_WINDOW(k0, k1, k2, k3, k4, k5, k6, k7, k8) \
  "addq " P8 ", " Q16_T_AT(k0) "\n\t"                      \
  "adcq " P9 ", " Q16_T_AT(k1) "\n\t"                      \
  "adcq " P0 ", " Q16_T_AT(k2) "\n\t"                      \
  "adcq " P1 ", " Q16_T_AT(k3) "\n\t"                      \
  "adcq " P2 ", " Q16_T_AT(k4) "\n\t"                      \
  "adcq " P3 ", " Q16_T_AT(k5) "\n\t"                      \
  "adcq " P4 ", " Q16_T_AT(k6) "\n\t"                      \
  "adcq " P5 ", " Q16_T_AT(k7) "\n\t"                      \
  "adcq " P6 ", " Q16_T_AT(k8) "\n\t"

// U M1 into X: the rows take U's words, the products M1's.
#define Q16_U_TIMES_M1                   \
  "leaq " Q16_AT(Q16_U, 0) ", %rcx\n\t"  \
  "movq " Q16_M ", %rsi\n\t"             \
  "addq $64, %rsi\n\t"                   \
  Q16_PROD(Q16_X)

// Both halves of the reduction: T / 2^1024 is then T[16..32].
#define Q16_REDUCE                                                                       \
  Q16_REDUCE_HALF(0, 1, 2, 3, 4, 5, 6, 7)                                                \
  Q16_ADD_WINDOW(8, 9, 10, 11, 12, 13, 14, 15, 16)                                       \
  Q16_ADC0(17) Q16_ADC0(18) Q16_ADC0(19) Q16_ADC0(20) Q16_ADC0(21) Q16_ADC0(22)          \
  Q16_ADC0(23) Q16_ADC0(24) Q16_ADC0(25) Q16_ADC0(26) Q16_ADC0(27) Q16_ADC0(28)          \
  Q16_ADC0(29) Q16_ADC0(30) Q16_ADC0(31) Q16_ADC0(32)                                    \
  Q16_U_TIMES_M1                                                                         \
  Q16_ADD_X_AT8                                                                          \
  Q16_REDUCE_HALF(8, 9, 10, 11, 12, 13, 14, 15)                                          \
  Q16_ADD_WINDOW(16, 17, 18, 19, 20, 21, 22, 23, 24)                                     \
  Q16_ADC0(25) Q16_ADC0(26) Q16_ADC0(27) Q16_ADC0(28) Q16_ADC0(29) Q16_ADC0(30)          \
  Q16_ADC0(31) Q16_ADC0(32)                                                              \
  Q16_U_TIMES_M1                                                                         \
  Q16_ADD_X_AT16

// ---- r = T[16..32] - m where that does not borrow, else T[16..31]: the difference goes to X,
// then each word of r is picked by cmov on the borrow.
#define Q16_SUB_WORD(j, k)                      \
  "movq " Q16_T_AT(k) ", %rax\n\t"              \
  "sbbq 8*" #j "(%rcx), %rax\n\t"               \
  "movq %rax, " Q16_X_AT(j) "\n\t"

#define Q16_PICK_WORD(j, k)                     \
  "movq " Q16_T_AT(k) ", %rax\n\t"              \
  "cmovncq " Q16_X_AT(j) ", %rax\n\t"           \
  "movq %rax, 8*" #j "(%rdi)\n\t"

#define Q16_FINAL                                                                        \
  "movq " Q16_M ", %rcx\n\t"                                                             \
  "movq " Q16_R ", %rdi\n\t"                                                             \
  "movq " Q16_T_AT(16) ", %rax\n\t"                                                      \
  "subq 0(%rcx), %rax\n\t"                                                               \
  "movq %rax, " Q16_X_AT(0) "\n\t"                                                       \
  Q16_SUB_WORD(1, 17) Q16_SUB_WORD(2, 18) Q16_SUB_WORD(3, 19) Q16_SUB_WORD(4, 20)        \
  Q16_SUB_WORD(5, 21) Q16_SUB_WORD(6, 22) Q16_SUB_WORD(7, 23) Q16_SUB_WORD(8, 24)        \
  Q16_SUB_WORD(9, 25) Q16_SUB_WORD(10, 26) Q16_SUB_WORD(11, 27) Q16_SUB_WORD(12, 28)     \
  Q16_SUB_WORD(13, 29) Q16_SUB_WORD(14, 30) Q16_SUB_WORD(15, 31)                         \
  "movq " Q16_T_AT(32) ", %rax\n\t"                                                      \
  "sbbq $0, %rax\n\t"                                                                    \
  Q16_PICK_WORD(0, 16) Q16_PICK_WORD(1, 17) Q16_PICK_WORD(2, 18) Q16_PICK_WORD(3, 19)    \
  Q16_PICK_WORD(4, 20) Q16_PICK_WORD(5, 21) Q16_PICK_WORD(6, 22) Q16_PICK_WORD(7, 23)    \
  Q16_PICK_WORD(8, 24) Q16_PICK_WORD(9, 25) Q16_PICK_WORD(10, 26) Q16_PICK_WORD(11, 27)  \
  Q16_PICK_WORD(12, 28) Q16_PICK_WORD(13, 29) Q16_PICK_WORD(14, 30) Q16_PICK_WORD(15, 31)

// Everything of the frame above r (inv, the pointers, T, X, U: 488 bytes from offset 8) cleared
// in SSE2 registers, which every x86-64 processor has (a string store takes longer to start).
#define Q16_CLEAR2(at) "movdqu %xmm0, " at "(%rsp)\n\t" "movdqu %xmm0, " at "+16(%rsp)\n\t"
#define Q16_WIPE                                                                          \
  "pxor %xmm0, %xmm0\n\t"                                                                 \
  Q16_CLEAR2("8") Q16_CLEAR2("40") Q16_CLEAR2("72") Q16_CLEAR2("104") Q16_CLEAR2("136")    \
  Q16_CLEAR2("168") Q16_CLEAR2("200") Q16_CLEAR2("232") Q16_CLEAR2("264")                  \
  Q16_CLEAR2("296") Q16_CLEAR2("328") Q16_CLEAR2("360") Q16_CLEAR2("392")                  \
  Q16_CLEAR2("424") Q16_CLEAR2("456") "movq $0, 488(%rsp)\n\t"

// The multiplication: r in rdi, a in rsi, b in rdx, m in rcx, inv in r8.
__asm__(
    QUOR_ENTRY("QuorMontMul16Adx", Q16_FRAME)
    "movq %rdi, " Q16_R "\n\t"
    "movq %r8, " Q16_INV "\n\t"
    "movq %rsi, " Q16_A "\n\t"
    "movq %rdx, " Q16_B "\n\t"
    "movq %rcx, " Q16_M "\n\t"
    // T[0..15] = A0 B0, T[16..31] = A1 B1, T[32] = 0.
    "movq %rsi, %rcx\n\t"
    "movq %rdx, %rsi\n\t"
    Q16_PROD(Q16_T)
    "addq $64, %rcx\n\t"
    "addq $64, %rsi\n\t"
    Q16_PROD(Q16_T "+128")
    "movq $0, " Q16_T_AT(32) "\n\t"
    // T += (A0 B1 + A1 B0) 2^512.
    "movq " Q16_A ", %rcx\n\t"
    Q16_PROD(Q16_X)
    Q16_ADD_X_AT8
    "movq " Q16_A ", %rcx\n\t"
    "addq $64, %rcx\n\t"
    "movq " Q16_B ", %rsi\n\t"
    Q16_PROD(Q16_X)
    Q16_ADD_X_AT8
    Q16_REDUCE
    Q16_FINAL
    Q16_WIPE
    QUOR_EXIT("QuorMontMul16Adx", Q16_FRAME));

// The square: r in rdi, a in rsi, m in rdx, inv in rcx.
__asm__(
    QUOR_ENTRY("QuorMontSqr16Adx", Q16_FRAME)
    "movq %rdi, " Q16_R "\n\t"
    "movq %rcx, " Q16_INV "\n\t"
    "movq %rsi, " Q16_A "\n\t"
    "movq %rdx, " Q16_M "\n\t"
    // T[0..15] = A0^2, T[16..31] = A1^2, T[32] = 0.
    Q16_SQR(Q16_T)
    "addq $64, %rsi\n\t"
    Q16_SQR(Q16_T "+128")
    "movq $0, " Q16_T_AT(32) "\n\t"
    // T += 2 A0 A1 2^512: the block once, added twice.
    "movq " Q16_A ", %rcx\n\t"
    Q16_PROD(Q16_X)
    Q16_ADD_2X_AT8
    Q16_REDUCE
    Q16_FINAL
    Q16_WIPE
    QUOR_EXIT("QuorMontSqr16Adx", Q16_FRAME));
// clang-format on

#endif
