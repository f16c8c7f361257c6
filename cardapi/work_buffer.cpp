// Working buffers of the card and message layers: heap blocks, large ones aligned to and hinted
// for large pages.
#include "cardapi/work_buffer.h"

#include <cstdint>
#include <limits>
#include <new>

#include "platform/platform.h"

namespace cardapi {

WorkBuffer::WorkBuffer(size_t size) : block_(nullptr), data_(nullptr), size_(size) {
  const size_t page = platform::LargePageSize();
  if (page != 0 && size >= page && size <= std::numeric_limits<size_t>::max() / 2 - 2 * page) {
    const size_t whole = size / page * page;
    const size_t tail = size - whole;
    // The block holds the buffer from its first large-page boundary on, the partial last page
    // included whole, so the hinted span never reaches past the block.
    block_ = new (std::nothrow) uint8_t[whole + (tail != 0 ? page : 0) + page];
    if (block_ != nullptr) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(block_);
      data_ = block_ + ((page - at % page) % page);
      platform::HintLargePages(data_, whole + (tail >= page / 2 ? page : 0));
      return;
    }
    // Too little room for the larger block: the buffer as asked, in small pages.
  }
  block_ = new (std::nothrow) uint8_t[size];
  data_ = block_;
}

WorkBuffer::~WorkBuffer() {
  if (data_ != nullptr) SecureWipe(data_, used_ < size_ ? used_ : size_);
  delete[] block_;
}

}  // namespace cardapi
