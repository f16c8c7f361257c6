// Card memory transfers through the card's mailbox registers: the status waits, the busy delay,
// draining a dead client's stale replies, and the byte-wise reads and writes under the card lock.
#include <chrono>
#include <cstdint>

#include "cardapi/card_checks.h"
#include "cardapi/card_lock.h"
#include "cardapi/cardapi.h"
#include "cardapi/context.h"

namespace cardapi {

void SpinDelay(int32_t count) {
  // Volatile so that every decrement is a real store: the delay gives the card's firmware time
  // between mailbox words and must survive optimisation.
  volatile int32_t counter = count;
  while (counter > 0) counter = counter - 1;
}

namespace {

// Polls `statusRegister` until MAILBOX_FULL_BIT equals `wantFull`. False once the polls or the
// time run out, and at once on a failed status read, whose all-ones result would otherwise pass
// for a status word. Over a socket the polls alone would last about 40 minutes. `waited`, when
// given, receives the number of polls that found the other state.
bool WaitStatus(platform::Device device, uint32_t statusRegister, bool wantFull,
                int32_t* waited = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(MailboxWaitTimeoutMs);
  int32_t counter = MailboxWaitPolls;
  while (--counter != 0) {
    int32_t status = PortDeviceRead(device, 'w', statusRegister);
    if (status == -1) return false;
    if (((status & MAILBOX_FULL_BIT) != 0) == wantFull) {
      if (waited != nullptr) *waited = MailboxWaitPolls - 1 - counter;
      SpinDelay(MailboxSettleSpins);
      return true;
    }
    // The clock is read every few polls only: in-process a poll costs less than reading it.
    if (counter % 64 == 0 && Clock::now() >= deadline) return false;
  }
  return false;
}

bool WaitFree(platform::Device device) { return WaitStatus(device, REG_STATUS_OUT, false); }
bool WaitReply(platform::Device device) { return WaitStatus(device, REG_STATUS_IN, true); }

// Sends one mailbox word once the card has taken the previous one.
bool SendWord(platform::Device device, uint16_t word) {
  return WaitFree(device) && PortDeviceWrite(device, 'w', REG_OUT_MAILBOX, word) == 1;
}

// Run under the card lock before a transfer: a client that died between its address word and
// fetching the reply left that reply in the incoming mailbox, where the next read would take it
// for its own first byte and stay one byte behind to its end. Waiting for the outgoing mailbox
// first lets the card take a word such a client left there; a card that is slow to take a word
// is as slow to answer it, so the incoming mailbox counts as empty only once it has stayed empty
// for one poll more than the card took over the word. False when a register read fails or the
// mailbox does not empty: no reply could be trusted then.
bool DrainStaleReplies(platform::Device device) {
  int32_t takePolls = 0;
  if (!WaitStatus(device, REG_STATUS_OUT, false, &takePolls)) return false;
  int32_t drained = 0, emptyPolls = 0;
  for (;;) {
    int32_t status = PortDeviceRead(device, 'w', REG_STATUS_IN);
    if (status == -1) return false;
    if ((status & MAILBOX_FULL_BIT) == 0) {
      if (++emptyPolls > takePolls) return true;
      continue;
    }
    if (drained == MaxStaleReplies) return false;
    if (PortDeviceRead(device, 'w', REG_IN_MAILBOX) == -1) return false;
    ++drained;
    emptyPolls = 0;
  }
}

}  // namespace

int32_t WaitMailboxFree(const char* handle) {
  CardContext* context = FindCardContext(handle);
  return context != nullptr && WaitFree(context->device) ? 0 : 1;
}

int32_t WaitReplyReady(const char* handle) {
  CardContext* context = FindCardContext(handle);
  return context != nullptr && WaitReply(context->device) ? 0 : 1;
}

namespace {

// One transfer of `count` bytes at `address`, a byte a `step(device, i, at)` under one hold of
// the card lock, with the card's stale replies drained first. Every failure but a refused range
// reports `failure`, the code of the transfer's direction. The range is checked in 64 bits, so
// a count near INT32_MAX does not wrap into a passing sum, and a negative address, which would
// reach below the card's memory once taken as a 16-bit word, is refused.
template <typename Step>
int32_t TransferBytes(const char* handle, int32_t address, int32_t count, int32_t failure,
                      Step step) {
  if (address < 0 || static_cast<int64_t>(address) + count > CardMemorySize) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  if (count <= 0) return QuorOk;
  CardContext* context = FindCardContext(handle);
  if (context == nullptr) return failure;
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return failure;
  }
  platform::Device device = context->device;
  if (!DrainStaleReplies(device)) return failure;
  uint16_t at = static_cast<uint16_t>(address);
  for (int32_t i = 0; i < count; ++i, ++at) {
    if (!step(device, i, at)) return failure;
  }
  return QuorOk;
}

}  // namespace

int32_t ReadCardMemory(const char* handle, uint8_t* destination, uint16_t address, int32_t count) {
  return TransferBytes(
      handle, address, count, QuorErrNotOpened,
      [destination](platform::Device device, int32_t i, uint16_t at) {
        if (!SendWord(device, CMD_READ) || !SendWord(device, at) || !WaitReply(device)) {
          return false;
        }
        int32_t reply = PortDeviceRead(device, 'w', REG_IN_MAILBOX);
        if (reply == -1) return false;
        destination[i] = static_cast<uint8_t>(reply);
        return true;
      });
}

int32_t WriteCardMemory(const char* handle, const uint8_t* source, int32_t count, int32_t address) {
  return TransferBytes(handle, address, count, QuorErrCardWrite,
                       [source](platform::Device device, int32_t i, uint16_t at) {
                         if (!SendWord(device, static_cast<uint16_t>(CMD_WRITE + source[i])) ||
                             !SendWord(device, at)) {
                           return false;
                         }
                         // No reply comes to a write: the pause is the card's time to store
                         // the byte.
                         platform::Sleep(CardWriteSettleMs);
                         return true;
                       });
}

}  // namespace cardapi
