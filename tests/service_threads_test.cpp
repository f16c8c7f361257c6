// The driver service takes connections in on several door threads and carries out requests on
// one card thread: many processes opening at once, from the kept cache and with card transfers
// between, all get the card's bytes; connections that wait before their first request or end
// without one are served or let go; and the share of connections is whole again afterwards, so
// no door or card thread lost or kept a count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/child_process.h"
#include "tests/held_connections.h"
#include "tests/sim_machine.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// Descriptors of the service under test: a share of 96 connections, 72 for one user.
constexpr rlim_t ServiceFiles = 64 + 96;

// Connections the service takes now; with `expected` 0 or more, waiting up to 5 s for that count
// (the service sees the end of connections closed before a moment later). The last count seen.
int ConnectionsTaken(const std::string& socket, int expected) {
  int taken = -1;
  for (int i = 0; i < 100; ++i) {
    std::vector<int> held;
    taken = HoldAllConnections(socket, &held);
    for (int fd : held) close(fd);
    if (expected < 0 || taken == expected) break;
    usleep(50000);
  }
  return taken;
}

// Rounds of one opening process: opens of both key sets from the kept cache, every context
// checked against the card, and every eighth round a transfer of 4 card bytes. The wrong or
// failed ones, at most 100.
int OpeningRounds(const Bytes& card, int who, int rounds) {
  int wrong = 0;
  for (int round = 0; round < rounds && wrong < 100; ++round) {
    const int set = 1 + (who + round) % 2;
    char handle[QUOR_HANDLE_SIZE] = {};
    OpenedFromCache.store(0);
    const int32_t rc = set == 2 ? N_QuorOpenCardV21(handle) : QuorOpenCardV21(handle);
    const CardContext* context = FindCardContext(handle);
    const uint8_t* own = card.data() + (set == 2 ? 404 : 0);
    if (rc != 0 || OpenedFromCache.load() != 1 || context == nullptr ||
        std::memcmp(context->signedToken, own, 128) != 0 ||
        std::memcmp(context->messageKey, own + 128, 16) != 0 ||
        std::memcmp(&context->tokenKey, own + 144, 260) != 0) {
      ++wrong;
    }
    if (rc == 0 && round % 8 == 0) {
      const uint16_t address = static_cast<uint16_t>((who * 811 + round * 37) % 4092);
      uint8_t bytes[4] = {};
      if (ReadCardMemory(handle, bytes, address, 4) != 0 ||
          std::memcmp(bytes, card.data() + address, 4) != 0) {
        ++wrong;
      }
    }
    QuorCloseCardV21(handle);
  }
  return wrong;
}

// Connections that ask only a moment after connecting (after the door's first look, before its
// second), or later than the second look (a door watches them), or end without asking: each
// asking one is answered. The failed ones.
int LateConnections(const std::string& socket, int count) {
  using Clock = std::chrono::steady_clock;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectTo(socket);
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (i % 4 < 2) {
      const auto until = Clock::now() + std::chrono::microseconds(20);
      while (Clock::now() < until) {
      }
    } else {
      usleep(2000);
    }
    if (i % 2 == 0 && AskStatus(fd) != 1) ++failed;
    close(fd);
  }
  return failed;
}

TEST(ServiceThreadsTest, ManyProcessesAtOnceGetTheCardsBytesAndTheShareIsWholeAfterwards) {
  SimMachine machine;
  machine.daemon().SetFileLimit(ServiceFiles);
  ASSERT_TRUE(machine.Start());
  const std::string socket = machine.dir() + "/card.sock";
  const Bytes& card = machine.card();
  // This process keeps the cache filled and marked for the others (it stays a member).
  char handle[QUOR_HANDLE_SIZE];
  ASSERT_EQ(QuorOpenCardV21(handle), 0);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);
  QuorCloseCardV21(handle);

  const int before = ConnectionsTaken(socket, -1);
  ASSERT_GT(before, 40) << "the service's share is too small for the processes below";
  // The service sees the end of those connections a moment later (microseconds); the processes
  // below must not find the share still taken.
  usleep(200000);

  constexpr int Openers = 8, Rounds = 400, Late = 200;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int who = 0; who <= Openers; ++who) {
    children.push_back(Spawn(
        [&, who] {
          close(go[1]);
          char c;
          (void)!read(go[0], &c, 1);  // end of file: everyone starts now
          return who == Openers ? LateConnections(socket, Late) : OpeningRounds(card, who, Rounds);
        },
        /*cleanExit=*/true));
  }
  close(go[0]);
  close(go[1]);
  const ChildrenReport reaped = ReapAll(children);
  EXPECT_EQ(reaped.unended, 0) << "processes that did not end by themselves";
  const int wrong = reaped.wrong;
  EXPECT_EQ(wrong, 0) << "opens, card transfers or late connections that failed or got "
                         "anything but the card's bytes";
  std::printf("%d processes x %d opens and %d late connections: %d wrong\n", Openers, Rounds, Late,
              wrong);
  // Every connection above has ended, and every count with it.
  EXPECT_EQ(ConnectionsTaken(socket, before), before);
}

}  // namespace
