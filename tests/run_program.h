// Runs a program of the build as a user would from a shell: arguments, extra environment,
// standard input from a file, standard output and error collected, optional extra descriptors,
// and the peak resident memory the child reached.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct ProgramRun {
  int status = -1;  // the exit code; -1 when the program did not exit (see `signal`)
  int signal = 0;   // the signal the program died of, 0 when it exited
  std::string out;
  std::string err;
  long peakKiB = 0;  // ru_maxrss of the child
};

struct ProgramSpec {
  std::vector<std::string> args;  // args[0] is the path of the program
  std::vector<std::string> env;   // NAME=VALUE added to the environment
  std::string stdinPath = "/dev/null";
  int stdoutFd = -1;  // when set, standard output goes there instead of being collected
  int stderrFd = -1;  // when set, standard error goes there instead of being collected
  std::vector<std::pair<int, int>> extraFds;  // {descriptor in the parent, number in the child}
  std::vector<int> ignoredSignals;            // ignored from the start, as nohup leaves SIGHUP
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Starts the program; returns its process id, or -1. `outPath` and `errPath` receive its
// standard output and error unless `spec.stdoutFd` or `spec.stderrFd` names a descriptor.
inline pid_t StartProgram(const ProgramSpec& spec, const std::string& outPath,
                          const std::string& errPath) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const std::string& e : spec.env) ::putenv(const_cast<char*>(e.c_str()));
  int in = ::open(spec.stdinPath.c_str(), O_RDONLY);
  int out = spec.stdoutFd >= 0 ? spec.stdoutFd
                               : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = spec.stderrFd >= 0 ? spec.stderrFd
                               : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(126);
  // Move everything out of the way first, so no target number clobbers a source.
  in = ::fcntl(in, F_DUPFD, 100);
  out = ::fcntl(out, F_DUPFD, 100);
  err = ::fcntl(err, F_DUPFD, 100);
  std::vector<std::pair<int, int>> extra;
  for (const auto& fd : spec.extraFds)
    extra.emplace_back(::fcntl(fd.first, F_DUPFD, 100), fd.second);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  for (const auto& fd : extra) ::dup2(fd.first, fd.second);
  for (int signal : spec.ignoredSignals) ::signal(signal, SIG_IGN);  // kept across exec
  std::vector<char*> argv;
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Waits for `pid` and fills status, signal and peak memory: a program that exits with 128 + N
// is not one that died of signal N.
inline void WaitProgram(pid_t pid, ProgramRun* run) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return;
  if (WIFEXITED(status)) run->status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run->signal = WTERMSIG(status);
  run->peakKiB = usage.ru_maxrss;
}

// Runs the program to completion. `scratch` is a directory for the collected output.
inline ProgramRun RunProgramIn(const std::string& scratch, const ProgramSpec& spec) {
  const std::string outPath = scratch + "/.run.out", errPath = scratch + "/.run.err";
  ProgramRun run;
  pid_t pid = StartProgram(spec, outPath, errPath);
  if (pid < 0) return run;
  WaitProgram(pid, &run);
  if (spec.stdoutFd < 0) run.out = ReadWholeFile(outPath);
  if (spec.stderrFd < 0) run.err = ReadWholeFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return run;
}
