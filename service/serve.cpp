// kvtcard serve: one card behind the port-access driver service on a UNIX stream socket.
//
// Invariants:
// - The image file and the card model's memory agree after every answered request: a byte the
//   card stores is written to the file and flushed to the disk before the request that caused
//   the store is answered, so a killed service loses nothing it acknowledged.
// - Requests of all clients are carried out one at a time, in a single thread; clients'
//   register accesses interleave on the one card as they would on the hardware.
// - No input from a client can make the service use more than a fixed amount of memory per
//   client or stop serving others: a request beyond the wire bounds, or a connection that ends
//   inside a request, closes that client only.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardapi/port_base.h"
#include "platform/posix/device_wire.h"
#include "service/background.h"
#include "service/request_reader.h"
#include "sim/kvtcard.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"
#include "sim/options.h"

namespace {

// A printf format: the one %s is the list of known port bases.
const char ServeHelp[] =
    "usage: kvtcard serve --image FILE [--create] [--socket PATH] [--latency N]\n"
    "                     [--port-base BASE] [--background [--pid-file FILE] [--log FILE]]\n"
    "\n"
    "Serves one card as the port-access driver service on a UNIX socket until SIGTERM or\n"
    "SIGINT. FILE is the card's 4096-byte memory; it is made readable by its owner only when\n"
    "others could read it. Every byte the card stores reaches FILE before the write is\n"
    "acknowledged. Several clients may connect at once; their requests are carried out one at\n"
    "a time on the one card.\n"
    "\n"
    "  --image FILE     card image (required); a missing FILE is refused unless --create\n"
    "  --create         when FILE does not exist, start from a blank card (4096 zero bytes)\n"
    "  --socket PATH    socket to listen on (default: $KVTDEV_SOCKET, else /run/KvtDev);\n"
    "                   it appears only once the service accepts connections, and a line\n"
    "                   \"kvtcard: serving\" is printed on standard output then\n"
    "  --latency N      the card takes a mailbox word, and posts a reply, only after N status\n"
    "                   polls (default 0)\n"
    "  --port-base BASE the card also answers the direct-port protocol on this processor\n"
    "                   port, one of %s (default: on none);\n"
    "                   the service carries clients' port accesses to it\n"
    "  --background     return once the socket answers; the service goes on by itself\n"
    "  --pid-file FILE  with --background: the service's process id is written to FILE\n"
    "  --log FILE       with --background: the service's later messages are appended to FILE\n"
    "\n"
    "Exit status: 0 served until stopped (or, with --background, serving); 1 the image or the\n"
    "socket cannot be served; 2 usage error.\n";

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

struct Client {
  int fd = -1;
  RequestReader reader;
  uint8_t response[MaxResponse];
  size_t responseLen = 0;
  size_t responseSent = 0;
};

class Service {
 public:
  Service(int imageFd, int latency, uint16_t portBase)
      : imageFd_(imageFd), card_(latency), driver_(&card_) {
    card_.SetStoreHook([this](uint16_t address, uint8_t value) { return Persist(address, value); });
    driver_.Port().SetBase(portBase);
  }

  uint8_t* Memory() { return card_.Memory(); }

  // Serves until a stop signal; returns the exit status.
  int Run(int listenFd, int wakeRead);

 private:
  bool Persist(uint16_t address, uint8_t value);
  void Accept(int listenFd);
  // False when the client's connection is to be closed.
  bool Receive(Client* client);
  bool Flush(Client* client);

  int imageFd_;
  CardModel card_;
  DriverModel driver_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool persistFailed_ = false;
};

bool Service::Persist(uint16_t address, uint8_t value) {
  ssize_t n;
  do {
    n = ::pwrite(imageFd_, &value, 1, address);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && ::fdatasync(imageFd_) == 0) return true;
  // The byte is refused, so the card and the file stay equal; the client sees a failed write.
  if (!persistFailed_) {
    std::fprintf(stderr, "kvtcard serve: cannot write the card image: %s\n",
                 n < 0 ? std::strerror(errno) : "short write");
    persistFailed_ = true;
  }
  return false;
}

void Service::Accept(int listenFd) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the client went away, or out of descriptors: try again later
  if (static_cast<int>(clients_.size()) >= MaxClients) {
    ::close(fd);
    return;
  }
  auto client = std::make_unique<Client>();
  client->fd = fd;
  clients_.push_back(std::move(client));
}

