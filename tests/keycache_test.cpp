// The key cache between real processes: sharing, lifetime of the region, the lock and its
// time-out, and the bounds of an access.
#include "cardapi/keycache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "tests/child_process.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

bool AllZero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

int RunInChild(const std::function<int()>& body) { return Reap(Spawn(body)); }

// One byte through a pipe: a child says it is ready, the parent says when it may go on.
struct Signal {
  int fds[2];
  Signal() {
    if (pipe(fds) != 0) std::abort();
  }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send(char c = 1) { (void)!write(fds[1], &c, 1); }
  // -1 when nothing comes within 30 s, so that a child that died early fails the test rather
  // than hanging it.
  char Wait() {
    pollfd p = {fds[0], POLLIN, 0};
    char c = -1;
    if (poll(&p, 1, 30000) != 1 || read(fds[0], &c, 1) != 1) return -1;
    return c;
  }
};

// Every test has named objects of its own; they are removed afterwards.
class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    suffix_ = ".keycache-test." + std::to_string(getpid()) + "." + std::to_string(++counter);
    setenv("QUOR_IPC_SUFFIX", suffix_.c_str(), 1);
  }
  void TearDown() override { IsolatedIpcNames::Remove(suffix_); }

  // Where the object `name` of this test lives.
  std::string ShmPath(const std::string& name) const {
    return "/dev/shm" + platform::ObjectName(name.c_str(), suffix_.c_str());
  }

  bool NameExists(const std::string& name) const {
    struct stat st;
    return stat(ShmPath(name).c_str(), &st) == 0;
  }

  std::string suffix_;
};

