// The direct port: a context's port base, the nibble handshake in both directions and writing
// card memory with CMD_DIRECT_WRITE under the card lock.
#include "cardapi/direct_port.h"

#include <chrono>
#include <cstdint>

#include "cardapi/card_checks.h"
#include "cardapi/card_lock.h"
#include "cardapi/context.h"
#include "platform/platform.h"

namespace cardapi {

namespace {

// Reads the port until the card's line shows `high`: false after DirectHandshakeReads reads or
// DirectHandshakeTimeoutMs, whichever comes first. Each read is a fresh port input.
bool WaitLine(uint16_t port, bool high) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(DirectHandshakeTimeoutMs);
  for (int32_t reads = 1; reads <= DirectHandshakeReads; ++reads) {
    if (((platform::PortIn(port) & DIRECT_LINE) != 0) == high) return true;
    // The clock is read every few reads only: in-process a read costs less than reading it.
    if (reads % 64 == 0 && Clock::now() >= deadline) return false;
  }
  return false;
}

// The port base of the handle's context. A handle naming no context, or a context that has no
// base yet, is refused before anything reaches a port: port 0 is no card's.
int32_t ContextPort(const char* handle, uint16_t* port) {
  CardContext* context = FindCardContext(handle);
  if (context == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrNullHandle;
  }
  if (context->portBase == 0) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  *port = context->portBase;
  return QuorOk;
}

}  // namespace

uint16_t DefaultPortBase() { return DefaultPortBaseValue; }

int32_t SetCardPortBase(const char* handle, uint16_t base) {
  CardContext* context = nullptr;
  if (int32_t refused = OpenedContext(handle, &context)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  if (IsKnownPortBase(base) != 1) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  context->portBase = base;
  return QuorOk;
}

void DirectPortSetBit6(uint16_t port) { platform::PortOut(port, DIRECT_RESET); }

void DirectPortClearAll(uint16_t port) { platform::PortOut(port, 0x00); }

int32_t DirectSendByte(const char* handle, uint8_t byte) {
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) return refused;
  const uint8_t nibbles[2] = {static_cast<uint8_t>(byte & DIRECT_NIBBLE_MASK),
                              static_cast<uint8_t>(byte >> 4)};
  for (uint8_t nibble : nibbles) {
    if (!WaitLine(port, false)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    platform::PortOut(port, static_cast<uint8_t>(nibble | DIRECT_STROBE));
    if (!WaitLine(port, true)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    platform::PortOut(port, nibble);
  }
  if (!WaitLine(port, false)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrHandshake);
  }
  return QuorOk;
}

int32_t DirectReceiveByte(const char* handle, uint8_t* byte) {
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) return refused;
  uint8_t nibbles[2] = {};
  for (uint8_t& nibble : nibbles) {
    if (!WaitLine(port, true)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    nibble = platform::PortIn(port) & DIRECT_NIBBLE_MASK;
    platform::PortOut(port, DIRECT_ACK);
    if (!WaitLine(port, false)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    platform::PortOut(port, 0x00);
  }
  if (byte != nullptr) *byte = static_cast<uint8_t>(nibbles[0] | nibbles[1] << 4);
  return QuorOk;
}

int32_t DirectWriteMemory(const char* handle, const uint8_t* source, int32_t count,
                          int32_t address) {
  if (address < 0 || static_cast<int64_t>(address) + count > CardMemorySize) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  if (count <= 0) return QuorOk;
  // Whether the key set came from the key cache says nothing about the card: the bytes go to
  // the card through the port in either case.
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  uint16_t at = static_cast<uint16_t>(address);
  for (int32_t i = 0; i < count; ++i, ++at) {
    const uint8_t bytes[4] = {CMD_DIRECT_WRITE, static_cast<uint8_t>(at & 0xFF),
                              static_cast<uint8_t>(at >> 8), source[i]};
    for (uint8_t b : bytes) {
      if (int32_t rc = DirectSendByte(handle, b)) {
        QUOR_DIAGNOSTIC();
        return rc;
      }
    }
    // No reply comes to a write: the pause is the card's time to store the byte.
    platform::Sleep(DirectWriteSettleMs);
  }
  return QuorOk;
}

}  // namespace cardapi
