// The simulated card of the fuzz targets: the in-process test bus holding the card image named
// by QUOR_FUZZ_CARD (default: the fixture image), opened with key set 1. Standard output is
// dropped once it is open, since the diagnostic lines of refused inputs would flood the log.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cardapi/card_protocol.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"

struct FuzzCard {
  TestBus bus;
  char handle[QUOR_HANDLE_SIZE] = {};
  FuzzCard() {
    const char* path = std::getenv("QUOR_FUZZ_CARD");
    std::string image = path ? path : "tests/vectors/sealed/card.bin";
    if (FILE* f = std::fopen(image.c_str(), "rb")) {
      if (std::fread(bus.Memory(), 1, CardMemorySize, f) != CardMemorySize) {
        std::fprintf(stderr, "short card image\n");
      }
      std::fclose(f);
    }
    if (QuorOpenCardV21(handle) != 0) std::abort();
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  }
};
