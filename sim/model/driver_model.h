// The port-access driver in front of the card model: decodes the driver's control codes
// (platform/port_requests.h) and carries out the 16-bit register accesses the card layer makes,
// and passes byte-wide port accesses to the card's direct-port side. Shared by the simulator
// service and the in-process test bus, so both refuse exactly the same requests.
#pragma once
#include <cstdint>

#include "platform/port_requests.h"
#include "sim/model/card_model.h"
#include "sim/model/direct_port_model.h"

class DriverModel {
 public:
  explicit DriverModel(CardModel* card) : card_(card), port_(card) {}

  // One control request with the contract of platform::DeviceControl: 1 when carried out, 0 when
  // refused;
  // `*returned` gets the output byte count (2 for a register read, 0 otherwise).
  //
  // Accepted: a word read of offset 12, 28, 52 or 54 (input exactly the 4-byte port, output
  // room for 2 bytes) and a word write of offset 12 (input exactly port and 2-byte value).
  // Everything else is refused: other codes, byte and double-word widths, other offsets,
  // writes to the read-only registers, input of the wrong length, too small an output.
  int Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCap,
              uint32_t* returned);

  // Byte-wide processor ports: the card answers on its port base (none until one is set), every
  // other port reads as a floating bus and takes writes nowhere. PortOut is false only when the
  // card could not store a byte the write completed.
  uint8_t PortIn(uint16_t port) { return port_.In(port); }
  bool PortOut(uint16_t port, uint8_t value) { return port_.Out(port, value); }
  DirectPortModel& Port() { return port_; }

 private:
  // The register access a request names, carried out on the card, the faults aside: a word read
  // of a readable register or a word write of the outgoing mailbox; 0 for anything else.
  int AccessRegister(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                     uint32_t outCap, uint32_t* returned);

  CardModel* card_;
  DirectPortModel port_;
  uint64_t writesSucceeded_ = 0;  // write requests carried out, for CardFaults::failWriteAfter
};
