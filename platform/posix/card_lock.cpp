// The machine-wide card lock on POSIX is kept by the driver service that owns the card
// (KvtWireLockTake and KvtWireLockGive, device_wire.h): one lock per served card, whatever path or
// link a client connects through, waiters granted it first come, first served, and a holder that
// dies gives it back with its connection. Nothing is left behind in the file system.
//
// The service's lock belongs to a connection, so two threads of one process would each queue for
// it on connections of their own and not share it; recursion per thread is no notion of the
// service at all. An in-process guard therefore sits in front of it: one owner thread at a time
// holds the guard, counts its nested holds, and alone holds the service's lock, on a connection
// opened at its first hold and closed after its last. Threads wait for the guard in turn, as
// processes wait at the service.
//
// The time-out bounds a wait in which the lock does not change hands, not the whole wait: a
// waiter behind a long queue of holders that each pass it on (many opens at once on a loaded
// machine, each reading the card a byte at a time) waits its turn, while one behind a holder that
// keeps the lock (a stopped process) gives up after the time-out. The service tells a waiter how
// often it has granted the lock, and every grant of the guard counts too; a waiter that sees a
// count move starts its time-out again. A guard owner that sees the service's count move passes
// that on to the threads waiting behind it.
//
// With a device backend installed (the in-process test bus), the card lives in this process and
// nowhere else: the guard alone is the machine-wide lock and no service is asked.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "crypto/byte_order.h"
#include "platform/device_native.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/wire_client.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A thread waiting for the guard; the thread that gives the guard up hands it to the first.
struct Waiter {
  std::thread::id thread;
  bool granted = false;
};

struct CardLockState {
  std::mutex mutex;
  std::condition_variable changed;  // the guard was handed on, or the lock changed hands
  bool held = false;
  std::thread::id owner;
  uint32_t depth = 0;          // nested holds of `owner`
  uint64_t progress = 0;       // times the lock was seen to change hands, for waiters' time-outs
  std::list<Waiter*> waiters;  // first come, first served
  int connection = -1;         // the owner's connection to the service, -1 when none
};

// Storage that is never destroyed, so a thread that takes the lock during exit still finds it,
// and that a forked child can rebuild in place.
alignas(CardLockState) unsigned char g_storage[sizeof(CardLockState)];
CardLockState* g_state = nullptr;
std::once_flag g_once;

// A forked child has one thread: whatever the parent's threads held or waited for is not its
// own. The parent's connection stays the parent's; the child closes its copy, so the
// connection still ends when the parent closes it. The connection is opened under the mutex, so
// none exists that the state does not name.
void PrepareFork() { g_state->mutex.lock(); }
void ParentAfterFork() { g_state->mutex.unlock(); }
void ChildAfterFork() {
  int inherited = g_state->connection;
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

// Gives the guard to the first waiting thread, or frees it. Called with the mutex held by the
// thread that gives it up.
void HandOnGuard(CardLockState& s) {
  if (s.waiters.empty()) {
    s.held = false;
    s.owner = std::thread::id();
    s.depth = 0;
  } else {
    Waiter* next = s.waiters.front();
    s.waiters.pop_front();
    next->granted = true;
    s.owner = next->thread;
    s.depth = 1;
  }
  s.changed.notify_all();
}

// The time left for one answer to a take request: the service answers within its slice, so a
// longer silence means it has stopped; never beyond the waiter's own deadline.
Clock::time_point AnswerBy(Clock::time_point deadline) {
  auto limit = Clock::now() + std::chrono::milliseconds(KvtWireLockSliceMs) +
               std::chrono::milliseconds(KvtDevRequestTimeoutMs());
  return limit < deadline ? limit : deadline;
}

// Waits at the service on `fd` until the connection holds the lock (true), or until `*deadline`
// passes without the lock changing hands, or the service fails (false). Each change moves
// `*deadline` on by `timeout` and is counted in the guard's progress for the threads behind.
bool TakeServiceLock(CardLockState& s, int fd, Clock::time_point* deadline,
                     std::chrono::milliseconds timeout) {
  uint32_t seen = 0;
  // The first take is answered at once, so a free lock is had even with no time left.
  for (bool first = true; first || Clock::now() < *deadline; first = false) {
    uint8_t in[KvtWireNumberSize];
    StoreLe32(in, seen);
    uint8_t out[KvtLockAnswerBytes];
    uint32_t returned = 0;
    const auto answerBy = first ? Clock::now() + std::chrono::milliseconds(KvtDevRequestTimeoutMs())
                                : AnswerBy(*deadline);
    const int ok = KvtWireRequest(fd, KvtWireLockTake, in, sizeof in, out, sizeof out, &returned,
                                  answerBy, !first && answerBy == *deadline);
    if (ok != 1 || returned != sizeof out) return false;
    if (out[0] == KvtLockHeld) return true;
    if (out[0] != KvtLockQueued) return false;
    const uint32_t grants = LoadLe32(out + 1);
    if (!first && grants != seen) {
      *deadline = Clock::now() + timeout;
      std::lock_guard<std::mutex> guard(s.mutex);
      ++s.progress;
      s.changed.notify_all();
    }
    seen = grants;
  }
  return false;
}

// Gives the service's lock back, or leaves its queue; the service answers once it has handed the
// lock on. A connection that cannot say so gives it back when it closes.
void GiveServiceLock(int fd) {
  uint32_t returned = 0;
  KvtWireRequest(fd, KvtWireLockGive, nullptr, 0, nullptr, 0, &returned,
                 Clock::now() + std::chrono::milliseconds(KvtDevRequestTimeoutMs()));
}

// Why this thread's wait ended, for DeviceFailureReason, when it ran out of time; a wait that ended
// because the service failed has the device's reason already.
void RecordTimeOut(std::chrono::milliseconds timeout) {
  if (DeviceBackendInstalled()) return;  // a backend's device records no reasons
  std::string text = "the card lock of the driver service at " + KvtDevSocketPath() +
                     " did not change hands within " + std::to_string(timeout.count()) + " ms";
  RecordDeviceFailureReason(text.c_str());
}

// Closes the owner's connection. Called with the mutex held.
void CloseConnection(CardLockState& s) {
  if (s.connection >= 0) ::close(s.connection);
  s.connection = -1;
}

}  // namespace

