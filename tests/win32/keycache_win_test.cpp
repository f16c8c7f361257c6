// The key cache and the card lock in real Windows named objects, between Windows processes: a
// write seen by another process, the region's lifetime (fresh once every process that used it
// has ended, however it ended), a cache lock held elsewhere, objects of the wrong kind or size
// under the region's name, and the card lock's recursion and hand-over from an ended holder.
//
// The program runs its own children: "keycache_win_test --child ROLE TAG" plays one role and
// ends with 0 when everything it checked held. Every test has names of its own (QUOR_IPC_SUFFIX),
// which the children inherit.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "platform/platform.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

bool AllZero(const Bytes& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Events through which a child says it is ready and is told it may end; named after the
// child's tag, so several children of one test keep theirs apart.
HANDLE Event(const std::string& tag, const char* what) {
  std::string name = "quor-keycache-win-test." + tag + "." + what;
  return CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

// ---- The children's roles --------------------------------------------------------------------

const Bytes Item = Pattern(128, 7);
const Bytes Keys = Pattern(808, 99);

// Signals ready with the result so far, then waits to be told to end (at most 60 s).
int ReadyThenWait(const std::string& tag, int rc) {
  HANDLE ready = Event(tag, rc == 0 ? "ready" : "failed");
  HANDLE finish = Event(tag, "finish");
  SetEvent(ready);
  WaitForSingleObject(finish, 60000);
  return rc;
}

int RunChild(const std::string& role, const std::string& tag) {
  if (role == "write-and-stay") {
    int rc = WriteKeyCache(Item.data(), 404, 128) == 0 && WriteKeyCache(Keys.data(), 0, 404) == 0 &&
                     MarkKeyCacheFilled() == 0
                 ? 0
                 : 1;
    return ReadyThenWait(tag, rc);
  }
  if (role == "read-written") {
    Bytes got(128);
    if (ReadKeyCache(got.data(), 404, 128) != 0) return 1;
    if (got != Item) return 2;
    return TestCacheMarker() == 0 ? 0 : 3;
  }
  if (role == "read-fresh") {
    if (TestCacheMarker() != 1) return 1;
    Bytes all(KeyCacheSize, 0xEE);
    if (ReadKeyCache(all.data(), 0, KeyCacheSize) != 0) return 2;
    return AllZero(all) ? 0 : 3;
  }
  if (role == "hold-cache-lock") {
    platform::Semaphore* lock = platform::SemaphoreOpen("systemsen.001");
    int rc = lock != nullptr && platform::SemaphoreWait(lock, 1000) ? 0 : 1;
    rc = ReadyThenWait(tag, rc);
    if (rc == 0 && !platform::SemaphoreRelease(lock)) rc = 4;
    return rc;
  }
  if (role == "hold-card-lock") {
    // Ends holding it when told to, or is ended by the test.
    return ReadyThenWait(tag, platform::CardLockAcquire(1000) == 1 ? 0 : 1);
  }
  if (role == "take-card-lock") {
    int got = platform::CardLockAcquire(100);
    if (got == 1) platform::CardLockRelease();
    return got == 1 ? 0 : 1;
  }
  std::fprintf(stderr, "unknown role %s\n", role.c_str());
  return 100;
}

// ---- The parent's side -----------------------------------------------------------------------

class Child {
 public:
  Child(const std::string& role, const std::string& tag) : tag_(tag) {
    ready_ = Event(tag, "ready");
    failed_ = Event(tag, "failed");
    finish_ = Event(tag, "finish");
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = "\"" + std::string(self) + "\" --child " + role + " " + tag;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (CreateProcessA(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
  }
  ~Child() {
    if (process_ != nullptr) {
      TerminateProcess(process_, 99);
      WaitForSingleObject(process_, 30000);
      CloseHandle(process_);
    }
    for (HANDLE h : {ready_, failed_, finish_}) CloseHandle(h);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return process_ != nullptr; }

  // True once the child says it is ready; false when it failed, ended or did not say so in 30 s.
  bool WaitReady() {
    HANDLE waits[] = {ready_, failed_, process_};
    return WaitForMultipleObjects(3, waits, FALSE, 30000) == WAIT_OBJECT_0;
  }

  // Tells the child to end and returns its exit code (-1 when it does not end within 60 s).
  int Finish() {
    SetEvent(finish_);
    return Reap();
  }
  int Reap() {
    if (process_ == nullptr || WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    return static_cast<int>(code);
  }
  // Ends the child at once, as a crash would; it runs no code of its own on the way out.
  int Kill() {
    TerminateProcess(process_, 99);
    return Reap();
  }

 private:
  std::string tag_;
  HANDLE process_ = nullptr;
  HANDLE ready_, failed_, finish_;
};

int RunOnce(const std::string& role, const std::string& tag) {
  Child child(role, tag);
  return child.started() ? child.Reap() : -1;
}

// Every test has key-cache and card-lock names of its own, inherited by its children.
class KeyCacheWin : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    tag_ = std::to_string(TestProcessId()) + "." + std::to_string(++counter);
    SetTestEnv("QUOR_IPC_SUFFIX", (".keycache-win-test." + tag_).c_str());
  }
  std::string Tag(const char* who) const { return tag_ + "." + who; }

  std::string tag_;
};

TEST_F(KeyCacheWin, WritesAreSeenByAnotherProcessWhileTheWriterLives) {
  Child writer("write-and-stay", Tag("writer"));
  ASSERT_TRUE(writer.WaitReady());
  EXPECT_EQ(RunOnce("read-written", Tag("reader")), 0);
  EXPECT_EQ(writer.Finish(), 0);
}

// This process never touches the region, so the children are all its users.
TEST_F(KeyCacheWin, RegionIsFreshOnceEveryProcessThatUsedItHasEnded) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "last user killed" : "last user ended");
    Child writer("write-and-stay", Tag(killed ? "killed" : "ended"));
    ASSERT_TRUE(writer.WaitReady());
    EXPECT_EQ(RunOnce("read-written", Tag("reader")), 0);  // alive: the region holds the items
    EXPECT_EQ(killed ? writer.Kill() : writer.Finish(), killed ? 99 : 0);
    EXPECT_EQ(RunOnce("read-fresh", Tag("after")), 0);
  }
}

