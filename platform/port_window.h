// Where a control code lands in a card's register window: the access a hardware backend makes
// (the driver service's on Linux, service/hardware.cpp; kvtdev.sys's, driver/hardware.cpp).
// The width and direction are the request table's; the bound is checked here once, so neither
// backend touches a port outside its window. Nothing here allocates or needs a runtime.
#pragma once
#include <stdint.h>

#include "crypto/byte_order.h"
#include "platform/port_requests.h"

// One port access inside a window: `width` bytes at `offset`, a write of `value` or a read.
struct WindowAccess {
  uint32_t offset;
  uint32_t width;
  bool write;
  uint32_t value;  // a write's value, in the request's width; 0 for a read
};

// The access that control code `code` with input `in` (its table size, which the caller has
// checked) makes in a window of `windowLength` ports. False, with nothing to touch, for any other
// code or an access that would reach a port at or beyond the window's end; written so that no
// sum can wrap.
inline bool WindowAccessOf(uint32_t code, const uint8_t* in, uint32_t windowLength,
                           WindowAccess* access) {
  const DeviceRequest* request = FindControlRequest(code);
  if (request == nullptr || in == nullptr) return false;
  const uint32_t offset = LoadLe32(in);
  if (offset >= windowLength || request->width > windowLength - offset) return false;
  access->offset = offset;
  access->width = request->width;
  access->write = request->writes();
  access->value = access->write ? LoadLeWidth(in + 4, request->width) : 0;
  return true;
}
