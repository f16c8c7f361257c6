// An in-process stand-in for the port-access device: the card model and its driver behind the
// device backend interface, with faults that tests switch on and off at any time. Constructing
// a TestBus installs it for the whole process; destroying it restores the real device.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "platform/platform.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"

class TestBus : public platform::DeviceBackend {
 public:
  explicit TestBus(int latency = 0);
  ~TestBus() override;
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // The card's 4096-byte memory, to preload and inspect.
  uint8_t* Memory() { return card_.Memory(); }

  // The card's direct-port side: its base (none at first), faults and logs. Set up and read
  // while no other thread uses the bus.
  DirectPortModel& Port() { return driver_.Port(); }

  // The card's faults (sim/model/faults.h), switched on and off at any time between requests.
  CardFaults& faults;

  // Called with every control request before the bus looks at it, in the requesting thread and
  // outside the bus's lock, so it may hold that thread up while others go on using the bus. Set
  // while no other thread uses the bus.
  std::function<void(uint32_t code, const uint8_t* in, uint32_t inLen)> beforeRequest;

  // Control requests seen so far, refused ones included.
  uint64_t Requests() const { return requests_.load(); }
  uint64_t WriteRequests() const { return writeRequests_.load(); }

  platform::Device Open() override;
  int Control(platform::Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
              uint32_t outCap, uint32_t* returned) override;
  void Close(platform::Device device) override;
  uint8_t PortIn(uint16_t port) override;
  void PortOut(uint16_t port, uint8_t value) override;

 private:
  // One card, so requests from several threads are serialised as the driver would.
  std::mutex lock_;
  CardModel card_;
  DriverModel driver_;
  std::set<platform::Device> open_;
  platform::Device nextDevice_ = 0x100;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> writeRequests_{0};
};
