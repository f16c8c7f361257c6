#include "service/card_lock_queue.h"

#include "platform/posix/device_wire.h"

CardLockQueue::Entry* CardLockQueue::Find(int client) {
  for (Entry& entry : queue_) {
    if (entry.client == client) return &entry;
  }
  return nullptr;
}

bool CardLockQueue::Take(int client, uint32_t seen, Clock::time_point now, Answer* answer) {
  Entry* entry = Find(client);
  const bool askedBefore = entry != nullptr;
  if (entry == nullptr) {
    queue_.push_back({client, false, 0, now});
    entry = &queue_.back();
    if (queue_.size() == 1) ++grants_;  // a free lock is granted at once
  }
  entry->waiting = false;
  const bool held = entry == &queue_.front();
  if (held || !askedBefore || grants_ != seen) {
    *answer = {client, held ? KvtLockHeld : KvtLockQueued, grants_};
    return true;
  }
  entry->waiting = true;
  entry->seen = seen;
  entry->answerBy = now + std::chrono::milliseconds(KvtWireLockSliceMs);
  return false;
}

void CardLockQueue::Give(int client) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->client != client) continue;
    const bool held = it == queue_.begin();
    queue_.erase(it);
    if (held && !queue_.empty()) ++grants_;  // handed to the next in turn
    return;
  }
}

std::vector<CardLockQueue::Answer> CardLockQueue::DueAnswers(Clock::time_point now) {
  std::vector<Answer> due;
  for (Entry& entry : queue_) {
    if (!entry.waiting) continue;
    const bool held = &entry == &queue_.front();
    if (held || entry.seen != grants_ || now >= entry.answerBy) {
      entry.waiting = false;
      due.push_back({entry.client, held ? KvtLockHeld : KvtLockQueued, grants_});
    }
  }
  return due;
}

bool CardLockQueue::Waiting(int client) const {
  for (const Entry& entry : queue_) {
    if (entry.client == client) return entry.waiting;
  }
  return false;
}

int CardLockQueue::MsToNextSliceEnd(Clock::time_point now) const {
  int soonest = -1;
  for (const Entry& entry : queue_) {
    if (!entry.waiting) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.answerBy - now).count();
    int ms = left < 0 ? 0 : static_cast<int>(left);
    if (soonest < 0 || ms < soonest) soonest = ms;
  }
  return soonest;
}
