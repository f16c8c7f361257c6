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

// The memory of one deflate state, kept for the process so that a short message does not pay
// for 256 KiB of fresh allocation and page faults. No state lives across calls: each message
// gets a fresh deflateInit and a deflateEnd, and every block is wiped as zlib releases it. So
// between calls the blocks hold only zeros: no plaintext, no hash chains, and none of the state
// record's code lengths, which would tell which byte values the last message held.
struct Kept {
  std::mutex lock;
  int count = 0;
  void* block[MaxBlocks] = {};
  size_t size[MaxBlocks] = {};
  bool used[MaxBlocks] = {};
};

Kept& TheKept() {
  static Kept* kept = new Kept;  // never destroyed: its blocks serve until the process ends
  return *kept;
}

// As calloc: a kept block of the size asked for (all zero, since it was wiped when released),
// or a new one.
voidpf KeptAlloc(voidpf opaque, uInt items, uInt size) {
  Kept* k = static_cast<Kept*>(opaque);
  const size_t bytes = static_cast<size_t>(items) * size;
  if (size != 0 && bytes / size != items) return Z_NULL;
  for (int i = 0; i < k->count; ++i) {
    if (!k->used[i] && k->size[i] == bytes) {
      k->used[i] = true;
      return k->block[i];
    }
  }
  if (k->count == MaxBlocks) return Z_NULL;
  void* p = std::calloc(1, bytes);
  if (p == nullptr) return Z_NULL;
  k->block[k->count] = p;
  k->size[k->count] = bytes;
  k->used[k->count] = true;
  ++k->count;
  return p;
}

// Wipes the block and keeps it for the next message.
void KeptFree(voidpf opaque, voidpf address) {
  Kept* k = static_cast<Kept*>(opaque);
  for (int i = 0; i < k->count; ++i) {
    if (k->block[i] != address) continue;
    SecureWipe(address, k->size[i]);
    k->used[i] = false;
    return;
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
  z_stream stream{};
  stream.zalloc = KeptAlloc;
  stream.zfree = KeptFree;
  stream.opaque = &k;
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return Z_ERRNO;
  // One call with all input and all room gives compress()'s stream byte for byte.
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = static_cast<uInt>(sourceLen);
  stream.next_out = dest;
  stream.avail_out = static_cast<uInt>(*destLen);
  int rc = deflate(&stream, Z_FINISH);
  *destLen = stream.total_out;
  deflateEnd(&stream);  // releases, and so wipes, every block
  return rc == Z_STREAM_END ? Z_OK : rc == Z_OK ? Z_BUF_ERROR : rc;
}

size_t CachedCompressDirtyBytes(size_t* buffers) {
  Kept& k = TheKept();
  std::lock_guard<std::mutex> guard(k.lock);
  size_t dirty = 0, count = 0;
  for (int i = 0; i < k.count; ++i) {
    ++count;
    const uint8_t* p = static_cast<const uint8_t*>(k.block[i]);
    for (size_t j = 0; j < k.size[i]; ++j) dirty += p[j] != 0;
  }
  *buffers = count;
  return dirty;
}
