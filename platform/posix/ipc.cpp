// Named shared region and semaphore on POSIX, with the lifetime of their Windows counterparts:
// an object exists while a process that has opened it runs, and the name goes with its last
// user.
//
// Names: "/<name>.<uid><QUOR_IPC_SUFFIX>", the effective user id appended, so the users of one
// machine never meet each other's objects (Windows keeps such names per session). Another user
// can still create an object under our name in /dev/shm, so an object is used only when it is
// ours: created here exclusively (O_EXCL, owner-only), or found under the name as a regular file
// of this user with no access for group or others, reached without following a symbolic link.
// Anything else under the name is left alone: the open fails and the key cache is not used. This
// matters most for root, whom no mode keeps out of another user's object.
//
// Region: owner-only. Every process that has opened it holds a POSIX read lock on it (fcntl
// F_RDLCK) for the rest of its life; the kernel drops that lock when the process ends, however it
// ends. An opener that can take a write lock without waiting holds no company: the previous users
// have all ended, so it empties the object and grows it back to the region size (fresh zero
// bytes) before turning its lock into a read lock. An opener that cannot take the write lock
// shares the region with a live process (or waits for a first opener that is still zero-filling),
// so it keeps the contents, and refuses an object shorter than the region. POSIX record locks are
// per process, which is the unit of "still uses the region", and the upgrade and downgrade
// between read and write lock are atomic, so two first openers cannot both zero-fill after the
// other has started using the region.
//
// Where key bytes may rest: in the region while any process uses it; after the last user exits
// normally, nowhere (it zero-fills the object and removes the name); after the last user is
// killed (kill -9, a crash), in the object left under the name, readable by this user only,
// until the next first user zero-fills it before anyone reads it, or until the machine restarts
// (/dev/shm is memory only).
//
// Invariant that makes per-process locks safe: this file opens each region name once per process
// and never closes that descriptor (closing any descriptor of the file would drop the process's
// lock). A forked child inherits the descriptor but not the lock, so it opens afresh.
//
// Semaphore (count 1, maximum 1): an exclusive flock on the descriptor of the shm object under
// its name that each process opens once and keeps for its life. flock locks belong to the open
// file description, so the processes (a forked child opens a file description of its own)
// exclude each other, and the kernel releases the lock when its holder dies; the threads of one
// process, which share that open file description, first take turns through a flag in the
// handle. Membership in the semaphore's users is an open-file-description read lock
// (F_OFD_RDLCK) on that same descriptor; fcntl locks and flock locks do not meet.
//
// Removing names: at a normal exit, a process that can take a write lock on an object (region:
// its record lock; semaphore: its membership lock) without waiting is its last user. While it
// holds that lock it wipes the region and unlinks the name. A new first user may have opened the
// old object just before the unlink; it cannot lock it until the last user has gone, and every
// opener checks, once it holds its lock, that the name still leads to the object it locked, and
// starts over if not. So all live users of a name always share one object. A process that is
// killed cannot remove anything: the names stay until the next first user zero-fills (region) or
// reuses them, and until a later last user exits normally. The exit hook looks only at objects
// this process has joined: a failed open or join leaves nothing behind for it.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

struct Region {
  int fd;
  uint32_t size;
  pid_t owner;  // the process whose read lock keeps the region alive through `fd`
};

struct Semaphore {
  std::string name;
  int memberFd;  // carries this process's membership lock and its holds
  pid_t owner;   // the process that took it
  // This process's part: Free, Held (by some thread, or being taken) or Releasing. Any thread
  // may give it back, as with a Windows semaphore, and only one release counts.
  enum State { Free, Held, Releasing };
  std::atomic<int> state{Free};
};

namespace {

constexpr int OpenAttempts = 64;

// An object found under one of our names is ours to use: a regular file of this user that no
// one else may read or write.
bool IsOwnObject(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Opens the object under `name`, creating it owner-only when the name is free. The creation is
// exclusive, so an object that someone else put under the name in the meantime is never taken
// for the one we created; an existing object is opened without following a symbolic link (nor
// waiting on a FIFO) and used only when it is our own. -1 when there is no object of ours.
int OpenObject(const std::string& name) {
  // Each retry follows a name that went between two calls; someone who keeps making and
  // removing it only earns a refusal.
  for (int attempt = 0; attempt < OpenAttempts; ++attempt) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) {
      // Gone again (its last user removed it): create it afresh.
      if (errno == EINTR || errno == ENOENT) continue;
      return -1;
    }
    if (IsOwnObject(fd)) return fd;
    ::close(fd);
    return -1;
  }
  return -1;
}

