// The stop signals' handler and the name it removes, on POSIX systems.
#include "tools/posix/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The named temporary file that a stop signal removes. Written before the file is created and
// cleared after it is renamed or removed, so the handler never removes a file of someone else.
char g_temporary[StopRemovableNameMax + 1];
volatile sig_atomic_t g_temporaryArmed = 0;
volatile sig_atomic_t g_stopping = 0;

// The handler stays installed for the whole run: a second or third stop signal that arrives
// while the first one's removal runs is held (the handler's mask) and then dropped, so it cannot
// kill the process with the temporary file in place. Once the removal is done the process dies
// of the first signal, as its caller expects.
void OnStopSignal(int signal) {
  if (g_stopping) return;
  g_stopping = 1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int other : kStopSignals) {
    if (other != signal) ::sigaction(other, &ignore, nullptr);  // drops one already pending too
  }
  if (g_temporaryArmed) ::unlink(g_temporary);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  ::sigaction(signal, &fatal, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  ::raise(signal);  // pending while the handler runs; delivered by the unblocking below
  ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
  ::_exit(128 + signal);  // not reached: the default action of a stop signal ends the process
}

}  // namespace

void InstallStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kStopSignals) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

StopSignalsHeld::~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

int CreateStopRemovable(const std::string& pattern, std::string* name) {
  std::memcpy(g_temporary, pattern.c_str(), pattern.size() + 1);
  int fd = ::mkostemp(g_temporary, O_CLOEXEC);  // mode 0600: OUT may be a plaintext
  if (fd >= 0) {
    *name = g_temporary;
    g_temporaryArmed = 1;
  }
  return fd;
}

void DisarmStopRemoval() { g_temporaryArmed = 0; }
