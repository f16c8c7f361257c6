// IN on Windows: opening a path or standard input in binary mode, and its reads.
#include "tools/input_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/win32/files.h"

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) _close(fd_);
}

bool InputFile::Open(const char* path, std::string* error) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    fd_ = 0;
    _setmode(0, _O_BINARY);
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = _open(path, _O_RDONLY | _O_BINARY);
    if (fd_ < 0) {
      *error = ErrorText("cannot open " + name_, errno);
      return false;
    }
    owned_ = true;
  }
  identity_ = FileIdentityOfFd(fd_);
  struct _stat64 st;
  if (_fstat64(fd_, &st) == 0) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
      *error = name_ + " is a directory";
      return false;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFREG) size_ = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool InputFile::IsTerminal() const { return fd_ >= 0 && _isatty(fd_) != 0; }

long InputFile::ReadSome(uint8_t* data, size_t len, int* error) {
  int n = _read(fd_, data, len < (1u << 30) ? static_cast<unsigned>(len) : (1u << 30));
  if (n < 0) *error = errno;
  return n;
}
