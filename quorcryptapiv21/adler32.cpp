/*
 * Continues an Adler-32 value over a buffer: the chosen vector form, if there is one, takes the
 * leading 32-byte blocks, and its result seeds zlib's pass over the rest.
 */
#include "quorcryptapiv21/adler32.h"

#include <zlib.h>

#include "crypto/cpu_features.h"

uint32_t Adler32Plain(uint32_t adler, const uint8_t* data, size_t len) {
  // zlib's own, in pieces its length type holds.
  constexpr size_t Piece = size_t{1} << 30;
  // With len 0 zlib is not called, so adler comes back unchanged even for a null data, for which
  // zlib would return 1.
  while (len > 0) {
    const size_t n = len < Piece ? len : Piece;
    adler = static_cast<uint32_t>(::adler32(adler, data, static_cast<uInt>(n)));
    data += n;
    len -= n;
  }
  return adler;
}

namespace {

struct Adler32Path {
  uint32_t (*bulk)(uint32_t adler, const uint8_t* data, size_t len);  // whole 32-byte blocks
};

Adler32Path PickAdler32Path(unsigned features) {
  Adler32Path path = {};
  if (features & CpuAvx2) path.bulk = Adler32Avx2;
  return path;
}

uint32_t Checksum(const Adler32Path& path, uint32_t adler, const uint8_t* data, size_t len) {
  if (path.bulk != nullptr && len >= 64) {
    // Rounds down to a multiple of 32: for len 100, bulk takes 96 bytes and the plain form 4.
    size_t whole = len & ~static_cast<size_t>(31);
    adler = path.bulk(adler, data, whole);
    data += whole;
    len -= whole;
  }
  return Adler32Plain(adler, data, len);
}

}  // namespace

uint32_t Adler32Using(unsigned features, uint32_t adler, const uint8_t* data, size_t len) {
  // The mask keeps a requested but unsupported extension from being run.
  return Checksum(PickAdler32Path(features & CpuFeaturesSupported()), adler, data, len);
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t len) {
  return Checksum(VectorPath<Adler32Path, PickAdler32Path>(), adler, data, len);
}
