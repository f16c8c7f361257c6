// The device texts on POSIX systems: the card layer's record of the failure, and the driver
// service on its socket.
#include "tools/device_texts.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "platform/posix/device_wire.h"

using namespace cardapi;  // the card layer's internal interface

std::string DeviceFailureReason() { return cardapi::DeviceFailureReason(); }

namespace {

// connect() to the socket at `path` now: 0 when it answers, else the system's error.
int TryConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int why = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return why;
}

// What a user refused by the socket's permissions does: join its group, or start a session
// that has the group they joined.
std::string GroupAdvice(const std::string& path) {
  struct stat st {};
  std::string name = "quorcrypt";  // the group the driver service's socket unit names
  bool known = false;
  if (::stat(path.c_str(), &st) == 0) {
    if (const ::group* g = ::getgrgid(st.st_gid)) {
      name = g->gr_name;
      known = true;
    }
  }
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw != nullptr ? pw->pw_name : "$USER";
  const ::group* g = ::getgrnam(name.c_str());
  bool inSession = false;
  bool listed = false;
  if (g != nullptr) {
    std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)) + 1);
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    for (int i = 0; i < n; ++i)
      inSession = inSession || groups[static_cast<size_t>(i)] == g->gr_gid;
    inSession = inSession || ::getegid() == g->gr_gid;
    listed = pw != nullptr && pw->pw_gid == g->gr_gid;
    for (char** member = g->gr_mem; !listed && member != nullptr && *member != nullptr; ++member)
      listed = user == *member;
  }
  if (inSession) {
    return "This process is in the group '" + name + "' and still may not use it: see the " +
           "permissions of " + path + " and of its directory (ls -ld)";
  }
  if (listed) {
    return "You are a member of the group '" + name + "', but this login session started " +
           "before you joined it: log in again (or run 'newgrp " + name + "')";
  }
  return "Only members of the group '" + name + "'" + (known ? "" : " (the socket's group)") +
         " may use the card: join it (sudo adduser " + user + " " + name + ") and log in again";
}

}  // namespace

std::string DeviceFailureReasonAndRemedy() {
  const std::string path = KvtDevSocketPath();
  const char* set = std::getenv(KvtDevSocketVariable);
  const bool fromEnvironment = set != nullptr && *set != '\0';
  const std::string variable = KvtDevSocketVariable;
  // The advice follows from what the socket says now; the reason, from what it said then.
  const int now = TryConnect(path);
  std::string reason = ::DeviceFailureReason();
  if (reason.empty()) {
    // Nothing recorded (the card layer was not asked yet).
    reason = "cannot reach the driver service's socket " + path + ": " +
             (now == 0 ? std::string("it answers now, but did not when the card was opened")
                       : std::string(std::strerror(now)));
  }
  reason += fromEnvironment ? " (" + variable + " names it)"
                            : " (the default; " + variable + " is not set)";
  std::string advice;
  switch (now) {
    case EACCES:
    case EPERM:
      advice = GroupAdvice(path);
      break;
    case ENOENT:
    case ENOTDIR:
      advice = "No driver service listens there: start it (systemctl start kvtdevd.socket for " +
               std::string("the card of this machine, kvtcard serve for the simulator), or set ") +
               variable + " to the socket it listens on";
      break;
    case ECONNREFUSED:
      advice = "The driver service is not running: its socket is left from one that stopped. " +
               std::string("Start it again (systemctl restart kvtdevd.socket, or kvtcard serve)");
      break;
    case 0:
      advice = "It answers now: try again; if it keeps failing, see the service's log " +
               std::string("(journalctl -u kvtdevd, or kvtcard serve --log)");
      break;
    default:
      advice = "Start the driver service there (kvtcard serve), or set " + variable +
               " to the socket it listens on";
  }
  return reason + ". " + advice;
}

std::string DescribeCardBackend() {
  KvtBackendReport report;
  if (!KvtDevQueryBackend(&report)) return std::string();
  char text[160];
  if (report.backend == KvtBackendEmulated) {
    std::snprintf(text, sizeof text, "emulated (the simulator's card)");
  } else if (report.backend == KvtBackendHardware) {
    std::snprintf(text, sizeof text,
                  "hardware, the card at PCI %04x:%02x:%02x.%x on I/O ports 0x%x to 0x%x",
                  report.pciDomain, report.pciBus, report.pciDevFn >> 3, report.pciDevFn & 7,
                  report.ioBase, report.ioBase + report.ioLength - 1);
  } else {
    std::snprintf(text, sizeof text, "unknown (%u)", report.backend);
  }
  std::string described = text;
  if (report.directPort) {
    std::snprintf(text, sizeof text, "; direct port 0x%x", report.portBase);
    described += text;
  }
  return described;
}
