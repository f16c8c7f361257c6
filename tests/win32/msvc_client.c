/* A client as an MSVC-style toolchain builds it (clang --target=i686-pc-windows-msvc, linked by
 * lld-link with its default options, /SAFESEH among them) against the shipped import library.
 * There is no Microsoft C runtime here, so it declares the three KERNEL32 functions it uses and
 * brings its own entry point. It seals "hello" with key set 1 and writes the sealed text and a
 * line end to standard output, as the README's example prints it; exit status 1 when the card
 * does not answer. */
#include <stdint.h>

#include "quorcryptapiv21/quorcryptapiv21.h"

__declspec(dllimport) void* __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, uint32_t size,
                                              uint32_t* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);

#define STD_OUTPUT_HANDLE ((uint32_t)-11)

int main(void) {
  char handle[QUOR_HANDLE_SIZE];
  int status = 1;
  if (QuorOpenCardV21(handle) == 0) {
    char sealed[QUOR_SEALED_CAPACITY(5) + 1];
    int32_t sealedLen;
    if (QuorEncryptMessageV21(handle, (const uint8_t*)"hello", 5, sealed, &sealedLen) == 0) {
      uint32_t written = 0;
      sealed[sealedLen] = '\n';
      if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), sealed, (uint32_t)sealedLen + 1, &written, 0))
        status = 0;
    }
  }
  QuorCloseCardV21(handle);
  return status;
}

/* The entry point lld-link picks for a console program with main. */
void mainCRTStartup(void) { ExitProcess((uint32_t)main()); }
