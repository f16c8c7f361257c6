// The port-access device on POSIX: a driver service listening on a UNIX stream socket, one
// connection per open device. No port hardware is reachable from user space here.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/device_native.h"
#include "platform/posix/device_wire.h"

namespace {

bool SendAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PlatDevice PlatNativeDeviceOpen() {
  const char* path = std::getenv(KvtDevSocketVariable);
  if (path == nullptr || *path == '\0') path = KvtDevDefaultSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return PlatInvalidDevice;
  std::memcpy(addr.sun_path, path, len + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return PlatInvalidDevice;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    return PlatInvalidDevice;
  }
  return static_cast<PlatDevice>(fd);
}

int PlatNativeDeviceControl(PlatDevice device, uint32_t code, const void* in, uint32_t inLen,
                            void* out, uint32_t outCap, uint32_t* returned) {
  *returned = 0;
  if (device < 0 || device > INT32_MAX) return 0;
  if ((inLen > 0 && in == nullptr) || (outCap > 0 && out == nullptr)) return 0;
  // No request of the driver comes near this bound; one beyond it would only make the service
  // drop the connection.
  if (inLen > ControlRequestMaxBytes) return 0;
  if (outCap > ControlRequestMaxBytes) outCap = ControlRequestMaxBytes;
  int fd = static_cast<int>(device);

  uint8_t request[12 + ControlRequestMaxBytes];
  StoreLe32(request, code);
  StoreLe32(request + 4, inLen);
  if (inLen > 0) std::memcpy(request + 8, in, inLen);
  StoreLe32(request + 8 + inLen, outCap);
  if (!SendAll(fd, request, 12 + inLen)) return 0;

  uint8_t header[8];
  if (!ReceiveAll(fd, header, sizeof header)) return 0;
  uint32_t ok = LoadLe32(header);
  uint32_t count = LoadLe32(header + 4);
  if (count > outCap) return 0;  // the stream is out of step; later requests fail too
  uint8_t reply[ControlRequestMaxBytes];
  if (count > 0 && !ReceiveAll(fd, reply, count)) return 0;
  if (ok != 1) return 0;
  if (count > 0) std::memcpy(out, reply, count);
  *returned = count;
  return 1;
}

void PlatNativeDeviceClose(PlatDevice device) {
  if (device >= 0 && device <= INT32_MAX) ::close(static_cast<int>(device));
}

// No processor port is reachable from user space: input reads as a floating bus.
uint8_t PlatNativePortIn(uint16_t) { return 0xFF; }

void PlatNativePortOut(uint16_t, uint8_t) {}