// A cache lock held by another process costs each access one wait, after which it fails and
// the process goes on; an open meanwhile reads the card and leaves the cache alone.
TEST_F(KeyCacheWin, CacheLockHeldElsewhereFailsAccessesAfterTheWaitAndOpensReadTheCard) {
  TestBus bus;
  const Bytes card = Pattern(4096, 5);
  std::memcpy(bus.Memory(), card.data(), card.size());
  const Bytes before(808, 0x33);
  ASSERT_EQ(WriteKeyCache(before.data(), 0, 808), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);

  Child holder("hold-cache-lock", Tag("holder"));
  ASSERT_TRUE(holder.WaitReady());
  const Bytes other = Pattern(16, 200);
  Bytes got(16, 0xEE);
  int32_t wrote = 0, read = 0, marker = 0, opened = -1;
  std::string handle(QUOR_HANDLE_SIZE, '\0');
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] { wrote = WriteKeyCache(other.data(), 128, 16); });
  std::thread reader([&] { read = ReadKeyCache(got.data(), 128, 16); });
  std::thread tester([&] { marker = TestCacheMarker(); });
  std::thread opener([&] { opened = N_QuorOpenCardV21(&handle[0]); });
  for (std::thread* t : {&writer, &reader, &tester, &opener}) t->join();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(wrote, QuorErrCacheBusy);
  EXPECT_EQ(read, QuorErrCacheBusy);
  EXPECT_EQ(got, Bytes(16, 0xEE));
  EXPECT_EQ(marker, CacheMarkerBusy);
  EXPECT_EQ(opened, 0);
  CardContext* context = FindCardContext(handle.c_str());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(Bytes(context->signedToken, context->signedToken + 128),
            Bytes(card.begin() + 404, card.begin() + 532));
  // The wait cannot end before its time, however loaded the machine is.
  EXPECT_GE(waited, std::chrono::milliseconds(KeyCacheLockTimeoutMs - 100));
  EXPECT_EQ(QuorCloseCardV21(handle.c_str()), 0);

  EXPECT_EQ(holder.Finish(), 0);
  Bytes cache(808);
  ASSERT_EQ(ReadKeyCache(cache.data(), 0, 808), 0);
  EXPECT_EQ(cache, before);
  EXPECT_EQ(TestCacheMarker(), 0);
}

