// The hardware backend: byte, word and double-word processor port I/O inside the one window of
// ports the registry allows. A request names an offset into the window; a request that would
// reach any port outside it is refused before a port is touched.
#include "crypto/byte_order.h"
#include "driver/backend.h"
#include "platform/port_window.h"

namespace {

// The processor's port instructions; the compiler must neither drop nor reorder them.
uint32_t PortIn(uint16_t port, uint32_t width) {
  if (width == 1) {
    uint8_t value;
    __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
  }
  if (width == 2) {
    uint16_t value;
    __asm__ __volatile__("inw %w1, %w0" : "=a"(value) : "Nd"(port) : "memory");
    return value;
  }
  uint32_t value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}

void PortOut(uint16_t port, uint32_t value, uint32_t width) {
  if (width == 1) {
    __asm__ __volatile__("outb %b0, %w1"
                         :
                         : "a"(static_cast<uint8_t>(value)), "Nd"(port)
                         : "memory");
  } else if (width == 2) {
    __asm__ __volatile__("outw %w0, %w1"
                         :
                         : "a"(static_cast<uint16_t>(value)), "Nd"(port)
                         : "memory");
  } else {
    __asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port) : "memory");
  }
}

}  // namespace

int KvtHardwareControl(const KvtPortWindow* window, uint32_t code, const uint8_t* in, uint8_t* out,
                       uint32_t* returned) {
  *returned = 0;
  WindowAccess access;
  if (!WindowAccessOf(code, in, window->length, &access)) return 0;
  const uint16_t port = static_cast<uint16_t>(window->base + access.offset);
  if (access.write) {
    PortOut(port, access.value, access.width);
    return 1;
  }
  StoreLeWidth(out, PortIn(port, access.width), access.width);
  *returned = access.width;
  return 1;
}
