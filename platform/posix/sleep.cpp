// Sleeping on POSIX: the whole time, whatever signals arrive meanwhile.
#include <errno.h>
#include <time.h>

#include "platform/platform.h"

namespace platform {

void Sleep(uint32_t milliseconds) {
  timespec delay;
  delay.tv_sec = static_cast<time_t>(milliseconds / 1000);
  delay.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
