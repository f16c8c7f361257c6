// The port-access driver service's loop, its socket and its stop signals (service/service.h).
#include "service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/exit_codes.h"
#include "platform/posix/device_wire.h"
#include "service/request_reader.h"

struct ServiceClient {
  int fd = -1;
  uid_t user = 0;
  bool cacheMember = false;  // fetched its user's key cache
  bool keeper = false;       // its user's cache keeper (KvtWireCacheKeep)
  uint32_t events = 0;       // what epoll watches for it
  RequestReader reader;
  uint8_t response[MaxResponse];
  size_t responseLen = 0;
  size_t responseSent = 0;
  int rights = -1;  // a descriptor that goes with the answer's first byte (not the client's)
};

namespace {

constexpr int AcceptsPerRound = 16;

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

// The only answer of a connection beyond its user's share: KvtWireRefusedTooMany and the user
// id. What the client sent already is read first, so closing leaves no unread bytes behind
// (which would reset the connection before the client reads the refusal).
void Refuse(int fd, uid_t user) {
  uint8_t answer[KvtWireAnswerHeadSize + KvtWireNumberSize];
  StoreLe32(answer, KvtWireRefusedTooMany);
  StoreLe32(answer + KvtWireNumberSize, KvtWireNumberSize);
  StoreLe32(answer + KvtWireAnswerHeadSize, static_cast<uint32_t>(user));
  uint8_t sink[256];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ssize_t ignored = ::send(fd, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

ConnectionShare ShareForLimit(uint64_t descriptors) {
  uint64_t total = descriptors > ServiceOwnDescriptors + FewConnectionsPerUser
                       ? descriptors - ServiceOwnDescriptors
                       : FewConnectionsPerUser;
  if (total > MaxConnections) total = MaxConnections;
  // Each user's cache takes a descriptor of the service's as well: half the rest for regions.
  ConnectionShare share;
  share.total = static_cast<uint32_t>(total);
  share.reserve = share.total / 4;
  share.fewPerUser = FewConnectionsPerUser;
  return share;
}

uint64_t RaiseLimits() {
  for (int resource : {RLIMIT_NOFILE, RLIMIT_MEMLOCK}) {
    rlimit limit;
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(resource, &limit);
    }
  }
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  return files.rlim_cur == RLIM_INFINITY ? MaxConnections + ServiceOwnDescriptors : files.rlim_cur;
}

Service::Service(const char* name, ServiceBackend* backend, ConnectionShare share)
    : name_(name), backend_(backend), share_(share) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
}

Service::~Service() {
  for (const auto& entry : clients_) ::close(entry.first);
  if (epoll_ >= 0) ::close(epoll_);
}

bool Service::AddConnection(int fd, uid_t user) {
  uint32_t& held = perUser_[user];
  if (!share_.Allows(held, static_cast<uint32_t>(clients_.size()))) {
    if (held == 0) perUser_.erase(user);
    Refuse(fd, user);
    return false;
  }
  auto client = std::make_unique<ServiceClient>();
  client->fd = fd;
  client->user = user;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    if (held == 0) perUser_.erase(user);
    ::close(fd);
    return false;
  }
  client->events = event.events;
  ++held;
  clients_.emplace(fd, std::move(client));
  return true;
}

void Service::Accept(int listenFd) {
  // A few per round, so that many clients connecting at once (each open connects) do not wait a
  // round each, and the clients already connected still get their turn.
  for (int i = 0; i < AcceptsPerRound; ++i) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none waiting, the client went away, or out of descriptors
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
      ::close(fd);  // a peer with no credentials has no share, and no cache
      continue;
    }
    AddConnection(fd, peer.uid);
  }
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
    case KvtWireLockTake:
    case KvtWireLockGive:
      return LockRequest(client, &lock_, request.code == KvtWireLockGive);
    case KvtWireCacheLockTake:
    case KvtWireCacheLockGive:
      // Only a member of the cache has a write lock to take: nullptr refuses.
      return LockRequest(client, client->cacheMember ? caches_.Lock(client->user) : nullptr,
                         request.code == KvtWireCacheLockGive);
    case KvtWireCacheFetch:
    case KvtWireCacheKeep:
    case KvtWireCacheStatus:
      CacheRequest(client);
      return true;
    default:
      client->responseLen = WriteAnswer(client->response, false, nullptr, 0);
      return true;
  }
}

