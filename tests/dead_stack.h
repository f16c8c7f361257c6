// What returned frames left on the stack. A secret that a function held in its frame stays in
// memory below the stack pointer after it returns, until later calls happen to overwrite it; a
// function that handles secrets wipes its frame before it returns. These helpers show whether it
// did:
//
//   RunBelowGap(fn)        runs fn from a frame kGap bytes below the caller's, over a stack
//                          area of kReach bytes beneath that gap cleared first;
//   DeadStackHolds(p, n)   called afterwards from the same frame as RunBelowGap, tells whether
//                          the n bytes at p occur anywhere in that area;
//   ScanFindsLeftovers()   the check of the two: a frame run below the gap that leaves a marker
//                          behind is found (so a scan that finds nothing means something).
//
// The gap keeps the scan's own frame, and whatever the test calls between the run and the scan,
// off the area the run used. The clearing means only the run can have left what is found. The
// area is read directly (no library call and no sanitizer check), since it belongs to no live
// object. Values the test computes for comparison must be computed in the test's own frame, not
// inside fn, or fn's frame holds them too.
#pragma once
#include <cstddef>
#include <cstdint>

namespace dead_stack {

constexpr size_t kGap = 16 * 1024;
constexpr size_t kReach = 256 * 1024;

#if defined(__GNUC__)
#define QUOR_DEAD_STACK_FN __attribute__((noinline, no_sanitize_address))
#else
#define QUOR_DEAD_STACK_FN
#endif

// Zeroes kReach bytes beneath its caller's frame.
QUOR_DEAD_STACK_FN inline void ClearArea() {
  volatile unsigned char area[kReach];
  for (size_t i = 0; i < kReach; ++i) area[i] = 0;
  __asm__ volatile("" : : "r"(area) : "memory");
}

QUOR_DEAD_STACK_FN inline void RunBelowGap(void (*fn)(void*), void* arg) {
  volatile unsigned char gap[kGap];
  for (size_t i = 0; i < kGap; ++i) gap[i] = 0;
  ClearArea();
  // The compiler must not see which function runs, or it could inline it into this frame.
  __asm__ volatile("" : "+r"(fn));
  fn(arg);
  __asm__ volatile("" : : "r"(gap) : "memory");
}

// Runs a callable (a lambda with captures, say) as RunBelowGap(fn, arg) runs fn.
template <typename F>
void RunBelowGap(F& f) {
  RunBelowGap([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// The area RunBelowGap's callees used lies between kGap and kGap + kReach below the frame it
// was called from, which is this function's caller too: the scan starts half a gap down, below
// anything this call itself uses.
QUOR_DEAD_STACK_FN inline bool DeadStackHolds(const void* pattern, size_t len) {
  const unsigned char* want = static_cast<const unsigned char*>(pattern);
  const unsigned char* top =
      static_cast<const unsigned char*>(__builtin_frame_address(0)) - kGap / 2;
  const unsigned char* bottom = top - kGap / 2 - kReach;
  if (len == 0) return false;
  for (const unsigned char* p = bottom; p + len <= top; ++p) {
    if (*p != want[0]) continue;
    size_t i = 1;
    while (i < len && p[i] == want[i]) ++i;
    if (i == len) return true;
  }
  return false;
}

namespace detail {
constexpr unsigned char kMarker[16] = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15,
                                       0xf3, 0x9c, 0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34};

// Holds the marker in its frame and returns without wiping it, as a faulty function would.
QUOR_DEAD_STACK_FN inline void LeaveMarker(void*) {
  volatile unsigned char held[sizeof kMarker];
  for (size_t i = 0; i < sizeof kMarker; ++i) held[i] = kMarker[i];
  __asm__ volatile("" : : "r"(held) : "memory");
}
}  // namespace detail

QUOR_DEAD_STACK_FN inline bool ScanFindsLeftovers() {
  RunBelowGap(detail::LeaveMarker, nullptr);
  return DeadStackHolds(detail::kMarker, sizeof detail::kMarker);
}

}  // namespace dead_stack
