#include "quorcryptapiv21/adler32.h"

#include "crypto/cpu_features.h"

namespace {

constexpr uint32_t Base = 65521;  // the largest prime below 2^16
// The most bytes after which the sums, reduced before, still fit in 32 bits:
// 255 n (n + 1) / 2 + (n + 1) (Base - 1) < 2^32.
constexpr size_t Chunk = 5552;

}  // namespace

uint32_t Adler32Plain(uint32_t adler, const uint8_t* data, size_t len) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (len > 0) {
    size_t n = len < Chunk ? len : Chunk;
    len -= n;
    for (; n >= 8; n -= 8, data += 8) {
      a += data[0];
      b += a;
      a += data[1];
      b += a;
      a += data[2];
      b += a;
      a += data[3];
      b += a;
      a += data[4];
      b += a;
      a += data[5];
      b += a;
      a += data[6];
      b += a;
      a += data[7];
      b += a;
    }
    for (; n > 0; --n) {
      a += *data++;
      b += a;
    }
    a %= Base;
    b %= Base;
  }
  return b << 16 | a;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t len) {
  if ((CpuFeaturesUsed() & CpuAvx2) != 0 && len >= 64) {
    size_t whole = len & ~static_cast<size_t>(31);
    adler = Adler32Avx2(adler, data, whole);
    data += whole;
    len -= whole;
  }
  return Adler32Plain(adler, data, len);
}
