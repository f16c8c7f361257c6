// Many processes on one card served by a real kvtcard service: opens at the same moment, a
// service that is stopped or killed under them, and clients that die in the middle of a
// transfer. Every figure printed is for the closing notes, not a timing assertion.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "tests/ipc_names.h"
#include "tests/mailbox_helpers.h"
#include "tests/sim_machine.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

std::string Text(int who, int round) {
  std::string text = "process " + std::to_string(who) + " round " + std::to_string(round) + ": ";
  for (int i = 0; i < 40; ++i) text += std::to_string(i * who + round) + " ";
  return text;
}

// Sixteen processes started together: the first eight each with a key cache of its own, the
// other eight sharing one. Each opens both key sets in turn and seals; without the card lock the
// mailbox words of their transfers interleave and every open loads a mixture of key bytes.
TEST(CardStress, SixteenProcessesOpenAndSealAtOnceWithoutAFailure) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  IsolatedIpcNames names("stress");
  constexpr int OwnCaches = 8, SharedCache = 8, Rounds = 2;
  const Bytes& card = machine.card();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  Report report;
  std::vector<pid_t> children;
  for (int who = 0; who < OwnCaches + SharedCache; ++who) {
    children.push_back(SpawnChild([&, who] {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // end of file: everyone starts now
      int failures = 0;
      for (int round = 0; round < Rounds; ++round) {
        std::string why = RoundTrip(1 + (who + round) % 2, card, Text(who, round));
        if (!why.empty()) {
          ++failures;
          report.Write("process " + std::to_string(who) + ": " + why);
        }
      }
      // Whatever the other sharers wrote meanwhile, the cache holds the card's bytes.
      Bytes cached(808);
      if (ReadKeyCache(cached.data(), 0, 808) != 0 ||
          !std::equal(cached.begin(), cached.end(), card.begin())) {
        ++failures;
        report.Write("process " + std::to_string(who) + ": the key cache is not the card's");
      }
      return failures;
    }));
  }
  close(go[0]);
  const auto start = std::chrono::steady_clock::now();
  close(go[1]);
  int failures = 0;
  for (pid_t child : children) {
    int status = ReapChild(child);
    EXPECT_GE(status, 0) << "a process did not end";
    failures += status;
  }
  const double ms = MsSince(start);
  EXPECT_EQ(failures, 0) << report.Collect();
  std::printf(
      "stress: %d processes x %d rounds (open, seal, open sealed, close): %d failures, "
      "%.0f ms\n",
      OwnCaches + SharedCache, Rounds, failures, ms);
}

// A stopped service answers nothing: the open gives up after the request time-out with the code
// of the item it was reading, instead of hanging, and once the service goes on, so does the card.
TEST(CardService, StoppedServiceMakesAnOpenReturnAfterTheRequestTimeOut) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start(20));  // slow enough that the stop lands inside the read
  IsolatedIpcNames names("stress-stop");
  Report report;
  pid_t child = SpawnChild([&] {
    report.Byte('r');
    auto start = std::chrono::steady_clock::now();
    char handle[QUOR_HANDLE_SIZE];
    int32_t rc = QuorOpenCardV21(handle);
    report.Write(std::to_string(rc) + " " + std::to_string(static_cast<long>(MsSince(start))));
    return 0;
  });
  char c;
  ASSERT_EQ(read(report.fds[0], &c, 1), 1);
  usleep(200000);
  machine.daemon().Signal(SIGSTOP);
  int status = ReapChild(child, 60000);
  machine.daemon().Signal(SIGCONT);
  ASSERT_EQ(status, 0) << "the open did not return";
  std::string text = report.Collect();
  int rc = -1;
  long ms = -1;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %ld", &rc, &ms), 2) << text;
  EXPECT_TRUE(rc == QuorErrSignedToken || rc == QuorErrKeyItem) << rc;
  // It cannot fail before one request has waited out the default 5 s; the upper bound only
  // catches a wait that is not bounded at all.
  EXPECT_GE(ms, 5000 - 50);
  EXPECT_LT(ms, 30000);
  std::printf("stopped service: open returned %d after %ld ms\n", rc, ms);

  EXPECT_EQ(
      ReapChild(SpawnChild([&] { return RoundTrip(1, machine.card(), "go on").empty() ? 0 : 1; })),
      0);
}

// A card that takes a mailbox word only after a million status polls (about 25 s through the
// service): each wait gives up after its 2 s, so the open fails with the code of its first item
// at once instead of spinning through the polls (90 million of them would be 40 minutes).
TEST(CardService, MailboxWaitGivesUpAfterItsTimeNotItsPolls) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start(1000000));
  IsolatedIpcNames names("stress-wait");
  Report report;
  pid_t child = SpawnChild([&] {
    auto start = std::chrono::steady_clock::now();
    char handle[QUOR_HANDLE_SIZE];
    int32_t rc = QuorOpenCardV21(handle);
    report.Write(std::to_string(rc) + " " + std::to_string(static_cast<long>(MsSince(start))));
    return 0;
  });
  ASSERT_EQ(ReapChild(child, 60000), 0) << "the open did not return";
  int rc = -1;
  long ms = -1;
  std::string text = report.Collect();
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %ld", &rc, &ms), 2) << text;
  EXPECT_EQ(rc, QuorErrSignedToken);
  EXPECT_GE(ms, static_cast<long>(cardapi::MailboxWaitTimeoutMs) - 50);
  EXPECT_LT(ms, 20000);
  std::printf("unanswered mailbox: open returned %d after %ld ms\n", rc, ms);
}

