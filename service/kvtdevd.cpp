// kvtdevd: the port-access driver service, served on the socket the library's device client
// speaks to, with one of two backends: `hardware`, the card on this machine's PCI I/O ports, or
// `emulated`, the simulator's card served from an image file as kvtcard serve serves it. Run by
// systemd (service/systemd/), which hands over the socket with the group that may use the card.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cardapi/port_base.h"
#include "platform/exit_codes.h"
#include "platform/posix/device_wire.h"
#include "service/hardware.h"
#include "service/image_card.h"
#include "service/pci_card.h"
#include "service/service.h"

namespace {

const char Name[] = "kvtdevd";

// A printf format: the %s are the list of known port bases, then the variable that names the
// socket and the default socket.
const char Help[] =
    "usage: kvtdevd [--backend hardware] [--pci DOMAIN:BUS:DEV.FN] [--port-base BASE]\n"
    "               [--socket PATH]\n"
    "       kvtdevd --backend emulated --image FILE [--port-base BASE] [--socket PATH]\n"
    "\n"
    "Serves one card as the port-access driver service on a UNIX socket until SIGTERM or\n"
    "SIGINT. Requests of all clients are carried out one at a time on the one card.\n"
    "\n"
    "The hardware backend (the default) serves the card on this machine's PCI bus. The card is\n"
    "found by its PCI vendor 0x10e8 and device 0x5920; its registers are reached through the\n"
    "sysfs resource file of its I/O BAR 0, so the service needs read and write access to that\n"
    "file and no other privilege.\n"
    "\n"
    "The emulated backend serves the simulator's card, whose memory is the image FILE (4096\n"
    "bytes, as kvtcard issue writes it), exactly as kvtcard serve does: the image is locked\n"
    "against any other service and made owner-only, and every byte the card stores reaches it\n"
    "before the write is acknowledged.\n"
    "\n"
    "  --backend NAME   hardware or emulated (default: hardware)\n"
    "  --pci ADDRESS    hardware: the card at this PCI address (as lspci -D shows it), when\n"
    "                   there are several or it has another identity\n"
    "  --image FILE     emulated: the card image to serve (required)\n"
    "  --port-base BASE the card's direct port as well, at %s\n"
    "                   (default: none); hardware: 16 processor ports opened with ioperm,\n"
    "                   which takes root or CAP_SYS_RAWIO; emulated: the simulated card\n"
    "                   answers there\n"
    "  --socket PATH    socket to listen on (default: $%s, else %s); a\n"
    "                   socket handed over by systemd is used instead\n"
    "\n"
    "Exit status: 0 served until stopped; 1 the card or the socket cannot be served; 2 usage\n"
    "error.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "%s: %s (try --help)\n", Name, problem.c_str());
  return ExitUsage;
}

