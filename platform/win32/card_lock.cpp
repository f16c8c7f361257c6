// The machine-wide card lock on Windows: a named mutex in the global namespace, which the system
// hands on as abandoned when its holder ends, so a holder that dies releases the lock. Its name
// is made like the key cache's (platform/win32/ipc.cpp).
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// In the global namespace, so processes of every session on the machine share it.
constexpr char CardLockName[] = "Global\\KvtDev.cardlock";

// The process's handle to the card lock's mutex, created at first use and kept, one per name
// (a test build's names may differ, platform/win32/ipc.cpp); nullptr on failure, in which case the
// next use tries again.
HANDLE CardLockMutex() {
  static std::mutex lock;
  static std::map<std::string, HANDLE>* mutexes = new std::map<std::string, HANDLE>;
  std::string name = ObjectName(CardLockName);
  std::lock_guard<std::mutex> guard(lock);
  HANDLE& mutex = (*mutexes)[name];
  if (mutex == nullptr) mutex = ::CreateMutexA(nullptr, FALSE, name.c_str());
  return mutex;
}

}  // namespace

int CardLockAcquire(uint32_t timeoutMs) {
  HANDLE mutex = CardLockMutex();
  if (mutex == nullptr) return 0;
  // An abandoned mutex is handed to the waiter: its holder ended while holding it.
  DWORD rc = ::WaitForSingleObject(mutex, timeoutMs);
  return rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED ? 1 : 0;
}

void CardLockRelease() {
  HANDLE mutex = CardLockMutex();
  if (mutex != nullptr) ::ReleaseMutex(mutex);
}

}  // namespace platform