// The service killed while opens run: every caller returns with a code, and the service started
// again on the same image serves the same card.
TEST(CardService, KilledServiceLetsEveryCallerReturnAndARestartServesTheSameCard) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  IsolatedIpcNames names("stress-kill");
  const Bytes& card = machine.card();
  std::vector<pid_t> children;
  for (int who = 0; who < 8; ++who) {
    children.push_back(SpawnChild([&, who] {
      for (int round = 0; round < 100; ++round) {
        if (!RoundTrip(1 + who % 2, card, Text(who, round)).empty()) return 0;
      }
      return 1;  // the service should have been killed long before
    }));
  }
  usleep(400000);
  EXPECT_EQ(machine.daemon().Stop(SIGKILL), 128 + SIGKILL);
  for (pid_t child : children) EXPECT_EQ(ReapChild(child, 60000), 0);

  ASSERT_TRUE(machine.Start());
  EXPECT_EQ(vectors::ReadFile(machine.image()), card);
  for (int set : {1, 2}) {
    EXPECT_EQ(ReapChild(SpawnChild([&] { return RoundTrip(set, card, "after").empty() ? 0 : 1; })),
              0)
        << set;
  }
}

// The bytes of `count` at `address` read through a context of this process.
Bytes ReadThrough(const char* handle, uint16_t address, int32_t count, int32_t* rc) {
  Bytes bytes(static_cast<size_t>(count), 0xEE);
  *rc = ReadCardMemory(handle, bytes.data(), address, count);
  return bytes;
}

Bytes Slice(const Bytes& card, size_t at, size_t n) {
  return Bytes(card.begin() + at, card.begin() + at + n);
}

// A client that dies between its address word and fetching the reply leaves that reply in the
// incoming mailbox; the next transfer must not take it for its own first byte. This process
// keeps a connection open throughout, so the service never resets the mailbox behind our back.
TEST(CardService, ClientKilledInTheMiddleOfATransferDoesNotSkewTheNext) {
  SimMachine machine;
  ASSERT_TRUE(machine.Start());
  const Bytes& card = machine.card();
  char handle[QUOR_HANDLE_SIZE];
  CardContext* context = CreateCardContext(handle);
  ASSERT_NE(context, nullptr);
  context->device = platform::DeviceOpen();
  ASSERT_NE(context->device, platform::InvalidDevice);

  // Exactly where it hurts: the reply to address 300 waits when the client dies.
  pid_t child = SpawnChild([] {
    platform::Device device = platform::DeviceOpen();
    if (PollsUntil(device, REG_STATUS_OUT, false) < 0 ||
        !WriteWord(device, REG_OUT_MAILBOX, CMD_READ) ||
        PollsUntil(device, REG_STATUS_OUT, false) < 0 || !WriteWord(device, REG_OUT_MAILBOX, 300) ||
        PollsUntil(device, REG_STATUS_IN, true) < 0) {
      return 1;
    }
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(ReapChild(child), 128 + SIGKILL);
  int32_t rc = -1;
  EXPECT_EQ(ReadThrough(handle, 0, 16, &rc), Slice(card, 0, 16));
  EXPECT_EQ(rc, 0);

  // Anywhere else: clients reading the card killed at random moments.
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t reader = SpawnChild([] {
      char own[QUOR_HANDLE_SIZE];
      CardContext* c = CreateCardContext(own);
      c->device = platform::DeviceOpen();
      uint8_t bytes[64];
      for (;;) ReadCardMemory(own, bytes, 1000, 64);
      return 0;
    });
    usleep(2000 + random() % 40000);
    kill(reader, SIGKILL);
    EXPECT_EQ(ReapChild(reader), 128 + SIGKILL);
    uint16_t at = static_cast<uint16_t>(random() % (4096 - 32));
    EXPECT_EQ(ReadThrough(handle, at, 32, &rc), Slice(card, at, 32)) << "at " << at;
    EXPECT_EQ(rc, 0);
  }
  QuorCloseCardV21(handle);
}

TEST(DeviceClient, RequestTimeOutComesFromTheEnvironmentWithinItsBounds) {
  struct Case {
    const char* value;  // nullptr: unset
    uint32_t expected;
  };
  const Case cases[] = {{nullptr, 5000},
                        {"250", 250},
                        {"1", 1},
                        {"3600000", 3600000},
                        {"0", 5000},
                        {"3600001", 5000},
                        {"-5", 5000},
                        {"12ms", 5000},
                        {"", 5000},
                        {" 100", 5000},
                        {"99999999999999999999", 5000}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KVTDEV_TIMEOUT_MS");
    } else {
      setenv("KVTDEV_TIMEOUT_MS", c.value, 1);
    }
    EXPECT_EQ(KvtDevRequestTimeoutMs(), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("KVTDEV_TIMEOUT_MS");
}

}  // namespace
