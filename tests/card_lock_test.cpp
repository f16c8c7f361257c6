// The card lock between processes on one card served by a real kvtcard service: one lock for the
// card whatever path reaches its socket, waiters served in turn, a wait that gives up only once
// the lock stops changing hands, and holders that are stopped or killed. The timing bounds are
// generous, there to catch a lock that is unfair or unbounded rather than a slow machine; the
// figures printed are for the closing notes.
#include "cardapi/card_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "tests/sim_machine.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// The two key sets, as an open reads them.
constexpr int32_t KeySetBytes = 808;

// A card context of this process on the service's device.
class OwnCard {
 public:
  OwnCard() {
    CardContext* context = CreateCardContext(handle_);
    if (context != nullptr) {
      context->device = platform::DeviceOpen();
      ok_ = context->device != platform::InvalidDevice;
    }
  }
  ~OwnCard() { QuorCloseCardV21(handle_); }
  bool ok() const { return ok_; }

  // True when the key sets read now are the card's.
  bool ReadsKeySets(const Bytes& card) {
    Bytes bytes(KeySetBytes, 0xEE);
    return ReadCardMemory(handle_, bytes.data(), 0, KeySetBytes) == 0 &&
           std::equal(bytes.begin(), bytes.end(), card.begin());
  }

 private:
  char handle_[QUOR_HANDLE_SIZE] = {};
  bool ok_ = false;
};

// Waits for the one byte a child sends once it is where the test wants it.
char ReadyByte(Report& report) {
  char c = 0;
  return read(report.fds[0], &c, 1) == 1 ? c : 0;
}

// Takes the lock with `timeoutMs` and gives it back; "rc ms" of the take.
std::string TimedTake(uint32_t timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  int rc = platform::CardLockAcquire(timeoutMs);
  const long ms = static_cast<long>(MsSince(start));
  if (rc == 1) platform::CardLockRelease();
  return std::to_string(rc) + " " + std::to_string(ms);
}

// Kills a child when the test ends, also when it ends early: a stopped holder would stay.
struct KillAtEnd {
  pid_t pid;
  ~KillAtEnd() {
    if (kill(pid, SIGKILL) == 0) ReapChild(pid);
  }
};

// A process that takes the lock, says so with 'h' (or 'r' when refused), keeps it for `holdMs`
// (for ever when negative) and exits.
pid_t Holder(Report& report, int holdMs) {
  return SpawnChild([&report, holdMs] {
    if (platform::CardLockAcquire(10000) != 1) {
      report.Byte('r');
      return 1;
    }
    report.Byte('h');
    if (holdMs < 0) {
      for (;;) pause();
    }
    usleep(static_cast<useconds_t>(holdMs) * 1000);
    platform::CardLockRelease();
    return 0;
  });
}

// Processes started at once, each reading the two key sets a few times, every read under a hold
// of its own taken the way an open takes it. Waits are served in turn, so none waits much longer
// than the holds of everyone else once (the queue's fair share); a lock taken by polling lets a
// few processes through again and again while others wait many times that. The figures are
// printed; QUOR_FAIRNESS_PROCESSES sets the number of processes (16 by default).
TEST(CardLockQueue, ProcessesReadingTheCardAtOnceAreServedInTurn) {
  const char* wanted = std::getenv("QUOR_FAIRNESS_PROCESSES");
  const int processes = wanted != nullptr && std::atoi(wanted) > 1 ? std::atoi(wanted) : 16;
  constexpr int Rounds = 3;
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  const Bytes& card = machine.card();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  Report report;
  std::vector<pid_t> children;
  for (int who = 0; who < processes; ++who) {
    children.push_back(SpawnChild([&] {
      close(go[1]);
      OwnCard own;
      char c;
      (void)!read(go[0], &c, 1);  // end of file: everyone starts now
      for (int round = 0; round < Rounds; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        CardLockHolder lock;
        const double wait = MsSince(asked);
        const auto got = std::chrono::steady_clock::now();
        const bool ok = lock.held() && own.ok() && own.ReadsKeySets(card);
        report.Write(std::to_string(wait) + " " + std::to_string(MsSince(got)) + " " +
                     (ok ? "1" : "0"));
      }
      return 0;
    }));
  }
  close(go[0]);
  close(go[1]);
  for (pid_t child : children) EXPECT_EQ(ReapChild(child), 0);

  std::istringstream lines(report.Collect());
  std::vector<double> waits;
  double held = 0;
  int failed = 0;
  double wait = 0, hold = 0;
  int ok = 0;
  while (lines >> wait >> hold >> ok) {
    waits.push_back(wait);
    held += hold;
    failed += ok == 1 ? 0 : 1;
  }
  ASSERT_EQ(waits.size(), static_cast<size_t>(processes * Rounds));
  EXPECT_EQ(failed, 0) << "reads that did not get the lock or the card's bytes";
  std::sort(waits.begin(), waits.end());
  const double oneHold = held / static_cast<double>(waits.size());
  const double fairShare = processes * oneHold;
  std::printf(
      "card lock fairness: %d processes x %d reads of %d bytes, one hold %.0f ms, fair share "
      "%.0f ms: worst wait %.0f ms (%.2f x fair share), median %.0f ms\n",
      processes, Rounds, KeySetBytes, oneHold, fairShare, waits.back(), waits.back() / fairShare,
      waits[waits.size() / 2]);
  EXPECT_LE(waits.back(), 2 * fairShare) << "a read waited more than twice the queue's share";
}

