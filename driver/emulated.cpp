// The emulated backend: the simulator's card model and driver model, the very sources kvtcard
// serves, inside the kernel-mode driver. Built without the C and C++ runtime: the objects live
// in storage the driver allocates, and nothing here throws or allocates.
#include <new>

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

int KvtEmulatedControl(void* card, uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t outCap, uint32_t* returned) {
  return Card(card)->driver.Control(code, in, inLen, out, outCap, returned);
}

void KvtEmulatedResetMailbox(void* card) { Card(card)->card.ResetMailbox(); }

void KvtEmulatedDestroy(void* card) { Card(card)->~EmulatedCard(); }
