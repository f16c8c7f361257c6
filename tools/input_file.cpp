// Reading IN whole or in pieces, the same on every system, over the system's reads of
// tools/posix/input_file.cpp and tools/win32/input_file.cpp.
#include "tools/input_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/progress.h"

bool InputFile::ReadAll(std::vector<uint8_t>* data, uint64_t limit, Progress* progress,
                        std::string* error) {
  const std::string tooLong = name_ + " is longer than " + std::to_string(limit) + " bytes";
  if (size_ > limit) {
    *error = tooLong;
    return false;
  }
  if (size_ > 0) data->reserve(static_cast<size_t>(size_));
  const size_t step = 1u << 16;
  for (;;) {
    size_t at = data->size();
    data->resize(at + step);
    size_t got = 0;
    if (!ReadUpTo(data->data() + at, step, &got, error)) return false;
    data->resize(at + got);
    if (data->size() > limit) {
      *error = tooLong;
      return false;
    }
    if (progress != nullptr && got > 0) progress->Bytes("reading", data->size(), size_);
    if (got < step) return true;
  }
}

bool InputFile::ReadUpTo(uint8_t* data, size_t len, size_t* got, std::string* error) {
  *got = 0;
  while (*got < len) {
    int code = 0;
    long n = ReadSome(data + *got, len - *got, &code);
    if (n < 0) {
      *error = "cannot read " + name_ + ": " + std::strerror(code);
      return false;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}
