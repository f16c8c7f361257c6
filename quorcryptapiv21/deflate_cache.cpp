#include "quorcryptapiv21/deflate_cache.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "crypto/wipe.h"

namespace {

// The blocks zlib asks for: its state record, the window, the hash chains and head, and the
// pending buffer (five in every version so far; room for more).
constexpr int MaxBlocks = 8;

struct Kept {
  std::mutex lock;
  z_stream stream{};
  bool ready = false;
  int count = 0;
  void* block[MaxBlocks] = {};
  size_t size[MaxBlocks] = {};
};

Kept& TheKept() {
  static Kept* kept = new Kept;  // never destroyed: its state serves until the process ends
  return *kept;
}

voidpf KeptAlloc(voidpf opaque, uInt items, uInt size) {
  Kept* k = static_cast<Kept*>(opaque);
  const size_t bytes = static_cast<size_t>(items) * size;
  if (k->count == MaxBlocks || (size != 0 && bytes / size != items)) return Z_NULL;
  void* p = std::calloc(1, bytes);
  if (p == nullptr) return Z_NULL;
  k->block[k->count] = p;
  k->size[k->count] = bytes;
  ++k->count;
  return p;
}

void KeptFree(voidpf opaque, voidpf address) {
  Kept* k = static_cast<Kept*>(opaque);
  for (int i = 0; i < k->count; ++i) {
    if (k->block[i] != address) continue;
    SecureWipe(address, k->size[i]);
    std::free(address);
    k->block[i] = k->block[k->count - 1];
    k->size[i] = k->size[k->count - 1];
    --k->count;
    return;
  }
}

// Every block but the state record (which deflateReset needs as it is) is wiped: plaintext lies
// in the window and the pending buffer, and the hash chains say where its strings repeat. A
// state that is wiped and reset deflates as a fresh one does.
void WipeBuffers(Kept* k) {
  for (int i = 0; i < k->count; ++i) {
    if (k->block[i] != static_cast<void*>(k->stream.state)) SecureWipe(k->block[i], k->size[i]);
  }
}

}  // namespace

int CachedCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  if (*destLen > std::numeric_limits<uInt>::max() || sourceLen > std::numeric_limits<uInt>::max()) {
    return Z_BUF_ERROR;
  }
  Kept& k = TheKept();
  std::unique_lock<std::mutex> guard(k.lock, std::try_to_lock);
  if (!guard.owns_lock()) return Z_ERRNO;
  if (!k.ready) {
    k.stream.zalloc = KeptAlloc;
    k.stream.zfree = KeptFree;
    k.stream.opaque = &k;
    if (deflateInit(&k.stream, Z_DEFAULT_COMPRESSION) != Z_OK) return Z_ERRNO;
    k.ready = true;
  } else if (deflateReset(&k.stream) != Z_OK) {
    return Z_ERRNO;
  }
  // One call with all input and all room gives compress()'s stream byte for byte.
  k.stream.next_in = const_cast<Bytef*>(source);
  k.stream.avail_in = static_cast<uInt>(sourceLen);
  k.stream.next_out = dest;
  k.stream.avail_out = static_cast<uInt>(*destLen);
  int rc = deflate(&k.stream, Z_FINISH);
  *destLen = k.stream.total_out;
  k.stream.next_in = Z_NULL;
  k.stream.next_out = Z_NULL;
  WipeBuffers(&k);
  return rc == Z_STREAM_END ? Z_OK : rc == Z_OK ? Z_BUF_ERROR : rc;
}

size_t CachedCompressDirtyBytes(size_t* buffers) {
  Kept& k = TheKept();
  std::lock_guard<std::mutex> guard(k.lock);
  size_t dirty = 0, count = 0;
  for (int i = 0; i < k.count; ++i) {
    if (k.block[i] == static_cast<void*>(k.stream.state)) continue;
    ++count;
    const uint8_t* p = static_cast<const uint8_t*>(k.block[i]);
    for (size_t j = 0; j < k.size[i]; ++j) dirty += p[j] != 0;
  }
  *buffers = count;
  return dirty;
}
