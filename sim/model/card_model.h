// The card's firmware as the host sees it through the mailbox registers of its PCI controller:
// a 4096-byte memory, a one-word outgoing mailbox (host to card), a one-word incoming mailbox
// (card to host) and the two halves of the mailbox status register.
//
// The same sources run in the simulator service, in the in-process test bus and inside the
// emulated backend of the kernel-mode driver, so the model uses nothing of the C or C++ runtime:
// no allocation, no exceptions, no library containers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "cardapi/card_protocol.h"
#include "sim/model/faults.h"

// A first-in first-out queue of at most Limit entries in fixed storage. Pushing onto a full
// queue is the caller's business: the card drops the oldest entry first.
template <typename T, size_t Limit>
class BoundedQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T front() const { return entries_[first_]; }
  void push_back(T entry) {
    if (count_ == Limit) return;
    entries_[(first_ + count_) % Limit] = entry;
    ++count_;
  }
  void pop_front() {
    if (count_ == 0) return;
    first_ = (first_ + 1) % Limit;
    --count_;
  }
  void clear() { first_ = count_ = 0; }

 private:
  T entries_[Limit] = {};
  size_t first_ = 0;
  size_t count_ = 0;
};

class CardModel {
 public:
  // Persists one stored byte before the card counts it as stored; false refuses the store.
  using StoreHook = bool (*)(void* context, uint16_t address, uint8_t value);

  // `latency`: the card takes a written word, and posts a reply, only after this many status
  // polls (reads of either status register); 0 means at once.
  explicit CardModel(int latency = 0);
  ~CardModel();
  CardModel(const CardModel&) = delete;
  CardModel& operator=(const CardModel&) = delete;

  uint8_t* Memory() { return memory_; }
  int Latency() const { return latency_; }

  // `context` is handed to every call of `hook` and must outlive the card (or the next
  // SetStoreHook); a null hook stores without asking.
  void SetStoreHook(StoreHook hook, void* context) {
    storeHook_ = hook;
    storeContext_ = context;
  }
  // The same with a callable `bool (uint16_t address, uint8_t value)`, such as a lambda, kept in
  // the card: small and trivially copyable (it may capture a few pointers or references, whose
  // targets must outlive the card).
  template <typename Callable>
  void SetStoreHook(Callable callable) {
    static_assert(sizeof(Callable) <= sizeof hookStorage_ && alignof(Callable) <= alignof(void*),
                  "a store hook captures a few pointers at most");
    static_assert(std::is_trivially_copyable<Callable>::value &&
                      std::is_trivially_destructible<Callable>::value,
                  "a store hook is kept without a destructor");
    SetStoreHook(
        [](void* context, uint16_t address, uint8_t value) -> bool {
          return (*static_cast<Callable*>(context))(address, value);
        },
        new (hookStorage_) Callable(callable));
  }

  // Stores one byte as any write of the card does, through the store hook: false when the hook
  // refused it (the memory then keeps its old byte) or the address is outside the memory.
  bool Store(uint16_t address, uint8_t value);

  // The faults of this card, its driver and its direct port (sim/model/faults.h).
  CardFaults faults;

  // Empties both mailboxes and forgets commands awaiting their address and replies awaiting the
  // host; the memory stays. The service does this when its last client leaves, so a host that
  // died between a command and its address word does not skew the transfers of later hosts.
  void ResetMailbox();

  // Host-side register accesses. Both return false only when a store hook refused a byte that
  // the access made the card store; the access has otherwise taken place.
  bool ReadRegister(uint16_t offset, uint16_t* value);
  bool WriteRegister(uint16_t offset, uint16_t value);

 private:
  // Advances the card by one status poll.
  bool Poll();
  bool TakeOutWord();
  void QueueReply(uint16_t word);
  void PostReplyIfDue();

  uint8_t memory_[CardMemorySize] = {};
  const int latency_;
  StoreHook storeHook_ = nullptr;
  void* storeContext_ = nullptr;
  alignas(void*) unsigned char hookStorage_[4 * sizeof(void*)];

  bool outFull_ = false;
  uint16_t outWord_ = 0;
  int outPollsLeft_ = 0;

  bool inFull_ = false;
  uint16_t inWord_ = 0;
  int replyPollsLeft_ = 0;

  // The firmware pairs command words with the address words that follow in arrival order, and
  // keeps replies that the host has not fetched yet. Several hosts whose transfers interleave
  // word by word therefore never lose a reply (a lost one would leave a host polling to its
  // time-out), although the data they get may be crossed, as on the real card. Both queues are
  // bounded so that a host that never fetches cannot grow them; beyond the bound the oldest
  // entry is dropped.
  static constexpr size_t QueueLimit = 64;
  BoundedQueue<uint16_t, QueueLimit> pendingCommands_;
  BoundedQueue<uint16_t, QueueLimit> replies_;
};
