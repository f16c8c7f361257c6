#include "sim/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

int CreatePrivateFile(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int OpenForReading(const char* path, bool followLink) {
  return ::open(path, O_RDONLY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

const char* PrivateFileProblem(int fd, const char*) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "its permissions cannot be read";
  if ((st.st_mode & 077) != 0) {
    return "others may read it and it holds private keys; chmod 600 it if no one else has";
  }
  return nullptr;
}

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

int LinkNewName(const char* from, const char* to) { return ::link(from, to); }

bool PathExists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 || errno != ENOENT;
}

bool SystemRandom(unsigned char* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    ssize_t n = ::getrandom(out + have, len - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

const char* const NullDevice = "/dev/null";
