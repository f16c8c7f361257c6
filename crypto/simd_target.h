// For the files of vector code, each compiled with a target pragma of its own.
#pragma once

// 32-bit x86 callers may arrive with a stack aligned to 4 bytes only, while vector spills need
// 16 or 32: the entry points of vector code realign it.
#if defined(__i386__)
#define QUOR_VECTOR_ENTRY __attribute__((force_align_arg_pointer))
#else
#define QUOR_VECTOR_ENTRY
#endif
