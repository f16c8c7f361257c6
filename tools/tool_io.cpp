// The parts of the tool's file handling that are the same on every system, over the per-system
// reads and writes of tools/posix/tool_io.cpp and tools/win32/tool_io.cpp.
#include "tools/tool_io.h"

#include <cerrno>
#include <cstring>
#include <string>

// Builds whole transfers from single system reads and writes that may move fewer bytes than asked.
// ReadAll grows its buffer one ReadUpTo at a time and stops at the first short count, which
// ReadUpTo gives only at the end of the input. Write repeats WriteSome until everything is out.
// Each failure returns false with a reason naming the file in *error.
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
    // Needed besides the check on size_, which is 0 for a pipe; the buffer overshoots `limit` by
    // at most one step.
    if (data->size() > limit) {
      *error = tooLong;
      return false;
    }
    if (progress != nullptr && got > 0) progress->Bytes("reading", data->size(), size_);
    // An input of exactly 131072 bytes takes a third read, of 0 bytes, to end here.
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
    // The end is not an error: *got keeps what came before it, possibly 0.
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::Write(const uint8_t* data, size_t len, Progress* progress, std::string* error) {
  const size_t step = 4u << 20;
  size_t done = 0;
  while (done < len) {
    // Progress is reported once per step: 9 MiB goes out as 4, 4 and 1 MiB.
    size_t take = len - done < step ? len - done : step;
    for (size_t put = 0; put < take;) {
      // Preset so that a write of 0 bytes that sets no error still gives a reason.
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
