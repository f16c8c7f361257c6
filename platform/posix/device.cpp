// The port-access device on POSIX: a driver service listening on a UNIX stream socket, one
// connection per open device, and one per process for byte-wide port accesses (the card lock,
// card_lock.cpp, keeps one more while it is held).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/device_native.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/wire_client.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Why a transfer on the socket stopped: the system's error, or one of these.
constexpr int TimedOut = -1;
constexpr int PeerClosed = -2;

// Waits until `fd` is ready for `events` or `deadline` passes; false on time-out or error.
bool WaitReady(int fd, short events, Clock::time_point deadline, int* why) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return *why = TimedOut, false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return *why = errno, false;
    if (rc == 0) return *why = TimedOut, false;
    if ((p.revents & (events | POLLHUP | POLLERR)) != 0) return true;
    return *why = PeerClosed, false;
  }
}

// Both move the whole buffer before `deadline` or fail; a peer that went away fails at once.
bool SendAll(int fd, const uint8_t* data, size_t len, Clock::time_point deadline, int* why) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline, why)) return false;
      continue;
    }
    if (n <= 0) return *why = n < 0 ? errno : PeerClosed, false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Receives like recv(); with `rights`, through recvmsg, and a descriptor that came with the bytes
// goes to `*rights` (close-on-exec from the start), any further one is closed at once: the
// client never keeps a descriptor it did not ask for.
ssize_t ReceiveSome(int fd, uint8_t* data, size_t len, int* rights) {
  if (rights == nullptr) return ::recv(fd, data, len, MSG_DONTWAIT);
  iovec part{data, len};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      if (*rights < 0) {
        *rights = received;
      } else {
        ::close(received);
      }
    }
  }
  return n;
}

bool ReceiveAll(int fd, uint8_t* data, size_t len, Clock::time_point deadline, int* why,
                int* rights = nullptr) {
  while (len > 0) {
    ssize_t n = ReceiveSome(fd, data, len, rights);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLIN, deadline, why)) return false;
      continue;
    }
    if (n <= 0) return *why = n < 0 ? errno : PeerClosed, false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The reason of a failed connect or request, for DeviceFailureReason.
void RecordFailure(const std::string& path, int why, bool connecting) {
  const std::string service = "the driver service at " + path;
  std::string text;
  if (why == TimedOut || (connecting && (why == EAGAIN || why == EINPROGRESS))) {
    text = service + " did not answer within " + std::to_string(KvtDevRequestTimeoutMs()) + " ms";
  } else if (why == PeerClosed || why == ECONNRESET || why == EPIPE) {
    text = service + " closed the connection (connection reset)";
  } else if (why == ENOENT || why == ENOTDIR) {
    text = "no driver service at " + path + " (no such socket)";
  } else if (why == ECONNREFUSED) {
    text = service + " refused the connection (nothing listens on the socket)";
  } else if (why == EACCES || why == EPERM) {
    text = "permission denied on the driver service's socket " + path;
  } else if (why == ENAMETOOLONG) {
    text = "the driver service's socket path " + path + " is too long for a socket";
  } else {
    text = service + ": " + std::strerror(why);
  }
  RecordDeviceFailureReason(text.c_str());
}

// A request that failed half-way leaves the connection out of step (a late answer would be
// taken for the next request's): shut it down, so every later request on it fails at once
// like a refused one until the device is closed. The first failure's reason is the one kept;
// `why` 0 records none.
int Abandon(int fd, int why) {
  if (why != 0) RecordFailure(KvtDevSocketPath(), why, false);
  ::shutdown(fd, SHUT_RDWR);
  return 0;
}

}  // namespace

