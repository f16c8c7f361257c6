// What the Linux tests and the Windows suite (tests/win32/) both use of the sealed fixtures: the
// byte strings, reading a fixture file and a byte string as text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/vectors.h"

using Bytes = std::vector<uint8_t>;

// The bytes of the sealed fixture file `name`.
inline Bytes Fixture(const std::string& name) {
  return vectors::ReadFile(vectors::Path("sealed/" + name));
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
