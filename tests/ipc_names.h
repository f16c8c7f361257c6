// Key-cache names of one test or benchmark run on Windows, so runs in parallel never share a
// region. On POSIX the driver service keeps each user's cache: each run's own served card (or
// its in-process test bus) is its own cache scope, and there are no names to set or remove.
#pragma once
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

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
#ifdef _WIN32
    SetTestEnv("QUOR_IPC_SUFFIX", suffix_.c_str());
#endif
  }
  IsolatedIpcNames(const IsolatedIpcNames&) = delete;
  IsolatedIpcNames& operator=(const IsolatedIpcNames&) = delete;

  const std::string& suffix() const { return suffix_; }

 private:
  std::string suffix_;
};
