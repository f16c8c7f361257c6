#include "crypto/random_pool.h"

#include "crypto/crypto_codes.h"
#include "crypto/md5.h"
#include "crypto/wipe.h"

namespace {

constexpr uint32_t kSeedRequired = 256;

void Md5Of(uint8_t digest[16], const uint8_t* data, uint32_t len) {
  Md5Context ctx;
  Md5Start(&ctx);
  Md5Feed(&ctx, data, len);
  Md5Finish(digest, &ctx);  // wipes ctx
}

// mixState is a big-endian 128-bit number: the carry runs from byte 15 towards byte 0 and a
// carry out of byte 0 is dropped.
void AddInto(uint8_t state[16], const uint8_t addend[16]) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    unsigned sum = static_cast<unsigned>(state[i]) + addend[i] + carry;
    state[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
}

void Increment(uint8_t state[16]) {
  for (int i = 15; i >= 0; --i) {
    if (++state[i] != 0) break;
  }
}

}  // namespace

int RandomPoolStart(RandomPool* pool) {
  pool->seedShortfall = kSeedRequired;
  for (auto& b : pool->mixState) b = 0;
  pool->unreadCount = 0;
  return CryptoOk;
}

int RandomPoolMix(RandomPool* pool, const uint8_t* seed, uint32_t len) {
  uint8_t digest[16];
  Md5Of(digest, seed, len);
  AddInto(pool->mixState, digest);
  pool->seedShortfall = len >= pool->seedShortfall ? 0 : pool->seedShortfall - len;
  SecureWipe(digest, sizeof digest);
  return CryptoOk;
}

int RandomPoolShortfall(uint32_t* count, const RandomPool* pool) {
  *count = pool->seedShortfall;
  return CryptoOk;
}

int RandomPoolDraw(uint8_t* out, uint32_t len, RandomPool* pool) {
  if (pool->seedShortfall != 0) return CryptoErrNeedRandom;

  // Invariant: the unread bytes are the last unreadCount bytes of outputBlock, so the stream
  // continues across draws without loss.
  while (len > pool->unreadCount) {
    const uint8_t* unread = pool->outputBlock + (16 - pool->unreadCount);
    for (uint32_t i = 0; i < pool->unreadCount; ++i) *out++ = unread[i];
    len -= pool->unreadCount;

    Md5Of(pool->outputBlock, pool->mixState, 16);
    pool->unreadCount = 16;
    Increment(pool->mixState);
  }
  const uint8_t* next = pool->outputBlock + (16 - pool->unreadCount);
  for (uint32_t i = 0; i < len; ++i) out[i] = next[i];
  pool->unreadCount -= len;
  return CryptoOk;
}

void RandomPoolWipe(RandomPool* pool) { SecureWipe(pool, sizeof *pool); }
