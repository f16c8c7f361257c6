/*
 * Lets the vector form sum the leading 32-byte blocks, then continues from its result through
 * zlib.
 */
#include "quorcryptapiv21/adler32.h"

#include <zlib.h>

#include "crypto/cpu_features.h"

uint32_t Adler32Plain(uint32_t adler, const uint8_t* data, size_t len) {
  // zlib's own, in pieces its length type holds.
  constexpr size_t Piece = size_t{1} << 30;
  // Empty input returns adler unchanged; zlib itself would return 1 for null data.
  while (len > 0) {
    const size_t n = len < Piece ? len : Piece;
    adler = static_cast<uint32_t>(::adler32(adler, data, static_cast<uInt>(n)));
    data += n;
    len -= n;
  }
  return adler;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t len) {
  if ((CpuFeaturesUsed() & CpuAvx2) != 0 && len >= 64) {
    // 100 bytes: 96 here, 4 left for the plain form.
    size_t whole = len & ~static_cast<size_t>(31);
    adler = Adler32Avx2(adler, data, whole);
    data += whole;
    len -= whole;
  }
  return Adler32Plain(adler, data, len);
}
