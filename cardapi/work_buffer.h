// Working storage of one call of the card or message layer: heap buffers allocated without
// throwing, wiped over the part that may hold secrets and released however the call ends, and
// the output buffer of the identity-token recovery, cleared however the call ends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/wipe.h"

namespace cardapi {

// A buffer of at least one large page (platform::LargePageSize()) starts on a large-page boundary
// inside a block allocated a little larger, and asks for large pages over its whole large pages,
// and over its last partial one when that is at least half used: a fresh block (a large one is
// mapped afresh by the heap at every call in many programs) then faults in a few large pages
// instead of thousands of small ones, and the memory touched grows by less than half a large page.
// Smaller buffers, and all where there are no large pages, are allocated as asked, with no system
// call beyond the heap's.
class WorkBuffer {
 public:
  explicit WorkBuffer(size_t size);
  ~WorkBuffer();
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // Marks how much of the buffer, from its start, may hold secrets; only that much is wiped.
  void Used(size_t used) { used_ = used; }

 private:
  uint8_t* block_;  // what was allocated; data_ lies inside it
  uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

// The two working buffers of one call; the second is allocated only when the first was, so a
// failed first allocation costs nothing more.
struct WorkBuffers {
  explicit WorkBuffers(size_t size) : a(size), b(a.ok() ? size : 1) {}
  bool ok() const { return a.ok() && b.ok(); }
  WorkBuffer a;
  WorkBuffer b;
};

// The 128-byte output of the RSA block operation that recovers the identity token.
struct TokenBuffer {
  uint8_t bytes[128] = {};
  ~TokenBuffer() { SecureWipe(bytes, sizeof bytes); }
};

}  // namespace cardapi
