// kvtcard serve: the driver service with the simulator's card, whose memory is an image file
// (service/image_card.h).
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardapi/port_base.h"
#include "platform/exit_codes.h"
#include "platform/posix/device_wire.h"
#include "service/background.h"
#include "service/image_card.h"
#include "service/service.h"
#include "sim/kvtcard.h"
#include "sim/model/faults.h"
#include "sim/options.h"

namespace {

const char ServeName[] = "kvtcard serve";

// A printf format: the %s are the variable that names the socket and the default socket, the list
// of known port bases and that of the faults.
const char ServeHelp[] =
    "usage: kvtcard serve --image FILE [--create] [--socket PATH] [--latency N]\n"
    "                     [--port-base BASE] [--fault LIST]\n"
    "                     [--background [--pid-file FILE] [--log FILE]]\n"
    "\n"
    "Serves one card as the port-access driver service on a UNIX socket until SIGTERM or\n"
    "SIGINT. FILE is the card's 4096-byte memory; it is made readable by its owner only when\n"
    "others could read it. Every byte the card stores reaches FILE before the write is\n"
    "acknowledged. Several clients may connect at once; their requests are carried out one at\n"
    "a time on the one card. The service keeps the card lock for them: one for the card,\n"
    "whatever path or link reaches the socket, granted in turn, and given back when its\n"
    "holder's connection closes.\n"
    "\n"
    "  --image FILE     card image (required); a missing FILE is refused unless --create\n"
    "  --create         when FILE does not exist, start from a blank card (4096 zero bytes)\n"
    "  --socket PATH    socket to listen on (default: $%s, else %s);\n"
    "                   it appears only once the service accepts connections, and a line\n"
    "                   \"kvtcard: serving\" is printed on standard output then\n"
    "  --latency N      the card takes a mailbox word, and posts a reply, only after N status\n"
    "                   polls (default 0)\n"
    "  --port-base BASE the card also answers the direct-port protocol on this processor\n"
    "                   port, one of %s (default: on none);\n"
    "                   the service carries clients' port accesses to it\n"
    "  --fault LIST     give the card the faults of the comma-separated LIST, as tests give\n"
    "                   them to the in-process card, among\n"
    "                   %s\n"
    "  --background     return once the socket answers; the service goes on by itself\n"
    "  --pid-file FILE  with --background: the service's process id is written to FILE,\n"
    "                   removed when it ends; a FILE naming a running service is refused,\n"
    "                   one naming a process gone is replaced\n"
    "  --log FILE       with --background: the service's later messages are appended to FILE\n"
    "\n"
    "Exit status: 0 served until stopped (or, with --background, serving); 1 the image or the\n"
    "socket cannot be served; 2 usage error.\n";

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
  const char* faultText = nullptr;
  const char* pidFile = nullptr;
  const char* logFile = nullptr;
  bool create = false;
  bool background = false;
  switch (ParseOptions(argc, argv,
                       {{"image", &image},
                        {"socket", &socketPath},
                        {"latency", &latencyText},
                        {"port-base", &portBaseText},
                        {"fault", &faultText},
                        {"pid-file", &pidFile},
                        {"log", &logFile},
                        {"create", nullptr, &create},
                        {"background", nullptr, &background}})) {
    case ParseResult::Help:
      std::printf(ServeHelp, KvtDevSocketVariable, KvtDevDefaultSocket, cardapi::PortBasesAnd.text,
                  CardFaultNames(19, 100).c_str());
      return ExitOk;
    case ParseResult::Error:
      return ExitUsage;
    case ParseResult::Ok:
      break;
  }
  if (image == nullptr) {
    std::fputs("kvtcard serve: --image FILE is required (try --help)\n", stderr);
    return ExitUsage;
  }
  int latency = 0;
  if (!ParseLatency(latencyText, &latency)) {
    std::fprintf(stderr, "kvtcard serve: --latency wants a count from 0 to 1000000, not '%s'\n",
                 latencyText);
    return ExitUsage;
  }
  uint16_t portBase = 0;
  if (portBaseText != nullptr && !cardapi::ParsePortBase(portBaseText, &portBase)) {
    std::fprintf(stderr, "kvtcard serve: --port-base wants one of %s, not '%s'\n",
                 cardapi::PortBasesAnd.text, portBaseText);
    return ExitUsage;
  }
  CardFaults faults;
  if (faultText != nullptr && !ParseCardFaults(faultText, &faults)) {
    std::fprintf(stderr, "kvtcard serve: --fault wants faults among %s, not '%s'\n",
                 CardFaultNames().c_str(), faultText);
    return ExitUsage;
  }
  if ((pidFile != nullptr || logFile != nullptr) && !background) {
    std::fprintf(stderr, "kvtcard serve: %s goes with --background (try --help)\n",
                 pidFile != nullptr ? "--pid-file" : "--log");
    return ExitUsage;
  }
  if (socketPath == nullptr) socketPath = std::getenv(KvtDevSocketVariable);
  if (socketPath == nullptr || *socketPath == '\0') socketPath = KvtDevDefaultSocket;

  if (background && !PidFileFree(pidFile)) return ExitFailure;
  if (background) {
    int status = StartInBackground(socketPath);
    if (status >= 0) return status;  // the waiting parent; the child goes on
  }
  ::umask(077);
  ImageCardOptions options;
  options.create = create;
  options.missingHint = "; give --create to serve a new blank card there";
  options.latency = latency;
  options.portBase = portBase;
  options.faults = faults;
  std::unique_ptr<ImageCard> card = ImageCard::Open(ServeName, image, options);
  if (card == nullptr) return ExitFailure;

  const int wakeRead = InstallStopSignals(ServeName);
  if (wakeRead < 0) return ExitFailure;

  std::string path = socketPath;
  struct stat listening {};
  int listenFd = Listen(ServeName, path, &listening);
  if (listenFd < 0) return ExitFailure;
  char ready[PATH_MAX * 2 + 100];
  char portText[32] = "";
  if (portBase != 0) std::snprintf(portText, sizeof portText, ", port base 0x%x", portBase);
  std::snprintf(ready, sizeof ready, "kvtcard: serving %s on %s (latency %d%s, pid %ld)\n", image,
                path.c_str(), latency, portText, static_cast<long>(::getpid()));
  if (background) {
    if (!ServingInBackground(ready, pidFile, logFile)) {
      RemoveSocket(path, listening);
      return ExitFailure;
    }
  } else {
    std::fputs(ready, stdout);
    std::fflush(stdout);
  }

  int status =
      Service(ServeName, card->Backend(), ShareForLimit(RaiseLimits())).Run(listenFd, wakeRead);
  RemoveSocket(path, listening);
  if (background) RemovePidFile(pidFile);
  ::close(listenFd);
  card.reset();  // wipes the card's memory and ends the image's lock
  if (StopSignal() != 0) {
    std::printf("kvtcard: stopped by signal %d\n", StopSignal());
  }
  return status;
}
