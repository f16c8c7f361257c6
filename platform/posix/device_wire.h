// Wire format between the device client and the driver service on a UNIX stream socket. All
// numbers are 32-bit little-endian.
//   request:  code, inLen, inLen input bytes, outCap
//   response: ok (1 or 0), outCount (at most outCap), outCount output bytes
// One request is answered before the next is read, so a connection carries one at a time.
#pragma once
#include <cstdint>

// Default socket of the driver service; KVTDEV_SOCKET overrides it.
constexpr const char* KvtDevDefaultSocket = "/run/KvtDev";
constexpr const char* KvtDevSocketVariable = "KVTDEV_SOCKET";

// Bounds of one request. The service closes a connection whose request exceeds them; the
// largest real request needs 8 input bytes and 4 output bytes.
constexpr uint32_t KvtWireMaxInput = 16;
constexpr uint32_t KvtWireMaxOutput = 16;

inline void KvtWirePut32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t KvtWireGet32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
