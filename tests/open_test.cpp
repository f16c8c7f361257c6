// Opening and closing cards on the in-process test bus with the key cache: which key set lands
// in the context and in the cache, the failure codes with their lines and records, and what
// close does with handles of every kind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/diagnostic_lines.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;
using OpenFn = int32_t(QUORAPI*)(char*);

// The internal open in the exports' calling convention, so that all three share one table.
int32_t QUORAPI OpenWithoutFill(char* handle) { return OpenCardWithoutFill(handle); }

constexpr int32_t Untouched = 77;

Bytes CardPattern() {
  Bytes b(4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 29 + 11);
  return b;
}

// Diagnostic lines of the open's own sites.
int Lines(const std::string& out) { return DiagnosticLines(out, "cardapi/open.cpp"); }

// The set held by a context, laid out as in card memory.
Bytes HeldSet(const CardContext* c) {
  Bytes b(c->signedToken, c->signedToken + 128);
  b.insert(b.end(), c->messageKey, c->messageKey + 16);
  const uint8_t* key = reinterpret_cast<const uint8_t*>(&c->tokenKey);
  b.insert(b.end(), key, key + 260);
  return b;
}

// Whether the token key's kept constants in the context are those of the key it holds.
bool KeptForOwnKey(const CardContext* c) {
  RsaPublicPrepared fresh;
  RsaPreparePublicKey(&fresh, &c->tokenKey);
  const RsaPublicPrepared& kept = c->tokenPrepared;
  return std::memcmp(fresh.modulus, kept.modulus, sizeof fresh.modulus) == 0 &&
         fresh.mont.digits == kept.mont.digits &&
         std::memcmp(fresh.mont.store, kept.mont.store, sizeof fresh.mont.store) == 0;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + at, b.begin() + at + n);
}

Bytes Cache(int32_t offset, int32_t count) {
  Bytes b(count, 0xEE);
  EXPECT_EQ(ReadKeyCache(b.data(), offset, count), 0);
  return b;
}

// Holds the key cache, as a writer does, from a thread of its own until Release: every other
// access of this process waits for it, a write in another process too.
class CacheHold {
 public:
  CacheHold()
      : thread_([this] {
          platform::CacheAccess(
              true, 1000, [](uint8_t*, void* self) { static_cast<CacheHold*>(self)->Inside(); },
              this);
        }) {}
  ~CacheHold() { Release(); }
  bool Held() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Inside() {
    std::unique_lock<std::mutex> guard(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, released_ = false;
  std::thread thread_;
};

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    static int counter = 0;
    suffix_ = ".open-test." + std::to_string(TestProcessId()) + "." + std::to_string(++counter);
    SetTestEnv("QUOR_IPC_SUFFIX", suffix_.c_str());
#endif
    std::memcpy(bus_.Memory(), card_.data(), card_.size());
    // Each test starts as a freshly loaded library would.
    LastError.store(Untouched);
    OpenedFromCache.store(0);
  }
  void TearDown() override {
    for (const std::string& h : handles_) EXPECT_EQ(QuorCloseCardV21(h.c_str()), 0);
  }

  // Opens with `open`, keeps the handle for closing, and captures what the open printed.
  int32_t Open(OpenFn open, std::string* handle, std::string* printed = nullptr) {
    char text[QUOR_HANDLE_SIZE + 4];
    std::memset(text, 'X', sizeof text);
    testing::internal::CaptureStdout();
    int32_t rc = open(text);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    EXPECT_EQ(text[8], '\0');
    EXPECT_EQ(text[9], 'X');  // nine bytes and no more
    *handle = std::string(text, 8);
    for (char ch : *handle) EXPECT_TRUE(std::isxdigit(ch) && !std::isupper(ch)) << *handle;
    handles_.push_back(*handle);
    return rc;
  }

#ifdef _WIN32
  // Makes the key cache unreachable: an object of another kind holds the region's name.
  void BlockRegion() {
    blocker_ = CreateMutexA(nullptr, FALSE, platform::ObjectName("systemshm.001").c_str());
    ASSERT_NE(blocker_, nullptr);
    blocked_ = true;
  }
  void Unblock() {
    if (blocked_) CloseHandle(blocker_);
    blocked_ = false;
  }
  ~OpenTest() override { Unblock(); }
#endif

