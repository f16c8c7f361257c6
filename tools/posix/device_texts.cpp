// The device texts on POSIX systems: the card layer's record of the failure, and the driver
// service on its socket.
#include "tools/device_texts.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardapi/cardapi.h"
#include "platform/posix/device_wire.h"

using namespace cardapi;  // the card layer's internal interface

std::string DeviceFailureReason() { return CardDeviceFailure(); }

std::string DescribeDeviceFailure() {
  const std::string path = KvtDevSocketPath();
  const char* set = std::getenv(KvtDevSocketVariable);
  const bool fromEnvironment = set != nullptr && *set != '\0';
  std::string reason = DeviceFailureReason();
  if (reason.empty()) {
    // Nothing recorded (the card layer was not asked yet): try the socket now.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string problem;
    if (path.size() >= sizeof addr.sun_path) {
      problem = "the path is too long for a socket";
    } else {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        problem = std::strerror(errno);
      } else {
        problem = "it answers now, but did not when the card was opened";
      }
      if (fd >= 0) ::close(fd);
    }
    reason = "cannot reach the driver service's socket " + path + ": " + problem;
  }
  return reason +
         (fromEnvironment
              ? std::string(" (") + KvtDevSocketVariable + " names it)"
              : std::string(" (the default; ") + KvtDevSocketVariable + " is not set)") +
         ". Start the driver service there (kvtcard serve), or set " + KvtDevSocketVariable +
         " to the socket it listens on";
}

std::string DescribeCardBackend() {
  KvtBackendReport report;
  if (!KvtDevQueryBackend(&report)) return std::string();
  char text[160];
  if (report.backend == KvtBackendEmulated) {
    std::snprintf(text, sizeof text, "emulated (the simulator's card)");
  } else if (report.backend == KvtBackendHardware) {
    std::snprintf(text, sizeof text,
                  "hardware, the card at PCI %04x:%02x:%02x.%x on I/O ports 0x%x to 0x%x",
                  report.pciDomain, report.pciBus, report.pciDevFn >> 3, report.pciDevFn & 7,
                  report.ioBase, report.ioBase + report.ioLength - 1);
  } else {
    std::snprintf(text, sizeof text, "unknown (%u)", report.backend);
  }
  std::string described = text;
  if (report.directPort) {
    std::snprintf(text, sizeof text, "; direct port 0x%x", report.portBase);
    described += text;
  }
  return described;
}
