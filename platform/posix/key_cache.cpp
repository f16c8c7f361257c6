// The key cache's region and write lock on POSIX. The driver service keeps one region for each
// user of its socket (KvtWireCacheFetch, device_wire.h): memory only, sealed, locked in memory,
// and wiped by the service when the last of its user's cache connections closes, however the
// processes ended. Nothing is created in the file system, so there is no name to plant, and no
// key byte outlives the last process of a user that used the cache.
//
// This process's part: one cache connection, opened at the first access, kept until the process
// ends; close-on-exec, so a program this process starts is no member. The connection is what
// keeps this process a member of its user's cache; the region's descriptor is closed once
// mapped (the mapping keeps the memory), and the view is left out of core dumps. A forked child
// drops its copies of connection and view (pthread_atfork) and opens a connection of its own at
// its first access, so a parent that ends is no longer counted through its child, and a child
// that uses the cache is counted itself.
//
// Each access first looks at the connection (poll, no waiting): a connection that the service
// closed (it stopped or restarted), or a socket other than the one connected to (KVTDEV_SOCKET
// changed), drops the view and fetches the current region; so no access reaches a region that
// the service no longer keeps. The service never sends anything unasked, so a closed connection
// is the only thing that can be seen on it between requests.
//
// The write lock is the service's, one per user, taken and given on the cache connection (as
// the card lock is), and given back by the service when the connection closes. Threads of this
// process take turns at the region with a mutex (tried until the access's time is up), which every
// access holds for its copy: the view never changes under an access, and one request at a time
// travels on the connection.
//
// With a device backend installed (the in-process test bus, the fuzz targets) the card is this
// process's own, and so is the region: a zero-filled buffer of the same size, fresh for every
// backend installed.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cardapi/keycache.h"
#include "crypto/byte_order.h"
#include "crypto/wipe.h"
#include "platform/device_native.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/wire_client.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t RegionSize = static_cast<size_t>(cardapi::KeyCacheSize);

struct CacheState {
  std::mutex turn;      // held by the access under way; guards everything below
  int connection = -1;  // the cache connection, -1 when none
  std::string socket;   // the socket it was opened to
  uint8_t* view = nullptr;
  // The in-process region, for a backend: fresh whenever another backend has been installed.
  uint8_t local[RegionSize] = {};
  uint64_t localFor = 0;
};

// Never destroyed, so an access during exit still finds it.
alignas(CacheState) unsigned char g_storage[sizeof(CacheState)];
CacheState* g_state = nullptr;
std::once_flag g_once;

void Drop(CacheState& s) {
  if (s.view != nullptr) ::munmap(s.view, RegionSize);
  if (s.connection >= 0) ::close(s.connection);
  s.view = nullptr;
  s.connection = -1;
  s.socket.clear();
}

// A fork while a thread of the parent is inside an access would copy the mutex held: the
// parent's threads are kept out of accesses while it forks.
void PrepareFork() { g_state->turn.lock(); }
void ParentAfterFork() { g_state->turn.unlock(); }
void ChildAfterFork() {
  // The child's copies only: closing the connection's copy leaves the parent's connection open,
  // and the parent's membership is the parent's. The in-process region, if any, stays a copy of
  // its parent's, as the child's test bus is.
  CacheState& s = *g_state;
  Drop(s);
  s.turn.unlock();
}

CacheState& State() {
  std::call_once(g_once, [] {
    g_state = new (g_storage) CacheState;
    ::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
  });
  return *g_state;
}

Clock::time_point RequestDeadline() {
  return Clock::now() + std::chrono::milliseconds(KvtDevRequestTimeoutMs());
}

