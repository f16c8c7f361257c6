/* example.c: the README's example as a whole program. Opens the card with key set 1, seals the
 * five bytes "hello" and prints the sealed text, then closes the card.
 *
 *   MSVC:      cl /I include example\example.c N_QUORCRYPTAPIV21.lib
 *   mingw-w64: i686-w64-mingw32-gcc -I include example/example.c N_QUORCRYPTAPIV21.lib
 * N_QUORCRYPTAPIV21.DLL must sit beside the program or on the search path. */
#include <stdint.h>
#include <stdio.h>

#include "quorcryptapiv21/quorcryptapiv21.h"

int main(void) {
  char handle[QUOR_HANDLE_SIZE];
  if (QuorOpenCardV21(handle) == 0) { /* key set 1; N_QuorOpenCardV21 for set 2 */
    char sealed[QUOR_SEALED_CAPACITY(5)];
    int32_t sealedLen;
    if (QuorEncryptMessageV21(handle, (const uint8_t*)"hello", 5, sealed, &sealedLen) == 0)
      printf("%.*s\n", (int)sealedLen, sealed);
  }
  QuorCloseCardV21(handle); /* always: the handle is written either way */
  return 0;
}
