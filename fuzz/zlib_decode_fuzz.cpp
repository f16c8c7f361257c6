// The decoder of sealed messages' zlib streams against zlib's inflate: any disagreement on
// whether a stream is accepted, or on its output, aborts. The first byte picks what the rest is:
// an even byte takes it as a stream as it stands; an odd one as settings and plaintext that zlib
// compresses, after which a few bytes of the stream are changed, so that the runs reach deep
// into valid streams and not only their headers. Two more bytes give the room for the output.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorcryptapiv21/zlib_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool Compress(const uint8_t* data, size_t size, int level, int strategy, int windowBits,
              int memLevel, Bytes* out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK) return false;
  out->resize(deflateBound(&z, size) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool generate = (data[0] & 1) != 0;
  const size_t room = static_cast<size_t>(data[1] | data[2] << 8);
  data += 3;
  size -= 3;
  Bytes stream;
  if (generate) {
    // Settings: level, strategy, window, memory, then four changes (a 16-bit position and the
    // bits to flip there; a position beyond the stream changes nothing).
    if (size < 16) return 0;
    const int level = data[0] % 10, strategy = data[1] % 5, windowBits = 9 + data[2] % 7,
              memLevel = 1 + data[3] % 9;
    const uint8_t* changes = data + 4;
    if (!Compress(data + 16, size - 16, level, strategy, windowBits, memLevel, &stream)) return 0;
    for (int k = 0; k < 4; ++k) {
      const size_t at = static_cast<size_t>(changes[3 * k] | changes[3 * k + 1] << 8);
      if (at < stream.size()) stream[at] ^= changes[3 * k + 2];
    }
  } else {
    stream.assign(data, data + size);
  }

  Bytes want(room + 1);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = want.data();
  z.avail_out = static_cast<uInt>(room);
  const bool zlibAccepts = inflate(&z, Z_FINISH) == Z_STREAM_END;
  const size_t wantLen = room - z.avail_out;
  inflateEnd(&z);

  Bytes got(room + 1, 0x5A);
  size_t gotLen = 0;
  const ZlibDecodeResult r =
      ZlibDecode(room == 0 ? nullptr : got.data(), room, &gotLen, stream.data(), stream.size());
  if ((r == ZlibDecodeResult::Ok) != zlibAccepts) std::abort();
  if (zlibAccepts && (gotLen != wantLen || std::memcmp(got.data(), want.data(), gotLen) != 0)) {
    std::abort();
  }
  // Where zlib filled the room before it gave up, so did ours (its last byte then wiped): callers
  // that grow their buffer tell a full one by that byte.
  if (!zlibAccepts && room > 0 && wantLen == room && got[room - 1] != 0) std::abort();
  // Nothing beyond the output, and nothing left behind by a refusal.
  for (size_t i = zlibAccepts ? gotLen : 0; i <= room; ++i) {
    if (got[i] != 0x5A && !(i < room && got[i] == 0 && !zlibAccepts)) std::abort();
  }
  return 0;
}
