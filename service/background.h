// kvtcard serve --background: the command returns once the service answers on its socket, and
// the service goes on in a process of its own.
#pragma once
#include <string>

// Forks. In the parent: waits until the child reports that it serves (or ends), checks that the
// socket at `socketPath` answers, prints the child's ready line and returns the exit status for
// the command. In the child: starts a new session and returns -1, and the child goes on to serve.
int StartInBackground(const std::string& socketPath);

// In the child, once it accepts connections: writes its process id to `pidFile` (unless null),
// hands `readyLine` to the waiting parent, and moves standard input to /dev/null and standard
// output and error to `logFile` (or /dev/null). False after printing why the pid file could not
// be written.
bool ServingInBackground(const std::string& readyLine, const char* pidFile, const char* logFile);

// Before the service starts: refuses (false, after saying why) a pid file that names a running
// service; one that names a process gone, or holds no process id, is stale and will be replaced.
bool PidFileFree(const char* pidFile);

// When the service ends normally: removes the pid file if it still names this process.
void RemovePidFile(const char* pidFile);
