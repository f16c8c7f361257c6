// What the card layer and the card simulator must agree on, byte for byte: the card's mailbox
// registers and commands as the host sees them, the size of the card's memory, and where the key
// sets lie in it. The control requests that carry the register accesses to the driver are in
// platform/port_requests.h, below the card layer, because the device layer needs them too.
#pragma once
#include <cstdint>

// ---- Mailbox registers ----------------------------------------------------------------------

// Offsets in the card's I/O window, always accessed as 16-bit words.
constexpr uint16_t REG_OUT_MAILBOX = 12;  // host to card: command and address words
constexpr uint16_t REG_IN_MAILBOX = 28;   // card to host: reply word, data in the low byte
constexpr uint16_t REG_STATUS_OUT = 52;   // MAILBOX_FULL_BIT: last outgoing word not yet taken
constexpr uint16_t REG_STATUS_IN = 54;    // MAILBOX_FULL_BIT: a reply word waits
constexpr uint16_t MAILBOX_FULL_BIT = 0x2000;

// Command words; each is followed by one address word (0 to CardMemorySize - 1). A read is
// answered by one reply word, a write by none.
constexpr uint16_t CMD_READ = 0x5100;
constexpr uint16_t CMD_WRITE = 0x5200;  // plus the data byte: 0x5200 to 0x52FF

// ---- Card memory ------------------------------------------------------------------------------

// Bytes of card memory; a card image file is exactly this memory.
constexpr uint32_t CardMemorySize = 4096;

// Two key sets, set 1 at 0 and set 2 right after it, each of three items in this order.
constexpr uint32_t KeySetCount = 2;
constexpr uint32_t KeySetSize = 404;
constexpr uint32_t SignedTokenOffset = 0;  // the identity token signed with the issuer's key
constexpr uint32_t SignedTokenSize = 128;
constexpr uint32_t MessageKeyOffset = 128;  // the IDEA key of the messages
constexpr uint32_t MessageKeySize = 16;
constexpr uint32_t TokenKeyOffset = 144;  // the issuer's public key, an RsaPublicKey record
constexpr uint32_t TokenKeySize = 260;

static_assert(SignedTokenOffset + SignedTokenSize == MessageKeyOffset &&
                  MessageKeyOffset + MessageKeySize == TokenKeyOffset &&
                  TokenKeyOffset + TokenKeySize == KeySetSize,
              "the items of a key set follow each other without a gap");
static_assert(KeySetCount * KeySetSize <= CardMemorySize, "both key sets fit the card");

// Where key set `set` (1 or 2) starts in card memory.
constexpr uint32_t KeySetBase(int32_t set) { return set == 2 ? KeySetSize : 0; }
