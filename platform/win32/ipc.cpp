// Named shared region, semaphore and card lock on Windows: a paging-file mapping, a semaphore
// and a mutex in the session's default namespace for named objects.
//
// QUOR_IPC_SUFFIX, when set, is appended to every name, as on POSIX, so that test runs and
// simulated machines sharing one system keep their objects apart. Unset, the names are exactly
// "systemshm.001" and "systemsen.001", shared with every other program that uses them.
//
// Lifetime: each process obtains one handle per name at its first use and never closes it, so
// an object lives while any process that has used it runs, and the system discards it with the
// last handle: the next process creates it afresh (a fresh mapping is zero-filled).
//
// The semaphore has no owner: a process that ends while holding it leaves it taken until every
// process that holds a handle to it has ended. Accesses meanwhile fail after their wait instead
// of ending the process. The card lock is a mutex, which the system hands on as abandoned when
// its holder ends.
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"

struct PlatRegion {
  HANDLE mapping;
  uint32_t size;
};

struct PlatSemaphore {
  HANDLE semaphore;
};

namespace {

// Handles obtained once per name and kept until the process ends; never destroyed, so they are
// usable while the process exits.
template <typename Handle>
struct HandleTable {
  std::mutex lock;
  std::map<std::string, Handle*> byName;
};

template <typename Handle>
HandleTable<Handle>& Table() {
  static HandleTable<Handle>* table = new HandleTable<Handle>;
  return *table;
}

// Creates the mapping, or opens the one that exists under the name. nullptr on failure.
HANDLE CreateOrOpenMapping(const std::string& name, uint32_t size) {
  HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                        0, size, name.c_str());
  if (mapping == nullptr) return nullptr;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mapping);
    mapping = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str());
  }
  return mapping;
}

}  // namespace

std::string PlatObjectName(const char* name, const char* suffix) {
  std::string full = name;
  if (suffix == nullptr) suffix = std::getenv("QUOR_IPC_SUFFIX");
  if (suffix != nullptr) full += suffix;
  return full;
}

PlatRegion* PlatRegionOpen(const char* name, uint32_t size) {
  std::string full = PlatObjectName(name);
  auto& table = Table<PlatRegion>();
  std::lock_guard<std::mutex> guard(table.lock);
  PlatRegion*& slot = table.byName[full];
  if (slot == nullptr) {
    HANDLE mapping = CreateOrOpenMapping(full, size);
    if (mapping == nullptr) return nullptr;
    // An existing mapping shorter than the region cannot hold it. It is not kept, so this
    // process does not keep it alive once its creators have ended.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
    if (view == nullptr) {
      ::CloseHandle(mapping);
      return nullptr;
    }
    ::UnmapViewOfFile(view);
    slot = new PlatRegion{mapping, size};
  }
  return slot->size >= size ? slot : nullptr;
}

void* PlatRegionMap(PlatRegion* region) {
  if (region == nullptr) return nullptr;
  return ::MapViewOfFile(region->mapping, FILE_MAP_WRITE, 0, 0, region->size);
}

void PlatRegionUnmap(PlatRegion* region, void* view) {
  if (region != nullptr && view != nullptr) ::UnmapViewOfFile(view);
}

PlatSemaphore* PlatSemaphoreOpen(const char* name) {
  std::string full = PlatObjectName(name);
  auto& table = Table<PlatSemaphore>();
  std::lock_guard<std::mutex> guard(table.lock);
  PlatSemaphore*& slot = table.byName[full];
  if (slot == nullptr) {
    // An existing semaphore is used with its current count.
    HANDLE semaphore = ::CreateSemaphoreA(nullptr, 1, 1, full.c_str());
    if (semaphore == nullptr) return nullptr;
    slot = new PlatSemaphore{semaphore};
  }
  return slot;
}

int PlatSemaphoreWait(PlatSemaphore* semaphore, uint32_t timeoutMs) {
  if (semaphore == nullptr) return 0;
  return ::WaitForSingleObject(semaphore->semaphore, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

int PlatSemaphoreRelease(PlatSemaphore* semaphore) {
  if (semaphore == nullptr) return 0;
  return ::ReleaseSemaphore(semaphore->semaphore, 1, nullptr) ? 1 : 0;
}

// ---- Machine-wide card lock ------------------------------------------------------------------

namespace {

// In the global namespace, so processes of every session on the machine share it.
constexpr char CardLockName[] = "Global\\KvtDev.cardlock";

// The process's handle to the card lock's mutex, created at first use and kept, one per name
// (the name follows QUOR_IPC_SUFFIX); nullptr on failure, in which case the next use tries again.
HANDLE CardLockMutex() {
  static std::mutex lock;
  static std::map<std::string, HANDLE>* mutexes = new std::map<std::string, HANDLE>;
  std::string name = PlatObjectName(CardLockName);
  std::lock_guard<std::mutex> guard(lock);
  HANDLE& mutex = (*mutexes)[name];
  if (mutex == nullptr) mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  return mutex;
}

}  // namespace

int PlatCardLockAcquire(uint32_t timeoutMs) {
  HANDLE mutex = CardLockMutex();
  if (mutex == nullptr) return 0;
  // An abandoned mutex is handed to the waiter: its holder ended while holding it.
  DWORD rc = ::WaitForSingleObject(mutex, timeoutMs);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 1 : 0;
}

void PlatCardLockRelease() {
  HANDLE mutex = CardLockMutex();
  if (mutex != nullptr) ::ReleaseMutex(mutex);
}

void PlatSleep(uint32_t milliseconds) { ::Sleep(milliseconds); }
