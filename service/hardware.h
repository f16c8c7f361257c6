// The hardware backend: a card on this machine's PCI bus. The driver's control codes become port
// accesses inside the card's register window (its I/O BAR), named by offset as the card layer
// names its registers; byte-wide port accesses reach the card's direct port, when one is opened.
//
// The window and the direct port are seams: the service opens them on the system (the BAR's
// sysfs resource file, ioperm), the tests on the simulator's card model.
#pragma once
#include <cstdint>
#include <string>

#include "service/backend.h"

// The card's register window: the processor ports of one I/O BAR, named by offset.
class RegisterWindow {
 public:
  virtual ~RegisterWindow() = default;
  // Ports in the window.
  virtual uint32_t Length() const = 0;
  // One access of exactly `width` (1, 2 or 4) bytes at `offset`, which the caller has checked
  // lies wholly inside the window. False when the system refused the access.
  virtual bool Read(uint32_t offset, uint32_t width, uint32_t* value) = 0;
  virtual bool Write(uint32_t offset, uint32_t width, uint32_t value) = 0;
};

// The card's direct port: DirectPortSpan byte-wide processor ports from its base.
constexpr uint16_t DirectPortSpan = 16;
class DirectPortAccess {
 public:
  virtual ~DirectPortAccess() = default;
  // `port` is one of the span, checked by the caller.
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
};

class HardwareBackend : public ServiceBackend {
 public:
  // `window` and, when not null, `port` (at `portBase`) outlive the backend. `where` says which
  // card this is for the backend report (PCI address, I/O base and length).
  HardwareBackend(RegisterWindow* window, DirectPortAccess* port, uint16_t portBase,
                  const KvtBackendReport& where);

  // Any control code with exactly its input size and room for its output, at an offset
  // whose whole access lies inside the window; everything else is refused before a port is
  // touched.
  int Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCap,
              uint32_t* returned) override;
  // Only the direct port's span is reached; other ports read 0xFF and refuse writes.
  uint8_t PortIn(uint16_t port) override;
  bool PortOut(uint16_t port, uint8_t value) override;
  KvtBackendReport Report() const override { return report_; }

 private:
  bool InSpan(uint16_t port) const;

  RegisterWindow* window_;
  DirectPortAccess* port_;
  uint16_t portBase_;
  KvtBackendReport report_;
};

// The window through the BAR's sysfs resource file, which the kernel turns into port accesses
// of the read's or write's size at the BAR's base plus the file offset.
class ResourceFileWindow : public RegisterWindow {
 public:
  // Takes `fd`, open for reading and writing, and closes it. `length` is the BAR's.
  ResourceFileWindow(int fd, uint32_t length) : fd_(fd), length_(length) {}
  ~ResourceFileWindow() override;
  ResourceFileWindow(const ResourceFileWindow&) = delete;
  ResourceFileWindow& operator=(const ResourceFileWindow&) = delete;

  uint32_t Length() const override { return length_; }
  bool Read(uint32_t offset, uint32_t width, uint32_t* value) override;
  bool Write(uint32_t offset, uint32_t width, uint32_t value) override;

 private:
  int fd_;
  uint32_t length_;
};

// The direct port through the processor's port instructions, after ioperm on exactly the span.
class IoPermDirectPort : public DirectPortAccess {
 public:
  // Asks the kernel for the span at `base`: false with the reason in `*why` (without root or
  // CAP_SYS_RAWIO, or on a processor without port instructions).
  bool Open(uint16_t base, std::string* why);
  ~IoPermDirectPort() override;

  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;

 private:
  uint16_t base_ = 0;
  bool open_ = false;
};
