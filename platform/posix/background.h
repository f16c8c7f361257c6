// A command whose work goes on in a process of its own (kvtcard serve --background, quorcrypt
// cache keep --background): the command returns only once that process says its work is under
// way, or has ended, so whatever runs next finds the work there.
#pragma once
#include <sys/types.h>

#include <string>

// Forks. In the child: starts a new session, so the terminal's Ctrl-C or hang-up no longer
// reaches it, and returns -1. In the parent: waits until the child hands over its ready line
// (BackgroundReady) or ends; returns 0 with the line in `*readyLine`, or, when the child ended
// without one (having said why on its standard error), its exit status, at least 1. `name`
// starts the messages when no child can be started.
int BackgroundStart(const char* name, std::string* readyLine);

// True in a child of BackgroundStart until it calls BackgroundReady.
bool InBackground();

// In the child, once its work is under way: hands `readyLine` to the waiting parent, and moves
// standard input to /dev/null and standard output and error to `outFd` (closed here), or to
// /dev/null when `outFd` is -1.
void BackgroundReady(const std::string& readyLine, int outFd);

// Writes this process's id to `path`, not through a symbolic link; the file's inode goes to
// `*written` (unless null), so that only that file is removed later. False after saying why,
// starting with `name`.
bool WritePidFile(const char* name, const char* path, ino_t* written);
