#include "platform/posix/background.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/exit_codes.h"

namespace {

int g_readyWrite = -1;  // in the child: the pipe to the waiting parent

// A write may take only part of the data, so the loop sends the rest.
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

int BackgroundStart(const char* name, std::string* readyLine) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", name, std::strerror(errno));
    return ExitFailure;
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: cannot start in the background: %s\n", name, std::strerror(errno));
    ::close(ready[0]);
    ::close(ready[1]);
    return ExitFailure;
  }
  if (child == 0) {
    ::close(ready[0]);
    g_readyWrite = ready[1];
    ::setsid();
    return -1;
  }
  ::close(ready[1]);
  readyLine->clear();
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readyLine->append(chunk, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (!readyLine->empty()) return ExitOk;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : ExitFailure;
}

bool InBackground() { return g_readyWrite >= 0; }

void BackgroundReady(const std::string& readyLine, int outFd) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0) outFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Buffered output must leave before descriptors 1 and 2 are redirected.
  std::fflush(nullptr);
  if (g_readyWrite >= 0) {
    WriteAll(g_readyWrite, readyLine.data(), readyLine.size());
    ::close(g_readyWrite);
    g_readyWrite = -1;
  }
  if (in >= 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  if (outFd >= 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    ::close(outFd);
  }
}

bool WritePidFile(const char* name, const char* path, ino_t* written) {
  const std::string text = std::to_string(::getpid()) + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  struct stat st;
  bool ok = fd >= 0 && WriteAll(fd, text.data(), text.size()) && ::fstat(fd, &st) == 0;
  // Saved now because close may overwrite errno.
  int error = errno;
  // Close can report a delayed write error, so its failure counts too.
  if (fd >= 0 && ::close(fd) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the pid file %s: %s\n", name, path,
                 std::strerror(error));
    return false;
  }
  if (written != nullptr) *written = st.st_ino;
  return true;
}