// True while the cache connection is open at the service's end and leads to the socket named
// now.
bool ConnectionLive(const CacheState& s) {
  if (s.connection < 0 || s.view == nullptr || s.socket != KvtDevSocketPath()) return false;
  pollfd p{s.connection, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// Opens the cache connection and maps the region it fetches; false, with nothing kept, when the
// service cannot be reached or hands out no region.
bool Connect(CacheState& s) {
  Drop(s);
  const std::string socket = KvtDevSocketPath();
  const Device device = NativeDeviceOpen();
  if (device == InvalidDevice) return false;
  const int fd = static_cast<int>(device);
  int region = -1;
  uint32_t returned = 0;
  if (KvtWireRequest(fd, KvtWireCacheFetch, nullptr, 0, nullptr, 0, &returned, RequestDeadline(),
                     false, &region) != 1 ||
      region < 0) {
    if (region >= 0) ::close(region);
    ::close(fd);
    return false;
  }
  void* view = ::mmap(nullptr, RegionSize, PROT_READ | PROT_WRITE, MAP_SHARED, region, 0);
  ::close(region);  // the mapping keeps the memory; the connection keeps the membership
  if (view == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  ::madvise(view, RegionSize, MADV_DONTDUMP);
  s.connection = fd;
  s.socket = socket;
  s.view = static_cast<uint8_t*>(view);
  return true;
}

// Takes the service's write lock on the cache connection, by `deadline`: the service answers a
// queued take within its slice, so the take is asked again until the lock is held or the time
// is up. False on time-out (the queue left) or failure.
bool TakeWriteLock(int fd, Clock::time_point deadline) {
  uint32_t seen = 0;
  for (bool first = true; first || Clock::now() < deadline; first = false) {
    uint8_t in[KvtWireNumberSize];
    StoreLe32(in, seen);
    uint8_t out[KvtLockAnswerBytes];
    uint32_t returned = 0;
    const auto sliceEnd = Clock::now() + std::chrono::milliseconds(KvtWireLockSliceMs) +
                          std::chrono::milliseconds(KvtDevRequestTimeoutMs());
    const auto answerBy = first ? RequestDeadline() : (sliceEnd < deadline ? sliceEnd : deadline);
    if (KvtWireRequest(fd, KvtWireCacheLockTake, in, sizeof in, out, sizeof out, &returned,
                       answerBy, !first && answerBy == deadline) != 1 ||
        returned != sizeof out) {
      return false;
    }
    if (out[0] == KvtLockHeld) return true;
    if (out[0] != KvtLockQueued) return false;
    seen = LoadLe32(out + 1);
  }
  return false;
}

// Waits for this process's turn at the cache until `deadline`: a plain mutex tried between short
// sleeps. A timed mutex would wait in pthread_mutex_clocklock, which this toolchain's thread
// sanitizer does not see, so it would report every release as the release of a free mutex.
bool TakeTurn(std::mutex& turn, Clock::time_point deadline) {
  while (!turn.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool GiveWriteLock(int fd) {
  uint32_t returned = 0;
  return KvtWireRequest(fd, KvtWireCacheLockGive, nullptr, 0, nullptr, 0, &returned,
                        RequestDeadline()) == 1;
}

}  // namespace

int CacheAccess(bool write, uint32_t timeoutMs, CacheCopy copy, void* context) {
  CacheState& s = State();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!TakeTurn(s.turn, deadline)) return CacheAccessBusy;
  std::lock_guard<std::mutex> turn(s.turn, std::adopt_lock);
  if (DeviceBackendInstalled()) {
    // The backend's card is this process's own, and so is its region.
    const uint64_t backend = DeviceBackendGeneration();
    if (s.localFor != backend) {
      SecureWipe(s.local, RegionSize);
      s.localFor = backend;
    }
    copy(s.local, context);
    return CacheAccessOk;
  }
  if (!ConnectionLive(s) && !Connect(s)) return CacheAccessUnusable;
  if (!write) {
    copy(s.view, context);
    return CacheAccessOk;
  }
  if (!TakeWriteLock(s.connection, deadline)) {
    // Out of time, or the service failed: a connection in doubt is given up, and with it any
    // place in the queue; the next access connects afresh.
    if (!GiveWriteLock(s.connection)) Drop(s);
    return CacheAccessBusy;
  }
  copy(s.view, context);
  if (!GiveWriteLock(s.connection)) {
    Drop(s);  // closing the connection gives the lock back at the service
    return CacheAccessLockLost;
  }
  return CacheAccessOk;
}

int CacheMarkKeeper() {
  CacheState& s = State();
  std::lock_guard<std::mutex> turn(s.turn);
  if (DeviceBackendInstalled()) return 1;
  if (!ConnectionLive(s)) return 0;
  uint32_t returned = 0;
  return KvtWireRequest(s.connection, KvtWireCacheKeep, nullptr, 0, nullptr, 0, &returned,
                        RequestDeadline());
}

int CacheRegionUnchanged() {
  CacheState& s = State();
  std::lock_guard<std::mutex> turn(s.turn);
  if (DeviceBackendInstalled()) return s.localFor == DeviceBackendGeneration() ? 1 : 0;
  return ConnectionLive(s) ? 1 : 0;
}

}  // namespace platform

// The device_wire.h request, outside the namespace like the rest of the wire.
bool KvtDevQueryCacheStatus(KvtCacheStatus* status) {
  platform::Device device = platform::NativeDeviceOpen();
  if (device == platform::InvalidDevice) return false;
  uint8_t out[KvtCacheStatusSize];
  uint32_t returned = 0;
  const bool ok = platform::NativeDeviceControl(device, KvtWireCacheStatus, nullptr, 0, out,
                                                sizeof out, &returned) == 1 &&
                  returned == sizeof out;
  platform::NativeDeviceClose(device);
  if (ok) {
    status->keepers = LoadLe32(out);
    status->members = LoadLe32(out + KvtWireNumberSize);
    status->regions = LoadLe32(out + 2 * KvtWireNumberSize);
  }
  return ok;
}
