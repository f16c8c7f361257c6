// Wire format between the device client and the driver service on a UNIX stream socket. All
// numbers are 32-bit little-endian (LoadLe32, StoreLe32). Input and output are at most
// ControlRequestMaxBytes; the service closes a connection whose request exceeds that.
//   request:  code, inLen, inLen input bytes, outCap
//   response: ok (1 or 0), outCount (at most outCap), outCount output bytes
// One request is answered before the next is read, so a connection carries one at a time.
#pragma once
#include <cstdint>

#include "crypto/byte_order.h"
#include "platform/port_requests.h"

// Default socket of the driver service; KVTDEV_SOCKET overrides it.
constexpr const char* KvtDevDefaultSocket = "/run/KvtDev";
constexpr const char* KvtDevSocketVariable = "KVTDEV_SOCKET";
