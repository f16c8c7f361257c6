#include "service/background.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/exit_codes.h"
#include "platform/platform.h"
#include "platform/posix/background.h"
#include "platform/posix/device_wire.h"

namespace {

// "" when the service at `path` takes a connection, else why not in the device layer's words.
std::string WhyNoAnswer(const std::string& path) {
  ::setenv(KvtDevSocketVariable, path.c_str(), 1);  // this process only asks, then ends
  platform::ClearDeviceFailureReason();
  platform::Device device = platform::DeviceOpen();
  if (device == platform::InvalidDevice) {
    const std::string why = platform::DeviceFailureReason();
    return why.empty() ? path + " does not answer" : why;
  }
  platform::DeviceClose(device);
  return "";
}

}  // namespace

int StartInBackground(const std::string& socketPath) {
  std::string line;
  const int status = BackgroundStart("kvtcard serve", &line);
  if (status != ExitOk) return status;  // -1 in the child, which goes on to serve
  if (const std::string why = WhyNoAnswer(socketPath); !why.empty()) {
    std::fprintf(stderr, "kvtcard serve: the service started but %s\n", why.c_str());
    return ExitFailure;
  }
  std::fputs(line.c_str(), stdout);
  return ExitOk;
}

bool ServingInBackground(const std::string& readyLine, const char* pidFile, const char* logFile) {
  if (pidFile != nullptr && !WritePidFile("kvtcard serve", pidFile, nullptr)) return false;
  int out = -1;
  if (logFile != nullptr) {
    out = ::open(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
      std::fprintf(stderr, "kvtcard serve: cannot open the log %s: %s\n", logFile,
                   std::strerror(errno));
      return false;
    }
  }
  // The ready line goes to the parent only once nothing can fail any more.
  BackgroundReady(readyLine, out);
  return true;
}

namespace {

// The process id a pid file holds, or 0.
long PidInFile(const char* pidFile) {
  FILE* file = std::fopen(pidFile, "r");
  if (file == nullptr) return 0;
  long pid = 0;
  if (std::fscanf(file, "%ld", &pid) != 1 || pid <= 0) pid = 0;
  std::fclose(file);
  return pid;
}

// The running program's name, from /proc; "" when it cannot be read.
std::string ProgramName(long pid) {
  std::string name;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char text[64];
    if (std::fgets(text, sizeof text, file) != nullptr) name = text;
    std::fclose(file);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

bool PidFileFree(const char* pidFile) {
  if (pidFile == nullptr) return true;
  const long pid = PidInFile(pidFile);
  if (pid == 0) return true;
  const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  // A process id used again by another program leaves the file stale as well.
  const std::string name = alive ? ProgramName(pid) : "";
  if (!alive || (!name.empty() && name != "kvtcard" && name != "kvtdevd")) return true;
  std::fprintf(stderr,
               "kvtcard serve: the pid file %s names process %ld, a service that is still "
               "running; stop it first or name another pid file\n",
               pidFile, pid);
  return false;
}

void RemovePidFile(const char* pidFile) {
  if (pidFile != nullptr && PidInFile(pidFile) == static_cast<long>(::getpid())) {
    ::unlink(pidFile);
  }
}
