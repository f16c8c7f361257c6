// Named shared region and semaphore on Windows: a paging-file mapping and a semaphore in the
// session's default namespace for named objects (the card lock is in card_lock.cpp).
//
// The names are exactly "systemshm.001" and "systemsen.001", shared with every other program that
// uses them: the DLL reads nothing of its environment. Only a test build of this file
// (QUOR_IPC_SUFFIX_HOOK, never in a shipped DLL or tool) appends QUOR_IPC_SUFFIX, when set, so
// that the tests of one Wine prefix keep their objects apart.
//
// Lifetime: each process obtains one handle per name at its first use and never closes it, so
// an object lives while any process that has used it runs, and the system discards it with the
// last handle: the next process creates it afresh (a fresh mapping is zero-filled).
//
// Trust: an object found under one of the names is used only when it is this user's own, which
// the system tells through the handle: its owner is the process's user (or the token's default
// owner, the Administrators group for an elevated administrator), and it has an access list (a
// null DACL, which lets everyone in, is refused). The entries of the list are not looked at. The
// system itself keeps these names per session, refuses an object of another kind under the name
// (the create fails), refuses a handle where the object's access list keeps this user out, and
// refuses a view longer than an existing mapping, so a short one is refused too.
//
// The semaphore has no owner: a process that ends while holding it leaves it taken until every
// process that holds a handle to it has ended. Accesses meanwhile fail after their wait instead
// of ending the process.
#include <windows.h>
// windows.h first: the security headers build on its types.
#include <aclapi.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {

struct Region {
  HANDLE mapping;
  uint32_t size;
};

struct Semaphore {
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

// One SID from the process's token (TokenUser or TokenOwner), in `buffer`.
PSID TokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what, std::string* buffer) {
  DWORD needed = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &needed);
  if (needed == 0) return nullptr;
  buffer->assign(needed, '\0');
  if (!::GetTokenInformation(token, what, &(*buffer)[0], needed, &needed)) return nullptr;
  return what == TokenUser ? reinterpret_cast<TOKEN_USER*>(&(*buffer)[0])->User.Sid
                           : reinterpret_cast<TOKEN_OWNER*>(&(*buffer)[0])->Owner;
}

// Whether the object behind `handle` is this user's own: owned by the token's user or default
// owner, with an access list. A system that keeps no security on its objects (Wine reports no
// owner and no access list for any of them) has nothing to check and lets no one else change
// them either: there the object is taken as it is.
bool IsOwnObject(HANDLE handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool own = owner == nullptr && dacl == nullptr;
  HANDLE token = nullptr;
  if (owner != nullptr && dacl != nullptr &&
      ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    std::string user, defaultOwner;
    PSID userSid = TokenSid(token, TokenUser, &user);
    PSID ownerSid = TokenSid(token, TokenOwner, &defaultOwner);
    own = (userSid != nullptr && ::EqualSid(owner, userSid)) ||
          (ownerSid != nullptr && ::EqualSid(owner, ownerSid));
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return own;
}

// Creates the mapping, or opens the one that exists under the name when it is this user's own.
// nullptr on failure.
HANDLE CreateOrOpenMapping(const std::string& name, uint32_t size) {
  HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                                        0, size, name.c_str());
  if (mapping == nullptr) return nullptr;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // The first handle keeps the object alive while it is checked and opened again, so both
    // handles name the same object.
    HANDLE existing = mapping;
    mapping =
        IsOwnObject(existing) ? ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()) : nullptr;
    ::CloseHandle(existing);
  }
  return mapping;
}

}  // namespace

std::string ObjectName(const char* name, const char* suffix) {
  std::string full = name;
#ifdef QUOR_IPC_SUFFIX_HOOK
  if (suffix == nullptr) suffix = std::getenv("QUOR_IPC_SUFFIX");
#endif
  if (suffix != nullptr) full += suffix;
  return full;
}

Region* RegionOpen(const char* name, uint32_t size) {
  std::string full = ObjectName(name);
  auto& table = Table<Region>();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.byName.find(full);
  Region* region = found == table.byName.end() ? nullptr : found->second;
  if (region == nullptr) {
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
    region = new Region{mapping, size};
    table.byName[full] = region;
  }
  return region->size >= size ? region : nullptr;
}

void* RegionMap(Region* region) {
  if (region == nullptr) return nullptr;
  return ::MapViewOfFile(region->mapping, FILE_MAP_WRITE, 0, 0, region->size);
}

void RegionUnmap(Region* region, void* view) {
  if (region != nullptr && view != nullptr) ::UnmapViewOfFile(view);
}

Semaphore* SemaphoreOpen(const char* name) {
  std::string full = ObjectName(name);
  auto& table = Table<Semaphore>();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.byName.find(full);
  if (found != table.byName.end()) return found->second;
  // An existing semaphore is used with its current count, when it is this user's own.
  HANDLE semaphore = ::CreateSemaphoreA(nullptr, 1, 1, full.c_str());
  if (semaphore == nullptr) return nullptr;
  if (::GetLastError() == ERROR_ALREADY_EXISTS && !IsOwnObject(semaphore)) {
    ::CloseHandle(semaphore);
    return nullptr;
  }
  Semaphore* opened = new Semaphore{semaphore};
  table.byName[full] = opened;
  return opened;
}

int SemaphoreWait(Semaphore* semaphore, uint32_t timeoutMs) {
  if (semaphore == nullptr) return 0;
  return ::WaitForSingleObject(semaphore->semaphore, timeoutMs) == WAIT_OBJECT_0 ? 1 : 0;
}

int SemaphoreRelease(Semaphore* semaphore) {
  if (semaphore == nullptr) return 0;
  return ::ReleaseSemaphore(semaphore->semaphore, 1, nullptr) ? 1 : 0;
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace platform
