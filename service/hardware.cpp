#include "service/hardware.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crypto/byte_order.h"
#include "platform/port_requests.h"
#include "platform/port_window.h"

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#define KVT_HAVE_PORT_IO 1
#endif

HardwareBackend::HardwareBackend(RegisterWindow* window, DirectPortAccess* port, uint16_t portBase,
                                 const KvtBackendReport& where)
    : window_(window), port_(port), portBase_(port != nullptr ? portBase : 0), report_(where) {
  report_.backend = KvtBackendHardware;
  report_.directPort = port_ != nullptr;
  report_.portBase = portBase_;
}

int HardwareBackend::Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                             uint32_t outCap, uint32_t* returned) {
  *returned = 0;
  const DeviceRequest* request = FindControlRequest(code);
  if (request == nullptr || !RequestShapeFits(*request, in, inLen, out, outCap)) return 0;
  WindowAccess access;
  if (!WindowAccessOf(code, in, window_->Length(), &access)) return 0;
  if (access.write) return window_->Write(access.offset, access.width, access.value) ? 1 : 0;
  uint32_t value = 0;
  if (!window_->Read(access.offset, access.width, &value)) return 0;
  StoreLeWidth(out, value, access.width);
  *returned = access.width;
  return 1;
}

bool HardwareBackend::InSpan(uint16_t port) const {
  return port_ != nullptr && port >= portBase_ && port - portBase_ < DirectPortSpan;
}

uint8_t HardwareBackend::PortIn(uint16_t port) { return InSpan(port) ? port_->In(port) : 0xFF; }

bool HardwareBackend::PortOut(uint16_t port, uint8_t value) {
  if (!InSpan(port)) return false;
  port_->Out(port, value);
  return true;
}

// ---- The BAR's resource file --------------------------------------------------------------------
//
// The kernel makes one port access of the size of the read or write (1, 2 or 4 bytes) and moves
// the value in the processor's byte order; any other size it refuses. So each access is exactly
// one pread or pwrite of exactly its width, retried only when interrupted before it began.

ResourceFileWindow::~ResourceFileWindow() {
  if (fd_ >= 0) ::close(fd_);
}

bool ResourceFileWindow::Read(uint32_t offset, uint32_t width, uint32_t* value) {
  uint8_t bytes[4] = {};
  ssize_t n;
  do {
    n = ::pread(fd_, bytes, width, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(width)) return false;
  if (width == 1) {
    *value = bytes[0];
  } else if (width == 2) {
    uint16_t word;
    std::memcpy(&word, bytes, 2);
    *value = word;
  } else {
    std::memcpy(value, bytes, 4);
  }
  return true;
}

bool ResourceFileWindow::Write(uint32_t offset, uint32_t width, uint32_t value) {
  uint8_t bytes[4];
  if (width == 1) {
    bytes[0] = static_cast<uint8_t>(value);
  } else if (width == 2) {
    const uint16_t word = static_cast<uint16_t>(value);
    std::memcpy(bytes, &word, 2);
  } else {
    std::memcpy(bytes, &value, 4);
  }
  ssize_t n;
  do {
    n = ::pwrite(fd_, bytes, width, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(width);
}

// ---- The direct port ----------------------------------------------------------------------------

bool IoPermDirectPort::Open(uint16_t base, std::string* why) {
#ifdef KVT_HAVE_PORT_IO
  if (::ioperm(base, DirectPortSpan, 1) != 0) {
    const int error = errno;
    char text[160];
    std::snprintf(text, sizeof text,
                  "the kernel refuses the direct port's %u ports from 0x%x (ioperm: %s)%s",
                  DirectPortSpan, base, std::strerror(error),
                  error == EPERM ? "; it takes root or the capability CAP_SYS_RAWIO" : "");
    *why = text;
    return false;
  }
  base_ = base;
  open_ = true;
  return true;
#else
  (void)base;
  *why = "this processor has no port instructions, so there is no direct port";
  return false;
#endif
}

IoPermDirectPort::~IoPermDirectPort() {
#ifdef KVT_HAVE_PORT_IO
  if (open_) ::ioperm(base_, DirectPortSpan, 0);
#endif
}

uint8_t IoPermDirectPort::In(uint16_t port) {
#ifdef KVT_HAVE_PORT_IO
  if (open_) return ::inb(port);
#endif
  (void)port;
  return 0xFF;
}

void IoPermDirectPort::Out(uint16_t port, uint8_t value) {
#ifdef KVT_HAVE_PORT_IO
  if (open_) ::outb(value, port);
#endif
  (void)port;
  (void)value;
}
