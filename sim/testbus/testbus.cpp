#include "sim/testbus/testbus.h"

#include "crypto/byte_order.h"

TestBus::TestBus(int latency) : faults(card_.faults), card_(latency), driver_(&card_) {
  platform::SetDeviceBackend(this);
}

TestBus::~TestBus() { platform::SetDeviceBackend(nullptr); }

platform::Device TestBus::Open() {
  std::lock_guard<std::mutex> guard(lock_);
  if (faults.refuseOpen) return platform::InvalidDevice;
  platform::Device device = nextDevice_++;
  open_.insert(device);
  return device;
}

int TestBus::Control(platform::Device device, uint32_t code, const void* in, uint32_t inLen,
                     void* out, uint32_t outCap, uint32_t* returned) {
  if (beforeRequest) beforeRequest(code, static_cast<const uint8_t*>(in), inLen);
  std::lock_guard<std::mutex> guard(lock_);
  ++requests_;
  bool write = IsPortWriteCode(code);
  if (write) ++writeRequests_;
  *returned = 0;
  if (open_.count(device) == 0) return 0;
  return driver_.Control(code, static_cast<const uint8_t*>(in), inLen, static_cast<uint8_t*>(out),
                         outCap, returned);
}

void TestBus::Close(platform::Device device) {
  std::lock_guard<std::mutex> guard(lock_);
  open_.erase(device);
}

uint8_t TestBus::PortIn(uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  return driver_.PortIn(port);
}

void TestBus::PortOut(uint16_t port, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  driver_.PortOut(port, value);
}
