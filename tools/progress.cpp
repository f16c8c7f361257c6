// Drawing the progress line of tools/progress.h on standard error, the same on every system.
#include "tools/progress.h"

#include <cstdio>

namespace {

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

void Progress::Bytes(const char* what, uint64_t done, uint64_t total) {
  if (!enabled_) return;
  uint64_t size = total > done ? total : done;
  if (size < Threshold) return;
  // A line per 1 MiB at most, and always the last one.
  if (done != total && done - lastShown_ < (1u << 20) && shown_) return;
  lastShown_ = done;
  if (total > 0) {
    std::fprintf(stderr, "\rquorcrypt: %s %.1f of %.1f MiB (%3d%%)\x1b[K", what, Megabytes(done),
                 Megabytes(total), static_cast<int>(done * 100 / total));
  } else {
    std::fprintf(stderr, "\rquorcrypt: %s %.1f MiB\x1b[K", what, Megabytes(done));
  }
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Step(const std::string& what, uint64_t size) {
  if (!enabled_ || size < Threshold) return;
  std::fprintf(stderr, "\rquorcrypt: %s\x1b[K", what.c_str());
  std::fflush(stderr);
  shown_ = true;
  lastShown_ = 0;
}

void Progress::Finish() {
  if (!enabled_ || !shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  shown_ = false;
  lastShown_ = 0;
}