// Sets a lock of `type` over the first byte of the object; the byte is the lock's token, the
// contents are not locked by it. `perDescription` takes an open-file-description lock in place
// of the per-process record lock.
bool SetLock(int fd, short type, bool wait, bool perDescription = false) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  int command = perDescription ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
  int rc;
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// True while `name` still leads to the object open on `fd`: a last user may have unlinked it
// (and a first user created another) between our open and our lock. Looked up by path, since
// opening the name again and closing that descriptor would drop this process's record locks.
bool NameLeadsTo(const std::string& name, int fd) {
  struct stat byName, byFd;
  return ::lstat(("/dev/shm" + name).c_str(), &byName) == 0 && ::fstat(fd, &byFd) == 0 &&
         byName.st_ino == byFd.st_ino && byName.st_dev == byFd.st_dev;
}

// Attempts at joining an object whose name keeps being replaced under us; each retry follows a
// last user's exit, so a few suffice.
constexpr int JoinAttempts = 64;

bool ZeroFill(int fd, uint32_t size) {
  return ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Opens the object and joins its users; nullptr when it cannot be opened or is too short.
Region* Join(const std::string& name, uint32_t size) {
  for (int attempt = 0; attempt < JoinAttempts; ++attempt) {
    int fd = OpenObject(name);
    if (fd < 0) return nullptr;
    bool ok;
    if (SetLock(fd, F_WRLCK, false)) {
      ok = ZeroFill(fd, size) && SetLock(fd, F_RDLCK, false);
    } else {
      // A live user holds a read lock, or a first opener is still zero-filling under its write
      // lock (or a last user is removing the name): waiting for the read lock waits for the
      // latter two only.
      struct stat st;
      ok = SetLock(fd, F_RDLCK, true) && ::fstat(fd, &st) == 0 &&
           st.st_size >= static_cast<off_t>(size);
    }
    // This process holds no other descriptor of the object (regions are opened once per name),
    // so closing drops nothing but this attempt's own lock.
    if (ok && NameLeadsTo(name, fd)) return new Region{fd, size, ::getpid()};
    ::close(fd);
    if (!ok) return nullptr;
  }
  return nullptr;
}

struct RegionTable {
  std::mutex lock;
  std::map<std::string, Region*> regions;
};

RegionTable& Regions() {
  static RegionTable* table = new RegionTable;  // never destroyed: used by the exit hook
  return *table;
}

struct SemaphoreTable {
  std::mutex lock;
  std::map<std::string, Semaphore*> semaphores;  // handles live until the process ends
};

SemaphoreTable& Semaphores() {
  static SemaphoreTable* table = new SemaphoreTable;  // never destroyed: used by the exit hook
  return *table;
}

// At a normal exit a process that is the last user of an object wipes it (the region) and
// removes its name, holding the write lock until it is gone, so key material does not wait in
// the object for the next opener. A process that is killed leaves that to the next opener, which
// zero-fills before anyone can read.
void RemoveIfLastUser() {
  {
    RegionTable& table = Regions();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& entry : table.regions) {
      Region* region = entry.second;
      if (region == nullptr || region->owner != ::getpid())
        continue;  // inherited by fork: the parent's business
      if (!SetLock(region->fd, F_WRLCK, false)) continue;
      ZeroFill(region->fd, region->size);
      if (NameLeadsTo(entry.first, region->fd)) ::shm_unlink(entry.first.c_str());
      // The write lock stays until the process is gone: a new opener of the old object waits
      // for it and then finds the name gone.
    }
  }
  SemaphoreTable& table = Semaphores();
  std::lock_guard<std::mutex> guard(table.lock);
  for (auto& entry : table.semaphores) {
    Semaphore* semaphore = entry.second;
    if (semaphore == nullptr || semaphore->owner != ::getpid()) continue;
    if (!SetLock(semaphore->memberFd, F_WRLCK, false, true)) continue;
    if (NameLeadsTo(entry.first, semaphore->memberFd)) ::shm_unlink(entry.first.c_str());
  }
}

void InstallExitHook() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveIfLastUser); });
}

