// The key cache: the region through which the processes of one user on one machine share the
// key sets read from the card, and the marker that says the copies may be used in place of the
// card. The region and its write lock are the platform layer's (platform::CacheAccess): on
// POSIX the driver service keeps one region per user, on Windows the named mapping
// "systemshm.001" and the semaphore "systemsen.001".
//
// Layout of the KeyCacheSize-byte region: the card's memory layout (cardapi/card_protocol.h), so
// key set 1 at 0 and key set 2 at KeySetBase(2), byte for byte as in card memory; the
// CacheMarker right behind the card's memory; the rest unused. A region nobody uses any more is
// fresh and zero-filled at its next access.
//
// Writes hold the write lock for their copy. On POSIX reads take no lock between processes, so a
// read can meet an item in the middle of another process's write: an open reads the marker
// again after its items, and a wipe removes the marker first (ClearKeyCache). On Windows reads
// hold the semaphore as well. The accesses return 0 or
// a code and print nothing.
#pragma once
#include <cstdint>

#include "cardapi/card_codes.h"
#include "cardapi/card_protocol.h"

namespace cardapi {

// The region's size is fixed for every program that shares it; the marker's place follows the
// card's memory.
constexpr int32_t KeyCacheSize = 7936;
constexpr int32_t CacheMarkerOffset = static_cast<int32_t>(CardMemorySize);
constexpr int32_t CacheMarkerSize = 12;
static_assert(KeySetCount * KeySetSize <= CardMemorySize &&
                  CacheMarkerOffset + CacheMarkerSize <= KeyCacheSize,
              "both key sets and the marker fit the region, apart from each other");
// Fixed for every program sharing the region; not text and not all zero, so neither a fresh
// region nor stray text can pass for it.
extern const uint8_t CacheMarker[CacheMarkerSize];

// Longest wait for the lock; an access that does not get it within this time fails with
// QuorErrCacheBusy, and an open then reads the card instead and leaves the cache alone.
constexpr uint32_t KeyCacheLockTimeoutMs = 5000;

// Copies `count` bytes into / out of the region at `offset` (codes of card_codes.h). An access
// may end exactly at KeyCacheSize; beyond, or with a negative offset or count, it fails with
// QuorErrCache and copies nothing; QuorErrCache also when the lock cannot be released.
// QuorErrCacheBusy (nothing copied) when the lock is not obtained within its time.
// QuorErrCacheUnusable when the region cannot be had (POSIX: no driver service hands one out;
// Windows: nothing of ours under the name, or the system refuses); the cache is then out of use
// for the access, and an open reads the card and leaves the cache alone.
int32_t WriteKeyCache(const uint8_t* source, int32_t offset, int32_t count);
int32_t ReadKeyCache(uint8_t* destination, int32_t offset, int32_t count);

// 0 when the CacheMarker is present, 1 when it is absent, 2 when the lock was not obtained in
// time, 3 when the cache is unusable (QuorErrCacheUnusable); in the last two cases nothing is
// known of the marker.
constexpr int32_t CacheMarkerBusy = 2;
constexpr int32_t CacheMarkerUnusable = 3;
int32_t TestCacheMarker();

// Stores the CacheMarker; the result of its WriteKeyCache.
int32_t MarkKeyCacheFilled();

// Removes the marker and wipes both key sets, in one hold of the lock, so that no access sees
// the marker without the key sets or a key set half wiped. 0, or the code of the access.
int32_t ClearKeyCache();

}  // namespace cardapi
