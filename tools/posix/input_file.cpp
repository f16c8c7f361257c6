// IN on POSIX systems: opening a path or standard input, and its reads.
#include "tools/input_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tools/posix/files.h"

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const char* path, std::string* error) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    fd_ = 0;
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = ErrorText("cannot open " + name_, errno);
      return false;
    }
    owned_ = true;
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    identity_ = FileIdentityOf(st);
    if (S_ISDIR(st.st_mode)) {
      *error = name_ + " is a directory";
      return false;
    }
    if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool InputFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

long InputFile::ReadSome(uint8_t* data, size_t len, int* error) {
  for (;;) {
    ssize_t n = ::read(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    return static_cast<long>(n);
  }
}
