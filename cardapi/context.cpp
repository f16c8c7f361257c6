#include "cardapi/context.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <unordered_map>

#include "crypto/wipe.h"

namespace cardapi {

std::atomic<int32_t> LastError{0};
std::atomic<int32_t> OpenedFromCache{0};

void ResetLastError() { LastError.store(0); }

void PrintDiagnostic(const char* file, int line) {
  std::printf("\nError in File:%s,Line:%d\n", file, line);
  std::fflush(stdout);
}

namespace {

// The table is touched only by open, close and handle lookups; a lookup holds the lock for the
// search alone, so contexts are still used without any lock.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<uint32_t, CardContext*> live;
  uint32_t next = 1;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: usable during exit
  return *table;
}

}  // namespace

CardContext* CreateCardContext(char handle[QUOR_HANDLE_SIZE]) {
  CardContext* context = new (std::nothrow) CardContext;
  uint32_t id = 0;
  if (context != nullptr) {
    // Initialized before it is published: once in the table, another thread may look it up.
    *context = CardContext{};
    context->device = platform::InvalidDevice;
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    do {
      id = table.next++;
    } while (id == 0 || table.live.count(id) != 0);
    table.live[id] = context;
  }
  std::snprintf(handle, QUOR_HANDLE_SIZE, "%08x", id);
  return context;
}

uint32_t ParseCardHandle(const char* handle) {
  if (handle == nullptr) return 0;
  // What sscanf("%8x") reads, without its cost on every call that names a card: white space
  // skipped (not counted), then a field of at most 8 characters: a sign, a "0x" or "0X" after a
  // leading 0, and hex digits. No digit at all is no handle; a minus sign negates modulo 2^32.
  // A "0x" with no digit after it is read as 0 (glibc, and mingw-w64's scanf that the DLL
  // carries; msvcrt refuses it), which names no handle either way.
  const char* p = handle;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  int width = 8;
  const bool negative = *p == '-';
  if (*p == '+' || *p == '-') {
    ++p;
    --width;
  }
  if (width > 0 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    width -= 2;
  }
  uint32_t value = 0;
  for (; width > 0; --width, ++p) {
    const unsigned c = static_cast<unsigned char>(*p);
    const unsigned lower = c | 0x20;  // 'A'-'F' to 'a'-'f'; no other character lands there
    unsigned digit;
    if (c - '0' < 10) {
      digit = c - '0';
    } else if (lower - 'a' < 6) {
      digit = lower - 'a' + 10;
    } else {
      break;
    }
    value = value << 4 | digit;
  }
  return negative ? 0u - value : value;
}

CardContext* FindCardContext(const char* handle) {
  uint32_t id = ParseCardHandle(handle);
  if (id == 0) return nullptr;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.live.find(id);
  return it == table.live.end() ? nullptr : it->second;
}

CardContext* ReleaseCardContext(const char* handle) {
  uint32_t id = ParseCardHandle(handle);
  if (id == 0) return nullptr;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.live.find(id);
  if (it == table.live.end()) return nullptr;
  CardContext* context = it->second;
  table.live.erase(it);
  return context;
}

void DestroyCardContext(CardContext* context) {
  if (context == nullptr) return;
  SecureWipe(context, sizeof *context);
  delete context;
}

}  // namespace cardapi
