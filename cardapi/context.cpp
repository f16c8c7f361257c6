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
  unsigned int value = 0;
  if (std::sscanf(handle, "%8x", &value) != 1) return 0;
  return static_cast<uint32_t>(value);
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