int CardLockAcquire(uint32_t timeoutMs) {
  const auto timeout = std::chrono::milliseconds(timeoutMs);
  CardLockState& s = State();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(s.mutex);
  if (s.held && s.owner == self) {
    if (s.depth == UINT32_MAX) return 0;
    ++s.depth;
    return 1;
  }
  auto deadline = Clock::now() + timeout;
  if (!s.held) {
    s.held = true;
    s.owner = self;
    s.depth = 1;
  } else {
    Waiter me{self};
    s.waiters.push_back(&me);
    for (uint64_t seen = s.progress; !me.granted;) {
      if (s.progress != seen) {
        seen = s.progress;
        deadline = Clock::now() + timeout;
      }
      if (Clock::now() >= deadline) {
        s.waiters.remove(&me);
        guard.unlock();
        RecordTimeOut(timeout);
        return 0;
      }
      s.changed.wait_until(guard, deadline);
    }
  }

  // The guard is ours, so no other thread of this process talks to the service meanwhile.
  bool obtained = true;
  if (!DeviceBackendInstalled()) {
    Device connection = NativeDeviceOpen();
    s.connection = connection == InvalidDevice ? -1 : static_cast<int>(connection);
    const int fd = s.connection;
    guard.unlock();
    obtained = fd >= 0 && TakeServiceLock(s, fd, &deadline, timeout);
    if (!obtained && fd >= 0) {
      if (Clock::now() >= deadline) RecordTimeOut(timeout);
      GiveServiceLock(fd);
    }
    guard.lock();
  }
  if (!obtained) {
    // Not a change of hands: the threads behind keep their own deadlines.
    CloseConnection(s);
    HandOnGuard(s);
    return 0;
  }
  ++s.progress;
  s.changed.notify_all();
  return 1;
}

void CardLockRelease() {
  CardLockState& s = State();
  std::unique_lock<std::mutex> guard(s.mutex);
  if (!s.held || s.owner != std::this_thread::get_id()) return;  // not ours to give back
  if (--s.depth > 0) return;
  // The service's lock goes first, so the next thread here that takes the guard queues behind
  // the processes that waited for it meanwhile. No other thread touches the connection: the
  // guard is still ours.
  if (s.connection >= 0) {
    const int fd = s.connection;
    guard.unlock();
    GiveServiceLock(fd);
    guard.lock();
    CloseConnection(s);
  }
  HandOnGuard(s);
}

}  // namespace platform
