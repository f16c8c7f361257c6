#include "quorcryptapiv21/deflate_cache.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "crypto/wipe.h"

namespace {

// The blocks zlib asks for: its state record, the window, the hash chains and head, and the
// pending buffer (five in every version so far; room for more).
constexpr int MaxBlocks = 8;

// The default parameters of compress(): a 32 KiB window and memory level 8, so 2^15 hash heads
// and 2^14 symbols per block.
constexpr size_t WindowSize = size_t{1} << 15;
constexpr size_t HashSize = size_t{1} << 15;
constexpr size_t LitBufSize = size_t{1} << 14;
// Bytes beyond a message's length that zlib may touch in a buffer that holds one byte or one
// entry per input byte: the longest match and the window's run-out, with room to spare.
constexpr size_t Slack = 1024;

// The memory of one deflate stream, kept for the process so that a short message pays neither
// for 256 KiB of fresh allocation and page faults nor for setting up a state from scratch. The
// stream is set up once; its state record as deflateInit left it is kept aside, and every message
// starts from a copy of it. After every message all that it touched is wiped: its part of the
// window, the hash chains and the pending buffer, the hash head's entries it set and the whole
// state record (whose code lengths would tell which byte values the message held). So between calls
// the blocks hold only zeros, and a fresh record over all-zero blocks is exactly what deflateInit
// makes, hash head cleared included: it need not clear it again.
struct Kept {
  std::mutex lock;
  int count = 0;
  void* block[MaxBlocks] = {};
  size_t size[MaxBlocks] = {};
  bool used[MaxBlocks] = {};
  bool ready = false;  // `stream` is set up in the blocks, and `fresh` holds its first state
  z_stream stream{};
  z_stream freshStream{};
  unsigned char* fresh = nullptr;  // the state record as deflateInit left it: no message in it
  bool knownLayout = false;        // wipe by what a message can reach (else every byte)
  // Whether the hash head's entries are known by the message's bytes: found out once, on a
  // message long enough to tell (see WipeHead).
  bool headChecked = false, headByBytes = false;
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

// Wipes the block and keeps it for the next stream.
void KeptFree(voidpf opaque, voidpf address) {
  Kept* k = static_cast<Kept*>(opaque);
  for (int i = 0; i < k->count; ++i) {
    if (k->block[i] != address) continue;
    SecureWipe(address, k->size[i]);
    k->used[i] = false;
    return;
  }
}

// Versions 1.2.12 to 1.3.x of zlib, whose blocks are, in the order deflateInit asks for them:
// the state record, the window (filled from its start), the chains (one entry per window
// position), the hash head, and the pending buffer, which holds the output at its start and the
// block's symbols, three bytes each, from LitBufSize on.
bool KnownLayout(const Kept& k, const z_stream& stream) {
  unsigned major = 0, minor = 0, revision = 0;
  if (std::sscanf(zlibVersion(), "%u.%u.%u", &major, &minor, &revision) < 2) return false;
  const bool version = major == 1 && (minor == 3 || (minor == 2 && revision >= 12));
  return version && k.count == 5 && k.block[0] == static_cast<void*>(stream.state) &&
         k.size[1] == 2 * WindowSize && k.size[2] == 2 * WindowSize && k.size[3] == 2 * HashSize &&
         k.size[4] == 4 * LitBufSize;
}

inline size_t AtMost(uint64_t want, size_t size) {
  return want < size ? static_cast<size_t>(want) : size;
}

// Messages up to this length clear the hash head entry by entry (a store per input byte beats
// clearing all 64 KiB below about this length); longer ones clear all of it.
constexpr size_t HeadByBytesMax = 2048;
// The shortest message that can show whether the head's entries are where WipeHead looks.
constexpr size_t HeadCheckMin = 64;

// Clears the hash head after a message `in` of `len` bytes. zlib inserts every position i with
// i + 3 <= len (at memory level 8, hash_bits 15 and hash_shift 5), each at the hash of its three
// bytes, (in[i] << 10 ^ in[i + 1] << 5 ^ in[i + 2]) mod 2^15; at most those entries hold
// anything, and a short message clears just them. That this zlib hashes and inserts so is
// checked on the first message long enough to tell, by looking at the whole head afterwards: a
// single entry left over turns it off for good. Any entry cleared in vain was zero already.
void WipeHead(Kept& k, const unsigned char* in, size_t len) {
  uint16_t* head = static_cast<uint16_t*>(k.block[3]);
  const bool byBytes = len <= HeadByBytesMax && (k.headByBytes || !k.headChecked);
  if (!byBytes || (len < HeadCheckMin && !k.headChecked)) {
    SecureWipe(head, k.size[3]);
    return;
  }
  for (size_t i = 0; i + 3 <= len; ++i) {
    head[(static_cast<size_t>(in[i]) << 10 ^ static_cast<size_t>(in[i + 1]) << 5 ^ in[i + 2]) &
         (HashSize - 1)] = 0;
  }
  // The stores stay: the head outlives the call, so they are not dead.
  if (!k.headChecked) {
    k.headChecked = true;
    k.headByBytes = true;
    for (size_t i = 0; i < HashSize; ++i) k.headByBytes = k.headByBytes && head[i] == 0;
    if (!k.headByBytes) SecureWipe(head, k.size[3]);
  }
}

// Leaves every block all zero after a message `in` of `len` bytes.
void WipeUsed(Kept& k, const unsigned char* in, size_t len) {
  if (!k.knownLayout) {
    for (int i = 0; i < k.count; ++i) SecureWipe(k.block[i], k.size[i]);
    return;
  }
  const uint64_t reach = static_cast<uint64_t>(len) + Slack;
  unsigned char* pending = static_cast<unsigned char*>(k.block[4]);
  SecureWipe(k.block[0], k.size[0]);                                            // state record
  SecureWipe(k.block[1], AtMost(reach, k.size[1]));                             // window
  SecureWipe(k.block[2], AtMost(2 * reach, k.size[2]));                         // chains
  WipeHead(k, in, len);                                                         // head
  SecureWipe(pending, AtMost(reach, k.size[4]));                                // output
  SecureWipe(pending + LitBufSize, AtMost(3 * reach, k.size[4] - LitBufSize));  // symbols
}

// A stream in the kept blocks at its fresh state: set up the first time, copied from the kept
// record afterwards. False when zlib cannot set it up.
bool FreshStream(Kept& k) {
  if (k.ready) {
    std::memcpy(k.block[0], k.fresh, k.size[0]);
    k.stream = k.freshStream;
    return true;
  }
  k.stream = z_stream{};
  k.stream.zalloc = KeptAlloc;
  k.stream.zfree = KeptFree;
  k.stream.opaque = &k;
  if (deflateInit(&k.stream, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  // The record can be kept only if it is the first block, as in every zlib so far.
  if (k.count < 1 || k.block[0] != static_cast<void*>(k.stream.state) ||
      (k.fresh = static_cast<unsigned char*>(std::malloc(k.size[0]))) == nullptr) {
    deflateEnd(&k.stream);  // wipes and releases; the next call tries again
    return false;
  }
  std::memcpy(k.fresh, k.block[0], k.size[0]);
  k.freshStream = k.stream;
  k.knownLayout = KnownLayout(k, k.stream);
  k.ready = true;
  return true;
}

}  // namespace

int CachedCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  if (*destLen > std::numeric_limits<uInt>::max() || sourceLen > std::numeric_limits<uInt>::max()) {
    return Z_BUF_ERROR;
  }
  Kept& k = TheKept();
  std::unique_lock<std::mutex> guard(k.lock, std::try_to_lock);
  if (!guard.owns_lock()) return Z_ERRNO;
  if (!FreshStream(k)) return Z_ERRNO;
  // One call with all input and all room gives compress()'s stream byte for byte.
  z_stream& stream = k.stream;
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = static_cast<uInt>(sourceLen);
  stream.next_out = dest;
  stream.avail_out = static_cast<uInt>(*destLen);
  int rc = deflate(&stream, Z_FINISH);
  *destLen = stream.total_out;
  WipeUsed(k, source, sourceLen);
  SecureWipe(&stream, sizeof stream);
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

bool CachedCompressClearsHeadByBytes() {
  Kept& k = TheKept();
  std::lock_guard<std::mutex> guard(k.lock);
  return k.knownLayout && k.headChecked && k.headByBytes;
}
