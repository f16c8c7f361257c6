// Threads of one process on one card: opens at the same moment against a real kvtcard service,
// the card lock's recursion and exclusion between threads, and handle lookups racing creation.
// Every test here uses threads (ctest label "threads").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cardapi/card_lock.h"
#include "cardapi/context.h"
#include "platform/platform.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/sim_machine.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

TEST(CardThreads, EightThreadsOpenAndSealAtOnceWithoutAFailure) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  IsolatedIpcNames names("threads");
  constexpr int Threads = 8, Rounds = 3;
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::string> why(Threads);
  std::vector<std::thread> threads;
  for (int who = 0; who < Threads; ++who) {
    threads.emplace_back([&, who] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < Rounds; ++round) {
        std::string text = "thread " + std::to_string(who) + " round " + std::to_string(round);
        std::string failed = RoundTrip(1 + (who + round) % 2, machine.card(), text);
        if (!failed.empty()) {
          ++failures;
          why[who] = failed;
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double ms = MsSince(start);
  for (int who = 0; who < Threads; ++who) EXPECT_EQ(why[who], "") << "thread " << who;
  std::printf(
      "stress: %d threads x %d rounds (open, seal, open sealed, close): %d failures, "
      "%.0f ms\n",
      Threads, Rounds, failures.load(), ms);
}

// Like a Windows mutex: the owner may take it again and must give it back as often; no other
// thread gets it meanwhile, and a thread cannot give back what it does not hold.
TEST(CardThreads, CardLockIsRecursiveForItsOwnerAndExcludesOtherThreads) {
  SimMachine machine;  // its service keeps the lock
  ASSERT_TRUE(machine.Start());
  auto tryElsewhere = [](uint32_t waitMs) {
    int got = -1;
    std::thread other([&] {
      got = platform::CardLockAcquire(waitMs);
      if (got == 1) platform::CardLockRelease();
    });
    other.join();
    return got;
  };
  ASSERT_EQ(platform::CardLockAcquire(1000), 1);
  {
    CardLockHolder nested;
    EXPECT_TRUE(nested.held());
    EXPECT_EQ(tryElsewhere(50), 0);
  }
  EXPECT_EQ(tryElsewhere(50), 0);                           // one hold is still ours
  std::thread([] { platform::CardLockRelease(); }).join();  // not the other thread's to give back
  EXPECT_EQ(tryElsewhere(50), 0);
  platform::CardLockRelease();
  EXPECT_EQ(tryElsewhere(1000), 1);

  // A waiter gets the lock as soon as the holder lets go, within its wait.
  ASSERT_EQ(platform::CardLockAcquire(1000), 1);
  std::atomic<int> waited{-1};
  std::thread waiter([&] {
    waited = platform::CardLockAcquire(10000);
    if (waited == 1) platform::CardLockRelease();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waited.load(), -1);
  platform::CardLockRelease();
  waiter.join();
  EXPECT_EQ(waited.load(), 1);
}

// Many threads taking and giving back the lock around a shared counter that is not atomic: the
// lock alone keeps the increments whole, and nested holds change nothing.
TEST(CardThreads, CardLockSerializesThreadsThroughTheService) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  constexpr int Threads = 8, Holds = 300;
  long counter = 0;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < Holds; ++i) {
        CardLockHolder outer;
        CardLockHolder inner;
        if (!outer.held() || !inner.held()) {
          ++refused;
          continue;
        }
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(counter, static_cast<long>(Threads) * Holds);
}

// The time-out of a thread's wait, like a process's, runs while the lock does not change hands.
// Two threads pass the lock back and forth for three time-outs, each hold two thirds of one; a
// third thread asks with that short time-out while one holds and the other waits, so its turn
// comes after both holds, past its time-out, and it still gets the lock. The test bus keeps the
// card in this process, so the in-process guard alone is the lock.
TEST(CardThreads, WaitOutlastsItsTimeOutWhileThreadsHandTheLockOn) {
  TestBus bus;
  constexpr int TimeoutMs = 600, HoldMs = 400;
  std::atomic<bool> thirdAsks{false};
  std::atomic<int> holds{0}, refused{0};
  const auto start = std::chrono::steady_clock::now();
  auto passer = [&] {
    while (MsSince(start) < 3 * TimeoutMs) {
      CardLockHolder lock(10000);
      if (!lock.held()) {
        ++refused;
        return;
      }
      if (++holds == 1) {
        while (!thirdAsks.load()) std::this_thread::yield();  // the third asks during this hold
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(HoldMs));
    }
  };
  std::thread first(passer);
  while (holds.load() == 0) std::this_thread::yield();
  std::thread second(passer);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // waiting behind the first
  int got = -1;
  double waited = 0;
  std::thread third([&] {
    thirdAsks.store(true);
    const auto asked = std::chrono::steady_clock::now();
    got = platform::CardLockAcquire(TimeoutMs);
    waited = MsSince(asked);
    if (got == 1) platform::CardLockRelease();
  });
  third.join();
  first.join();
  second.join();
  EXPECT_EQ(got, 1);
  EXPECT_GT(waited, TimeoutMs) << "its turn came within its time-out: the test proves nothing";
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GE(holds.load(), 4);
}

// A context is initialized before its handle can be looked up: a thread that finds the newest
// handle while it is being created never sees the record's bytes before the zero fill (a fresh
// context holds the invalid device, fresh memory does not). Contexts stay open until the end,
// so nothing found is freed under the looker.
TEST(CardThreads, LookupNeverSeesAContextBeforeItIsInitialized) {
  constexpr int Contexts = 20000;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> newest{0};
  std::atomic<int> uninitialized{0}, found{0};
  std::thread looker([&] {
    char text[QUOR_HANDLE_SIZE];
    while (!done.load()) {
      std::snprintf(text, sizeof text, "%08x", newest.load() + 1);
      if (const CardContext* context = FindCardContext(text)) {
        ++found;
        if (context->device != platform::InvalidDevice || context->opened != 0) ++uninitialized;
      }
    }
  });
  std::vector<std::string> handles;
  for (int i = 0; i < Contexts; ++i) {
    char handle[QUOR_HANDLE_SIZE];
    ASSERT_NE(CreateCardContext(handle), nullptr);
    newest.store(ParseCardHandle(handle));
    handles.push_back(handle);
  }
  done.store(true);
  looker.join();
  for (const std::string& handle : handles) QuorCloseCardV21(handle.c_str());
  EXPECT_EQ(uninitialized.load(), 0) << "of " << found.load() << " lookups that found one";
}

}  // namespace
