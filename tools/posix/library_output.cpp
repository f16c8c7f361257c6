// The library's standard output collected on POSIX systems: fd 1 moved onto an unnamed file
// while a library call runs.
#include "tools/library_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The unnamed file that collects the library's lines, made at the first use; -1 when none can
// be made, and the lines then go to /dev/null rather than into the output.
int CaptureFile() {
  static int fd = -2;
  if (fd == -2) {
    FILE* file = std::tmpfile();
    fd = file != nullptr ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 3) : -1;
    if (file != nullptr) std::fclose(file);  // the duplicate keeps the unnamed file
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

LibraryOutput::LibraryOutput() {
  std::fflush(stdout);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  capture_ = CaptureFile();
  if (saved_ < 0 || capture_ < 0) return;  // nowhere to put fd 1 meanwhile: leave it
  if (::ftruncate(capture_, 0) != 0) {
    // /dev/null: nothing to empty
  }
  ::lseek(capture_, 0, SEEK_SET);
  ::dup2(capture_, 1);
}

LibraryOutput::~LibraryOutput() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    if (capture_ >= 0) ::dup2(saved_, 1);
    ::close(saved_);
  }
}

std::string LibraryOutput::Collected() {
  std::fflush(stdout);
  std::string text;
  if (saved_ < 0 || capture_ < 0) return text;
  off_t end = ::lseek(capture_, 0, SEEK_CUR);  // shared with fd 1: the end of what was printed
  char chunk[4096];
  for (off_t at = 0; at < end;) {
    ssize_t n = ::pread(capture_, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return text;
}
