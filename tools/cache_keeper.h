// What `quorcrypt cache keep` needs of the operating system: a process that stays, stop requests
// it waits for, and a command that returns once the cache is kept when run in the background.
// tools/posix/ and tools/win32/ implement it.
#pragma once
#include <string>

// Holds back the stop requests (posix: SIGTERM, SIGINT, SIGHUP; win32: Ctrl-C, Ctrl-Break and
// closing the console) from here on, so that none ends the keeper before it has wiped the cache;
// KeeperWaitForStop takes them.
void KeeperHoldStops();

// --background: the command goes on in a process of its own. Returns -1 in the process that keeps
// the cache; in the one that started it, waits until the keeper reports (KeeperReady) or ends,
// prints the keeper's ready line and returns the exit status for the command.
int KeeperStartInBackground(int argc, char** argv);

// Called once the marker is stored: writes the process id to `pidFile` (unless null) and, in the
// background, hands `readyLine` to the waiting command and leaves the terminal (standard input,
// output and error to the null device); in the foreground, prints `readyLine`. False after saying
// why the pid file could not be written.
bool KeeperReady(const std::string& readyLine, const char* pidFile);

// Waits up to `timeoutMs` for a stop request; returns its name ("SIGTERM", "Ctrl-C", ...), or an
// empty text when none came.
std::string KeeperWaitForStop(unsigned timeoutMs);

// After a clear: waits up to `timeoutMs` until no keeper of this user's cache runs any more
// (posix: the driver service counts none; win32: the keeper's named mutex is free); true once
// none does.
bool KeeperAwaitEnd(unsigned timeoutMs);

// Removes the pid file written by KeeperReady, if it is still the one written.
void KeeperRemovePidFile(const char* pidFile);
