// What the driver service says of its key caches, for tests on a served card (KVTDEV_SOCKET).
#pragma once
#include <unistd.h>

#include <cstdint>

#include "platform/posix/device_wire.h"

// The service's counts for this user; regions UINT32_MAX when it cannot be asked.
inline KvtCacheStatus CacheStatus() {
  KvtCacheStatus status;
  if (!KvtDevQueryCacheStatus(&status)) status.regions = UINT32_MAX;
  return status;
}

// Waits up to 5 s for the service's count of regions to become `regions` (it sees a client's
// end a moment after the client's parent does); the last count seen.
inline uint32_t AwaitRegions(uint32_t regions) {
  uint32_t seen = UINT32_MAX;
  for (int i = 0; i < 500 && (seen = CacheStatus().regions) != regions; ++i) ::usleep(10000);
  return seen;
}
