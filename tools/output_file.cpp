// Writing OUT in pieces, the same on every system, over the system's writes of
// tools/posix/output_file.cpp and tools/win32/output_file.cpp.
#include "tools/output_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/progress.h"

bool OutputFile::Write(const uint8_t* data, size_t len, Progress* progress, std::string* error) {
  const size_t step = 4u << 20;
  size_t done = 0;
  while (done < len) {
    size_t take = len - done < step ? len - done : step;
    for (size_t put = 0; put < take;) {
      int code = EIO;
      // At most 1 MiB a call, which every system takes in one piece.
      size_t piece = take - put < (1u << 20) ? take - put : (1u << 20);
      long n = WriteSome(data + done + put, piece, &code);
      if (n <= 0) {
        *error = "cannot write " + name_ + ": " + std::strerror(code);
        Discard();
        return false;
      }
      put += static_cast<size_t>(n);
    }
    done += take;
    if (progress != nullptr) progress->Bytes("writing", done, len);
  }
  return true;
}
