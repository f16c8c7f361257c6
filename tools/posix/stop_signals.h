// The stop signals SIGINT, SIGTERM and SIGHUP, and the one named temporary output file they
// remove before the tool ends of them (tools/posix/output_file.cpp makes it). An unnamed file
// (O_TMPFILE) needs no removal: the system drops it with the process.
#pragma once
#include <limits.h>
#include <signal.h>

#include <cstddef>
#include <string>

// The longest name a file that a stop signal removes may have.
constexpr size_t StopRemovableNameMax = PATH_MAX;

// Installs the handlers, once. A signal ignored from the start (nohup, a background job) stays
// ignored.
void InstallStopHandlers();

// Blocks the stop signals while alive: while the armed name changes, and over the few calls
// that put a finished output in place.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Creates a file, mode 0600 and closed on exec, from `pattern` (mkostemp's: it ends in XXXXXX,
// at most StopRemovableNameMax characters) and arms its name: a stop signal removes it until
// DisarmStopRemoval. Call with the stop signals held. The descriptor, with the name in *name,
// or -1 with errno.
int CreateStopRemovable(const std::string& pattern, std::string* name);

// A stop signal no longer removes the armed file (it has been renamed or removed). Call with the
// stop signals held.
void DisarmStopRemoval();
