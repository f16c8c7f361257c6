// Room for a plaintext whose size is known only after the library has written it.
// tools/posix/page_buffer.cpp and tools/win32/page_buffer.cpp take the pages from the system.
#pragma once
#include <cstddef>
#include <cstdint>

// A zero-filled buffer whose pages are taken from the system only where they are written, and
// given back to the system (which clears them) when it goes, so a large capacity that a library
// call does not fill costs no memory.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
