// The port-access driver service's loop, its socket and its stop signals (service/service.h).
#include "service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/exit_codes.h"
#include "platform/posix/device_wire.h"
#include "service/request_reader.h"

struct ServiceClient {
  int fd = -1;
  RequestReader reader;
  uint8_t response[MaxResponse];
  size_t responseLen = 0;
  size_t responseSent = 0;
};

namespace {

constexpr int MaxClients = 256;

volatile sig_atomic_t g_stopSignal = 0;
int g_wakeWrite = -1;

void OnStopSignal(int signal) {
  g_stopSignal = signal;
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(g_wakeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

size_t WriteLockAnswer(uint8_t* response, const CardLockQueue::Answer& answer) {
  uint8_t out[KvtLockAnswerBytes];
  out[0] = answer.state;
  StoreLe32(out + 1, answer.grants);
  return WriteAnswer(response, true, out, sizeof out);
}

bool FillAddress(sockaddr_un* addr, const std::string& path) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Service::Service(const char* name, ServiceBackend* backend) : name_(name), backend_(backend) {}

Service::~Service() {
  for (const auto& client : clients_) ::close(client->fd);
}

void Service::Accept(int listenFd) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the client went away, or out of descriptors: try again later
  if (static_cast<int>(clients_.size()) >= MaxClients) {
    ::close(fd);
    return;
  }
  auto client = std::make_unique<ServiceClient>();
  client->fd = fd;
  clients_.push_back(std::move(client));
}

bool Service::Receive(ServiceClient* client) {
  // The reader asks for no more than the rest of the current request, so one request is carried
  // out before the next is looked at.
  RequestReader& reader = client->reader;
  while (reader.state() == RequestReader::State::NeedMore) {
    ssize_t n = ::recv(client->fd, reader.Space(), reader.Wanted(), 0);
    if (n == 0) return false;  // closed, possibly inside a request
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    reader.Took(static_cast<size_t>(n));
  }
  if (reader.state() == RequestReader::State::Malformed) return false;
  // The service answers its own requests; the backend answers the rest (AnswerRequest).
  const DeviceRequest* request = FindDeviceRequest(reader.code());
  const bool own = request != nullptr && request->answerer == KVT_BY_SERVICE;
  const bool answered = own ? AnswerOwnRequest(client, *request) : true;
  if (!own) client->responseLen = AnswerRequest(backend_, reader, client->response);
  client->responseSent = 0;
  reader.Next();
  return !answered || Flush(client);
}

bool Service::AnswerOwnRequest(ServiceClient* client, const DeviceRequest& request) {
  const RequestReader& reader = client->reader;
  if (!RequestShapeFits(request, reader.input(), reader.inputLength(), client->response,
                        reader.outputRoom())) {
    client->responseLen = WriteAnswer(client->response, false, nullptr, 0);
    return true;
  }
  switch (request.code) {
    case KvtWireLockGive:
      lock_.Give(client->fd);
      client->responseLen = WriteAnswer(client->response, true, nullptr, 0);
      return true;
    case KvtWireLockTake: {
      CardLockQueue::Answer answer;
      if (!lock_.Take(client->fd, LoadLe32(reader.input()), CardLockQueue::Clock::now(), &answer)) {
        return false;
      }
      client->responseLen = WriteLockAnswer(client->response, answer);
      return true;
    }
    default:
      client->responseLen = WriteAnswer(client->response, false, nullptr, 0);
      return true;
  }
}

void Service::SendDueLockAnswers() {
  for (;;) {
    const auto due = lock_.DueAnswers(CardLockQueue::Clock::now());
    if (due.empty()) return;
    for (const CardLockQueue::Answer& answer : due) {
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [&](const auto& client) { return client->fd == answer.client; });
      if (it == clients_.end()) continue;
      ServiceClient* client = it->get();
      client->responseLen = WriteLockAnswer(client->response, answer);
      client->responseSent = 0;
      if (!Flush(client)) {
        Close(client);
        clients_.erase(it);
      }
    }
  }
}

void Service::Close(ServiceClient* client) {
  lock_.Give(client->fd);
  ::close(client->fd);
}

bool Service::Flush(ServiceClient* client) {
  while (client->responseSent < client->responseLen) {
    ssize_t n = ::send(client->fd, client->response + client->responseSent,
                       client->responseLen - client->responseSent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // wait for POLLOUT
    if (n <= 0) return false;
    client->responseSent += static_cast<size_t>(n);
  }
  client->responseLen = client->responseSent = 0;
  return true;
}

int Service::Run(int listenFd, int wakeRead) {
  std::vector<pollfd> fds;
  while (g_stopSignal == 0) {
    fds.clear();
    fds.push_back({wakeRead, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (const auto& client : clients_) {
      // A client with an unsent answer is not read from, which bounds what it can queue.
      short events = client->responseLen > 0 ? POLLOUT : POLLIN;
      fds.push_back({client->fd, events, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), lock_.MsToNextSliceEnd(CardLockQueue::Clock::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: poll: %s\n", name_, std::strerror(errno));
      return ExitFailure;
    }
    if (fds[0].revents != 0) break;
    // One step per client per round: a busy client cannot starve the others.
    const bool hadClients = !clients_.empty();
    std::vector<std::unique_ptr<ServiceClient>> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ServiceClient* client = clients_[i].get();
      short revents = fds[i + 2].revents;
      bool keep = true;
      if (revents & (POLLERR | POLLNVAL)) {
        keep = false;
      } else if (client->responseLen > 0) {
        if (revents & (POLLOUT | POLLHUP)) keep = Flush(client);
      } else if (lock_.Waiting(client->fd)) {
        // A client whose take request waits sends nothing before its answer: what it sends
        // then, or its closing, ends it.
        keep = (revents & (POLLIN | POLLHUP)) == 0;
      } else if (revents & (POLLIN | POLLHUP)) {
        keep = Receive(client);
      }
      if (keep) {
        kept.push_back(std::move(clients_[i]));
      } else {
        Close(client);
      }
    }
    clients_ = std::move(kept);
    SendDueLockAnswers();
    if (hadClients && clients_.empty()) backend_->Reset();
    if (fds[1].revents & POLLIN) Accept(listenFd);
  }
  for (const auto& client : clients_) ::close(client->fd);
  clients_.clear();
  return ExitOk;
}

int InstallStopSignals(const char* name) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", name, std::strerror(errno));
    return -1;
  }
  g_wakeWrite = wake[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return wake[0];
}

int StopSignal() { return static_cast<int>(g_stopSignal); }

// Binds under a temporary name and renames into place once listening, so the socket exists
// only while connections are accepted. Returns the listening socket or -1; `bound` receives
// the socket file's identity.
int Listen(const char* name, const std::string& path, struct stat* bound) {
  sockaddr_un addr;
  if (!FillAddress(&addr, path)) {
    std::fprintf(stderr, "%s: socket path '%s' is empty or too long\n", name, path.c_str());
    return -1;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "%s: %s exists and is not a socket\n", name, path.c_str());
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      std::fprintf(stderr, "%s: a service already listens on %s\n", name, path.c_str());
      return -1;
    }
  }
  std::string temporary = path + "." + std::to_string(::getpid());
  sockaddr_un tempAddr;
  if (!FillAddress(&tempAddr, temporary)) {
    std::fprintf(stderr, "%s: socket path '%s' is too long\n", name, path.c_str());
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "%s: socket: %s\n", name, std::strerror(errno));
    return -1;
  }
  ::unlink(temporary.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::lstat(temporary.c_str(), bound) != 0 ||
      ::listen(fd, 64) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", name, path.c_str(), std::strerror(errno));
    ::close(fd);
    ::unlink(temporary.c_str());
    return -1;
  }
  return fd;
}

// Removes the socket unless another service has replaced it meanwhile: `listening` is what
// the socket file as bound.
void RemoveSocket(const std::string& path, const struct stat& listening) {
  struct stat there;
  if (::lstat(path.c_str(), &there) == 0 && there.st_ino == listening.st_ino &&
      there.st_dev == listening.st_dev) {
    ::unlink(path.c_str());
  }
}
