// The emulated backend: the simulator's card model and driver model, the very sources kvtcard
// serves, inside the kernel-mode driver. Built without the C and C++ runtime: the objects live
// in storage the driver allocates, and nothing here throws or allocates.
#include <new>

#include "crypto/byte_order.h"
#include "driver/backend.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"

namespace {

struct EmulatedCard {
  EmulatedCard(KvtStoreFunction store, void* context)
      : driver(&card), store(store), storeContext(context) {
    card.SetStoreHook([this](uint16_t address, uint8_t value) {
      return this->store(storeContext, address, value) != 0;
    });
  }
  CardModel card;
  DriverModel driver;
  KvtStoreFunction store;
  void* storeContext;
};

EmulatedCard* Card(void* card) { return static_cast<EmulatedCard*>(card); }

}  // namespace

size_t KvtEmulatedSize(void) { return sizeof(EmulatedCard); }

void* KvtEmulatedCreate(void* storage, KvtStoreFunction store, void* context) {
  return new (storage) EmulatedCard(store, context);
}

uint8_t* KvtEmulatedMemory(void* card) { return Card(card)->card.Memory(); }

uint32_t KvtEmulatedMemorySize(void) { return CardMemorySize; }

int KvtEmulatedIsKnownPortBase(uint32_t base) {
  return base <= 0xFFFF && IsKnownPortBase(static_cast<uint16_t>(base)) == 1;
}

void KvtEmulatedSetPortBase(void* card, uint16_t base) { Card(card)->driver.Port().SetBase(base); }

int KvtEmulatedControl(void* card, uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t outCap, uint32_t* returned) {
  DriverModel& driver = Card(card)->driver;
  *returned = 0;
  // Byte-wide requests reach the card's direct port, and only that port: the driver touches no
  // other (on the hardware backend these would be ports of the window).
  const DeviceRequest* request = FindControlRequest(code);
  if (request != nullptr && request->width == 1) {
    const uint16_t base = driver.Port().Base();
    if (!RequestShapeFits(*request, in, inLen, out, outCap) || base == 0 || LoadLe32(in) != base) {
      return 0;
    }
    if (request->writes()) return driver.PortOut(base, in[4]) ? 1 : 0;
    out[0] = driver.PortIn(base);
    *returned = 1;
    return 1;
  }
  return driver.Control(code, in, inLen, out, outCap, returned);
}

void KvtEmulatedReset(void* card) {
  Card(card)->card.ResetMailbox();
  Card(card)->driver.Port().Reset();
}

void KvtEmulatedDestroy(void* card) { Card(card)->~EmulatedCard(); }
