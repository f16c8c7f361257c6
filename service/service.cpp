// The port-access driver service's loop, its socket and its stop signals (service/service.h).
#include "service/service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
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
// Set before the handlers are installed, since OnStopSignal uses it without checking for -1.
int g_wakeWrite = -1;

void OnStopSignal(int signal) {
  g_stopSignal = signal;
  // The handler can interrupt code between a failed call and its look at errno, so the write must
  // leave no trace there.
  int saved = errno;
  char byte = 1;
  // The byte covers a signal that lands after the loop tested the flag but before poll sleeps. A
  // full pipe makes the write fail without blocking, which costs nothing because the read end is
  // readable already.
  ssize_t ignored = ::write(g_wakeWrite, &byte, 1);
  (void)ignored;
  errno = saved;
}

size_t WriteLockAnswer(uint8_t* response, const CardLockQueue::Answer& answer) {
  uint8_t out[KvtLockAnswerBytes];
  // State goes in byte 0 and grants in bytes 1 to 4, lowest first: 258 grants become 02 01 00 00.
  out[0] = answer.state;
  StoreLe32(out + 1, answer.grants);
  return WriteAnswer(response, true, out, sizeof out);
}

bool FillAddress(sockaddr_un* addr, const std::string& path) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // The length must stay below the array's size so the terminating zero fits: with the 108-byte
  // sun_path of Linux, 107 characters pass and 108 fail.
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

// A door thread and what the others know of it.
struct ServiceDoor {
  int ep = -1;    // its epoll: doorStop_, `call`, the connections it holds, and the listening
                  // socket while it takes connections in
  int call = -1;  // eventfd: the door before it asks it to take connections in as well
  std::atomic<bool> taking{false};
  std::thread thread;
  ~ServiceDoor() {
    for (int fd : {ep, call}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

bool ConnectionBook::Admit(uid_t user) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = perUser_.find(user);
  const uint32_t held = it == perUser_.end() ? 0 : it->second;
  if (!share_.Allows(held, open_)) return false;
  ++open_;
  if (it == perUser_.end()) {
    perUser_.emplace(user, 1);
  } else {
    ++it->second;
  }
  return true;
}

void ConnectionBook::Release(uid_t user) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = perUser_.find(user);
  if (it == perUser_.end()) return;
  --open_;
  if (--it->second == 0) perUser_.erase(it);
}

Service::Service(const char* name, ServiceBackend* backend, ConnectionShare share)
    : name_(name), backend_(backend), book_(share) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  handedEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = handedEvent_;
  if (epoll_ >= 0 && handedEvent_ >= 0 &&
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, handedEvent_, &event) != 0) {
    ::close(epoll_);
    epoll_ = -1;  // Run reports it
  }
}

Service::~Service() {
  StopDoors();
  for (const auto& entry : handed_) ::close(entry.first);
  for (const auto& entry : clients_) ::close(entry.first);
  for (int fd : {epoll_, handedEvent_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Service::AddConnection(int fd, uid_t user) {
  if (!book_.Admit(user)) {
    Refuse(fd, user);
    return false;
  }
  return Adopt(fd, user);
}

bool Service::Adopt(int fd, uid_t user) {
  auto client = std::make_unique<ServiceClient>();
  client->fd = fd;
  client->user = user;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(fd);
    book_.Release(user);
    return false;
  }
  client->events = event.events;
  clients_.emplace(fd, std::move(client));
  return true;
}

template <typename Take>
void Service::Accept(Take take) {
  // A few per round, so that many clients connecting at once (each open connects) do not wait a
  // round each, and the connections already taken in still get their turn.
  for (int i = 0; i < AcceptsPerRound; ++i) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // none waiting, the client went away, or out of descriptors
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
      ::close(fd);  // a peer with no credentials has no share, and no cache
      continue;
    }
    if (!book_.Admit(peer.uid)) {
      Refuse(fd, peer.uid);
      continue;
    }
    take(fd, peer.uid);
  }
}