  const Bytes card_ = CardPattern();
  TestBus bus_;
  std::vector<std::string> handles_;
  std::string suffix_;
  bool blocked_ = false;
#ifdef _WIN32
  HANDLE blocker_ = nullptr;
#endif
};

struct OpenForm {
  const char* name;
  OpenFn open;
  int32_t ownBase;
  bool fillsCache;
};

const OpenForm Forms[] = {
    {"QuorOpenCardV21", QuorOpenCardV21, 0, true},
    {"N_QuorOpenCardV21", N_QuorOpenCardV21, 404, true},
    {"OpenCardWithoutFill", OpenWithoutFill, 0, false},
};

TEST_F(OpenTest, WithoutDeviceEveryOpenReturnsOneSilentlyAndLeavesAHandle) {
  bus_.faults.refuseOpen = true;
  for (const OpenForm& f : Forms) {
    SCOPED_TRACE(f.name);
    std::string handle, printed;
    EXPECT_EQ(Open(f.open, &handle, &printed), QuorErrDevice);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(LastError.load(), Untouched);
    CardContext* context = FindCardContext(handle.c_str());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->opened, 0);
    EXPECT_EQ(context->device, platform::InvalidDevice);
  }
  EXPECT_EQ(bus_.Requests(), 0u);
}

TEST_F(OpenTest, WithoutMarkerOpenReadsTheCardKeepsItsSetAndCachesBothSets) {
  for (const OpenForm& f : Forms) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(WriteKeyCache(Bytes(808, 0).data(), 0, 808), 0);
    uint64_t before = bus_.Requests();
    std::string handle, printed;
    ASSERT_EQ(Open(f.open, &handle, &printed), 0);
    EXPECT_EQ(printed, "");
    const CardContext* context = FindCardContext(handle.c_str());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->opened, 1);
    EXPECT_EQ(HeldSet(context), Slice(card_, f.ownBase, 404));
    EXPECT_EQ(Cache(0, 808), f.fillsCache ? Slice(card_, 0, 808) : Bytes(808, 0));
    EXPECT_EQ(TestCacheMarker(), 1);
    EXPECT_EQ(OpenedFromCache.load(), 0);
    // Both sets come from the card every time: a second open reads it all again.
    uint64_t first = bus_.Requests() - before;
    EXPECT_GT(first, 808u * 5);
    ASSERT_EQ(Open(f.open, &handle), 0);
    EXPECT_EQ(bus_.Requests() - before, 2 * first);
  }
  EXPECT_EQ(LastError.load(), Untouched);
}

TEST_F(OpenTest, WithMarkerOpenLoadsItsSetFromTheCacheWithoutTouchingTheCard) {
  // The cache holds sets that differ from the card's, so the source is unmistakable.
  Bytes cached(808);
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<uint8_t>(i * 7 + 200);
  ASSERT_EQ(WriteKeyCache(cached.data(), 0, 808), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  for (const OpenForm& f : Forms) {
    SCOPED_TRACE(f.name);
    OpenedFromCache.store(0);
    std::string handle;
    ASSERT_EQ(Open(f.open, &handle), 0);
    const CardContext* context = FindCardContext(handle.c_str());
    EXPECT_EQ(context->opened, 1);
    EXPECT_EQ(HeldSet(context), Slice(cached, f.ownBase, 404));
    // Both cached sets have odd moduli, so there are constants to keep, each set its own.
    EXPECT_NE(context->tokenPrepared.mont.digits, 0u);
    EXPECT_TRUE(KeptForOwnKey(context));
    EXPECT_EQ(OpenedFromCache.load(), 1);
  }
  EXPECT_EQ(bus_.Requests(), 0u);
  EXPECT_EQ(Cache(0, 808), cached);
}

// Where an open fails: the register write after which the driver refuses (a byte read sends two
// words), the code, and how much of the own set and the cache is complete by then.
struct FailureCase {
  const char* name;
  int failWriteAfter;
  int32_t code;
  int32_t cachedBytes;  // bytes of the cache (from 0) filled when QuorOpenCardV21 fails
};

class OpenFailure : public OpenTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailure, FailureReportsTheItemsCodeOnceAndLeavesItRecorded) {
  const FailureCase& c = GetParam();
  bus_.faults.failWriteAfter = c.failWriteAfter;
  std::string handle, printed;
  ASSERT_EQ(Open(QuorOpenCardV21, &handle, &printed), c.code);
  EXPECT_EQ(Lines(printed), 1) << printed;
  EXPECT_EQ(LastError.load(), c.code);
  const CardContext* context = FindCardContext(handle.c_str());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->opened, 0);
  const int32_t ownDone = c.cachedBytes < 404 ? c.cachedBytes : 404;
  EXPECT_EQ(Slice(HeldSet(context), 0, ownDone), Slice(card_, 0, ownDone));
  EXPECT_EQ(Cache(0, c.cachedBytes), Slice(card_, 0, c.cachedBytes));
  EXPECT_EQ(Cache(c.cachedBytes, 808 - c.cachedBytes), Bytes(808 - c.cachedBytes, 0));

  // The record outlives a later success, and the failed context closes like any other.
  bus_.faults.failWriteAfter = -1;
  ASSERT_EQ(Open(QuorOpenCardV21, &handle), 0);
  EXPECT_EQ(LastError.load(), c.code);
}