TEST_F(KeyCacheTest, WritesAreSeenByOtherProcessesWhileAWriterLives) {
  const auto item = Pattern(128, 7);
  Signal ready, finish;
  pid_t writer = Spawn([&] {
    int rc = WriteKeyCache(item.data(), 404, 128) == 0 && MarkKeyCacheFilled() == 0 ? 0 : 1;
    ready.Send(static_cast<char>(rc));
    finish.Wait();
    return rc;
  });
  ASSERT_EQ(ready.Wait(), 0);
  EXPECT_EQ(RunInChild([&] {
              std::vector<uint8_t> got(128);
              if (ReadKeyCache(got.data(), 404, 128) != 0) return 1;
              if (got != item) return 2;
              return TestCacheMarker() == 0 ? 0 : 3;
            }),
            0);
  finish.Send();
  EXPECT_EQ(Reap(writer), 0);

  // Both objects are the system's names plus the user id and the suffix, for their owner only.
  for (const char* name : {"systemshm.001", "systemsen.001"}) {
    struct stat st;
    ASSERT_EQ(stat(ShmPath(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// However the last user ends, a process that comes afterwards finds a fresh region.
TEST_F(KeyCacheTest, RegionIsFreshOnceEveryUserHasEnded) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "last user killed" : "last user exited");
    Signal ready, finish;
    pid_t user = Spawn(
        [&] {
          const auto keys = Pattern(808, 99);
          int rc = WriteKeyCache(keys.data(), 0, 808) == 0 && MarkKeyCacheFilled() == 0 ? 0 : 1;
          ready.Send(static_cast<char>(rc));
          finish.Wait();
          return rc;
        },
        /*cleanExit=*/true);
    ASSERT_EQ(ready.Wait(), 0);
    if (killed) {
      kill(user, SIGKILL);
      EXPECT_EQ(Reap(user), -SIGKILL);
    } else {
      // A process that opened the region without joining its users (so the user is still the
      // last one) keeps the object after the name goes; it finds nothing left in it.
      const int peek = shm_open(
          IsolatedIpcNames::KeyCacheObjectName("systemshm.001", suffix_).c_str(), O_RDONLY, 0);
      ASSERT_GE(peek, 0);
      finish.Send();
      EXPECT_EQ(Reap(user), 0);
      std::vector<uint8_t> left(KeyCacheSize, 0xEE);
      const ssize_t got = pread(peek, left.data(), left.size(), 0);
      close(peek);
      ASSERT_GE(got, 0);
      left.resize(static_cast<size_t>(got));
      EXPECT_TRUE(AllZero(left)) << "the key material stayed in the region";
      // A user that exits normally as the last one takes the key material and the names with it.
      EXPECT_FALSE(NameExists("systemshm.001"));
      EXPECT_FALSE(NameExists("systemsen.001"));
    }
    EXPECT_EQ(RunInChild([] {
                if (TestCacheMarker() != 1) return 1;
                std::vector<uint8_t> all(KeyCacheSize, 0xEE);
                if (ReadKeyCache(all.data(), 0, KeyCacheSize) != 0) return 2;
                return AllZero(all) ? 0 : 3;
              }),
              0);
  }
}

// Several processes that all open a fresh region at once: none of them zero-fills it after
// another has started writing.
TEST_F(KeyCacheTest, SimultaneousFirstUsersKeepEachOthersWrites) {
  constexpr int Users = 8;
  Signal start, done, finish;
  std::vector<pid_t> users;
  for (int i = 0; i < Users; ++i) {
    users.push_back(Spawn([&, i] {
      start.Wait();
      const uint8_t byte = static_cast<uint8_t>(0xA0 + i);
      int rc = WriteKeyCache(&byte, 1000 + i, 1) == 0 ? 0 : 1;
      done.Send(static_cast<char>(rc));
      finish.Wait();
      return rc;
    }));
  }
  for (int i = 0; i < Users; ++i) start.Send();
  for (int i = 0; i < Users; ++i) EXPECT_EQ(done.Wait(), 0);
  EXPECT_EQ(RunInChild([] {
              uint8_t got[Users] = {};
              if (ReadKeyCache(got, 1000, Users) != 0) return 1;
              for (int i = 0; i < Users; ++i) {
                if (got[i] != 0xA0 + i) return 10 + i;
              }
              return 0;
            }),
            0);
  for (int i = 0; i < Users; ++i) finish.Send();
  for (pid_t pid : users) EXPECT_EQ(Reap(pid), 0);
}

// The names stay while any user runs and go with the last one that exits. A user that arrives
// while the last one leaves never ends up alone with the old, unlinked object: a third user that
// comes while it runs always shares its region (and the lock) with it.
TEST_F(KeyCacheTest, LastUserRemovesTheNamesWithoutStrandingANewFirstUser) {
  auto user = [](uint8_t value, Signal* joined, Signal* leave) {
    return Spawn(
        [=] {
          uint8_t byte = value;
          int rc = WriteKeyCache(&byte, 2000, 1) == 0 ? 0 : 1;
          joined->Send(static_cast<char>(rc));
          leave->Wait();
          return rc;
        },
        /*cleanExit=*/true);
  };
  Signal joinedA, leaveA, joinedB, leaveB;
  pid_t a = user(1, &joinedA, &leaveA);
  ASSERT_EQ(joinedA.Wait(), 0);
  pid_t b = user(2, &joinedB, &leaveB);
  ASSERT_EQ(joinedB.Wait(), 0);
  leaveA.Send();
  EXPECT_EQ(Reap(a), 0);
  EXPECT_TRUE(NameExists("systemshm.001"));  // b still uses them
  EXPECT_TRUE(NameExists("systemsen.001"));
  leaveB.Send();
  EXPECT_EQ(Reap(b), 0);
  EXPECT_FALSE(NameExists("systemshm.001"));
  EXPECT_FALSE(NameExists("systemsen.001"));

  // The last user's exit, step by step and in slow motion: it holds the write lock on the
  // region, and the new first user has already opened the object and waits for its lock when
  // the name goes.
  Signal locked, unlink;
  pid_t last = Spawn([&] {
    std::string name = platform::ObjectName("systemshm.001", suffix_.c_str());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    bool ok = fd >= 0 && ftruncate(fd, KeyCacheSize) == 0 && fcntl(fd, F_SETLK, &lock) == 0;
    locked.Send(ok ? 0 : 1);
    unlink.Wait();
    return shm_unlink(name.c_str()) == 0 ? 0 : 2;
  });
  ASSERT_EQ(locked.Wait(), 0);
  Signal joinedNew, leaveNew;
  pid_t fresh = user(7, &joinedNew, &leaveNew);
  usleep(200000);  // lets it open the old object and wait for its lock
  unlink.Send();
  EXPECT_EQ(Reap(last), 0);
  ASSERT_EQ(joinedNew.Wait(), 0);
  EXPECT_EQ(RunInChild([] {
              uint8_t got = 0;
              if (ReadKeyCache(&got, 2000, 1) != 0) return 1;
              return got == 7 ? 0 : 2;
            }),
            0);
  leaveNew.Send();
  EXPECT_EQ(Reap(fresh), 0);
  EXPECT_FALSE(NameExists("systemshm.001"));
  EXPECT_FALSE(NameExists("systemsen.001"));
}

// A process holding the lock keeps every access out for the wait and no longer: they fail as
// busy and the caller's process goes on. Once the holder is killed, the lock is free again.
TEST_F(KeyCacheTest, HeldLockMakesAccessesFailAndDiesWithItsHolder) {
  const auto item = Pattern(16, 3);
  ASSERT_EQ(WriteKeyCache(item.data(), 128, 16), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  Signal ready;
  pid_t holder = Spawn([&] {
    platform::Semaphore* lock = platform::SemaphoreOpen("systemsen.001");
    ready.Send(lock != nullptr && platform::SemaphoreWait(lock, 1000) ? 0 : 1);
    for (;;) pause();
    return 0;
  });
  ASSERT_EQ(ready.Wait(), 0);

  // Readers take the lock as well, so all three wait out the same 5 s side by side.
  const auto other = Pattern(16, 200);
  int32_t wrote = 0, readRc = 0, marker = 0;
  std::vector<uint8_t> got(16, 0xEE);
  std::thread writer([&] { wrote = WriteKeyCache(other.data(), 128, 16); });
  std::thread reader([&] { readRc = ReadKeyCache(got.data(), 128, 16); });
  std::thread tester([&] { marker = TestCacheMarker(); });
  writer.join();
  reader.join();
  tester.join();
  EXPECT_EQ(wrote, QuorErrCacheBusy);
  EXPECT_EQ(readRc, QuorErrCacheBusy);
  EXPECT_EQ(got, std::vector<uint8_t>(16, 0xEE));
  EXPECT_EQ(marker, CacheMarkerBusy);

  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), -SIGKILL);
  ASSERT_EQ(WriteKeyCache(other.data(), 128, 16), 0);
  ASSERT_EQ(ReadKeyCache(got.data(), 128, 16), 0);
  EXPECT_EQ(got, other);
  EXPECT_EQ(TestCacheMarker(), 0);
}

// The semaphore counts at most one. Giving it back when it is not held (never taken, given back
// already, or no semaphore at all) is a release beyond that count: it returns 0 and leaves the
// semaphore as it was, so the next hold still keeps every other taker out.
TEST_F(KeyCacheTest, ReleasingASemaphoreThatIsNotHeldReturnsZero) {
  EXPECT_EQ(platform::SemaphoreRelease(nullptr), 0);
  platform::Semaphore* lock = platform::SemaphoreOpen("systemsen.001");
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(platform::SemaphoreRelease(lock), 0);
  ASSERT_EQ(platform::SemaphoreWait(lock, 1000), 1);
  EXPECT_EQ(platform::SemaphoreRelease(lock), 1);
  EXPECT_EQ(platform::SemaphoreRelease(lock), 0);

  ASSERT_EQ(platform::SemaphoreWait(lock, 1000), 1);
  EXPECT_EQ(RunInChild([] {
              platform::Semaphore* other = platform::SemaphoreOpen("systemsen.001");
              return other != nullptr && platform::SemaphoreWait(other, 200) == 0 ? 0 : 1;
            }),
            0)
      << "a second taker got the semaphore while it was held";
  EXPECT_EQ(platform::SemaphoreRelease(lock), 1);
}

// A reader never meets an item half written by a writer in another process.
TEST_F(KeyCacheTest, ReadsNeverSeeAnItemInTheMiddleOfAWrite) {
  Signal ready;
  pid_t writer = Spawn([&] {
    std::vector<uint8_t> a(260, 0xAA), b(260, 0x55);
    if (WriteKeyCache(a.data(), 144, 260) != 0) return 1;
    ready.Send();
    for (int i = 0; i < 10000; ++i) {
      if (WriteKeyCache((i & 1) ? a.data() : b.data(), 144, 260) != 0) return 2;
    }
    return 0;
  });
  ASSERT_EQ(ready.Wait(), 1);
  int torn = 0;
  std::vector<uint8_t> got(260);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(ReadKeyCache(got.data(), 144, 260), 0);
    if (got != std::vector<uint8_t>(260, got[0]) || (got[0] != 0xAA && got[0] != 0x55)) ++torn;
  }
  EXPECT_EQ(Reap(writer), 0);
  EXPECT_EQ(torn, 0);
}