bool Service::LockRequest(ServiceClient* client, CardLockQueue* queue, bool give) {
  const RequestReader& reader = client->reader;
  if (queue == nullptr) {
    client->responseLen = WriteAnswer(client->response, false, nullptr, 0);
    return true;
  }
  if (give) {
    queue->Give(client->fd);
    client->responseLen = WriteAnswer(client->response, true, nullptr, 0);
    return true;
  }
  CardLockQueue::Answer answer;
  if (!queue->Take(client->fd, LoadLe32(reader.input()), CardLockQueue::Clock::now(), &answer)) {
    return false;
  }
  client->responseLen = WriteLockAnswer(client->response, answer);
  return true;
}

void Service::CacheRequest(ServiceClient* client) {
  const RequestReader& reader = client->reader;
  const uint32_t code = reader.code();
  bool ok = false;
  uint8_t out[KvtCacheStatusSize];
  uint32_t count = 0;
  // The sizes are the table's, checked before.
  if (code == KvtWireCacheFetch) {
    const int region = caches_.Fetch(client->user, client->cacheMember);
    if (region >= 0) {
      client->cacheMember = true;
      client->rights = region;
      ok = true;
    }
  } else if (code == KvtWireCacheKeep) {
    ok = client->cacheMember;
    if (ok && !client->keeper) {
      client->keeper = true;
      caches_.AddKeeper(client->user);
    }
  } else if (code == KvtWireCacheStatus) {
    StoreLe32(out, caches_.Keepers(client->user));
    StoreLe32(out + KvtWireNumberSize, caches_.Members(client->user));
    StoreLe32(out + 2 * KvtWireNumberSize, caches_.Count());
    count = KvtCacheStatusSize;
    ok = true;
  }
  client->responseLen = WriteAnswer(client->response, ok, out, ok ? count : 0);
}

bool Service::WaitsForLock(const ServiceClient* client) {
  if (lock_.Waiting(client->fd)) return true;
  if (!client->cacheMember) return false;
  const CardLockQueue* queue = caches_.Lock(client->user);
  return queue != nullptr && queue->Waiting(client->fd);
}

int Service::MsToNextSliceEnd() {
  const auto now = CardLockQueue::Clock::now();
  int first = lock_.MsToNextSliceEnd(now);
  caches_.ForEachLock([&](const CardLockQueue& queue) {
    const int ms = queue.MsToNextSliceEnd(now);
    if (ms >= 0 && (first < 0 || ms < first)) first = ms;
  });
  return first;
}

void Service::SendDueLockAnswers(CardLockQueue& queue) {
  for (;;) {
    const auto due = queue.DueAnswers(CardLockQueue::Clock::now());
    if (due.empty()) return;
    for (const CardLockQueue::Answer& answer : due) {
      auto it = clients_.find(answer.client);
      if (it == clients_.end()) continue;
      ServiceClient* client = it->second.get();
      client->responseLen = WriteLockAnswer(client->response, answer);
      client->responseSent = 0;
      if (!Flush(client)) {
        // Closing it may hand this queue's lock on, or free the cache whose queue this is;
        // the caller looks again at every queue.
        Close(client);
        return;
      }
      Watch(client);
    }
  }
}

void Service::Watch(ServiceClient* client) {
  // A client with an unsent answer is not read from, which bounds what it can queue.
  const uint32_t events = (client->responseLen > 0 ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
  if (events == client->events) return;
  epoll_event event{};
  event.events = events;
  event.data.fd = client->fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, client->fd, &event) == 0) client->events = events;
}

