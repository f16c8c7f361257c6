// The ten registers of the assembly kernels' accumulator (rdi, rbp, r8 .. r15), by position.
// A kernel rotates the names by one per row instead of moving the values, so the register that
// was the lowest word of the accumulator becomes its new top word. Included only by the kernel
// files; the short names stay out of every other file.
#pragma once

// clang-format off
#define P0 "%rdi"
#define P1 "%rbp"
#define P2 "%r8"
#define P3 "%r9"
#define P4 "%r10"
#define P5 "%r11"
#define P6 "%r12"
#define P7 "%r13"
#define P8 "%r14"
#define P9 "%r15"
// clang-format on
