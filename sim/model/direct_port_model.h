// The card's side of the direct-port nibble protocol at its port base: takes the bytes the host
// sends four bits at a time, carries out CMD_DIRECT_WRITE on the card's memory (through the
// card's store hook, so a stored byte is as durable as one written through the mailbox), and
// can send bytes to the host for tests of the host's receiving side.
//
// State: `line_` is the card's handshake line (bit 4 of what the host reads). Receiving, the
// card raises it when it sees the host's strobe with a nibble and lowers it when the strobe
// falls; a byte is complete after two nibbles. Sending, it presents a nibble with the line
// raised, lowers the line on the host's acknowledge and presents the next nibble (or rests) when
// the acknowledge falls.
//
// The kernel-mode driver builds these sources with KVT_KERNEL defined: the card is the same, but
// without the tests' log, which needs the library's containers.
#pragma once
#include <cstdint>
#ifndef KVT_KERNEL
#include <vector>
#endif

#include "sim/model/card_model.h"

class DirectPortModel {
 public:
  explicit DirectPortModel(CardModel* card) : card_(card) {}

  // The port the card answers on; 0 (the default) puts it on none, and every port then reads
  // as a floating bus (0xFF).
  void SetBase(uint16_t base) { base_ = base; }
  uint16_t Base() const { return base_; }

  // Host-side port accesses. Out returns false only when the card's store hook refused a byte
  // that the access made the card store.
  uint8_t In(uint16_t port);
  bool Out(uint16_t port, uint8_t value);

  // Bytes for the card to send to the host, low nibble first, when it is not receiving. At most
  // SendLimit wait; beyond, the oldest is dropped.
  static constexpr size_t SendLimit = 64;
  void QueueSend(uint8_t byte);

  // The count of port reads, always kept.
  uint64_t Reads() const { return reads_; }
#ifndef KVT_KERNEL
  // With `keepLog` set (tests), every byte the card took from the host, in order, and every
  // value the host wrote to the port.
  bool keepLog = false;
  const std::vector<uint8_t>& Received() const { return received_; }
  const std::vector<uint8_t>& Written() const { return written_; }
  void ClearLog();
#endif

  // Forgets a byte or command under way and the bytes queued to send; the line falls. The card
  // does this on DIRECT_RESET, and the service when its last client leaves, so a host that died
  // in the middle of a byte does not skew the next host's bytes.
  void Reset();

 private:
  bool TakeByte(uint8_t byte);
  void PresentNext();
  bool Line() const;

  CardModel* card_;
  uint16_t base_ = 0;
  bool line_ = false;
  // Receiving: the nibble count of the byte under way and its low nibble.
  int nibbles_ = 0;
  uint8_t low_ = 0;
  // Sending: the byte under way, how many of its nibbles have been acknowledged, the nibble on
  // the port, and whether the host's acknowledge is up.
  BoundedQueue<uint8_t, SendLimit> outgoing_;
  bool sending_ = false;
  uint8_t current_ = 0;
  int sentNibbles_ = 0;
  uint8_t shown_ = 0;
  bool ackUp_ = false;
  // CMD_DIRECT_WRITE in progress: bytes of it taken so far (command, low, high).
  int commandBytes_ = 0;
  uint16_t address_ = 0;

  uint64_t reads_ = 0;
#ifndef KVT_KERNEL
  std::vector<uint8_t> received_;
  std::vector<uint8_t> written_;
#endif
};
