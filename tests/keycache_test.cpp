// The key cache between real processes, as the driver service keeps it: sharing, lifetime of the
// region, the write lock and its time-out, and the bounds of an access.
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

#include "platform/device_native.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/wire_client.h"
#include "tests/cache_status.h"
#include "tests/child_process.h"
#include "tests/sim_machine.h"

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

// A connection of the cache's own, by hand: fetched (a member of the user's cache) and the
// region's descriptor closed at once. -1 on failure.
int MemberConnection() {
  const platform::Device device = platform::NativeDeviceOpen();
  if (device == platform::InvalidDevice) return -1;
  const int fd = static_cast<int>(device);
  int region = -1;
  uint32_t returned = 0;
  const bool ok =
      platform::KvtWireRequest(fd, KvtWireCacheFetch, nullptr, 0, nullptr, 0, &returned,
                               std::chrono::steady_clock::now() + std::chrono::seconds(5), false,
                               &region) == 1 &&
      region >= 0;
  if (region >= 0) close(region);
  if (!ok) close(fd);
  return ok ? fd : -1;
}

// One take request of the cache's write lock on `fd`: the state answered (KvtLockHeld or
// KvtLockQueued), or -1 when refused.
int TakeCacheLock(int fd) {
  uint8_t in[4] = {}, out[KvtLockAnswerBytes];
  uint32_t returned = 0;
  if (platform::KvtWireRequest(fd, KvtWireCacheLockTake, in, sizeof in, out, sizeof out, &returned,
                               std::chrono::steady_clock::now() + std::chrono::seconds(5)) != 1 ||
      returned != sizeof out) {
    return -1;
  }
  return out[0];
}

// Every test has a served card of its own, and with it a key cache of its own.
class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.Start()); }

  SimMachine machine_;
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
    EXPECT_EQ(CacheStatus().regions, 1u);
    if (killed) {
      kill(user, SIGKILL);
      EXPECT_EQ(Reap(user), -SIGKILL);
    } else {
      finish.Send();
      EXPECT_EQ(Reap(user), 0);
    }
    // The service let the region go with its last member, wiped.
    EXPECT_EQ(AwaitRegions(0), 0u);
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

// The region stays while any user runs and goes with the last one: a second user that came
// while the first ran keeps it (and what the first wrote) after the first has gone; a user that
// comes after both finds a fresh one.
TEST_F(KeyCacheTest, RegionLivesWhileAnyUserRunsAndGoesWithTheLast) {
  auto user = [](uint8_t value, Signal* joined, Signal* leave) {
    return Spawn(
        [=] {
          uint8_t byte = value;
          int rc = value == 0 || WriteKeyCache(&byte, 2000, 1) == 0 ? 0 : 1;
          if (value == 0 && ReadKeyCache(&byte, 2000, 1) != 0) rc = 1;
          joined->Send(static_cast<char>(rc));
          leave->Wait();
          if (value == 0 && (ReadKeyCache(&byte, 2000, 1) != 0 || byte != 1)) return 2;
          return rc;
        },
        /*cleanExit=*/true);
  };
  Signal joinedA, leaveA, joinedB, leaveB;
  pid_t a = user(1, &joinedA, &leaveA);
  ASSERT_EQ(joinedA.Wait(), 0);
  pid_t b = user(0, &joinedB, &leaveB);  // reads only
  ASSERT_EQ(joinedB.Wait(), 0);
  EXPECT_EQ(CacheStatus().members, 2u);
  leaveA.Send();
  EXPECT_EQ(Reap(a), 0);
  EXPECT_EQ(AwaitRegions(1), 1u) << "b still uses it";
  leaveB.Send();
  EXPECT_EQ(Reap(b), 0) << "b lost what a wrote";
  EXPECT_EQ(AwaitRegions(0), 0u);
  EXPECT_EQ(RunInChild([] {
              uint8_t got = 0xEE;
              if (ReadKeyCache(&got, 2000, 1) != 0) return 1;
              return got == 0 ? 0 : 2;
            }),
            0);
}

// A process holding the write lock keeps every write out for the wait and no longer: they fail
// as busy and the caller's process goes on; reads take no lock and go on meanwhile. Once the
// holder is killed, the service gives the lock back.
TEST_F(KeyCacheTest, HeldLockMakesWritesFailAndDiesWithItsHolder) {
  const auto item = Pattern(16, 3);
  ASSERT_EQ(WriteKeyCache(item.data(), 128, 16), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  Signal ready;
  pid_t holder = Spawn([&] {
    const int fd = MemberConnection();
    ready.Send(fd >= 0 && TakeCacheLock(fd) == KvtLockHeld ? 0 : 1);
    for (;;) pause();
    return 0;
  });
  ASSERT_EQ(ready.Wait(), 0);

  const auto other = Pattern(16, 200);
  int32_t wrote = 0, cleared = 0;
  std::thread writer([&] { wrote = WriteKeyCache(other.data(), 128, 16); });
  std::thread clearer([&] { cleared = ClearKeyCache(); });
  writer.join();
  clearer.join();
  EXPECT_EQ(wrote, QuorErrCacheBusy);
  EXPECT_EQ(cleared, QuorErrCacheBusy);
  std::vector<uint8_t> got(16, 0xEE);
  EXPECT_EQ(ReadKeyCache(got.data(), 128, 16), 0);
  EXPECT_EQ(got, item) << "a write or clear that was refused changed the region";
  EXPECT_EQ(TestCacheMarker(), 0);

  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), -SIGKILL);
  ASSERT_EQ(WriteKeyCache(other.data(), 128, 16), 0);
  ASSERT_EQ(ReadKeyCache(got.data(), 128, 16), 0);
  EXPECT_EQ(got, other);
}

