// The x86-64 assembly of the Montgomery engine: the accumulator steps the 64-bit word form hands
// the compiler (it spills 128-bit sums to the stack otherwise), and the pieces every kernel
// written in assembly shares (entry and exit with the callee-saved registers and their unwind
// records, and the mulx step of the two carry chains). Included only where __x86_64__ and GCC's
// assembly syntax are there (montgomery_word64.h, the kernel files).
#pragma once
#include <cstdint>

struct MontAsmX86_64 {
  // (c2, c1, c0) += x * y.
  static inline void MulAdd(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t x, uint64_t y) {
    uint64_t lo, hi;
    __asm__("mulq %5\n\taddq %%rax, %0\n\tadcq %%rdx, %1\n\tadcq $0, %2"
            : "+r"(c0), "+r"(c1), "+r"(c2), "=&a"(lo), "=&d"(hi)
            : "rm"(y), "3"(x)
            : "cc");
  }

  // (c2, c1, c0) += 2 (d2, d1, d0).
  static inline void AddTwice(uint64_t& c0, uint64_t& c1, uint64_t& c2, uint64_t d0, uint64_t d1,
                              uint64_t d2) {
    __asm__(
        "addq %3, %0\n\tadcq %4, %1\n\tadcq %5, %2\n\t"
        "addq %3, %0\n\tadcq %4, %1\n\tadcq %5, %2"
        : "+r"(c0), "+r"(c1), "+r"(c2)
        : "r"(d0), "r"(d1), "r"(d2)
        : "cc");
  }
};

// clang-format off
// A kernel's text: the System V calling convention, ELF section directives.
//
// One product of a row on the two carry chains: mulx forms rdx * off(base) into rax (low) and
// rbx (high) without touching the flags, adcx adds the low half into `lo` on CF's chain and adox
// the high half into `hi` on OF's.
#define QUOR_STEP(off, base, lo, hi)        \
  "mulxq " off "(" base "), %rax, %rbx\n\t" \
  "adcxq %rax, " lo "\n\t"                  \
  "adoxq %rbx, " hi "\n\t"

// Entry into a kernel `name` with a frame of `frame` bytes: the callee-saved registers go to the
// stack (with their unwind records). QUOR_EXIT restores them.
#define QUOR_ENTRY(name, frame)        \
  ".text\n\t"                          \
  ".p2align 5\n\t"                     \
  ".globl " name "\n\t"                \
  ".hidden " name "\n\t"               \
  ".type " name ", @function\n"        \
  name ":\n\t"                         \
  ".cfi_startproc\n\t"                 \
  "endbr64\n\t"                        \
  QUOR_SAVE("%rbx", "-16")             \
  QUOR_SAVE("%rbp", "-24")             \
  QUOR_SAVE("%r12", "-32")             \
  QUOR_SAVE("%r13", "-40")             \
  QUOR_SAVE("%r14", "-48")             \
  QUOR_SAVE("%r15", "-56")             \
  "subq $" frame ", %rsp\n\t"          \
  ".cfi_adjust_cfa_offset " frame "\n\t"

#define QUOR_SAVE(reg, at)             \
  "pushq " reg "\n\t"                  \
  ".cfi_adjust_cfa_offset 8\n\t"       \
  ".cfi_offset " reg ", " at "\n\t"

#define QUOR_RESTORE(reg)              \
  "popq " reg "\n\t"                   \
  ".cfi_adjust_cfa_offset -8\n\t"

#define QUOR_EXIT(name, frame)         \
  "addq $" frame ", %rsp\n\t"          \
  ".cfi_adjust_cfa_offset -" frame "\n\t" \
  QUOR_RESTORE("%r15")                 \
  QUOR_RESTORE("%r14")                 \
  QUOR_RESTORE("%r13")                 \
  QUOR_RESTORE("%r12")                 \
  QUOR_RESTORE("%rbp")                 \
  QUOR_RESTORE("%rbx")                 \
  "ret\n\t"                            \
  ".cfi_endproc\n\t"                   \
  ".size " name ", .-" name "\n\t"     \
  ".text"
// clang-format on