// The region's name held by an object of another kind, or by a mapping too short for the
// region: every access fails as unusable and nothing is known of the marker. A short mapping is
// not kept open, so once its creator lets it go the region is created afresh.
TEST_F(KeyCacheWin, ObjectOfAnotherKindOrSizeUnderTheRegionsNameFailsTheAccess) {
  const std::string name = "systemshm.001.keycache-win-test." + tag_;
  for (bool mutex : {true, false}) {
    SCOPED_TRACE(mutex ? "a mutex" : "a mapping of 4096 bytes");
    HANDLE blocker = mutex ? CreateMutexA(nullptr, FALSE, name.c_str())
                           : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                4096, name.c_str());
    ASSERT_NE(blocker, nullptr);
    const uint8_t byte = 1;
    Bytes got(12, 0xEE);
    EXPECT_EQ(WriteKeyCache(&byte, 0, 1), QuorErrCacheUnusable);
    EXPECT_EQ(ReadKeyCache(got.data(), CacheMarkerOffset, 12), QuorErrCacheUnusable);
    EXPECT_EQ(got, Bytes(12, 0xEE));
    EXPECT_EQ(TestCacheMarker(), CacheMarkerUnusable);
    CloseHandle(blocker);
  }
  EXPECT_EQ(RunOnce("read-fresh", Tag("after")), 0);
  const uint8_t byte = 0x5C;
  EXPECT_EQ(WriteKeyCache(&byte, KeyCacheSize - 1, 1), 0);
}

// The card lock is a Windows mutex: recursive for its owner, exclusive for every other thread and
// process, and handed on when its holder ends without giving it back.
TEST_F(KeyCacheWin, CardLockIsRecursiveExclusiveAndHandedOnWhenItsHolderEnds) {
  auto otherThreadGets = [] {
    int got = -1;
    std::thread([&] {
      got = platform::CardLockAcquire(100);
      if (got == 1) platform::CardLockRelease();
    }).join();
    return got;
  };
  ASSERT_EQ(platform::CardLockAcquire(1000), 1);
  ASSERT_EQ(platform::CardLockAcquire(1000), 1);
  EXPECT_EQ(otherThreadGets(), 0);
  EXPECT_EQ(RunOnce("take-card-lock", Tag("while-held")), 1);
  platform::CardLockRelease();
  EXPECT_EQ(otherThreadGets(), 0);
  std::thread([] { platform::CardLockRelease(); }).join();  // not that thread's to give back
  EXPECT_EQ(otherThreadGets(), 0);
  platform::CardLockRelease();
  EXPECT_EQ(otherThreadGets(), 1);
  EXPECT_EQ(RunOnce("take-card-lock", Tag("released")), 0);

  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder ended holding it");
    Child holder("hold-card-lock", Tag(killed ? "killed" : "ended"));
    ASSERT_TRUE(holder.WaitReady());
    EXPECT_EQ(platform::CardLockAcquire(100), 0);
    EXPECT_EQ(killed ? holder.Kill() : holder.Finish(), killed ? 99 : 0);
    ASSERT_EQ(platform::CardLockAcquire(5000), 1);
    platform::CardLockRelease();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return RunChild(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