bool Service::Receive(Client* client) {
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
  client->responseLen = AnswerRequest(&driver_, reader, client->response);
  client->responseSent = 0;
  reader.Next();
  return Flush(client);
}

bool Service::Flush(Client* client) {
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
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kvtcard serve: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) break;
    // One step per client per round: a busy client cannot starve the others.
    std::vector<std::unique_ptr<Client>> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client* client = clients_[i].get();
      short revents = fds[i + 2].revents;
      bool keep = true;
      if (revents & (POLLERR | POLLNVAL)) {
        keep = false;
      } else if (client->responseLen > 0) {
        if (revents & (POLLOUT | POLLHUP)) keep = Flush(client);
      } else if (revents & (POLLIN | POLLHUP)) {
        keep = Receive(client);
      }
      if (keep) {
        kept.push_back(std::move(clients_[i]));
      } else {
        ::close(client->fd);
      }
    }
    if (!clients_.empty() && kept.empty()) {
      card_.ResetMailbox();
      driver_.Port().Reset();
    }
    clients_ = std::move(kept);
    if (fds[1].revents & POLLIN) Accept(listenFd);
  }
  for (const auto& client : clients_) ::close(client->fd);
  clients_.clear();
  return 0;
}

// Opens the image for reading and writing; with `create`, makes a blank one when it does not
// exist. Returns -1 after printing why it cannot be served.
int OpenImage(const char* path, bool create) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && !create) {
    std::fprintf(stderr,
                 "kvtcard serve: there is no card image %s; give --create to serve a new blank "
                 "card there\n",
                 path);
    return -1;
  }
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      if (::ftruncate(fd, CardMemorySize) != 0 || ::fsync(fd) != 0) {
        std::fprintf(stderr, "kvtcard serve: cannot create %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        ::unlink(path);
        return -1;
      }
      std::fprintf(stderr, "kvtcard serve: created a blank card image %s\n", path);
    }
  }
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard serve: cannot open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  const char* problem = nullptr;
  char text[160];
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if (st.st_size != CardMemorySize) {
    std::snprintf(text, sizeof text, "it has %lld bytes, a card image has exactly %u",
                  static_cast<long long>(st.st_size), CardMemorySize);
    problem = text;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    problem = "others may read or write it (the card holds keys) and it cannot be made owner-only";
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    problem = "another simulator is serving it";
  }
  if (problem != nullptr) {
    std::fprintf(stderr, "kvtcard serve: refusing %s: %s\n", path, problem);
    ::close(fd);
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    std::fprintf(stderr, "kvtcard serve: made %s owner-only (mode was %03o): the card holds keys\n",
                 path, static_cast<unsigned>(st.st_mode & 0777));
  }
  return fd;
}

bool ReadImage(int fd, uint8_t* memory) {
  size_t done = 0;
  while (done < CardMemorySize) {
    ssize_t n = ::pread(fd, memory + done, CardMemorySize - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FillAddress(sockaddr_un* addr, const std::string& path) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Binds under a temporary name and renames into place once listening, so the socket exists
// only while connections are accepted. Returns the listening socket or -1; `bound` receives
// the socket file's identity.
int Listen(const std::string& path, struct stat* bound) {
  sockaddr_un addr;
  if (!FillAddress(&addr, path)) {
    std::fprintf(stderr, "kvtcard serve: socket path '%s' is empty or too long\n", path.c_str());
    return -1;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "kvtcard serve: %s exists and is not a socket\n", path.c_str());
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      std::fprintf(stderr, "kvtcard serve: a service already listens on %s\n", path.c_str());
      return -1;
    }
  }
  std::string temporary = path + "." + std::to_string(::getpid());
  sockaddr_un tempAddr;
  if (!FillAddress(&tempAddr, temporary)) {
    std::fprintf(stderr, "kvtcard serve: socket path '%s' is too long\n", path.c_str());
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "kvtcard serve: socket: %s\n", std::strerror(errno));
    return -1;
  }
  ::unlink(temporary.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof tempAddr) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::lstat(temporary.c_str(), bound) != 0 ||
      ::listen(fd, 64) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "kvtcard serve: cannot listen on %s: %s\n", path.c_str(),
                 std::strerror(errno));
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

