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
  // The rate is shown once a step has run this long, the final line after a run this long.
  static constexpr double RateAfterSeconds = 1.0;
  static constexpr double FinalLineAfterSeconds = 3.0;
  // Seconds on a clock that only goes forward; tests give their own.
  using Clock = double (*)();
  void Enable(bool on) { enabled_ = on; }
  void SetClock(Clock clock) { clock_ = clock; }
  // `done` of `total` bytes (total 0: unknown) of the step named `what`.
  void Bytes(const char* what, uint64_t done, uint64_t total);
  // A step without a byte count (a library call) on `size` bytes, shown until the next report
  // or Finish.
  void Step(const std::string& what, uint64_t size);
  // Clears the line (before a message, or at the end of a failed run).
  void Finish();
  // The work is done: clears the line and, after a run of FinalLineAfterSeconds or more,
  // leaves one line with the bytes, the time taken and the rate.
  void Complete();

 private:
  double Now() const;

  bool enabled_ = false;
  bool shown_ = false;
  uint64_t lastShown_ = 0;
  Clock clock_ = nullptr;
  double runStart_ = -1;    // the first line shown
  double stepStart_ = -1;   // the first line of the current step
  std::string step_;        // what the current step is called
  uint64_t stepFirst_ = 0;  // bytes done at its first line
  uint64_t largest_ = 0;    // the largest size reported, the run's size
};

bool StandardErrorIsTerminal();
