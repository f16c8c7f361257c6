// The key caches the driver service keeps, one region per user id of its peers
// (KvtWireCacheFetch, platform/posix/device_wire.h), and each one's write lock. It owns no
// socket: the service says which connection joins or leaves which user's cache.
//
// Invariants: a region exists exactly while its user has at least one cache connection; it is
// KeyCacheSize bytes of anonymous memory (a memfd sealed against growing, shrinking and further
// seals), locked in memory and left out of core dumps, so no key byte of it reaches swap, a core
// file or the file system; when the last cache connection of its user leaves, or the store
// ends, it is zero-filled before it is let go.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>

#include "service/card_lock_queue.h"

class KeyCacheRegions {
 public:
  KeyCacheRegions() = default;
  KeyCacheRegions(const KeyCacheRegions&) = delete;
  KeyCacheRegions& operator=(const KeyCacheRegions&) = delete;
  ~KeyCacheRegions();

  // The descriptor of `user`'s region for a connection that fetches it, the region made (zero
  // bytes) when the user has none; -1 when it cannot be made or locked in memory. The descriptor
  // stays the store's. A connection that fetched counts as a member until Leave.
  int Fetch(uid_t user, bool alreadyMember);

  // The connection `client` of a member of `user`'s cache closes: its hold or place in the write
  // lock goes, its keeper mark too, and the last member's leaving wipes and frees the region.
  void Leave(uid_t user, int client, bool keeper);

  // The write lock of `user`'s cache; nullptr when the user has no region.
  CardLockQueue* Lock(uid_t user);
  // Marks one more keeper of `user`'s cache.
  void AddKeeper(uid_t user);

  uint32_t Keepers(uid_t user) const;
  uint32_t Members(uid_t user) const;
  uint32_t Count() const { return static_cast<uint32_t>(regions_.size()); }

  // Every lock queue, for the service's time-outs, and every user with a region.
  template <typename Visit>
  void ForEachLock(Visit visit) const {
    for (const auto& entry : regions_) visit(entry.second.lock);
  }
  template <typename Visit>
  void ForEachUser(Visit visit) const {
    for (const auto& entry : regions_) visit(entry.first);
  }

 private:
  struct Region {
    int fd = -1;
    uint8_t* view = nullptr;
    uint32_t members = 0;
    uint32_t keepers = 0;
    CardLockQueue lock;
  };
  static void Release(Region& region);

  std::map<uid_t, Region> regions_;
};
