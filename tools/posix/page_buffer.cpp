// Page buffers on POSIX systems: private anonymous mappings.
#include "tools/page_buffer.h"

#include <sys/mman.h>

PageBuffer::PageBuffer(size_t size) : size_(size) {
  if (size == 0) size = 1;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_ == 0 ? 1 : size_);
}
