// The machine-wide card lock as a scoped holder: every card transfer, and the whole key-set read
// of an open, runs while one is alive, so the mailbox words of two clients (threads or
// processes) never interleave on the one card. Holders nest within a thread.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace cardapi {

// Longest wait for the lock while it does not change hands (Windows: longest wait in all). On
// POSIX waiters are served in turn, so a wait behind N - 1 holders that each pass the lock on
// lasts their N - 1 holds (an open that reads the card holds it about 0.2 s through the
// simulator: about 3 s behind fifteen), at worst just under N - 1 times this. A holder that dies
// releases the lock at once.
constexpr uint32_t CardLockTimeoutMs = 30000;

class CardLockHolder {
 public:
  explicit CardLockHolder(uint32_t timeoutMs = CardLockTimeoutMs)
      : held_(platform::CardLockAcquire(timeoutMs) == 1) {}
  ~CardLockHolder() {
    if (held_) platform::CardLockRelease();
  }
  CardLockHolder(const CardLockHolder&) = delete;
  CardLockHolder& operator=(const CardLockHolder&) = delete;

  // False when the lock could not be had in time; the card must not be touched then.
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace cardapi
