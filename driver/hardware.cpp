// The hardware backend: byte, word and double-word processor port I/O inside the one window of
// ports the registry allows. A request names an offset into the window; a request that would
// reach any port outside it is refused before a port is touched.
#include "crypto/byte_order.h"
#include "driver/backend.h"
#include "platform/port_requests.h"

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
  const ControlRequest* request = FindControlRequest(code);
  if (request == nullptr) return 0;
  const bool write = request->write;
  const uint32_t width = request->width;
  uint32_t offset = LoadLe32(in);
  // Written so that no sum can wrap: the whole access lies inside the window.
  if (offset >= window->length || width > window->length - offset) return 0;
  uint16_t port = static_cast<uint16_t>(window->base + offset);
  if (write) {
    PortOut(port, LoadLeWidth(in + 4, width), width);
    return 1;
  }
  StoreLeWidth(out, PortIn(port, width), width);
  *returned = width;
  return 1;
}
