// Raw connections to a driver service, for tests of how it takes connections in and shares them
// out: a connection, the status request on it, and as many connections as the service takes.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/device_wire.h"

// A connection to the service at `socket`, whose receives give up after 5 s (a service that
// never answers fails the test instead of stopping it); -1 when none.
inline int ConnectTo(const std::string& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{5, 0};
  if (fd >= 0 && (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The key cache's status request on `fd`: 1 when it is answered, 0 when the service answers the
// refusal of a connection beyond its user's share instead (perhaps before the request is
// through), -1 when the exchange fails.
inline int AskStatus(int fd) {
  uint8_t request[KvtWireRequestSize(0)] = {};
  StoreLe32(request, KvtWireCacheStatus);
  StoreLe32(request + KvtWireRequestHeadSize, KvtCacheStatusSize);
  uint8_t answer[KvtWireAnswerHeadSize + KvtCacheStatusSize];
  (void)::send(fd, request, sizeof request, MSG_NOSIGNAL);
  if (::recv(fd, answer, KvtWireAnswerHeadSize, MSG_WAITALL) !=
      static_cast<ssize_t>(KvtWireAnswerHeadSize)) {
    return -1;
  }
  if (LoadLe32(answer) == KvtWireRefusedTooMany) return 0;
  if (LoadLe32(answer) != 1 || LoadLe32(answer + KvtWireNumberSize) != KvtCacheStatusSize) {
    return -1;
  }
  return ::recv(fd, answer + KvtWireAnswerHeadSize, KvtCacheStatusSize, MSG_WAITALL) ==
                 static_cast<ssize_t>(KvtCacheStatusSize)
             ? 1
             : -1;
}

// Connects to `socket` as many times as the service takes, each connection answering a status
// request; the connections stay open in the calling process, in `held`. The number taken, or -1
// when the refusal never came.
inline int HoldAllConnections(const std::string& socket, std::vector<int>* held) {
  for (int i = 0; i < 100000; ++i) {
    const int fd = ConnectTo(socket);
    if (fd < 0) return -1;
    const int answered = AskStatus(fd);
    if (answered != 1) {
      ::close(fd);
      return answered == 0 ? static_cast<int>(held->size()) : -1;
    }
    held->push_back(fd);
  }
  return -1;
}
