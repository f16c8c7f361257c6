// Child processes of a test program that run a piece of the test and report through their exit
// status.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

// A child process running `body`; its exit status is body's result. The child leaves with
// _exit unless `cleanExit` (then the program's exit hooks run, the library's included), so that
// nothing of the test program runs twice.
inline pid_t Spawn(const std::function<int()>& body, bool cleanExit = false) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = body();
    if (cleanExit) std::exit(rc);
    _exit(rc);
  }
  return pid;
}

// The child's exit status, or minus the signal that ended it; -100 when it cannot be waited for.
inline int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -100;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

// What a group of children reports: the sum of their exit statuses (each child exits with the
// number of things that went wrong in it), and how many did not end by themselves (a signal ended
// them, or they could not be waited for), whose statuses count for nothing in `wrong`.
struct ChildrenReport {
  int wrong = 0;
  int unended = 0;
};
inline ChildrenReport ReapAll(const std::vector<pid_t>& children) {
  ChildrenReport report;
  for (pid_t child : children) {
    const int status = Reap(child);
    if (status < 0)
      ++report.unended;
    else
      report.wrong += status;
  }
  return report;
}
