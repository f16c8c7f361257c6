// Built only into the test variant of N_QUORCRYPTAPIV21.DLL (build directory testbus/), never
// into the DLL that ships: when the DLL is loaded, the simulator's card is put behind the device
// hook, its memory read from the card image that QUOR_TESTBUS_CARD names, so programs that load
// the DLL (the DLL tests, quorcrypt.exe) reach a card without a driver. Without the variable, or
// when the image cannot be read, no card is installed and the DLL behaves as the shipped one.
#include <cstdio>
#include <cstdlib>

#include "sim/testbus/testbus.h"

namespace {

TestBus* InstallCard() {
  const char* path = std::getenv("QUOR_TESTBUS_CARD");
  if (path == nullptr || *path == '\0') return nullptr;
  std::FILE* image = std::fopen(path, "rb");
  if (image == nullptr) return nullptr;
  TestBus* bus = new TestBus;  // lives as long as the DLL
  size_t got = std::fread(bus->Memory(), 1, 4096, image);
  std::fclose(image);
  if (got != 4096) {
    delete bus;
    return nullptr;
  }
  return bus;
}

TestBus* const g_bus = InstallCard();

}  // namespace