// Opens the semaphore's object and joins its users with a membership lock; -1 on failure.
int JoinSemaphore(const std::string& name) {
  for (int attempt = 0; attempt < JoinAttempts; ++attempt) {
    int fd = OpenObject(name);
    if (fd < 0) return -1;
    // Waits only for a last user that is removing the name.
    if (!SetLock(fd, F_RDLCK, true, true)) {
      ::close(fd);
      return -1;
    }
    if (NameLeadsTo(name, fd)) return fd;
    ::close(fd);  // an open-file-description lock goes with its only descriptor
  }
  return -1;
}

}  // namespace

std::string ObjectName(const char* name, const char* suffix) {
  std::string full = "/";
  full += name;
  full += "." + std::to_string(::geteuid());
  if (suffix == nullptr) suffix = std::getenv("QUOR_IPC_SUFFIX");
  if (suffix != nullptr) full += suffix;
  return full;
}

Region* RegionOpen(const char* name, uint32_t size) {
  std::string full = ObjectName(name);
  RegionTable& table = Regions();
  std::lock_guard<std::mutex> guard(table.lock);
  InstallExitHook();
  auto found = table.regions.find(full);
  Region* region = found == table.regions.end() ? nullptr : found->second;
  // A region inherited through fork() is kept open (the parent's lock lives in the parent), and
  // this process joins with a descriptor and lock of its own.
  if (region == nullptr || region->owner != ::getpid()) {
    region = Join(full, size);
    if (region == nullptr) return nullptr;
    table.regions[full] = region;
  }
  return region->size >= size ? region : nullptr;
}

void* RegionMap(Region* region) {
  if (region == nullptr) return nullptr;
  void* view = ::mmap(nullptr, region->size, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

void RegionUnmap(Region* region, void* view) {
  if (region != nullptr && view != nullptr) ::munmap(view, region->size);
}

Semaphore* SemaphoreOpen(const char* name) {
  std::string full = ObjectName(name);
  SemaphoreTable& table = Semaphores();
  std::lock_guard<std::mutex> guard(table.lock);
  InstallExitHook();
  auto found = table.semaphores.find(full);
  Semaphore* slot = found == table.semaphores.end() ? nullptr : found->second;
  if (slot != nullptr && slot->owner == ::getpid()) return slot;
  // First open in this process, or one inherited through fork(): the child's copy of the
  // parent's membership descriptor would keep the parent counted after it ended, so the child
  // drops it and joins on its own. The handle itself stays valid for holds in either state.
  int fd = JoinSemaphore(full);
  if (fd < 0) return nullptr;
  if (slot == nullptr) {
    slot = new Semaphore;
    slot->name = full;
    table.semaphores[full] = slot;
  } else {
    ::close(slot->memberFd);
  }
  slot->memberFd = fd;
  slot->owner = ::getpid();
  // A child holds nothing, whatever a thread of its parent held at the fork.
  slot->state.store(Semaphore::Free);
  return slot;
}

int SemaphoreWait(Semaphore* semaphore, uint32_t timeoutMs) {
  if (semaphore == nullptr) return 0;
  // flock has no timed form: poll, with a pause that grows to 1 ms so that a short hold is
  // taken over quickly and a long one costs little.
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseUs = 10;
  for (;;) {
    int expected = Semaphore::Free;
    if (semaphore->state.compare_exchange_strong(expected, Semaphore::Held)) {
      if (::flock(semaphore->memberFd, LOCK_EX | LOCK_NB) == 0) return 1;
      const int error = errno;
      semaphore->state.store(Semaphore::Free);
      if (error != EWOULDBLOCK && error != EINTR) return 0;
    }
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t elapsedMs =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= static_cast<int64_t>(timeoutMs)) return 0;
    ::usleep(static_cast<useconds_t>(pauseUs));
    if (pauseUs < 1000) pauseUs *= 2;
  }
}

int SemaphoreRelease(Semaphore* semaphore) {
  if (semaphore == nullptr) return 0;
  int expected = Semaphore::Held;
  // Not held: a release beyond the maximum count.
  if (!semaphore->state.compare_exchange_strong(expected, Semaphore::Releasing)) return 0;
  int unlocked = ::flock(semaphore->memberFd, LOCK_UN);
  semaphore->state.store(Semaphore::Free);
  return unlocked == 0 ? 1 : 0;
}

void Sleep(uint32_t milliseconds) {
  timespec delay;
  delay.tv_sec = static_cast<time_t>(milliseconds / 1000);
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