INSTANTIATE_TEST_SUITE_P(Items, OpenFailure,
                         ::testing::Values(FailureCase{"ownSignedToken", 0, 5, 0},
                                           FailureCase{"ownMessageKey", 2 * 128 + 1, 6, 128},
                                           FailureCase{"ownTokenKey", 2 * 200, 6, 144},
                                           // The own set is complete, yet the open has failed.
                                           FailureCase{"otherSignedToken", 2 * 404, 5, 404},
                                           FailureCase{"otherMessageKey", 2 * 532, 6, 532},
                                           FailureCase{"otherTokenKey", 2 * 807 + 1, 6, 548}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(OpenTest, OpenWithoutFillFailsOnTheSetItDiscards) {
  bus_.faults.failWriteAfter = 2 * 532;
  std::string handle, printed;
  EXPECT_EQ(Open(OpenWithoutFill, &handle, &printed), 6);
  EXPECT_EQ(Lines(printed), 1);
  EXPECT_EQ(FindCardContext(handle.c_str())->opened, 0);
  EXPECT_EQ(Cache(0, 808), Bytes(808, 0));
}

// No cache of this user's own under the region's name (here an object of another kind): every
// open reads the card, says so in one diagnostic line, and leaves the object alone.
#ifdef _WIN32
// (POSIX: the region is the test bus's own, in this process, and always usable.)
TEST_F(OpenTest, UnusableCacheMakesEveryOpenReadTheCardWithADiagnosticLine) {
  BlockRegion();
  for (const OpenForm& f : Forms) {
    SCOPED_TRACE(f.name);
    std::string handle, printed;
    ASSERT_EQ(Open(f.open, &handle, &printed), 0);
    EXPECT_EQ(Lines(printed), 1);
    EXPECT_EQ(HeldSet(FindCardContext(handle.c_str())), Slice(card_, f.ownBase, 404));
    EXPECT_EQ(FindCardContext(handle.c_str())->opened, 1);
    EXPECT_EQ(LastError.load(), Untouched);
    EXPECT_EQ(OpenedFromCache.load(), 0);
  }

  // Loading a set from an unusable cache fails on its first item.
  std::string handle;
  ASSERT_EQ(Open(OpenWithoutFill, &handle), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadKeySetFromCache(handle.c_str(), 2), 5);
  EXPECT_EQ(Lines(testing::internal::GetCapturedStdout()), 1);
  EXPECT_EQ(LastError.load(), 5);
}
#endif

TEST_F(OpenTest, LoadKeySetFromCacheFillsTheContextWithEitherSet) {
  Bytes cached(808);
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(WriteKeyCache(cached.data(), 0, 808), 0);
  std::string handle;
  ASSERT_EQ(Open(OpenWithoutFill, &handle), 0);
  for (int32_t set : {2, 1}) {
    ASSERT_EQ(LoadKeySetFromCache(handle.c_str(), set), 0);
    EXPECT_EQ(HeldSet(FindCardContext(handle.c_str())), Slice(cached, set == 2 ? 404 : 0, 404));
    EXPECT_TRUE(KeptForOwnKey(FindCardContext(handle.c_str())));
  }
}

#ifdef _WIN32
// (Windows, where reads hold the cache's semaphore: on POSIX a read takes no lock and copies all
// or nothing.)
// A load that fails part-way leaves a key set that is partly the new one. The failure that
// matters is the one after the token key is already copied: the cache's lock was given back by
// another thread of the process while the load held it, so the load's own release fails. Its
// constants must be those of the token key the context now holds, whatever the code says. The
// other thread gives the lock back at random moments until loads have failed at every item.
TEST_F(OpenTest, LoadKeySetFromCacheKeepsConstantsOfTheHeldKeyWhereverItFails) {
  Bytes cached(808);
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<uint8_t>(i * 7 + 200);
  ASSERT_EQ(WriteKeyCache(cached.data(), 0, 808), 0);
  std::string handle;
  ASSERT_EQ(Open(OpenWithoutFill, &handle), 0);
  CardContext* context = FindCardContext(handle.c_str());
  platform::Semaphore* cacheLock = platform::SemaphoreOpen("systemsen.001");
  ASSERT_NE(cacheLock, nullptr);

  std::atomic<bool> stop{false};
  std::thread breaker([&] {
    uint32_t state = 12345;
    while (!stop.load()) {
      state = state * 1103515245u + 12345u;
      for (volatile uint32_t spin = (state >> 16) % 4000; spin > 0; spin = spin - 1) {
      }
      platform::SemaphoreRelease(cacheLock);
    }
  });
  // Loads that failed with the token key copied (the key is the new set's), and with it not.
  int tokenKeyCopied = 0, tokenKeyOld = 0, kept = 0, loads = 0;
  testing::internal::CaptureStdout();
  for (int32_t set = 1; loads < 200000 && (tokenKeyCopied < 3 || tokenKeyOld < 3); ++loads) {
    set = 3 - set;
    const Bytes before = HeldSet(context);
    const int32_t rc = LoadKeySetFromCache(handle.c_str(), set);
    const Bytes after = HeldSet(context);
    const Bytes wanted = Slice(cached, set == 2 ? 404 : 0, 404);
    if (rc != 0) {
      if (Slice(after, 144, 260) == Slice(wanted, 144, 260) &&
          Slice(before, 144, 260) != Slice(wanted, 144, 260)) {
        ++tokenKeyCopied;
      } else {
        ++tokenKeyOld;
      }
    }
    if (KeptForOwnKey(context)) ++kept;
  }
  stop.store(true);
  breaker.join();
  testing::internal::GetCapturedStdout();
  EXPECT_GE(tokenKeyCopied, 3) << "no load failed after its token key in " << loads;
  EXPECT_GE(tokenKeyOld, 3);
  EXPECT_EQ(kept, loads) << "constants of another key beside the held one";
}
#endif

// An open reads both key sets under one hold of the card lock, so a transfer of another
// context never comes between its items. The open is held up between its first two items: the
// bus hook takes the key cache's lock at the open's first request, so the open's first cache
// write (after its first item) waits for it. A write from another context meanwhile must wait
// for the open to end.
TEST_F(OpenTest, AWriteFromAnotherContextWaitsUntilTheOpenHasReadItAll) {
  char writer[QUOR_HANDLE_SIZE];
  CardContext* context = CreateCardContext(writer);
  ASSERT_NE(context, nullptr);
  context->device = platform::DeviceOpen();
  handles_.push_back(writer);
  std::unique_ptr<CacheHold> hold;
  std::atomic<bool> paused{false};
  bus_.beforeRequest = [&](uint32_t, const uint8_t*, uint32_t) {
    if (paused.load()) return;
    hold.reset(new CacheHold);
    paused.store(hold->Held());
  };
  std::atomic<int> finished{0};
  int openRc = -1, openedAs = 0, writeRc = -1, wroteAs = 0;
  std::string handle;
  std::thread open([&] {
    char text[QUOR_HANDLE_SIZE];
    openRc = QuorOpenCardV21(text);
    openedAs = ++finished;
    handle = text;
  });
  while (!paused.load()) std::this_thread::yield();
  const uint8_t byte = 0x5C;
  std::thread write([&] {
    writeRc = WriteCardMemory(writer, &byte, 1, 4000);
    wroteAs = ++finished;
  });
  // Long enough for the write to have been done, had it not waited.
  for (int i = 0; i < 100 && finished.load() == 0; ++i) platform::Sleep(10);
  hold->Release();
  open.join();
  write.join();
  bus_.beforeRequest = nullptr;
  handles_.push_back(handle);
  EXPECT_EQ(openRc, 0);
  EXPECT_EQ(writeRc, 0);
  EXPECT_EQ(openedAs, 1) << "the write came between the open's items";
  EXPECT_EQ(wroteAs, 2);
  EXPECT_EQ(HeldSet(FindCardContext(handle.c_str())), Slice(card_, 0, 404));
}

TEST_F(OpenTest, HandleIsReadFromItsFirstEightDigits) {
  std::string handle;
  ASSERT_EQ(Open(QuorOpenCardV21, &handle), 0);
  CardContext* context = FindCardContext(handle.c_str());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(FindCardContext((handle + "123").c_str()), context);
  EXPECT_EQ(FindCardContext((handle + "zz").c_str()), context);
  uint8_t byte = 0;
  EXPECT_EQ(ReadCardMemory((handle + "9").c_str(), &byte, 999, 1), 0);
  EXPECT_EQ(byte, card_[999]);
  // The close that reads the longer text closes this very card, device included.
  const platform::Device device = context->device;
  EXPECT_EQ(N_QuorCloseCardV21((handle + "7").c_str()), 0);
  EXPECT_EQ(FindCardContext(handle.c_str()), nullptr);
  EXPECT_EQ(PortDeviceRead(device, 'w', 52), -1);
}

// What a handle's text names is what sscanf("%8x") reads from it, the way every version before
// read it (0, naming no card, where it reads nothing): white space, signs, "0x", the field's
// width of eight, characters after it. Checked against the C library's sscanf and, on Windows,
// msvcrt's own as well, over a table of edge cases and random texts of the characters that
// matter.
TEST(HandleText, IsReadAsScanfReadsEightHexDigits) {
  // Each reads one text with "%8x"; 1 and the value when it has read one.
  using Scan = std::function<int(const char*, unsigned int*)>;
  std::vector<std::pair<const char*, Scan>> scanners = {
      {"sscanf", [](const char* t, unsigned int* v) { return std::sscanf(t, "%8x", v); }}};
#ifdef _WIN32
  HMODULE msvcrt = LoadLibraryA("msvcrt.dll");
  ASSERT_NE(msvcrt, nullptr);
  using MsvcrtScan = int(__cdecl*)(const char*, const char*, ...);
  MsvcrtScan msvcrtScan =
      reinterpret_cast<MsvcrtScan>(reinterpret_cast<void (*)()>(GetProcAddress(msvcrt, "sscanf")));
  ASSERT_NE(msvcrtScan, nullptr);
  scanners.emplace_back("msvcrt's sscanf", [msvcrtScan](const char* t, unsigned int* v) {
    return msvcrtScan(t, "%8x", v);
  });
#endif
  std::vector<std::string> texts = {"",
                                    " ",
                                    "00000001",
                                    "0000000g",
                                    "0000000a1",
                                    "ffffffff",
                                    "FFFFFFFF",
                                    "DeadBeef",
                                    "1234567890",
                                    "12 34",
                                    " \t\n\v\f\r1a",
                                    "\x01"
                                    "1",
                                    "\xa0"
                                    "1",
                                    "+1",
                                    "-1",
                                    "-",
                                    "+",
                                    "+-1",
                                    "--1",
                                    "-ffffffff",
                                    "  -7fffffff",
                                    "+12345678",
                                    "0x",
                                    "0X",
                                    "0x1",
                                    "0X1234567",
                                    "0x12345678",
                                    "-0x1",
                                    "+0xabcdef0",
                                    "0xg",
                                    "00x1",
                                    "x1",
                                    "g",
                                    "a",
                                    "0",
                                    "-0",
                                    "1\0"
                                    "2"};
  std::mt19937 rng(0x8e11);
  const char alphabet[] = " \t\n\v\f\r+-0xX19aAfFgG\x01\x80\xa0\xff";
  for (int i = 0; i < 100000; ++i) {
    std::string t(rng() % 12, ' ');
    for (char& ch : t) ch = alphabet[rng() % (sizeof alphabet - 1)];
    texts.push_back(t);
  }
  for (const auto& scanner : scanners) {
    for (const std::string& t : texts) {
      unsigned int value = 0;
      const uint32_t wanted = scanner.second(t.c_str(), &value) == 1 ? value : 0;
      ASSERT_EQ(ParseCardHandle(t.c_str()), wanted) << scanner.first << " of \"" << t << "\"";
    }
  }
  EXPECT_EQ(ParseCardHandle(nullptr), 0u);
}

// The handle table under opens, lookups and closes from several threads at once. Every open gets
// an identity no other open has had, its lookups find its own context with its own key set until
// its close and nothing after it, and a handle never given out finds nothing meanwhile.
TEST_F(OpenTest, HandleTableServesOpensLookupsAndClosesFromManyThreads) {
  // Opens from the marked cache make no card transfer, so the threads meet in the table.
  ASSERT_EQ(WriteKeyCache(card_.data(), 0, 808), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  constexpr int Threads = 8, Rounds = 300;
  std::vector<std::vector<std::string>> given(Threads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < Rounds; ++r) {
        const bool second = (t + r) % 2 == 1;
        char handle[QUOR_HANDLE_SIZE];
        if ((second ? N_QuorOpenCardV21 : QuorOpenCardV21)(handle) != 0) {
          ++wrong;
          continue;
        }
        given[t].push_back(handle);
        const CardContext* context = FindCardContext(handle);
        if (context == nullptr || context->opened != 1 ||
            HeldSet(context) != Slice(card_, second ? 404 : 0, 404))
          ++wrong;
        if (FindCardContext("fffffff0") != nullptr) ++wrong;
        if ((r % 3 == 0 ? N_QuorCloseCardV21 : QuorCloseCardV21)(handle) != 0) ++wrong;
        if (FindCardContext(handle) != nullptr) ++wrong;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<std::string> distinct;
  for (const auto& handles : given) distinct.insert(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(Threads * Rounds))
      << "two opens were given the same identity";
}

TEST_F(OpenTest, CloseIgnoresHandlesThatNameNoCard) {
  std::string live, stale;
  ASSERT_EQ(Open(QuorOpenCardV21, &live), 0);
  ASSERT_EQ(Open(N_QuorOpenCardV21, &stale), 0);
  ASSERT_EQ(QuorCloseCardV21(stale.c_str()), 0);
  CardContext* context = FindCardContext(live.c_str());
  const Bytes held = HeldSet(context);
  const uint64_t requests = bus_.Requests();
  for (const char* text : {stale.c_str(), "00000000", "", "zzzzzzzz", "fffffff7", "   "}) {
    EXPECT_EQ(QuorCloseCardV21(text), 0) << text;
    EXPECT_EQ(N_QuorCloseCardV21(text), 0) << text;
  }
  EXPECT_EQ(QuorCloseCardV21(nullptr), 0);
  EXPECT_EQ(FindCardContext(live.c_str()), context);
  EXPECT_EQ(HeldSet(context), held);
  EXPECT_EQ(bus_.Requests(), requests);
  EXPECT_NE(PortDeviceRead(context->device, 'w', 52), -1);  // its device is still open
}

// A cache whose lock another holder keeps (stopped, say) costs the open one wait, not its
// success: it reads the card and writes nothing into the cache.
TEST_F(OpenTest, BusyCacheLockMakesTheOpenReadTheCardAndLeaveTheCacheAlone) {
  const Bytes before(808, 0x33);
  ASSERT_EQ(WriteKeyCache(before.data(), 0, 808), 0);
  CacheHold hold;
  ASSERT_TRUE(hold.Held());
  std::string handle, printed;
  EXPECT_EQ(Open(N_QuorOpenCardV21, &handle, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(HeldSet(FindCardContext(handle.c_str())), Slice(card_, 404, 404));
  EXPECT_EQ(OpenedFromCache.load(), 0);
  hold.Release();
  EXPECT_EQ(Cache(0, 808), before);
  EXPECT_EQ(LastError.load(), Untouched);
}

TEST_F(OpenTest, NullHandleBufferIsRefusedWithSixteenAndOneLine) {
  for (const OpenForm& f : Forms) {
    SCOPED_TRACE(f.name);
    const uint64_t requests = bus_.Requests();
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.open(nullptr), QuorErrAlloc);
    EXPECT_EQ(Lines(testing::internal::GetCapturedStdout()), 1);
    EXPECT_EQ(LastError.load(), Untouched);
    EXPECT_EQ(bus_.Requests(), requests);
  }
}

}  // namespace