// The lock stays the card's through a symbolic link to the socket: two processes through the
// link and two through the socket read the key sets at once, and no read takes another's reply
// words for its own.
TEST(CardLockQueue, LinkAndSocketShareTheCardsOneLock) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  const std::string link = machine.dir() + "/link.sock";
  ASSERT_EQ(symlink(KvtDevSocketPath().c_str(), link.c_str()), 0);
  const Bytes& card = machine.card();
  std::vector<pid_t> children;
  for (int who = 0; who < 4; ++who) {
    children.push_back(SpawnChild([&, who] {
      if (who < 2) setenv("KVTDEV_SOCKET", link.c_str(), 1);
      OwnCard own;
      if (!own.ok()) return 100;
      int wrong = 0;
      for (int round = 0; round < 6; ++round) wrong += own.ReadsKeySets(card) ? 0 : 1;
      return wrong;
    }));
  }
  for (int who = 0; who < 4; ++who) {
    EXPECT_EQ(ReapChild(children[who]), 0) << "reads of process " << who << " that went wrong";
  }
}

// The time-out runs while the lock does not change hands: with four holders ahead that each keep
// it 200 ms, a waiter whose time-out is 300 ms waits its turn and gets it.
TEST(CardLockQueue, WaiterBehindAQueueOfBusyHoldersDoesNotGiveUp) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  Report first, others;
  std::vector<pid_t> holders = {Holder(first, 200)};
  ASSERT_EQ(ReadyByte(first), 'h');
  for (int i = 0; i < 3; ++i) holders.push_back(Holder(others, 200));
  usleep(50000);  // the three are queued behind the first

  const auto start = std::chrono::steady_clock::now();
  const int got = platform::CardLockAcquire(300);
  const double ms = MsSince(start);
  if (got == 1) platform::CardLockRelease();
  for (pid_t holder : holders) EXPECT_EQ(ReapChild(holder), 0);
  EXPECT_EQ(got, 1) << "gave up after " << ms << " ms";
  EXPECT_GT(ms, 300) << "the holders ahead let go early: the wait never outlasted its time-out";
  std::printf("behind 4 holders of 200 ms with a time-out of 300 ms: got the lock after %.0f ms\n",
              ms);
}

// A stopped holder keeps the lock, and it does not change hands: every waiter gives up after its
// time-out, and the device's failure reason says so rather than blame the service. A killed holder
// gives it back with its connection, and a waiter whose time-out is long gets it at once.
TEST(CardLockQueue, StoppedHolderIsGivenUpOnAndAKilledOneReleasesAtOnce) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  Report held;
  pid_t holder = Holder(held, -1);
  KillAtEnd endHolder{holder};
  ASSERT_EQ(ReadyByte(held), 'h');
  kill(holder, SIGSTOP);

  // Not a whole number of the service's 1 s answers: the wait ends inside an unanswered take.
  constexpr long WaitMs = 1500;
  Report gaveUp;
  std::vector<pid_t> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(SpawnChild([&] {
      platform::ClearDeviceFailureReason();
      const std::string took = TimedTake(WaitMs);
      const bool named = std::string(platform::DeviceFailureReason())
                             .find("did not change hands within " + std::to_string(WaitMs) +
                                   " ms") != std::string::npos;
      gaveUp.Write(took + (named ? " 1" : " 0"));
      return 0;
    }));
  }
  for (pid_t waiter : waiters) EXPECT_EQ(ReapChild(waiter, 30000), 0);
  std::istringstream lines(gaveUp.Collect());
  int rc = -1;
  long ms = -1;
  int named = 0;
  int seen = 0;
  while (lines >> rc >> ms >> named) {
    ++seen;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(named, 1) << "the failure reason does not name the card lock's time-out";
    EXPECT_GE(ms, WaitMs - 20);
    EXPECT_LT(ms, WaitMs + 5000) << "a waiter waited far beyond its time-out";
    std::printf("stopped holder: a waiter with a time-out of %ld ms gave up after %ld ms\n", WaitMs,
                ms);
  }
  EXPECT_EQ(seen, 2);

  Report queued, got;
  pid_t waiter = SpawnChild([&] {
    queued.Byte('w');
    got.Write(TimedTake(30000));
    return 0;
  });
  ASSERT_EQ(ReadyByte(queued), 'w');
  usleep(300000);  // waiting at the service
  const auto killed = std::chrono::steady_clock::now();
  kill(holder, SIGKILL);
  EXPECT_EQ(ReapChild(holder), 128 + SIGKILL);
  EXPECT_EQ(ReapChild(waiter, 60000), 0);
  const double afterKill = MsSince(killed);
  ASSERT_EQ(std::sscanf(got.Collect().c_str(), "%d %ld", &rc, &ms), 2);
  EXPECT_EQ(rc, 1);
  EXPECT_LT(afterKill, 5000) << "the next waiter waited out a good part of its 30 s";
  std::printf("killed holder: the next waiter had the lock %.0f ms after the kill\n", afterKill);
}

