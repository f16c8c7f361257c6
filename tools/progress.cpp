// Drawing the progress line of tools/progress.h on standard error, the same on every system:
// how far the step has come, and once it has run a moment its rate and the time left.
#include "tools/progress.h"

#include <chrono>
#include <cstdio>

namespace {

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// m:ss, or h:mm:ss from an hour up.
std::string Duration(double seconds) {
  // Adding 0.5 before the cast rounds to the nearest second, so 59.6 becomes 60 and prints as
  // 1:00; a negative time counts as 0.
  const long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

double Progress::Now() const {
  if (clock_ != nullptr) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Progress::Bytes(const char* what, uint64_t done, uint64_t total) {
  if (!enabled_) return;
  // With an unknown total of 0 the size is `done` itself, so such a step stays silent until 4 MiB
  // have passed.
  uint64_t size = total > done ? total : done;
  if (size < Threshold) return;
  // A line per 1 MiB at most, and always the last one.
  if (done != total && done - lastShown_ < (1u << 20) && shown_) return;
  lastShown_ = done;
  const double now = Now();
  if (runStart_ < 0) runStart_ = now;
  // A new step begins after Step or Finish, under another name, or when the count falls back; its
  // rate is measured from here.
  if (stepStart_ < 0 || step_ != what || done < stepFirst_) {
    step_ = what;
    stepStart_ = now;
    stepFirst_ = done;
  }
  if (size > largest_) largest_ = size;
  std::string rate;
  const double elapsed = now - stepStart_;
  // `done` beyond `stepFirst_` keeps the rate above zero, so it can divide the bytes left. A step
  // first shown at 4 MiB that reaches 24 of 64 MiB two seconds later gives 10.0 MiB/s and 0:04
  // left.
  if (elapsed >= RateAfterSeconds && done > stepFirst_) {
    const double perSecond = static_cast<double>(done - stepFirst_) / elapsed;
    char text[96];
    std::snprintf(text, sizeof text, ", %.1f MiB/s", perSecond / (1024.0 * 1024.0));
    rate = text;
    if (total > done) {
      rate += ", " + Duration(static_cast<double>(total - done) / perSecond) + " left";
    }
  }
  if (total > 0) {
    // The carriage return redraws over the old line, and the escape sequence erases what a longer
    // one left behind.
    std::fprintf(stderr, "\rquorcrypt: %s %.1f of %.1f MiB (%3d%%)%s\x1b[K", what, Megabytes(done),
                 Megabytes(total), static_cast<int>(done * 100 / total), rate.c_str());
  } else {
    std::fprintf(stderr, "\rquorcrypt: %s %.1f MiB%s\x1b[K", what, Megabytes(done), rate.c_str());
  }
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Step(const std::string& what, uint64_t size) {
  if (!enabled_ || size < Threshold) return;
  if (runStart_ < 0) runStart_ = Now();
  if (size > largest_) largest_ = size;
  std::fprintf(stderr, "\rquorcrypt: %s\x1b[K", what.c_str());
  std::fflush(stderr);
  shown_ = true;
  lastShown_ = 0;
  stepStart_ = -1;
}

void Progress::Finish() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
  lastShown_ = 0;
  // `runStart_` and `largest_` stay, so lines drawn after an interruption belong to the same run
  // and Complete can still use both after calling this.
  stepStart_ = -1;
}

void Progress::Complete() {
  if (!enabled_ || !shown_) return;
  const double elapsed = Now() - runStart_;
  Finish();
  if (runStart_ >= 0 && elapsed >= FinalLineAfterSeconds) {
    std::fprintf(stderr, "quorcrypt: %.1f MiB in %s, %.1f MiB/s\n", Megabytes(largest_),
                 Duration(elapsed).c_str(), Megabytes(largest_) / elapsed);
    std::fflush(stderr);
  }
  runStart_ = -1;
  largest_ = 0;
}
