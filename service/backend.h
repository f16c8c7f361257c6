// The card behind the driver service, as the service loop sees it: the simulator's card
// (service/emulated.h) or a card on the machine's PCI bus (service/hardware.h). The loop has
// framed the request; a backend carries it out or refuses it, one request at a time.
#pragma once
#include <cstdint>

#include "platform/posix/device_wire.h"

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;

  // One request of the driver's control codes with the contract of platform::DeviceControl: 1 when
  // carried out, 0 when refused; `*returned` gets the output byte count.
  virtual int Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                      uint32_t outCap, uint32_t* returned) = 0;

  // A byte-wide processor port access of the direct-port protocol. PortIn of a port the backend
  // does not reach reads as a floating bus (0xFF); PortOut is false when the write was refused
  // or the card could not store a byte it completed.
  virtual uint8_t PortIn(uint16_t port) = 0;
  virtual bool PortOut(uint16_t port, uint8_t value) = 0;

  // Called when the last client leaves: forgets what a client that died in the middle of a
  // transfer left under way, where the backend can.
  virtual void Reset() {}

  // Which card answers, for KvtWireBackendReport.
  virtual KvtBackendReport Report() const = 0;
};