// The write lock is its user's cache's, for the members of the cache only: a connection that has
// not fetched the region cannot take it, and a member's give when it holds nothing leaves
// another member's hold as it was.
TEST_F(KeyCacheTest, OnlyAHolderGivesTheWriteLockBack) {
  const platform::Device stranger = platform::NativeDeviceOpen();
  ASSERT_NE(stranger, platform::InvalidDevice);
  EXPECT_EQ(TakeCacheLock(static_cast<int>(stranger)), -1) << "a non-member took the lock";
  platform::NativeDeviceClose(stranger);

  const int holder = MemberConnection(), other = MemberConnection();
  ASSERT_GE(holder, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(TakeCacheLock(holder), KvtLockHeld);
  uint32_t returned = 0;
  EXPECT_EQ(platform::KvtWireRequest(other, KvtWireCacheLockGive, nullptr, 0, nullptr, 0, &returned,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            1);
  EXPECT_EQ(TakeCacheLock(other), KvtLockQueued) << "a give of nothing released the holder's lock";
  const uint8_t byte = 1;
  EXPECT_EQ(WriteKeyCache(&byte, 3000, 1), QuorErrCacheBusy);
  close(holder);
  close(other);
  EXPECT_EQ(WriteKeyCache(&byte, 3000, 1), 0);
}

// Reads take no lock, and wipes remove the marker first: an open that loads its key set from
// the cache while another process keeps clearing and refilling it never loads anything but the
// card's key set.
TEST_F(KeyCacheTest, OpensFromACacheClearedMeanwhileLoadOnlyTheCardsKeys) {
  const Bytes& card = machine_.card();
  ASSERT_EQ(WriteKeyCache(card.data(), 0, 808), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  Signal ready, stop;
  pid_t clearer = Spawn([&] {
    ready.Send();
    pollfd p = {stop.fds[0], POLLIN, 0};
    while (poll(&p, 1, 0) == 0) {
      if (ClearKeyCache() != 0) return 1;
      usleep(200);
      if (WriteKeyCache(card.data(), 0, 808) != 0 || MarkKeyCacheFilled() != 0) return 2;
      usleep(3000);
    }
    return 0;
  });
  ASSERT_EQ(ready.Wait(), 1);
  int fromCache = 0, wrong = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    OpenedFromCache.store(0);
    const std::string why = RoundTrip(1, card, "cleared meanwhile");
    if (!why.empty()) ++wrong;
    if (OpenedFromCache.load() == 1) ++fromCache;
  }
  stop.Send();
  EXPECT_EQ(Reap(clearer), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(fromCache, 0) << "no open loaded from the cache: the test shows nothing";
}

// Each process maps the region once and keeps one cache connection, however many accesses it
// makes: an access costs a copy (and, for a write, the lock's take and give), not a connect and a
// mapping. The mapping is of the service's memfd, nothing in the file system. A forked child
// gives up the ones it inherited and opens its own, and counts as a member itself.
TEST_F(KeyCacheTest, OneViewAndOneConnectionPerProcess) {
  auto count = [] {
    int views = 0, sockets = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.find("kvtdev-keycache") != std::string::npos) {
        ++views;
        if (line.find("/memfd:") == std::string::npos) views += 100;  // not a memfd
      }
    }
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
      char target[512];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) {
        ++sockets;
      }
    }
    if (fds != nullptr) closedir(fds);
    return std::make_pair(views, sockets);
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
  Signal counted, leave;
  pid_t child = Spawn([&] {
    const bool none = count() == std::make_pair(0, 0);
    const bool own = accesses() && count() == std::make_pair(1, 1);
    counted.Send(none ? (own ? 0 : 2) : 1);
    leave.Wait();
    return 0;
  });
  EXPECT_EQ(counted.Wait(), 0) << "1: the child kept its parent's view or connection, 2: no own";
  EXPECT_EQ(CacheStatus().members, 2u);
  leave.Send();
  EXPECT_EQ(Reap(child), 0);
}

// Threads of one process share the cache connection; they take turns at the region, so a
// reader never meets an item half written by a writer in another thread.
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
