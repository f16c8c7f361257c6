#include "cardapi/keycache.h"

#include <cstring>
#include <mutex>

#include "cardapi/card_protocol.h"
#include "crypto/wipe.h"
#include "platform/platform.h"

namespace cardapi {

const uint8_t CacheMarker[CacheMarkerSize] = {0x9E, 0x03, 0xC7, 0x5A, 0xF1, 0x00,
                                              0x86, 0x2D, 0xB4, 0x1F, 0xE8, 0x71};

namespace {

constexpr char RegionName[] = "systemshm.001";
constexpr char LockName[] = "systemsen.001";

bool InBounds(int32_t offset, int32_t count) {
  return offset >= 0 && count >= 0 &&
         static_cast<int64_t>(offset) + static_cast<int64_t>(count) <= KeyCacheSize;
}

// The region's view, mapped at this process's first access and kept: the region lives as long
// as the process anyway, and mapping it anew for every access cost most of an access's time. A
// forked child is handed a region of its own by the platform layer and maps that one.
uint8_t* RegionView() {
  static std::mutex lock;
  static platform::Region* mappedRegion = nullptr;
  static uint8_t* view = nullptr;
  platform::Region* region = platform::RegionOpen(RegionName, KeyCacheSize);
  if (region == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (region != mappedRegion) {
    uint8_t* fresh = static_cast<uint8_t*>(platform::RegionMap(region));
    if (fresh == nullptr) return nullptr;
    if (view != nullptr) platform::RegionUnmap(mappedRegion, view);
    mappedRegion = region;
    view = fresh;
  }
  return view;
}

// One access: the lock held around `copy` (called with the item's place in the view, only when
// the access is within bounds and not empty); the lock is taken only once the view exists.
template <typename Copy>
int32_t Access(int32_t offset, int32_t count, Copy copy) {
  uint8_t* view = RegionView();
  if (view == nullptr) return QuorErrCacheUnusable;
  platform::Semaphore* lock = platform::SemaphoreOpen(LockName);
  if (lock == nullptr) return QuorErrCacheUnusable;
  if (!platform::SemaphoreWait(lock, KeyCacheLockTimeoutMs)) return QuorErrCacheBusy;
  bool inBounds = InBounds(offset, count);
  if (inBounds && count > 0) copy(view + offset);
  int released = platform::SemaphoreRelease(lock);
  return inBounds && released ? QuorOk : QuorErrCache;
}

}  // namespace

int32_t WriteKeyCache(const uint8_t* source, int32_t offset, int32_t count) {
  return Access(offset, count,
                [&](uint8_t* item) { std::memcpy(item, source, static_cast<size_t>(count)); });
}

int32_t ReadKeyCache(uint8_t* destination, int32_t offset, int32_t count) {
  return Access(offset, count,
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
  return Access(0, CacheMarkerOffset + CacheMarkerSize, [](uint8_t* region) {
    SecureWipe(region + CacheMarkerOffset, CacheMarkerSize);
    SecureWipe(region, KeySetCount * KeySetSize);
  });
}

}  // namespace cardapi
