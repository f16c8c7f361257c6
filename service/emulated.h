// The emulated backend: the simulator's driver model and card, as `kvtcard serve` serves them.
#pragma once
#include "service/backend.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"

class EmulatedBackend : public ServiceBackend {
 public:
  // `card` and `driver` (the driver in front of that card) outlive the backend.
  EmulatedBackend(CardModel* card, DriverModel* driver) : card_(card), driver_(driver) {}

  int Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCap,
              uint32_t* returned) override {
    return driver_->Control(code, in, inLen, out, outCap, returned);
  }
  uint8_t PortIn(uint16_t port) override { return driver_->PortIn(port); }
  bool PortOut(uint16_t port, uint8_t value) override { return driver_->PortOut(port, value); }
  void Reset() override {
    card_->ResetMailbox();
    driver_->Port().Reset();
  }
  KvtBackendReport Report() const override {
    KvtBackendReport report;
    report.backend = KvtBackendEmulated;
    report.portBase = driver_->Port().Base();
    report.directPort = report.portBase != 0;
    return report;
  }

 private:
  CardModel* card_;
  DriverModel* driver_;
};
