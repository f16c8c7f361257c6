// The text-like plaintext of the message benchmarks: words of a small vocabulary from a fixed
// seed, so the Linux and Windows benchmarks seal the same bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

inline std::vector<uint8_t> TextLike(size_t size) {
  static const char* words[] = {"the",    "card",  "key",     "message", "sealed", "opens",
                                "north",  "gate",  "ledger",  "seven",   "and",    "of",
                                "to",     "a",     "library", "handle",  "token",  "group",
                                "signed", "cache", "process", "machine", "text",   "with"};
  std::mt19937 rng(1234);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}
