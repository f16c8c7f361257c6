// Large pages on POSIX: Linux's transparent huge pages, asked for with madvise on the memory that
// is to be backed by them. Elsewhere, and on processors whose huge-page size this file does not
// know, there are none.
#include <sys/mman.h>

#include "platform/platform.h"

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(__x86_64__)
#define QUOR_TRANSPARENT_HUGE_PAGES 1
#else
#define QUOR_TRANSPARENT_HUGE_PAGES 0
#endif

namespace platform {

size_t LargePageSize() {
#if QUOR_TRANSPARENT_HUGE_PAGES
  // The page-middle-directory page of x86-64: what the kernel maps a transparent huge page as.
  return size_t{2} << 20;
#else
  return 0;
#endif
}

void HintLargePages(void* start, size_t len) {
#if QUOR_TRANSPARENT_HUGE_PAGES
  // The result is not looked at: a refusal (a kernel built without transparent huge pages) leaves
  // the memory in small pages, exactly as without the hint.
  if (len != 0) static_cast<void>(::madvise(start, len, MADV_HUGEPAGE));
#else
  static_cast<void>(start);
  static_cast<void>(len);
#endif
}

}  // namespace platform
