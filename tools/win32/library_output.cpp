// The library's standard output collected on Windows: fd 1 moved onto a temporary file while a
// library call runs.
#include "tools/library_output.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

LibraryOutput::LibraryOutput() {
  std::fflush(stdout);
  saved_ = _dup(1);
  FILE* capture = std::tmpfile();
  if (capture != nullptr) {
    capture_ = _dup(_fileno(capture));
    std::fclose(capture);  // the duplicate keeps the file until it is closed
  }
  if (capture_ < 0) capture_ = _open("NUL", _O_WRONLY | _O_BINARY);
  if (saved_ >= 0 && capture_ >= 0) _dup2(capture_, 1);
}

LibraryOutput::~LibraryOutput() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    if (capture_ >= 0) _dup2(saved_, 1);
    _close(saved_);
  }
  if (capture_ >= 0) _close(capture_);
}

std::string LibraryOutput::Collected() {
  std::fflush(stdout);
  std::string text;
  if (saved_ < 0 || capture_ < 0) return text;
  long end = _lseek(capture_, 0, SEEK_CUR);
  if (end <= 0 || _lseek(capture_, 0, SEEK_SET) != 0) return text;
  char chunk[4096];
  while (static_cast<long>(text.size()) < end) {
    int n = _read(capture_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  _lseek(capture_, end, SEEK_SET);
  return text;
}
