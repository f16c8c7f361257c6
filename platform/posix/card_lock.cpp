// The machine-wide card lock on POSIX: an exclusive flock on an owner-only lock file beside the
// driver service's socket ("<socket>.lock"), so every simulated machine (one socket each) has a
// lock of its own and a holder that dies releases it with its descriptors.
//
// flock belongs to the open file description, so two threads of one process would each get it
// on descriptors of their own but not share it; recursion per thread is not a file-lock notion
// at all. An in-process guard therefore sits in front of the file: one owner thread at a time
// holds the guard, counts its nested holds, and alone holds the file lock, taken at its first
// hold and given back at its last. Threads wait for the guard on a condition variable, processes
// for the file by polling (flock has no timed form).
//
// The time-out bounds a wait in which the lock does not change hands, not the whole wait: a
// waiter behind a long queue of holders that each make progress (many opens at once on a loaded
// machine, each reading the card a byte at a time) waits its turn, while one behind a holder
// that keeps the lock (a stopped process) gives up after the time-out. Every hold of the file
// counts itself in the lock file's first 8 bytes, and every hold of the guard in the guard's
// state; a waiter that sees the count move starts its time-out again.
//
// With a device backend installed (the in-process test bus), the card lives in this process and
// nowhere else: the guard alone is the machine-wide lock and no file is touched.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "platform/device_native.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"

namespace {

using Clock = std::chrono::steady_clock;

struct CardLockState {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  std::thread::id owner;
  uint32_t depth = 0;  // nested holds of `owner`
  uint64_t holds = 0;  // holds of the guard so far, so waiters see it change hands
  int fd = -1;         // descriptor that carries the file lock, -1 when none is taken
};

// Storage that is never destroyed, so a thread that takes the lock during exit still finds it,
// and that a forked child can rebuild in place.
alignas(CardLockState) unsigned char g_storage[sizeof(CardLockState)];
CardLockState* g_state = nullptr;
std::once_flag g_once;

// A forked child has one thread: whatever the parent's threads held is not its own. The parent's
// file lock stays with the parent (the open file description is shared; the child merely closes
// its copy of the descriptor).
void PrepareFork() { g_state->mutex.lock(); }
void ParentAfterFork() { g_state->mutex.unlock(); }
void ChildAfterFork() {
  int inherited = g_state->fd;
  g_state = new (g_storage) CardLockState;
  if (inherited >= 0) ::close(inherited);
}

CardLockState& State() {
  std::call_once(g_once, [] {
    g_state = new (g_storage) CardLockState;
    ::pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
  });
  return *g_state;
}

// Opens the lock file, creating it owner-only. A file that is not a regular file of this user is
// refused (it may be planted to hold the lock away from us); one that others may read is made
// owner-only first. -1 when the lock file cannot be had.
int OpenLockFile() {
  std::string path = KvtDevSocketPath() + ".lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The count of file holds in the lock file; 0 when it holds none yet (a fresh file).
uint64_t FileHolds(int fd) {
  uint64_t holds = 0;
  return ::pread(fd, &holds, sizeof holds, 0) == static_cast<ssize_t>(sizeof holds) ? holds : 0;
}

// Takes the file lock; the descriptor that holds it, or -1 when it has not changed hands for
// `timeout`.
int TakeFileLock(std::chrono::milliseconds timeout) {
  int fd = OpenLockFile();
  if (fd < 0) return -1;
  auto deadline = Clock::now() + timeout;
  uint64_t seen = FileHolds(fd);
  // The pause grows to 2 ms: a short hold is taken over quickly, a long one costs little.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      const uint64_t next = FileHolds(fd) + 1;
      // A count that cannot be written only means waiters see no progress from this hold.
      (void)!::pwrite(fd, &next, sizeof next, 0);
      return fd;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    auto now = Clock::now();
    if (const uint64_t holds = FileHolds(fd); holds != seen) {
      seen = holds;
      deadline = now + timeout;
    }
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(pause < left ? pause : left);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
  ::close(fd);
  return -1;
}

}  // namespace

int PlatCardLockAcquire(uint32_t timeoutMs) {
  const auto timeout = std::chrono::milliseconds(timeoutMs);
  CardLockState& s = State();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(s.mutex);
  if (s.held && s.owner == self) {
    if (s.depth == UINT32_MAX) return 0;
    ++s.depth;
    return 1;
  }
  for (uint64_t seen = s.holds;; seen = s.holds) {
    if (s.released.wait_until(guard, Clock::now() + timeout, [&s] { return !s.held; })) break;
    if (s.holds == seen) return 0;  // the same holder all along
  }
  s.held = true;
  s.owner = self;
  s.depth = 1;
  ++s.holds;
  guard.unlock();

  // The guard is ours, so no other thread of this process touches the file lock meanwhile.
  int fd = -1;
  bool obtained = PlatDeviceBackendInstalled() || (fd = TakeFileLock(timeout)) >= 0;

  guard.lock();
  if (!obtained) {
    s.held = false;
    s.owner = std::thread::id();
    s.depth = 0;
    guard.unlock();
    s.released.notify_one();
    return 0;
  }
  s.fd = fd;
  return 1;
}

void PlatCardLockRelease() {
  CardLockState& s = State();
  std::unique_lock<std::mutex> guard(s.mutex);
  if (!s.held || s.owner != std::this_thread::get_id()) return;  // not ours to give back
  if (--s.depth > 0) return;
  // The file goes first, so the next thread here that takes the guard finds the file free too.
  if (s.fd >= 0) {
    ::flock(s.fd, LOCK_UN);
    ::close(s.fd);
    s.fd = -1;
  }
  s.held = false;
  s.owner = std::thread::id();
  guard.unlock();
  s.released.notify_one();
}
