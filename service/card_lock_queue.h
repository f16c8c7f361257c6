// The card lock as the driver service keeps it for its connections (KvtWireLockTake and
// KvtWireLockGive, platform/posix/device_wire.h). It owns no socket: the service tells it about
// requests and closed connections, and sends the answers it says are due.
//
// Invariants: the first of the queue holds the lock and the others wait in the order they asked;
// every time the lock goes to a connection the grant count moves, so waiters can tell a lock that
// changes hands from one that is kept; a waiting take request is answered within its slice.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

class CardLockQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // A take request's answer: the state (KvtLockHeld or KvtLockQueued) and the grant count.
  struct Answer {
    int client;
    uint8_t state;
    uint32_t grants;
  };

  // A take request from `client`, which saw `seen` grants last. True with `*answer` when it is
  // answered at once (the client's first take is); false when it waits, for DueAnswers().
  bool Take(int client, uint32_t seen, Clock::time_point now, Answer* answer);

  // A give request, or the connection closing: the client's hold, or its place in the queue and
  // a waiting take request, goes. The next in the queue holds the lock then.
  void Give(int client);

  // The waiting take requests to be answered at `now`: their client holds the lock, the grant
  // count differs from what they saw, or their slice has ended. They wait no longer.
  std::vector<Answer> DueAnswers(Clock::time_point now);

  // True while a take request of `client` waits for its answer.
  bool Waiting(int client) const;

  // Milliseconds until the first slice of a waiting take request ends; -1 when none waits.
  int MsToNextSliceEnd(Clock::time_point now) const;

 private:
  struct Entry {
    int client;
    bool waiting;  // a take request of it awaits its answer
    uint32_t seen;
    Clock::time_point answerBy;
  };
  Entry* Find(int client);

  std::deque<Entry> queue_;  // the holder first, then the waiters in turn
  uint32_t grants_ = 0;
};
