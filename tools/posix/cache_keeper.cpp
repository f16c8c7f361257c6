// The keeper of the key cache on POSIX: stop signals blocked and taken with sigtimedwait, so that
// no handler runs in the middle of an access and no signal ends the process before the wipe; the
// background form forks, and the parent returns once the child has stored the marker.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/cache_keeper.h"

namespace {

int g_readyWrite = -1;  // in a background keeper: the pipe to the waiting command
ino_t g_pidFileInode = 0;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void KeeperHoldStops() {
  sigset_t set = StopSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

int KeeperStartInBackground(int, char**) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "quorcrypt: pipe: %s\n", strerror(errno));
    return 1;
  }
  // Blocked before the fork, so the child never meets a stop it has not yet prepared for.
  KeeperHoldStops();
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "quorcrypt: cannot start in the background: %s\n", strerror(errno));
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
    // The keeper ended before the cache was kept; it has said why on standard error.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  std::fputs(line.c_str(), stdout);
  return 0;
}

bool KeeperReady(const std::string& readyLine, const char* pidFile) {
  if (pidFile != nullptr) {
    std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st;
    bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size()) && ::fstat(fd, &st) == 0;
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "quorcrypt: cannot write the pid file %s: %s\n", pidFile,
                   strerror(error));
      return false;
    }
    g_pidFileInode = st.st_ino;
  }
  if (g_readyWrite < 0) {
    std::fputs(readyLine.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  std::fflush(nullptr);
  WriteAll(g_readyWrite, readyLine.data(), readyLine.size());
  ::close(g_readyWrite);
  g_readyWrite = -1;
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  return true;
}

std::string KeeperWaitForStop(unsigned timeoutMs) {
  sigset_t set = StopSignals();
  timespec wait;
  wait.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  wait.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  int signal = ::sigtimedwait(&set, nullptr, &wait);
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGHUP) return "SIGHUP";
  return "";
}

void KeeperRemovePidFile(const char* pidFile) {
  struct stat st;
  if (pidFile != nullptr && ::lstat(pidFile, &st) == 0 && st.st_ino == g_pidFileInode) {
    ::unlink(pidFile);
  }
}