Device NativeDeviceOpen() {
  const std::string path = KvtDevSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    RecordFailure(path, ENAMETOOLONG, true);
    return InvalidDevice;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RecordFailure(path, errno, true);
    return InvalidDevice;
  }
  // A service that is stopped with a full backlog would block the connect for ever; on a UNIX
  // socket the send time-out bounds the connect as well.
  const uint32_t timeoutMs = KvtDevRequestTimeoutMs();
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  limit.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    RecordFailure(path, errno, true);
    ::close(fd);
    return InvalidDevice;
  }
  return static_cast<Device>(fd);
}

int KvtWireRequest(int fd, uint32_t code, const void* in, uint32_t inLen, void* out,
                   uint32_t outCap, uint32_t* returned, Clock::time_point deadline,
                   bool callersDeadline, int* rights) {
  *returned = 0;
  if (rights != nullptr) *rights = -1;
  if (fd < 0) return 0;
  if ((inLen > 0 && in == nullptr) || (outCap > 0 && out == nullptr)) return 0;
  // No request of the driver comes near this bound; one beyond it would only make the service
  // drop the connection.
  if (inLen > ControlRequestMaxBytes) return 0;
  if (outCap > ControlRequestMaxBytes) outCap = ControlRequestMaxBytes;

  uint8_t request[KvtWireRequestMaxSize];
  StoreLe32(request, code);
  StoreLe32(request + KvtWireNumberSize, inLen);
  if (inLen > 0) std::memcpy(request + KvtWireRequestHeadSize, in, inLen);
  StoreLe32(request + KvtWireRequestHeadSize + inLen, outCap);
  // A wait that ends at the caller's own deadline is no failure of the service's to record.
  auto fail = [fd, callersDeadline](int why) {
    return Abandon(fd, callersDeadline && why == TimedOut ? 0 : why);
  };
  int why = 0;
  // A service that refuses the connection answers at once and closes it, perhaps before the
  // request is through: what it answered is still to be read.
  const bool sent = SendAll(fd, request, KvtWireRequestSize(inLen), deadline, &why);
  if (!sent && why != EPIPE && why != ECONNRESET && why != PeerClosed) return fail(why);
  const int sendWhy = why;

  uint8_t header[KvtWireAnswerHeadSize];
  // A descriptor comes only with an answer's first byte, so only the head is read for it; one
  // that came with an answer that failed is closed.
  auto dropRights = [rights] {
    if (rights != nullptr && *rights >= 0) ::close(*rights);
    if (rights != nullptr) *rights = -1;
  };
  if (!ReceiveAll(fd, header, sizeof header, deadline, &why, rights)) {
    dropRights();
    return fail(sent ? why : sendWhy);
  }
  uint32_t ok = LoadLe32(header);
  uint32_t count = LoadLe32(header + KvtWireNumberSize);
  if (!sent && ok != KvtWireRefusedTooMany) {
    dropRights();
    return fail(sendWhy);
  }
  if (ok == KvtWireRefusedTooMany && count == KvtWireNumberSize) {
    // The service's share of connections for this user is taken: its only answer names the
    // user, and it closes the connection.
    uint8_t user[KvtWireNumberSize];
    dropRights();
    if (!ReceiveAll(fd, user, sizeof user, deadline, &why)) return fail(why);
    const std::string text = "the driver service at " + KvtDevSocketPath() +
                             " refused the connection: too many connections from user " +
                             std::to_string(LoadLe32(user));
    RecordDeviceFailureReason(text.c_str());
    return Abandon(fd, 0);
  }
  if (count > outCap || ok > 1) {  // the stream is out of step
    dropRights();
    return fail(EPROTO);
  }
  uint8_t reply[ControlRequestMaxBytes];
  if (count > 0 && !ReceiveAll(fd, reply, count, deadline, &why)) {
    dropRights();
    return fail(why);
  }
  if (ok != 1) {
    dropRights();
    char text[160];
    std::snprintf(text, sizeof text, "the driver service at %s refused request 0x%08x",
                  KvtDevSocketPath().c_str(), code);
    RecordDeviceFailureReason(text);
    return 0;
  }
  if (count > 0) std::memcpy(out, reply, count);
  *returned = count;
  return 1;
}

