// Key-cache names of one test or benchmark run, so runs in parallel never share a region, and
// the named objects are removed when the run ends.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class IsolatedIpcNames {
 public:
  explicit IsolatedIpcNames(const std::string& tag)
      : suffix_("." + tag + "." + std::to_string(getpid())) {
    setenv("QUOR_IPC_SUFFIX", suffix_.c_str(), 1);
  }
  ~IsolatedIpcNames() { Remove(suffix_); }
  IsolatedIpcNames(const IsolatedIpcNames&) = delete;
  IsolatedIpcNames& operator=(const IsolatedIpcNames&) = delete;

  const std::string& suffix() const { return suffix_; }

  // Removes the region and lock objects named with `suffix`.
  static void Remove(const std::string& suffix) {
    shm_unlink(("/systemshm.001" + suffix).c_str());
    shm_unlink(("/systemsen.001" + suffix).c_str());
  }

 private:
  std::string suffix_;
};
