// Key-cache names of one test or benchmark run, so runs in parallel never share a region, and
// the named objects are removed when the run ends.
#pragma once
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

// The test process's id and environment, on either system.
inline int TestProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

inline void SetTestEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

class IsolatedIpcNames {
 public:
  explicit IsolatedIpcNames(const std::string& tag)
      : suffix_("." + tag + "." + std::to_string(TestProcessId())) {
    SetTestEnv("QUOR_IPC_SUFFIX", suffix_.c_str());
  }
  ~IsolatedIpcNames() { Remove(suffix_); }
  IsolatedIpcNames(const IsolatedIpcNames&) = delete;
  IsolatedIpcNames& operator=(const IsolatedIpcNames&) = delete;

  const std::string& suffix() const { return suffix_; }

  // Removes the region and lock objects named with `suffix`. Windows removes named objects by
  // itself when their last handle closes.
  static void Remove(const std::string& suffix) {
#ifdef _WIN32
    (void)suffix;
#else
    for (const char* object : {"systemshm.001", "systemsen.001"}) {
      shm_unlink(KeyCacheObjectName(object, suffix).c_str());
    }
#endif
  }

  // The POSIX name (for shm_open, "/..."; under /dev/shm) of the key cache's object `object`
  // ("systemshm.001" or "systemsen.001") in a process whose QUOR_IPC_SUFFIX is `suffix`.
  static std::string KeyCacheObjectName(const char* object, const std::string& suffix) {
    return platform::ObjectName(object, suffix.c_str());
  }

 private:
  std::string suffix_;
};