// Each process maps the region once and keeps one descriptor of the lock's object, however many
// accesses it makes: an access costs a lock and a copy, not a mapping and an open. A forked child
// maps and opens its own, and gives up the ones it inherited.
TEST_F(KeyCacheTest, OneViewAndOneLockDescriptorPerProcess) {
  auto count = [this] {
    const std::string region = ShmPath("systemshm.001");
    const std::string lock = ShmPath("systemsen.001");
    int views = 0, locks = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.size() >= region.size() &&
          line.compare(line.size() - region.size(), region.size(), region) == 0)
        ++views;
    }
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
      char target[512];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == lock) ++locks;
    }
    if (fds != nullptr) closedir(fds);
    return std::make_pair(views, locks);
  };
  auto accesses = [] {
    std::vector<uint8_t> item(16, 7), back(16);
    for (int i = 0; i < 50; ++i) {
      if (WriteKeyCache(item.data(), 128, 16) != 0 || ReadKeyCache(back.data(), 128, 16) != 0 ||
          TestCacheMarker() == CacheMarkerBusy)
        return false;
    }
    return back == item;
  };
  ASSERT_TRUE(accesses());
  EXPECT_EQ(count(), std::make_pair(1, 1));
  EXPECT_EQ(RunInChild([&] { return accesses() && count() == std::make_pair(1, 1) ? 0 : 1; }), 0);
}

