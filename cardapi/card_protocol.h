// What the card layer and the card simulator must agree on, byte for byte: the card's mailbox
// registers and commands as the host sees them, the size of the card's memory, and where the key
// sets lie in it. The control requests that carry the register accesses to the driver are in
// platform/port_requests.h, below the card layer, because the device layer needs them too.
#pragma once
#include <cstdint>

// ---- Mailbox registers ----------------------------------------------------------------------

// The card's PCI host interface, by which the driver finds it on the bus.
constexpr uint16_t CardPciVendor = 0x10E8;
constexpr uint16_t CardPciDevice = 0x5920;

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

// ---- Direct port ------------------------------------------------------------------------------
//
// A card can also be driven through one byte-wide processor I/O port, its port base. Bytes
// cross it four bits at a time, low nibble first, under a handshake:
// - host to card: the host waits for the card's line (bit 4 of what it reads) to be low, writes
//   the nibble with DIRECT_STROBE, waits for the line to rise (the card has latched the nibble),
//   writes the nibble alone, and waits for the line to fall again;
// - card to host: the card puts a nibble in bits 0 to 3 and raises its line; the host reads it,
//   writes DIRECT_ACK, waits for the line to fall, and writes 0.
// CMD_DIRECT_WRITE, the address's low byte, its high byte and the data byte make the card store
// the data byte at that address; no reply comes.

// The bases at which such a card can sit, and the one it has unless set otherwise.
constexpr uint16_t PortBaseTable[4] = {0x260, 0x340, 0x360, 0x240};
constexpr uint16_t DefaultPortBaseValue = 0x240;

// 1 when `base` is one of PortBaseTable, else 0 (0 included).
constexpr int32_t IsKnownPortBase(uint16_t base) {
  for (uint16_t known : PortBaseTable) {
    if (known == base) return 1;
  }
  return 0;
}

constexpr uint8_t DIRECT_NIBBLE_MASK = 0x0F;  // bits 0 to 3 of either direction
constexpr uint8_t DIRECT_LINE = 0x10;         // read: the card's handshake line
constexpr uint8_t DIRECT_STROBE = 0x10;       // written: host's strobe while sending
constexpr uint8_t DIRECT_ACK = 0x20;          // written: host's acknowledge while receiving
constexpr uint8_t DIRECT_RESET = 0x40;        // written alone: the simulated card starts afresh
constexpr uint8_t CMD_DIRECT_WRITE = 0x83;    // then address low, address high, data
