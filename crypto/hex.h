// Lower-case hexadecimal text of bytes, two digits a byte, for what the tools print and what the
// tests report.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Writes 2 * `len` digits to `out`, no terminator.
inline void HexEncode(char* out, const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
}

inline std::string HexString(const uint8_t* data, size_t len) {
  std::string out(2 * len, '0');
  HexEncode(&out[0], data, len);
  return out;
}