// The listening socket systemd passes (socket activation: LISTEN_PID names this process and
// LISTEN_FDS is 1, the socket being descriptor 3), or -1 when none was passed. Refuses, with
// -2, a passed descriptor that is not a listening UNIX stream socket.
int InheritedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) return -1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  const int fd = 3;
  int domain = 0, type = 0, listening = 0;
  socklen_t len = sizeof domain;
  bool ok = std::strcmp(fds, "1") == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof type;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
  len = sizeof listening;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  if (!ok) {
    std::fprintf(stderr, "%s: systemd must hand over exactly one listening UNIX stream socket\n",
                 Name);
    return -2;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Gives up every capability of the process, once the resource file, the direct port and the
// socket are open: what ioperm granted stays granted, and a service that answers any member of
// the card's group keeps no CAP_SYS_RAWIO for anything else.
bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// A card whose every status read shows all bits set is not answering: the ports float.
void WarnWhenSilent(HardwareBackend* backend, const PciCard& card) {
  bool allSet = true;
  for (uint32_t offset : {REG_STATUS_OUT, REG_STATUS_IN}) {
    uint8_t in[4], out[2] = {};
    StoreLe32(in, offset);
    uint32_t returned = 0;
    if (backend->Control(IOCTL_PORT_READ_WORD, in, sizeof in, out, sizeof out, &returned) != 1 ||
        LoadLe16(out) != 0xFFFF) {
      allSet = false;
    }
  }
  if (allSet) {
    std::fprintf(stderr,
                 "%s: warning: both mailbox status registers of %s read 0xffff: the card does "
                 "not seem to answer on I/O ports 0x%x to 0x%x\n",
                 Name, card.address.c_str(), card.ioBase, card.ioBase + card.ioLength - 1);
  }
}

// Serves `backend` on the socket systemd handed over, else on `socketPath`, once the card is
// open; `serving` says what is served in the ready line. Returns the exit status.
int Serve(ServiceBackend* backend, const std::string& serving, const char* socketPath) {
  const int wakeRead = InstallStopSignals(Name);
  if (wakeRead < 0) return ExitFailure;
  int listenFd = InheritedSocket();
  if (listenFd == -2) return ExitFailure;
  const bool inherited = listenFd >= 0;
  std::string path = inherited ? std::string("the socket from systemd") : socketPath;
  struct stat listening {};
  if (!inherited) {
    listenFd = Listen(Name, path, &listening);
    if (listenFd < 0) return ExitFailure;
  }
  if (!DropCapabilities()) {
    std::fprintf(stderr, "%s: cannot give up its capabilities: %s\n", Name, std::strerror(errno));
    if (!inherited) RemoveSocket(path, listening);
    return ExitFailure;
  }
  std::printf("%s: serving %s on %s (pid %ld)\n", Name, serving.c_str(), path.c_str(),
              static_cast<long>(::getpid()));
  std::fflush(stdout);

  int status = Service(Name, backend, ShareForLimit(RaiseLimits())).Run(listenFd, wakeRead);
  // systemd keeps the socket it made; one of the service's own goes with it.
  if (!inherited) RemoveSocket(path, listening);
  ::close(listenFd);
  if (StopSignal() != 0) std::printf("%s: stopped by signal %d\n", Name, StopSignal());
  return status;
}

int ServeHardware(const std::string& address, uint16_t portBase, const char* socketPath) {
  PciCard card;
  std::string why;
  if (!FindPciCard(PciDevicesDirectory, address, &card, &why)) {
    std::fprintf(stderr, "%s: %s\n", Name, why.c_str());
    return ExitFailure;
  }
  if (card.vendorId != CardPciVendor || card.deviceId != CardPciDevice) {
    std::fprintf(stderr,
                 "%s: note: %s is vendor 0x%04x device 0x%04x, not the card's; serving it "
                 "as named by --pci\n",
                 Name, card.address.c_str(), card.vendorId, card.deviceId);
  }
  ResourceFileWindow window(card.fd, card.ioLength);
  IoPermDirectPort directPort;
  if (portBase != 0 && !directPort.Open(portBase, &why)) {
    std::fprintf(stderr, "%s: %s\n", Name, why.c_str());
    return ExitFailure;
  }
  KvtBackendReport where;
  where.pciDomain = card.domain;
  where.pciBus = card.bus;
  where.pciDevFn = card.devFn;
  where.ioBase = card.ioBase;
  where.ioLength = card.ioLength;
  HardwareBackend backend(&window, portBase != 0 ? &directPort : nullptr, portBase, where);
  WarnWhenSilent(&backend, card);

  char serving[PATH_MAX + 120];
  char portText[40] = "";
  if (portBase != 0) std::snprintf(portText, sizeof portText, "; direct port 0x%x", portBase);
  std::snprintf(serving, sizeof serving, "the card at %s (I/O ports 0x%x to 0x%x through %s%s)",
                card.address.c_str(), card.ioBase, card.ioBase + card.ioLength - 1,
                card.resourcePath.c_str(), portText);
  return Serve(&backend, serving, socketPath);
}

int ServeEmulated(const char* image, uint16_t portBase, const char* socketPath) {
  ::umask(077);
  ImageCardOptions options;
  options.missingHint = "; make one with kvtcard issue";
  options.portBase = portBase;
  std::unique_ptr<ImageCard> card = ImageCard::Open(Name, image, options);
  if (card == nullptr) return ExitFailure;
  std::string serving = std::string("the simulator's card from ") + image + " (emulated backend";
  if (portBase != 0) {
    char portText[40];
    std::snprintf(portText, sizeof portText, "; direct port 0x%x", portBase);
    serving += portText;
  }
  serving += ")";
  return Serve(card->Backend(), serving, socketPath);
}

}  // namespace

int main(int argc, char** argv) {
  const char* backendText = "hardware";
  const char* imagePath = nullptr;
  const char* pciText = nullptr;
  const char* portBaseText = nullptr;
  const char* socketPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") {
      std::printf(Help, cardapi::PortBasesAnd.text, KvtDevSocketVariable, KvtDevDefaultSocket);
      return ExitOk;
    }
    if (word == "--version") {
      std::printf("%s %s\n", Name, QUOR_VERSION);
      return ExitOk;
    }
    const char** value = word == "--backend"     ? &backendText
                         : word == "--image"     ? &imagePath
                         : word == "--pci"       ? &pciText
                         : word == "--port-base" ? &portBaseText
                         : word == "--socket"    ? &socketPath
                                                 : nullptr;
    if (value == nullptr) return Usage("unknown argument '" + word + "'");
    if (i + 1 >= argc) return Usage(word + " needs a value");
    *value = argv[++i];
  }
  const std::string backend = backendText;
  if (backend != "hardware" && backend != "emulated") {
    return Usage("--backend wants hardware or emulated, not '" + backend + "'");
  }
  const bool emulated = backend == "emulated";
  if (emulated && imagePath == nullptr) return Usage("--backend emulated needs --image FILE");
  if (!emulated && imagePath != nullptr) return Usage("--image goes with --backend emulated");
  if (emulated && pciText != nullptr) return Usage("--pci goes with --backend hardware");
  std::string address;
  if (pciText != nullptr && !ParsePciAddress(pciText, &address)) {
    return Usage(std::string("--pci wants DOMAIN:BUS:DEV.FN such as 0000:03:00.0, not '") +
                 pciText + "'");
  }
  uint16_t portBase = 0;
  if (portBaseText != nullptr && !cardapi::ParsePortBase(portBaseText, &portBase)) {
    return Usage(std::string("--port-base wants one of ") + cardapi::PortBasesAnd.text + ", not '" +
                 portBaseText + "'");
  }
  if (socketPath == nullptr) socketPath = std::getenv(KvtDevSocketVariable);
  if (socketPath == nullptr || *socketPath == '\0') socketPath = KvtDevDefaultSocket;

  return emulated ? ServeEmulated(imagePath, portBase, socketPath)
                  : ServeHardware(address, portBase, socketPath);
}