bool ParseLatency(const char* text, int* latency) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000) return false;
  *latency = static_cast<int>(value);
  return true;
}

}  // namespace

int RunServe(int argc, char** argv) {
  const char* image = nullptr;
  const char* socketPath = nullptr;
  const char* latencyText = "0";
  const char* portBaseText = nullptr;
  const char* pidFile = nullptr;
  const char* logFile = nullptr;
  bool create = false;
  bool background = false;
  switch (ParseOptions(argc, argv,
                       {{"image", &image},
                        {"socket", &socketPath},
                        {"latency", &latencyText},
                        {"port-base", &portBaseText},
                        {"pid-file", &pidFile},
                        {"log", &logFile},
                        {"create", nullptr, &create},
                        {"background", nullptr, &background}})) {
    case ParseResult::Help:
      std::printf(ServeHelp, cardapi::PortBasesAnd.text);
      return 0;
    case ParseResult::Error:
      return 2;
    case ParseResult::Ok:
      break;
  }
  if (image == nullptr) {
    std::fputs("kvtcard serve: --image FILE is required (try --help)\n", stderr);
    return 2;
  }
  int latency = 0;
  if (!ParseLatency(latencyText, &latency)) {
    std::fprintf(stderr, "kvtcard serve: --latency wants a count from 0 to 1000000, not '%s'\n",
                 latencyText);
    return 2;
  }
  uint16_t portBase = 0;
  if (portBaseText != nullptr && !cardapi::ParsePortBase(portBaseText, &portBase)) {
    std::fprintf(stderr, "kvtcard serve: --port-base wants one of %s, not '%s'\n",
                 cardapi::PortBasesAnd.text, portBaseText);
    return 2;
  }
  if ((pidFile != nullptr || logFile != nullptr) && !background) {
    std::fprintf(stderr, "kvtcard serve: %s goes with --background (try --help)\n",
                 pidFile != nullptr ? "--pid-file" : "--log");
    return 2;
  }
  if (socketPath == nullptr) socketPath = std::getenv(KvtDevSocketVariable);
  if (socketPath == nullptr || *socketPath == '\0') socketPath = KvtDevDefaultSocket;

  if (background) {
    int status = StartInBackground(socketPath);
    if (status >= 0) return status;  // the waiting parent; the child goes on
  }
  ::umask(077);
  int imageFd = OpenImage(image, create);
  if (imageFd < 0) return 1;
  auto service = std::make_unique<Service>(imageFd, latency, portBase);
  if (!ReadImage(imageFd, service->Memory())) {
    std::fprintf(stderr, "kvtcard serve: cannot read %s: %s\n", image, std::strerror(errno));
    return 1;
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "kvtcard serve: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  g_wakeWrite = wake[1];
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string path = socketPath;
  struct stat listening {};
  int listenFd = Listen(path, &listening);
  if (listenFd < 0) return 1;
  char ready[PATH_MAX * 2 + 100];
  char portText[32] = "";
  if (portBase != 0) std::snprintf(portText, sizeof portText, ", port base 0x%x", portBase);
  std::snprintf(ready, sizeof ready, "kvtcard: serving %s on %s (latency %d%s, pid %ld)\n", image,
                path.c_str(), latency, portText, static_cast<long>(::getpid()));
  if (background) {
    if (!ServingInBackground(ready, pidFile, logFile)) {
      RemoveSocket(path, listening);
      return 1;
    }
  } else {
    std::fputs(ready, stdout);
    std::fflush(stdout);
  }

  int status = service->Run(listenFd, wake[0]);
  RemoveSocket(path, listening);
  ::close(listenFd);
  service.reset();  // wipes the card's memory
  ::close(imageFd);
  if (g_stopSignal != 0) {
    std::printf("kvtcard: stopped by signal %d\n", static_cast<int>(g_stopSignal));
  }
  return status;
}