// A forked child has no part in its parent's hold: giving it back there does nothing, a take
// waits for the parent like any other process's, and the child's end leaves the parent holding.
TEST(CardLockQueue, ForkedChildHasNoPartInItsParentsHold) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  ASSERT_EQ(platform::CardLockAcquire(1000), 1);
  pid_t child = SpawnChild([] {
    platform::CardLockRelease();
    return platform::CardLockAcquire(300) == 0 ? 0 : 1;
  });
  EXPECT_EQ(ReapChild(child), 0) << "the child got the lock its parent holds";
  pid_t other = SpawnChild([] { return platform::CardLockAcquire(300) == 0 ? 0 : 1; });
  EXPECT_EQ(ReapChild(other), 0) << "the child's end gave the parent's hold back";
  Report waiting;
  pid_t next = SpawnChild([&] {
    waiting.Byte('w');
    return platform::CardLockAcquire(10000) == 1 ? 0 : 1;
  });
  ASSERT_EQ(ReadyByte(waiting), 'w');
  platform::CardLockRelease();
  EXPECT_EQ(ReapChild(next), 0);
}

// A forked child that outlives its parent keeps no part of the parent's hold either: it closed
// its copy of the parent's connection to the service, so the parent's death ends the connection
// and the next process has the lock at once, far below the lock's time-out.
TEST(CardLockQueue, HoldEndsWithItsHolderThoughAForkedChildLivesOn) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  Report held;
  pid_t holder = SpawnChild([&held] {
    if (platform::CardLockAcquire(10000) != 1) {
      held.Write("refused");
      return 1;
    }
    int forked[2];
    if (pipe(forked) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      (void)!write(forked[1], "c", 1);  // past the fork, the lock's fork handling done
      for (;;) pause();
    }
    char c = 0;
    (void)!read(forked[0], &c, 1);
    held.Write(std::to_string(child));
    for (;;) pause();
  });
  KillAtEnd endHolder{holder};
  std::string line;
  for (char c = 0; line.size() < 40 && read(held.fds[0], &c, 1) == 1 && c != '\n';) line += c;
  const pid_t child = static_cast<pid_t>(std::atol(line.c_str()));
  ASSERT_GT(child, 0) << line;
  struct KillChild {
    pid_t pid;
    ~KillChild() { kill(pid, SIGKILL); }  // not ours to reap: its parent is the holder
  } endChild{child};

  kill(holder, SIGKILL);
  EXPECT_EQ(ReapChild(holder), 128 + SIGKILL);
  ASSERT_EQ(kill(child, 0), 0) << "the forked child did not live on";
  Report got;
  pid_t next = SpawnChild([&] {
    got.Write(TimedTake(3000));
    return 0;
  });
  EXPECT_EQ(ReapChild(next, 30000), 0);
  int rc = -1;
  long ms = -1;
  ASSERT_EQ(std::sscanf(got.Collect().c_str(), "%d %ld", &rc, &ms), 2);
  EXPECT_EQ(rc, 1) << "the lock stayed held after its holder died";
  EXPECT_LT(ms, 1000);
  std::printf(
      "holder killed, its forked child alive: the next process's take gave %d after %ld ms\n", rc,
      ms);
}

}  // namespace
