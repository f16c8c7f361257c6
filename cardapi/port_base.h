// A card's port base as text: the one parser of a --port-base value and the lists of the known
// bases that help and error texts show, both made from PortBaseTable so that a base added to
// the table reaches every command line and every text. Header only: the driver service and the
// tools use it without linking the card layer.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cardapi/card_protocol.h"

namespace cardapi {

// A base in C notation (0x240, 576, 01100) that is one of PortBaseTable; false for anything else
// (text after the number, a value beyond 16 bits, a base not in the table), *base unchanged.
inline bool ParsePortBase(const char* text, uint16_t* base) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value > 0xFFFF) return false;
  if (IsKnownPortBase(static_cast<uint16_t>(value)) != 1) return false;
  *base = static_cast<uint16_t>(value);
  return true;
}

// The known bases in table order as lower-case hex ("0x260"), separated by ", " and, before
// the last, by `last`: PortBaseList(" and ") is "0x260, 0x340, 0x360 and 0x240".
struct PortBaseText {
  char text[16 * (sizeof PortBaseTable / sizeof PortBaseTable[0]) + 8] = {};
};

constexpr PortBaseText PortBaseList(const char* last) {
  PortBaseText list;
  size_t at = 0;
  // Stops short of the last byte, so the list stays terminated whatever `last` is.
  auto put = [&list, &at](char c) {
    if (at + 1 < sizeof list.text) list.text[at++] = c;
  };
  constexpr size_t count = sizeof PortBaseTable / sizeof PortBaseTable[0];
  for (size_t i = 0; i < count; ++i) {
    for (const char* s = i == 0 ? "" : i + 1 == count ? last : ", "; *s != '\0'; ++s) put(*s);
    put('0');
    put('x');
    int shift = 12;
    while (shift > 0 && (PortBaseTable[i] >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(PortBaseTable[i] >> shift) & 0xF]);
  }
  return list;
}

// "0x260, 0x340, 0x360 and 0x240" and "0x260, 0x340, 0x360, 0x240".
constexpr PortBaseText PortBasesAnd = PortBaseList(" and ");
constexpr PortBaseText PortBasesCommas = PortBaseList(", ");

}  // namespace cardapi
