// Driving a card through its single byte-wide I/O port, its port base: bytes cross four bits at
// a time under a handshake (cardapi/card_protocol.h), and DirectWriteMemory writes card memory
// with CMD_DIRECT_WRITE. Internal interface of the card layer; no exported function calls it.
// Port accesses go through platform::PortIn/platform::PortOut: the processor's instructions on
// Windows, requests to the driver service on POSIX.
//
// A context opens with port base 0, which is no card port; SetCardPortBase gives it one of the
// table. Every operation here on a context without a base is refused before the port is touched.
#pragma once
#include <cstdint>

#include "cardapi/card_protocol.h"

namespace cardapi {

// Reads of the port before a handshake wait gives up, and the longest time it lasts, whichever
// comes first: over the driver service's socket the reads alone would take about half a minute.
constexpr int32_t DirectHandshakeReads = 1000000;
constexpr uint32_t DirectHandshakeTimeoutMs = 2000;
// The card's time to store a byte written through the port.
constexpr uint32_t DirectWriteSettleMs = 10;

// 0x240.
uint16_t DefaultPortBase();

// Gives an open context its card's port base. 0; 14 (handle names no context) and 15 (context
// not opened) with a diagnostic line; 4 with a diagnostic line and LastError for a base that is
// not one of PortBaseTable (0 included): a base names where the card is, like an address.
int32_t SetCardPortBase(const char* handle, uint16_t base);

// Write the byte 0x40 / 0x00 to `port`, without a handshake.
void DirectPortSetBit6(uint16_t port);
void DirectPortClearAll(uint16_t port);

// One byte to / from the card, low nibble first. 0, or 3 (diagnostic line, LastError 3) when a
// handshake step is not answered in time, at once (the card may have seen part of the byte);
// 14 / 15 (diagnostic line) when the handle names no context / the context has no port base.
// DirectReceiveByte stores the byte only on success.
int32_t DirectSendByte(const char* handle, uint8_t byte);
int32_t DirectReceiveByte(const char* handle, uint8_t* byte);

// Writes `count` bytes at `address` through the port: for each byte CMD_DIRECT_WRITE, the
// address's low and high byte and the data byte, then 10 ms for the card to store it. Runs under
// the machine-wide card lock. 0; 4 (diagnostic line, LastError 4, nothing sent) when the bytes
// would reach outside card memory or the address is negative; the failed send's code (3, or 14
// / 15) with a diagnostic line of its own; 15 with a diagnostic line when the card lock is not
// had in time. A count of 0 or less sends nothing. Bytes written before a failure stay written.
// It writes whatever the key set of the process came from (OpenedFromCache included).
int32_t DirectWriteMemory(const char* handle, const uint8_t* source, int32_t count,
                          int32_t address);

}  // namespace cardapi
