#include "service/background.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "sim/file_io.h"

namespace {

int g_readyWrite = -1;  // in the child: the pipe to the waiting parent

// "" when the service at `path` takes a connection, else why not in the device layer's words.
std::string WhyNoAnswer(const std::string& path) {
  ::setenv(KvtDevSocketVariable, path.c_str(), 1);  // this process only asks, then ends
  PlatDeviceFailureClear();
  PlatDevice device = PlatDeviceOpen();
  if (device == PlatInvalidDevice) {
    const std::string why = PlatDeviceFailure();
    return why.empty() ? path + " does not answer" : why;
  }
  PlatDeviceClose(device);
  return "";
}

}  // namespace

int StartInBackground(const std::string& socketPath) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kvtcard serve: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "kvtcard serve: cannot start in the background: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::close(ready[0]);
    g_readyWrite = ready[1];
    ::setsid();  // no longer stopped by the terminal's Ctrl-C or hang-up
    return -1;
  }
  ::close(ready[1]);
  std::string line;
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (line.empty()) {
    // The child ended before serving; it has said why on standard error.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  if (const std::string why = WhyNoAnswer(socketPath); !why.empty()) {
    std::fprintf(stderr, "kvtcard serve: the service started but %s\n", why.c_str());
    return 1;
  }
  std::fputs(line.c_str(), stdout);
  return 0;
}

bool ServingInBackground(const std::string& readyLine, const char* pidFile, const char* logFile) {
  if (pidFile != nullptr) {
    std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size());
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "kvtcard serve: cannot write the pid file %s: %s\n", pidFile,
                   std::strerror(error));
      return false;
    }
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = logFile != nullptr
                ? ::open(logFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)
                : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    std::fprintf(stderr, "kvtcard serve: cannot open the log %s: %s\n", logFile,
                 std::strerror(errno));
    if (in >= 0) ::close(in);
    return false;
  }
  // The ready line goes to the parent only once nothing can fail any more.
  std::fflush(nullptr);
  WriteAll(g_readyWrite, readyLine.data(), readyLine.size());
  ::close(g_readyWrite);
  g_readyWrite = -1;
  if (in >= 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::close(out);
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
