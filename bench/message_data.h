// Data and the simulated card shared by the message and streaming benchmarks: text-like and
// random inputs of any size (made once per size), and one card on the in-process test bus
// holding the fixture card image, opened with key set 1.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/testbus/testbus.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/vectors.h"

using Bytes = std::vector<uint8_t>;

inline Bytes TextLike(size_t size) {
  static const char* words[] = {"the",    "card",  "key",     "message", "sealed", "opens",
                                "north",  "gate",  "ledger",  "seven",   "and",    "of",
                                "to",     "a",     "library", "handle",  "token",  "group",
                                "signed", "cache", "process", "machine", "text",   "with"};
  std::mt19937 rng(1234);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

inline Bytes Random(size_t size) {
  std::mt19937 rng(99);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline const Bytes& Data(int kind, size_t size) {
  static std::vector<std::pair<std::pair<int, size_t>, Bytes>> cache;
  for (auto& e : cache)
    if (e.first == std::make_pair(kind, size)) return e.second;
  cache.push_back({{kind, size}, kind == 0 ? TextLike(size) : Random(size)});
  return cache.back().second;
}

struct Card {
  TestBus bus;
  char handle[QUOR_HANDLE_SIZE] = {};
  Card() {
    Bytes image = vectors::ReadFile(vectors::Path("sealed/card.bin"));
    std::memcpy(bus.Memory(), image.data(), image.size());
    if (QuorOpenCardV21(handle) != 0) std::abort();
  }
};
inline Card& TheCard() {
  static Card* card = new Card;
  return *card;
}