void Service::Close(ServiceClient* client) {
  const int fd = client->fd;
  lock_.Give(fd);
  if (client->cacheMember) caches_.Leave(client->user, fd, client->keeper);
  auto held = perUser_.find(client->user);
  if (held != perUser_.end() && --held->second == 0) perUser_.erase(held);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  clients_.erase(fd);  // `client` goes with it
}

bool Service::Flush(ServiceClient* client) {
  while (client->responseSent < client->responseLen) {
    ssize_t n;
    if (client->rights >= 0) {
      // The descriptor goes with the answer's first byte, and only once.
      iovec part{client->response + client->responseSent,
                 client->responseLen - client->responseSent};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &client->rights, sizeof(int));
      n = ::sendmsg(client->fd, &message, MSG_NOSIGNAL);
      if (n > 0) client->rights = -1;
    } else {
      n = ::send(client->fd, client->response + client->responseSent,
                 client->responseLen - client->responseSent, MSG_NOSIGNAL);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // wait for EPOLLOUT
    if (n <= 0) return false;
    client->responseSent += static_cast<size_t>(n);
  }
  client->responseLen = client->responseSent = 0;
  return true;
}

bool Service::Step(int timeoutMs) {
  epoll_event events[64];
  const int ready = ::epoll_wait(epoll_, events, 64, timeoutMs);
  if (ready < 0) return errno == EINTR;
  const bool hadClients = !clients_.empty();
  bool acceptReady = false;
  // One step per ready client per round: a busy client cannot starve the others.
  for (int i = 0; i < ready; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_) {
      woken_ = true;
      continue;
    }
    if (fd == listen_) {
      acceptReady = true;
      continue;
    }
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;  // gone already this round
    ServiceClient* client = it->second.get();
    const uint32_t got = events[i].events;
    bool keep = true;
    if (got & EPOLLERR) {
      keep = false;
    } else if (client->responseLen > 0) {
      if (got & (EPOLLOUT | EPOLLHUP)) keep = Flush(client);
    } else if (WaitsForLock(client)) {
      // A client whose take request waits sends nothing before its answer: what it sends
      // then, or its closing, ends it.
      keep = (got & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) == 0;
    } else if (got & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
      keep = Receive(client);
    }
    if (keep) {
      Watch(client);
    } else {
      Close(client);
    }
  }
  // Due answers of every queue, until none is due: closing a client that cannot take one may
  // hand a lock on, or let a cache go, so the queues are looked up afresh each time.
  for (bool again = true; again;) {
    const size_t before = clients_.size();
    SendDueLockAnswers(lock_);
    std::vector<uid_t> users;
    caches_.ForEachUser([&](uid_t user) { users.push_back(user); });
    for (uid_t user : users) {
      CardLockQueue* queue = caches_.Lock(user);
      if (queue != nullptr) SendDueLockAnswers(*queue);
    }
    again = clients_.size() != before;
  }
  if (hadClients && clients_.empty()) backend_->Reset();
  if (acceptReady) Accept(listen_);
  return true;
}

int Service::Run(int listenFd, int wakeRead) {
  if (epoll_ < 0) {
    std::fprintf(stderr, "%s: epoll: %s\n", name_, std::strerror(errno));
    return ExitFailure;
  }
  for (int fd : {wakeRead, listenFd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      std::fprintf(stderr, "%s: epoll: %s\n", name_, std::strerror(errno));
      return ExitFailure;
    }
  }
  wake_ = wakeRead;
  listen_ = listenFd;
  while (g_stopSignal == 0 && !woken_) {
    if (!Step(MsToNextSliceEnd())) {
      std::fprintf(stderr, "%s: epoll_wait: %s\n", name_, std::strerror(errno));
      return ExitFailure;
    }
  }
  // Every cache is wiped as its last member goes, and the store wipes what is left.
  while (!clients_.empty()) Close(clients_.begin()->second.get());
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