namespace {

// What has come on a connection so far, seen without taking it.
enum class Arrived { Request, End, Nothing };
Arrived LookAt(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return Arrived::Request;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Arrived::Nothing;
  return Arrived::End;  // closed, or failed
}

// Whole rounds in a row after which a door calls the next one in.
constexpr int FullRoundsToCall = 4;

// Adds `fd` to `ep` for `events`; false when epoll refuses.
bool WatchFor(int ep, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

void Service::Door(size_t index) {
  using Clock = std::chrono::steady_clock;
  ServiceDoor& door = *doors_[index];
  ServiceDoor* next = index + 1 < doors_.size() ? doors_[index + 1].get() : nullptr;
  // A connection on which nothing has come when it is taken in is looked at once more a little
  // later, before it is watched: most of them (the device connections of opens from the cache)
  // have been closed by then, and one that no epoll watches wakes no thread when it closes.
  struct Unseen {
    int fd;
    uid_t user;
    Clock::time_point due;
  };
  std::deque<Unseen> unseen;     // in the order taken in, so in the order due
  std::map<int, uid_t> watched;  // nothing sent yet, watched by this door's epoll
  auto settle = [&](int fd, uid_t user, Arrived arrived) {
    if (arrived == Arrived::Request) {
      HandOver(fd, user);
    } else {
      ::close(fd);  // which also takes it out of the epoll, if it was in
      book_.Release(user);
    }
  };
  int taken = 0;
  auto takeIn = [&](int fd, uid_t user) {
    ++taken;
    const Arrived arrived = LookAt(fd);
    if (arrived == Arrived::Nothing) {
      unseen.push_back({fd, user, Clock::now() + DoorLookAgain});
    } else {
      settle(fd, user, arrived);
    }
  };
  // The first door always takes connections in; each further one only while the one before it
  // cannot keep up (it found whole rounds waiting, several in a row), until it has found no
  // whole round for DoorIdle. Doors that do not take connections in are not woken by them
  // arriving, so a few processes opening are served by one door, without waking others that
  // then find nothing (in a virtual machine a wake-up costs about as much as a connection).
  Clock::time_point lastTaken = Clock::now();  // its last whole round
  int fullRounds = 0;                          // whole rounds in a row
  auto take = [&](bool on) {
    if (on == door.taking.load()) return;
    if (on ? WatchFor(door.ep, listen_, EPOLLIN | EPOLLEXCLUSIVE)
           : ::epoll_ctl(door.ep, EPOLL_CTL_DEL, listen_, nullptr) == 0) {
      door.taking.store(on);
      lastTaken = Clock::now();
    }
  };
  if (index == 0) take(true);
  epoll_event events[64];
  for (bool stop = false; !stop;) {
    // Until the next connection is due for its second look, or this door for its idle check.
    Clock::time_point until = Clock::time_point::max();
    if (!unseen.empty()) until = unseen.front().due;
    if (index > 0 && door.taking.load()) until = std::min(until, lastTaken + DoorIdle);
    timespec wait{};
    if (until != Clock::time_point::max()) {
      const long long ns = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    const int ready = ::epoll_pwait2(door.ep, events, 64,
                                     until == Clock::time_point::max() ? nullptr : &wait, nullptr);
    if (ready < 0 && errno != EINTR) {
      // As when the card thread's own wait fails: the service stops, with a failure.
      std::fprintf(stderr, "%s: epoll_wait: %s\n", name_, std::strerror(errno));
      doorFailed_.store(true);
      const uint64_t one = 1;
      ssize_t ignored = ::write(handedEvent_, &one, sizeof one);
      (void)ignored;
      break;
    }
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == doorStop_) {
        stop = true;
      } else if (fd == door.call) {
        uint64_t count;
        ssize_t ignored = ::read(door.call, &count, sizeof count);
        (void)ignored;
        take(true);
      } else if (fd == listen_) {
        taken = 0;
        Accept(takeIn);
        fullRounds = taken == AcceptsPerRound ? fullRounds + 1 : 0;
        if (fullRounds > 0) lastTaken = Clock::now();
        if (fullRounds >= FullRoundsToCall && next != nullptr && !next->taking.load()) {
          const uint64_t one = 1;
          ssize_t ignored = ::write(next->call, &one, sizeof one);
          (void)ignored;
        }
      } else {
        auto it = watched.find(fd);
        if (it == watched.end()) continue;
        const Arrived arrived = LookAt(fd);
        if (arrived == Arrived::Nothing) continue;
        const uid_t user = it->second;
        watched.erase(it);
        // Out of this door's epoll before the card thread may watch (and close) it.
        if (arrived == Arrived::Request) ::epoll_ctl(door.ep, EPOLL_CTL_DEL, fd, nullptr);
        settle(fd, user, arrived);
      }
    }
    const auto now = Clock::now();
    while (!unseen.empty() && unseen.front().due <= now) {
      const Unseen look = unseen.front();
      unseen.pop_front();
      const Arrived arrived = LookAt(look.fd);
      if (arrived != Arrived::Nothing) {
        settle(look.fd, look.user, arrived);
      } else if (WatchFor(door.ep, look.fd, EPOLLIN | EPOLLRDHUP)) {
        watched.emplace(look.fd, look.user);
      } else {
        settle(look.fd, look.user, Arrived::End);
      }
    }
    if (index > 0 && now - lastTaken >= DoorIdle) take(false);
  }
  for (const Unseen& entry : unseen) settle(entry.fd, entry.user, Arrived::End);
  for (const auto& entry : watched) settle(entry.first, entry.second, Arrived::End);
}

bool Service::StartDoors() {
  doorStop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (doorStop_ < 0) return false;
  // All doors are made before any starts: each knows the next.
  const int count =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, DoorThreads);
  for (int i = 0; i < count; ++i) {
    auto door = std::make_unique<ServiceDoor>();
    door->ep = ::epoll_create1(EPOLL_CLOEXEC);
    door->call = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (door->ep < 0 || door->call < 0 || !WatchFor(door->ep, doorStop_, EPOLLIN) ||
        !WatchFor(door->ep, door->call, EPOLLIN)) {
      break;
    }
    doors_.push_back(std::move(door));
  }
  // The stop signals are this thread's: they end its epoll_wait, and the doors never see them.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  bool started = !doors_.empty();
  for (size_t i = 0; started && i < doors_.size(); ++i) {
    try {
      doors_[i]->thread = std::thread([this, i] { Door(i); });
    } catch (const std::system_error&) {
      started = false;
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) StopDoors();  // this thread takes the connections in itself
  return started;
}

void Service::StopDoors() {
  if (doorStop_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(doorStop_, &one, sizeof one);  // stays readable: every door sees it
  (void)ignored;
  for (const auto& door : doors_) {
    if (door->thread.joinable()) door->thread.join();
  }
  doors_.clear();
  ::close(doorStop_);
  doorStop_ = -1;
}

void Service::HandOver(int fd, uid_t user) {
  bool first;
  {
    std::lock_guard<std::mutex> guard(handedLock_);
    first = handed_.empty();
    handed_.emplace_back(fd, user);
  }
  // Only the first of a batch wakes the card thread, which takes the whole queue.
  if (first) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(handedEvent_, &one, sizeof one);
    (void)ignored;
  }
}

void Service::TakeHandedOver() {
  // The event is read before the queue is taken: a hand-over after the read finds the queue
  // empty and wakes this thread again.
  uint64_t count;
  ssize_t ignored = ::read(handedEvent_, &count, sizeof count);
  (void)ignored;
  std::vector<std::pair<int, uid_t>> taken;
  {
    std::lock_guard<std::mutex> guard(handedLock_);
    taken.swap(handed_);
  }
  for (const auto& entry : taken) Adopt(entry.first, entry.second);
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
  book_.Release(client->user);
  ::close(fd);         // which also takes it out of the epoll: the service holds no copy of it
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
  bool handed = false;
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
    if (fd == handedEvent_) {
      handed = true;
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
  if (handed) TakeHandedOver();
  if (acceptReady) Accept([this](int fd, uid_t user) { Adopt(fd, user); });
  return true;
}

int Service::Run(int listenFd, int wakeRead) {
  if (epoll_ < 0) {
    std::fprintf(stderr, "%s: epoll: %s\n", name_, std::strerror(errno));
    return ExitFailure;
  }
  wake_ = wakeRead;
  listen_ = listenFd;
  // Without doors this thread takes the connections in itself.
  const bool doors = StartDoors();
  for (int fd : {wakeRead, listenFd}) {
    if (fd == listenFd && doors) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      std::fprintf(stderr, "%s: epoll: %s\n", name_, std::strerror(errno));
      StopDoors();
      return ExitFailure;
    }
  }
  int status = ExitOk;
  while (g_stopSignal == 0 && !woken_) {
    if (!Step(MsToNextSliceEnd())) {
      std::fprintf(stderr, "%s: epoll_wait: %s\n", name_, std::strerror(errno));
      status = ExitFailure;
      break;
    }
    if (doorFailed_.load()) {
      status = ExitFailure;
      break;
    }
  }
  // The doors close what they hold; what they handed over is closed here with the rest. Every
  // cache is wiped as its last member goes, and the store wipes what is left.
  StopDoors();
  TakeHandedOver();
  while (!clients_.empty()) Close(clients_.begin()->second.get());
  return status;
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
  // The longest backlog the system allows: every open connects once, and processes that open
  // faster than the doors take connections in would otherwise wait in connect, each to be woken
  // by an accept (a wake-up that costs more than the accept itself).
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::lstat(temporary.c_str(), bound) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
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
