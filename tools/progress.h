// How far a long read, write or library call has come, on standard error when it is a
// terminal. tools/progress.cpp draws it; tools/posix/progress.cpp and tools/win32/progress.cpp
// ask the system whether standard error is a terminal.
#pragma once
#include <cstdint>
#include <string>

// Reports on standard error how far a long read, write or library call has come, when
// standard error is a terminal and the work is large enough to wait for. Silent otherwise.
class Progress {
 public:
  static constexpr uint64_t Threshold = 4u << 20;
  void Enable(bool on) { enabled_ = on; }
  // `done` of `total` bytes (total 0: unknown) of the step named `what`.
  void Bytes(const char* what, uint64_t done, uint64_t total);
  // A step without a byte count (a library call) on `size` bytes, shown until the next report
  // or Finish.
  void Step(const std::string& what, uint64_t size);
  void Finish();

 private:
  bool enabled_ = false;
  bool shown_ = false;
  uint64_t lastShown_ = 0;
};

bool StandardErrorIsTerminal();
