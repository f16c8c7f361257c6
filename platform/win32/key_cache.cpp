// The key cache's region and write lock on Windows: the paging-file mapping "systemshm.001" and
// the semaphore "systemsen.001" of ipc.cpp. The view is mapped at this process's first access
// and kept: the region lives as long as the process anyway, and mapping it anew for every access
// cost most of an access's time. Every access, reads included, holds the semaphore for its copy,
// so no access meets an item in the middle of a write; the threads of this process also take
// turns at the view.
#include <chrono>
#include <mutex>

#include "cardapi/keycache.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr char RegionName[] = "systemshm.001";
constexpr char LockName[] = "systemsen.001";

std::timed_mutex& Turn() {
  static std::timed_mutex* turn = new std::timed_mutex;  // never destroyed: usable during exit
  return *turn;
}

// Called with the turn held.
uint8_t* RegionView() {
  static Region* mappedRegion = nullptr;
  static uint8_t* view = nullptr;
  Region* region = RegionOpen(RegionName, cardapi::KeyCacheSize);
  if (region == nullptr) return nullptr;
  if (region != mappedRegion) {
    uint8_t* fresh = static_cast<uint8_t*>(RegionMap(region));
    if (fresh == nullptr) return nullptr;
    if (view != nullptr) RegionUnmap(mappedRegion, view);
    mappedRegion = region;
    view = fresh;
  }
  return view;
}

}  // namespace

int CacheAccess(bool write, uint32_t timeoutMs, CacheCopy copy, void* context) {
  std::unique_lock<std::timed_mutex> turn(Turn(), std::defer_lock);
  if (!turn.try_lock_for(std::chrono::milliseconds(timeoutMs))) return CacheAccessBusy;
  uint8_t* view = RegionView();
  if (view == nullptr) return CacheAccessUnusable;
  (void)write;  // reads hold the semaphore as well
  Semaphore* lock = SemaphoreOpen(LockName);
  if (lock == nullptr) return CacheAccessUnusable;
  if (!SemaphoreWait(lock, timeoutMs)) return CacheAccessBusy;
  copy(view, context);
  return SemaphoreRelease(lock) ? CacheAccessOk : CacheAccessLockLost;
}

// Windows keeps no count of keepers: the mapping's handles are the system's own.
int CacheMarkKeeper() { return 1; }

int CacheRegionUnchanged() { return 1; }

}  // namespace platform
