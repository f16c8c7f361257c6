// Page buffers on Windows: committed virtual memory, which the system fills with zeros on first
// touch.
#include "tools/page_buffer.h"

#include <windows.h>

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* p = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}
