#include "cardapi/keycache.h"

#include <cstring>

#include "cardapi/card_protocol.h"
#include "crypto/wipe.h"
#include "platform/platform.h"

namespace cardapi {

const uint8_t CacheMarker[CacheMarkerSize] = {0x9E, 0x03, 0xC7, 0x5A, 0xF1, 0x00,
                                              0x86, 0x2D, 0xB4, 0x1F, 0xE8, 0x71};

namespace {

bool InBounds(int32_t offset, int32_t count) {
  return offset >= 0 && count >= 0 &&
         static_cast<int64_t>(offset) + static_cast<int64_t>(count) <= KeyCacheSize;
}

// One access through the platform layer: `copy` is called with the item's place in the region,
// only when the access is within bounds and not empty; a write holds the write lock for it.
template <typename Copy>
int32_t Access(bool write, int32_t offset, int32_t count, Copy copy) {
  struct Call {
    int32_t offset;
    int32_t count;
    Copy* copy;
    bool inBounds;
  } call{offset, count, &copy, InBounds(offset, count)};
  const int rc = platform::CacheAccess(
      write, KeyCacheLockTimeoutMs,
      [](uint8_t* view, void* context) {
        Call* c = static_cast<Call*>(context);
        if (c->inBounds && c->count > 0) (*c->copy)(view + c->offset);
      },
      &call);
  if (rc == platform::CacheAccessBusy) return QuorErrCacheBusy;
  if (rc == platform::CacheAccessUnusable) return QuorErrCacheUnusable;
  return rc == platform::CacheAccessOk && call.inBounds ? QuorOk : QuorErrCache;
}

}  // namespace

int32_t WriteKeyCache(const uint8_t* source, int32_t offset, int32_t count) {
  return Access(true, offset, count,
                [&](uint8_t* item) { std::memcpy(item, source, static_cast<size_t>(count)); });
}

int32_t ReadKeyCache(uint8_t* destination, int32_t offset, int32_t count) {
  return Access(false, offset, count,
                [&](uint8_t* item) { std::memcpy(destination, item, static_cast<size_t>(count)); });
}

int32_t TestCacheMarker() {
  // Stays zero when the read fails, and zero never equals the marker.
  uint8_t found[CacheMarkerSize] = {};
  const int32_t rc = ReadKeyCache(found, CacheMarkerOffset, CacheMarkerSize);
  if (rc == QuorErrCacheBusy) return CacheMarkerBusy;
  if (rc == QuorErrCacheUnusable) return CacheMarkerUnusable;
  return std::memcmp(found, CacheMarker, CacheMarkerSize) == 0 ? 0 : 1;
}

int32_t MarkKeyCacheFilled() {
  return WriteKeyCache(CacheMarker, CacheMarkerOffset, CacheMarkerSize);
}

int32_t ClearKeyCache() {
  // One access from the first key byte to the marker's end; the marker goes first, so that a
  // reader that checks the marker after its items never takes wiped items for key sets.
  return Access(true, 0, CacheMarkerOffset + CacheMarkerSize, [](uint8_t* region) {
    SecureWipe(region + CacheMarkerOffset, CacheMarkerSize);
    SecureWipe(region, KeySetCount * KeySetSize);
  });
}

}  // namespace cardapi