int NativeDeviceControl(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outCap, uint32_t* returned) {
  *returned = 0;
  if (device < 0 || device > INT32_MAX) return 0;
  return KvtWireRequest(static_cast<int>(device), code, in, inLen, out, outCap, returned,
                        Clock::now() + std::chrono::milliseconds(KvtDevRequestTimeoutMs()));
}

void NativeDeviceClose(Device device) {
  if (device >= 0 && device <= INT32_MAX) ::close(static_cast<int>(device));
}

// ---- Byte-wide ports ---------------------------------------------------------------------------
//
// No processor port is reachable from user space here: port accesses are requests to the driver
// service (KvtWirePortIn, KvtWirePortOut), on one connection per process, opened at the first
// access. A failed request closes it and the next access opens it again, at most every 100 ms,
// so a handshake wait against a missing service does not cost a connect per poll. While there is
// no connection, input reads as a floating bus (0xFF) and output goes nowhere, as on a machine
// without the card.

namespace {

constexpr auto PortReconnectPause = std::chrono::milliseconds(100);

struct PortConnection {
  std::mutex lock;
  Device device = InvalidDevice;
  pid_t owner = 0;  // the process that opened it: a forked child must not share its frames
  Clock::time_point nextTry{};
};

PortConnection& Ports() {
  static PortConnection* ports = new PortConnection;  // never destroyed: usable during exit
  return *ports;
}

bool PortRequest(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outCap,
                 uint32_t* returned) {
  PortConnection& ports = Ports();
  std::lock_guard<std::mutex> guard(ports.lock);
  if (ports.device != InvalidDevice && ports.owner != ::getpid()) {
    // Inherited across fork: the parent's requests and answers travel on it; leave it to the
    // parent and open one of this process's own.
    NativeDeviceClose(ports.device);
    ports.device = InvalidDevice;
  }
  if (ports.device == InvalidDevice) {
    if (Clock::now() < ports.nextTry) return false;
    ports.device = NativeDeviceOpen();
    if (ports.device == InvalidDevice) {
      ports.nextTry = Clock::now() + PortReconnectPause;
      return false;
    }
    ports.owner = ::getpid();
  }
  if (NativeDeviceControl(ports.device, code, in, inLen, out, outCap, returned) == 1) {
    return true;
  }
  // Refused, or the connection failed: a refusal leaves the connection usable, but the two
  // cannot be told apart here, and a fresh connection costs little.
  NativeDeviceClose(ports.device);
  ports.device = InvalidDevice;
  return false;
}

}  // namespace

uint8_t NativePortIn(uint16_t port) {
  uint8_t in[KvtWirePortInInputSize];
  StoreLe32(in, port);
  uint8_t value = 0xFF;
  uint32_t returned = 0;
  if (!PortRequest(KvtWirePortIn, in, sizeof in, &value, 1, &returned) || returned != 1) {
    return 0xFF;
  }
  return value;
}

void NativePortOut(uint16_t port, uint8_t value) {
  uint8_t in[KvtWirePortOutInputSize];
  StoreLe32(in, port);
  in[KvtWireNumberSize] = value;
  uint32_t returned = 0;
  PortRequest(KvtWirePortOut, in, sizeof in, nullptr, 0, &returned);
}

}  // namespace platform

// The device_wire.h request, outside the namespace like the rest of the wire.
bool KvtDevQueryBackend(KvtBackendReport* report) {
  platform::Device device = platform::NativeDeviceOpen();
  if (device == platform::InvalidDevice) return false;
  uint8_t out[KvtBackendReportSize];
  uint32_t returned = 0;
  bool ok = platform::NativeDeviceControl(device, KvtWireBackendReport, nullptr, 0, out, sizeof out,
                                          &returned) == 1 &&
            returned == sizeof out;
  platform::NativeDeviceClose(device);
  if (ok) *report = LoadBackendReport(out);
  return ok;
}
