// The card layer: control requests to the port-access driver, byte-wise transfers of card memory
// through the card's mailbox registers, and the opens and closes of the card library (declared
// with C linkage in quorcryptapiv21/quorcryptapiv21.h) with their internal variants. Every name
// of the card layer's internal interface is in namespace cardapi; only the exported functions
// are global.
#pragma once
#include <cstdint>

#include "cardapi/card_protocol.h"
#include "platform/platform.h"
#include "platform/port_requests.h"

namespace cardapi {

// How long the library waits on the card; the card simulator does not depend on these.
// Polls of a status register before a wait gives up, and the busy delay after a wait succeeds.
constexpr int32_t MailboxWaitPolls = 90000000;
// ... and the longest time a wait lasts, whichever comes first.
constexpr uint32_t MailboxWaitTimeoutMs = 2000;
// Reply words a transfer takes out of the incoming mailbox before it starts.
constexpr int32_t MaxStaleReplies = 8;
constexpr int32_t MailboxSettleSpins = 9000;
constexpr uint32_t CardWriteSettleMs = 10;

// One register read of width 'b', 'w' or 'd'. The result is taken from as many output bytes as
// the driver reported (1: low 8 bits, 2: low 16, 4: all 32); -1 for another width (nothing
// sent), a failed request or any other byte count.
int32_t PortDeviceRead(platform::Device device, char width, uint32_t port);

// One register write; 1 when the driver carried it out, 0 when it refused or the width is none
// of the three.
int32_t PortDeviceWrite(platform::Device device, char width, uint32_t port, uint32_t value);

// Why this thread's device failed since its last open began, in the system's words ("the
// driver service at /run/KvtDev did not answer within 5000 ms", "no driver service at ... (no
// such socket)"), or "" when no device open or request failed. For the tools' messages: the
// codes and diagnostic lines of a failure are the same whether or not a reason is known.
const char* DeviceFailureReason();

// Wait for the outgoing mailbox to be free / a reply word to wait, at most 89,999,999 status
// polls and at most 2 s. 0 when the condition holds, 1 when it did not come (time-out, failed
// status read, or a handle naming no open context).
int32_t WaitMailboxFree(const char* handle);
int32_t WaitReplyReady(const char* handle);

// Counts down from `count` to 0; a real delay that the compiler cannot drop.
void SpinDelay(int32_t count);

// Byte-wise transfers of card memory. Both fail with 4 (diagnostic line, LastError 4, nothing
// sent) when the transfer would reach outside the 4096 bytes; a count of 0 or less sends nothing
// and succeeds. A transfer runs under the machine-wide card lock and first takes out of the
// incoming mailbox any reply word a dead client left there. A refused request, a failed register
// read or a wait that does not end ends the transfer at once with 15 (read) or 18 (write), with
// no diagnostic line and LastError unchanged; bytes already transferred stay transferred. A
// handle naming no open context fails the same way; a card lock that does not change hands for
// 30 s while the transfer waits for it (Windows: not obtained within 30 s) fails it with a
// diagnostic line. Waiters for the lock are served in turn (POSIX), so behind N - 1 others a
// transfer waits at worst just under (N - 1) x 30 s. A write sleeps 10 ms per byte for the card
// to store it.
// Mind the order, which is the system's own: a read takes the address before the count, a write
// the count before the address.
int32_t ReadCardMemory(const char* handle, uint8_t* destination, uint16_t address, int32_t count);
int32_t WriteCardMemory(const char* handle, const uint8_t* source, int32_t count, int32_t address);

// Loads key set 1 like QuorOpenCardV21, but never writes the key cache: when the marker is
// absent it reads both key sets from the card and keeps set 1. Returns 0, 1, 5, 6 or 16.
int32_t OpenCardWithoutFill(char* handle);

// Reads the three items of key set `set` (1 or 2) from the key cache into the handle's context.
// 0, or 5 (signed token) / 6 (message key, token key) with a diagnostic line and LastError. The
// token key's kept constants are made again however the load ends.
int32_t LoadKeySetFromCache(const char* handle, int32_t set);

}  // namespace cardapi
