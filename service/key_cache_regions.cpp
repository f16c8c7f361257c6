#include "service/key_cache_regions.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "cardapi/keycache.h"
#include "crypto/wipe.h"

namespace {

constexpr size_t RegionSize = static_cast<size_t>(cardapi::KeyCacheSize);

// A fresh region: zero bytes in a memfd that can neither grow nor shrink (so a client's mapping
// never loses its pages under it) and takes no further seal, mapped here, locked in memory and
// out of core dumps. False, with nothing left open, when any step fails.
bool MakeRegion(int* fdOut, uint8_t** viewOut) {
  const int fd = ::memfd_create("kvtdev-keycache", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return false;
  void* view = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(RegionSize)) == 0 &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
    view = ::mmap(nullptr, RegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (view != MAP_FAILED &&
      (::mlock(view, RegionSize) != 0 || ::madvise(view, RegionSize, MADV_DONTDUMP) != 0)) {
    ::munmap(view, RegionSize);
    view = MAP_FAILED;
  }
  if (view == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  *fdOut = fd;
  *viewOut = static_cast<uint8_t*>(view);
  return true;
}

}  // namespace

KeyCacheRegions::~KeyCacheRegions() {
  for (auto& entry : regions_) Release(entry.second);
}

void KeyCacheRegions::Release(Region& region) {
  SecureWipe(region.view, RegionSize);
  ::munlock(region.view, RegionSize);
  ::munmap(region.view, RegionSize);
  ::close(region.fd);
  region.view = nullptr;
  region.fd = -1;
}

int KeyCacheRegions::Fetch(uid_t user, bool alreadyMember) {
  auto found = regions_.find(user);
  if (found == regions_.end()) {
    int fd = -1;
    uint8_t* view = nullptr;
    if (!MakeRegion(&fd, &view)) return -1;
    found = regions_.emplace(user, Region{}).first;
    found->second.fd = fd;
    found->second.view = view;
  }
  if (!alreadyMember) ++found->second.members;
  return found->second.fd;
}

void KeyCacheRegions::Leave(uid_t user, int client, bool keeper) {
  auto found = regions_.find(user);
  if (found == regions_.end()) return;
  Region& region = found->second;
  region.lock.Give(client);
  if (keeper && region.keepers > 0) --region.keepers;
  if (region.members > 0) --region.members;
  if (region.members > 0) return;
  Release(region);
  regions_.erase(found);
}

CardLockQueue* KeyCacheRegions::Lock(uid_t user) {
  auto found = regions_.find(user);
  return found == regions_.end() ? nullptr : &found->second.lock;
}

void KeyCacheRegions::AddKeeper(uid_t user) {
  auto found = regions_.find(user);
  if (found != regions_.end()) ++found->second.keepers;
}

uint32_t KeyCacheRegions::Keepers(uid_t user) const {
  auto found = regions_.find(user);
  return found == regions_.end() ? 0 : found->second.keepers;
}

uint32_t KeyCacheRegions::Members(uid_t user) const {
  auto found = regions_.find(user);
  return found == regions_.end() ? 0 : found->second.members;
}
