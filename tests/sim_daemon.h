// Runs the simulator program as a child process, for tests and benchmarks. Needs QUOR_BINARY_DIR.
#pragma once
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

inline std::string KvtcardPath() { return QUOR_BINARY_DIR "/kvtcard"; }

struct CommandRun {
  int status = -1;     // exit code, or 128 + signal
  std::string output;  // stdout and stderr
};

// Runs kvtcard to completion with the given arguments.
inline CommandRun RunKvtcard(const std::vector<std::string>& args) {
  std::string command = "'" + KvtcardPath() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  CommandRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A fresh directory under TMPDIR (or /tmp), removed with its contents. Kept short so socket
// paths inside it fit a socket address.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base && std::strlen(base) < 60 ? base : "/tmp") + "/kvt.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (std::system(command.c_str()) != 0) std::perror("rm");
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A service's first line of output, read from `fd` (which it closes) until a line feed, the end
// or 10 s without a byte: what a service prints once it accepts connections.
inline std::string TakeReadyLine(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
         ::read(fd, &c, 1) == 1) {
    line += c;
  }
  ::close(fd);
  return line;
}

// One simulator process serving `image` on `socket`.
class Daemon {
 public:
  Daemon(std::string image, std::string socket) : image_(std::move(image)), socket_(socket) {}
  ~Daemon() { Stop(SIGKILL); }

  // More arguments of `kvtcard serve` for the next Start (--port-base 0x240).
  void SetExtraArgs(std::vector<std::string> extra) { extra_ = std::move(extra); }
  // The service's descriptor limit (soft and hard) from the next Start on, which sets its share
  // of connections; 0 leaves the limit as inherited.
  void SetFileLimit(rlim_t limit) { fileLimit_ = limit; }

  // Starts the service and waits for its ready line; false when it exited instead.
  bool Start(int latency = 0) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test program that is killed takes its service with it rather than leave it running.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fileLimit_ != 0) {
        const rlimit files{fileLimit_, fileLimit_};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      }
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // --create: a test may serve a fresh blank card.
      std::vector<std::string> args = {"kvtcard", "serve",     "--image",
                                       image_,    "--create",  "--socket",
                                       socket_,   "--latency", std::to_string(latency)};
      args.insert(args.end(), extra_.begin(), extra_.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      ::execv(KvtcardPath().c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    return TakeReadyLine(out[0]).rfind("kvtcard: serving", 0) == 0;
  }

  // The service's process id, -1 when it does not run.
  pid_t pid() const { return pid_; }

  // Sends `signal` without waiting for the process (SIGSTOP, SIGCONT).
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Sends `signal` and reaps the process; returns its exit code or 128 + signal.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string image_;
  std::string socket_;
  std::vector<std::string> extra_;
  rlim_t fileLimit_ = 0;
  pid_t pid_ = -1;
};
