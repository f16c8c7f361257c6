// The keeper of the key cache on POSIX: stop signals blocked and taken with sigtimedwait, so that
// no handler runs in the middle of an access and no signal ends the process before the wipe; the
// background form forks, and the parent returns once the child has stored the marker.
#include "tools/cache_keeper.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/exit_codes.h"
#include "platform/posix/background.h"
#include "platform/posix/device_wire.h"

namespace {

ino_t g_pidFileInode = 0;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void KeeperHoldStops() {
  sigset_t set = StopSignals();
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

int KeeperStartInBackground(int, char**) {
  // Blocked before the fork, so the child never meets a stop it has not yet prepared for.
  KeeperHoldStops();
  std::string line;
  const int status = BackgroundStart("quorcrypt", &line);
  if (status != ExitOk) return status;  // -1 in the keeper, which goes on to keep the cache
  std::fputs(line.c_str(), stdout);
  return ExitOk;
}

bool KeeperReady(const std::string& readyLine, const char* pidFile) {
  if (pidFile != nullptr && !WritePidFile("quorcrypt", pidFile, &g_pidFileInode)) return false;
  if (!InBackground()) {
    std::fputs(readyLine.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  BackgroundReady(readyLine, -1);
  return true;
}

std::string KeeperWaitForStop(unsigned timeoutMs) {
  sigset_t set = StopSignals();
  timespec wait;
  wait.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  wait.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  int signal = ::sigtimedwait(&set, nullptr, &wait);
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGHUP) return "SIGHUP";
  return "";
}

bool KeeperAwaitEnd(unsigned timeoutMs) {
  constexpr unsigned PauseMs = 20;
  for (unsigned waited = 0;; waited += PauseMs) {
    KvtCacheStatus status;
    // A service that cannot be asked has no keeper connected to it either.
    if (!KvtDevQueryCacheStatus(&status) || status.keepers == 0) return true;
    if (waited >= timeoutMs) return false;
    ::usleep(PauseMs * 1000);
  }
}

void KeeperRemovePidFile(const char* pidFile) {
  struct stat st;
  if (pidFile != nullptr && ::lstat(pidFile, &st) == 0 && st.st_ino == g_pidFileInode) {
    ::unlink(pidFile);
  }
}
