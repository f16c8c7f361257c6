// The frame of every file of vector code: whether this compiler and processor family have the
// x86 vector extensions at all, the target pragma that compiles a stretch of a file for one of
// them, and the entry attribute of functions called from code compiled without it. Each vector
// file reads
//   #if QUOR_X86
//   #include <the extension's intrinsics>
//   QUOR_TARGET_BEGIN("sse2")
//   ... the vector code, entries marked QUOR_VECTOR_ENTRY ...
//   QUOR_TARGET_END
//   #else
//   ... a stub that declines ...
//   #endif
#pragma once

// GCC and clang on 32-bit or 64-bit x86: cpuid, the intrinsics headers, target pragmas and GCC's
// x86 assembly syntax (also the guard of the toolkit's few x86 instructions outside vector files).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUOR_X86 1
#else
#define QUOR_X86 0
#endif

// Every function from QUOR_TARGET_BEGIN(extensions) to QUOR_TARGET_END is compiled for the
// extensions named (a string as the target attribute takes it, "avx512f,avx512bw"), and only it:
// callers reach such code only when cpuid reports the extensions, so no build needs to assume
// them. clang applies the attribute to each function; GCC's pragma does the same.
#define QUOR_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QUOR_TARGET_BEGIN(extensions) \
  QUOR_PRAGMA(clang attribute push(__attribute__((target(extensions))), apply_to = function))
#define QUOR_TARGET_END QUOR_PRAGMA(clang attribute pop)
#else
#define QUOR_TARGET_BEGIN(extensions) \
  QUOR_PRAGMA(GCC push_options) QUOR_PRAGMA(GCC target(extensions))
#define QUOR_TARGET_END QUOR_PRAGMA(GCC pop_options)
#endif

// 32-bit x86 callers may arrive with a stack aligned to 4 bytes only, while vector spills need
// 16 or 32: the entry points of vector code realign it.
#if defined(__i386__)
#define QUOR_VECTOR_ENTRY __attribute__((force_align_arg_pointer))
#else
#define QUOR_VECTOR_ENTRY
#endif