// Threads of one process share the lock's descriptor; they still take turns, so a reader never
// meets an item half written by a writer in another thread.
TEST_F(KeyCacheTest, ThreadsOfOneProcessTakeTurns) {
  std::vector<uint8_t> a(260, 0xAA), b(260, 0x55);
  ASSERT_EQ(WriteKeyCache(a.data(), 144, 260), 0);
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> got(260);
      for (int i = 0; i < 3000; ++i) {
        if (t % 2 == 0) {
          if (WriteKeyCache(((i + t) & 2) ? a.data() : b.data(), 144, 260) != 0) ++failed;
        } else {
          if (ReadKeyCache(got.data(), 144, 260) != 0) ++failed;
          if (got != std::vector<uint8_t>(260, got[0]) || (got[0] != 0xAA && got[0] != 0x55))
            ++torn;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

struct BoundsCase {
  int32_t offset;
  int32_t count;
  int32_t expected;
};

class KeyCacheBounds : public KeyCacheTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(KeyCacheBounds, AccessMayEndAtTheRegionsEndAndNoFurther) {
  const BoundsCase c = GetParam();
  const auto source = Pattern(16, 1);
  std::vector<uint8_t> got(16, 0xEE);
  EXPECT_EQ(WriteKeyCache(source.data(), c.offset, c.count), c.expected);
  EXPECT_EQ(ReadKeyCache(got.data(), c.offset, c.count), c.expected);
  const int32_t copied = c.expected == 0 ? c.count : 0;
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], i < copied ? source[i] : 0xEE) << i;
  // Nothing lands anywhere else, a refused write included.
  std::vector<uint8_t> all(KeyCacheSize);
  ASSERT_EQ(ReadKeyCache(all.data(), 0, KeyCacheSize), 0);
  for (int32_t i = 0; i < KeyCacheSize; ++i) {
    const bool written = i >= c.offset && i < c.offset + copied;
    ASSERT_EQ(all[i], written ? source[i - c.offset] : 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyCacheBounds,
                         ::testing::Values(BoundsCase{7935, 1, 0}, BoundsCase{7936, 1, -1},
                                           BoundsCase{4096, 12, 0}, BoundsCase{7936, 0, 0},
                                           BoundsCase{7930, 7, -1}, BoundsCase{0, 16, 0},
                                           BoundsCase{-1, 1, -1}, BoundsCase{8, -1, -1},
                                           BoundsCase{INT32_MAX, 1, -1}));

TEST_F(KeyCacheTest, MarkerIsTwelveFixedNonTextBytes) {
  EXPECT_EQ(TestCacheMarker(), 1);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  EXPECT_EQ(TestCacheMarker(), 0);
  uint8_t stored[CacheMarkerSize];
  ASSERT_EQ(ReadKeyCache(stored, CacheMarkerOffset, CacheMarkerSize), 0);
  EXPECT_EQ(std::memcmp(stored, CacheMarker, CacheMarkerSize), 0);
  bool printable = true, zero = true;
  for (uint8_t b : CacheMarker) {
    printable = printable && b >= 0x20 && b < 0x7F;
    zero = zero && b == 0;
  }
  EXPECT_FALSE(printable);
  EXPECT_FALSE(zero);
  // One changed byte is no marker.
  const uint8_t changed = static_cast<uint8_t>(CacheMarker[11] ^ 1);
  ASSERT_EQ(WriteKeyCache(&changed, CacheMarkerOffset + 11, 1), 0);
  EXPECT_EQ(TestCacheMarker(), 1);
}

}  // namespace
