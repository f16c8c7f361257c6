// kvtcard serve: the driver service with the simulator's card, whose memory is an image file.
//
// Invariant: the image file and the card model's memory agree after every answered request: a
// byte the card stores is written to the file and flushed to the disk before the request that
// caused the store is answered, so a killed service loses nothing it acknowledged.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardapi/port_base.h"
#include "platform/posix/device_wire.h"
#include "service/background.h"
#include "service/emulated.h"
#include "service/service.h"
#include "sim/kvtcard.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"
#include "sim/options.h"

namespace {

const char ServeName[] = "kvtcard serve";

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

// The simulator's card with its memory written through to the image file.
class ImageCard {
 public:
  ImageCard(int imageFd, int latency, uint16_t portBase)
      : imageFd_(imageFd), card_(latency), driver_(&card_), backend_(&card_, &driver_) {
    card_.SetStoreHook([this](uint16_t address, uint8_t value) { return Persist(address, value); });
    driver_.Port().SetBase(portBase);
  }

  uint8_t* Memory() { return card_.Memory(); }
  ServiceBackend* Backend() { return &backend_; }

 private:
  bool Persist(uint16_t address, uint8_t value);

  int imageFd_;
  CardModel card_;
  DriverModel driver_;
  EmulatedBackend backend_;
  bool persistFailed_ = false;
};

bool ImageCard::Persist(uint16_t address, uint8_t value) {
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
  auto card = std::make_unique<ImageCard>(imageFd, latency, portBase);
  if (!ReadImage(imageFd, card->Memory())) {
    std::fprintf(stderr, "kvtcard serve: cannot read %s: %s\n", image, std::strerror(errno));
    return 1;
  }

  const int wakeRead = InstallStopSignals(ServeName);
  if (wakeRead < 0) return 1;

  std::string path = socketPath;
  struct stat listening {};
  int listenFd = Listen(ServeName, path, &listening);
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

  int status = Service(ServeName, card->Backend()).Run(listenFd, wakeRead);
  RemoveSocket(path, listening);
  ::close(listenFd);
  card.reset();  // wipes the card's memory
  ::close(imageFd);
  if (StopSignal() != 0) {
    std::printf("kvtcard: stopped by signal %d\n", StopSignal());
  }
  return status;
}
