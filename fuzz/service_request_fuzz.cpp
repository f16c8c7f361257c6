// The driver service's request reader and its answers on arbitrary byte streams, fed in pieces of
// arbitrary size as recv() would hand them over: nothing may crash, read or write outside the
// reader's fixed buffer, or answer beyond what the request allowed. Then the same stream through
// the service itself on a connection of a socket pair, the card lock's and the key cache's
// requests included: every descriptor an answer brings is closed, and once the connection is
// closed the service holds no connection and no key cache region.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/emulated.h"
#include "service/request_reader.h"
#include "service/service.h"

namespace {

// Reads what the service answered; closes every descriptor that came with it.
void DrainAnswers(int fd) {
  for (;;) {
    uint8_t bytes[512];
    iovec part{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n <= 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
        ::close(received);
      }
    }
  }
}

// The stream through a service of its own, `piece` bytes at a time.
void ThroughTheService(ServiceBackend* backend, const uint8_t* data, size_t size, size_t piece,
                       uid_t user) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
  {
    Service service("fuzz", backend, ShareForLimit(1024));
    if (!service.AddConnection(pair[0], user)) std::abort();
    size_t at = 0;
    // A bound on the rounds: a request whose answer waits (a queued take) waits at most its
    // slice, and the stream may stall on it.
    for (int round = 0; round < 4096 && at < size && service.Connections() == 1; ++round) {
      size_t n = size - at;
      if (n > piece) n = piece;
      const ssize_t sent = ::send(pair[1], data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) at += static_cast<size_t>(sent);
      service.Step(0);
      DrainAnswers(pair[1]);
    }
    ::close(pair[1]);
    for (int round = 0; round < 64 && service.Connections() > 0; ++round) service.Step(0);
    if (service.Connections() != 0 || service.CacheRegions() != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the card's latency, the second the largest piece one recv() hands over.
  CardModel card(data[0] % 4);
  DriverModel driver(&card);
  EmulatedBackend backend(&card, &driver);
  const size_t piece = 1 + data[1] % 32;
  const uid_t user = data[0] & 1 ? 0 : 1000;
  data += 2;
  size -= 2;
  ThroughTheService(&backend, data, size, piece, user);

  RequestReader reader;
  size_t at = 0;
  while (at < size) {
    const size_t wanted = reader.Wanted();
    if (wanted == 0 || wanted > RequestReader::MaxRequest) std::abort();
    size_t n = size - at;
    if (n > wanted) n = wanted;
    if (n > piece) n = piece;
    std::memcpy(reader.Space(), data + at, n);
    at += n;
    RequestReader::State state = reader.Took(n);
    if (state == RequestReader::State::Malformed) {
      // Only a request beyond the wire bounds ends the stream.
      if (reader.inputLength() <= ControlRequestMaxBytes &&
          reader.outputRoom() <= ControlRequestMaxBytes) {
        std::abort();
      }
      return 0;
    }
    if (state != RequestReader::State::Ready) continue;
    if (reader.inputLength() > ControlRequestMaxBytes ||
        reader.outputRoom() > ControlRequestMaxBytes) {
      std::abort();
    }
    uint8_t response[MaxResponse + 1];
    response[MaxResponse] = 0xA5;
    const size_t length = AnswerRequest(&backend, reader, response);
    uint32_t ok = response[0] | response[1] << 8 | response[2] << 16 |
                  static_cast<uint32_t>(response[3]) << 24;
    uint32_t count = response[4] | response[5] << 8 | response[6] << 16 |
                     static_cast<uint32_t>(response[7]) << 24;
    if (length > MaxResponse || response[MaxResponse] != 0xA5 || ok > 1 ||
        count > reader.outputRoom() || length != 8 + count || (ok == 0 && count != 0)) {
      std::abort();
    }
    reader.Next();
  }
  return 0;
}
