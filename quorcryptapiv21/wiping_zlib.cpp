#include "quorcryptapiv21/wiping_zlib.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "crypto/wipe.h"

namespace {

// Each block carries its size in front, so that the release knows how much to wipe; the header
// keeps the block aligned as malloc's own.
constexpr size_t Header = alignof(std::max_align_t);

voidpf WipingAlloc(voidpf, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  if (size != 0 && bytes / size != items) return Z_NULL;
  if (bytes > std::numeric_limits<size_t>::max() - Header) return Z_NULL;
  auto* block = static_cast<unsigned char*>(std::malloc(Header + bytes));
  if (block == nullptr) return Z_NULL;
  *reinterpret_cast<size_t*>(block) = bytes;
  return block + Header;
}

void WipingFree(voidpf, voidpf address) {
  if (address == Z_NULL) return;
  unsigned char* block = static_cast<unsigned char*>(address) - Header;
  SecureWipe(address, *reinterpret_cast<size_t*>(block));
  std::free(block);
}

z_stream WipingStream() {
  z_stream stream{};
  stream.zalloc = WipingAlloc;
  stream.zfree = WipingFree;
  stream.opaque = Z_NULL;
  return stream;
}

}  // namespace

int WipingCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  // One call with all input and all room gives compress()'s stream byte for byte.
  if (*destLen > std::numeric_limits<uInt>::max() || sourceLen > std::numeric_limits<uInt>::max()) {
    return Z_BUF_ERROR;
  }
  z_stream stream = WipingStream();
  int rc = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return rc;
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = static_cast<uInt>(sourceLen);
  stream.next_out = dest;
  stream.avail_out = static_cast<uInt>(*destLen);
  rc = deflate(&stream, Z_FINISH);
  *destLen = stream.total_out;
  deflateEnd(&stream);
  return rc == Z_STREAM_END ? Z_OK : rc == Z_OK ? Z_BUF_ERROR : rc;
}
