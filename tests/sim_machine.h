// One simulated machine for tests with real processes and threads: the fixture card served by a
// kvtcard service on a socket of its own, KVTDEV_SOCKET pointing at it, and the whole round of a
// client (open, check the key set loaded, seal, open the sealed text, close) as one call.
// Needs QUOR_BINARY_DIR and QUOR_VECTOR_DIR.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/sim_daemon.h"
#include "tests/vectors.h"

using Bytes = std::vector<uint8_t>;

class SimMachine {
 public:
  SimMachine()
      : card_(vectors::ReadFile(vectors::Path("sealed/card.bin"))),
        image_(dir_.path() + "/card.img"),
        socket_(dir_.path() + "/card.sock"),
        daemon_(image_, socket_) {
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char*>(card_.data()), static_cast<std::streamsize>(4096));
    ::chmod(image_.c_str(), 0600);  // the card holds keys
    setenv("KVTDEV_SOCKET", socket_.c_str(), 1);
  }
  ~SimMachine() { unsetenv("KVTDEV_SOCKET"); }

  bool Start(int latency = 0) { return daemon_.Start(latency); }
  Daemon& daemon() { return daemon_; }
  const Bytes& card() const { return card_; }
  const std::string& image() const { return image_; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  Bytes card_;
  std::string image_;
  std::string socket_;
  Daemon daemon_;
};

// Opens the card with key set `set`, checks that the context holds exactly that set of `card`,
// seals `text`, opens the sealed text again and closes. "" when every step worked, else what
// went wrong.
inline std::string RoundTrip(int set, const Bytes& card, const std::string& text) {
  char handle[QUOR_HANDLE_SIZE] = {};
  int32_t rc = set == 2 ? N_QuorOpenCardV21(handle) : QuorOpenCardV21(handle);
  std::string why;
  if (rc != 0) why = "open returned " + std::to_string(rc);
  if (why.empty()) {
    const cardapi::CardContext* context = cardapi::FindCardContext(handle);
    const uint8_t* own = card.data() + (set == 2 ? 404 : 0);
    if (context == nullptr || std::memcmp(context->signedToken, own, 128) != 0 ||
        std::memcmp(context->messageKey, own + 128, 16) != 0 ||
        std::memcmp(&context->tokenKey, own + 144, 260) != 0) {
      why = "the key set loaded is not the card's";
    }
  }
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(text.size()));
  int32_t sealedLen = 0;
  if (why.empty()) {
    rc = QuorEncryptMessageV21(handle, reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<int32_t>(text.size()), sealed.data(), &sealedLen);
    if (rc != 0) why = "seal returned " + std::to_string(rc);
  }
  if (why.empty()) {
    Bytes plain(text.size() + 16);
    int32_t plainLen = static_cast<int32_t>(plain.size());
    uint8_t token[QUOR_TOKEN_SIZE];
    int32_t tokenLen = 0;
    rc = QuorDecryptMessageV21(handle, sealed.data(), sealedLen, plain.data(), &plainLen, token,
                               &tokenLen);
    if (rc != 0) {
      why = "opening the sealed text returned " + std::to_string(rc);
    } else if (std::string(plain.begin(), plain.begin() + plainLen) != text) {
      why = "the sealed text opened to something else";
    }
  }
  QuorCloseCardV21(handle);
  return why;
}

// Milliseconds since `start`.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A child process running `body` (which must not return into the test program) and its reaping.
inline pid_t SpawnChild(const std::function<int()>& body) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Exit status of `pid`, 128 + signal when killed, -1 when it is still running after `waitMs`
// (it is then killed, so no test leaves a process behind).
inline int ReapChild(pid_t pid, int waitMs = 120000) {
  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (waited >= waitMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe whose read end the parent collects text from once every writer has gone.
struct Report {
  int fds[2];
  Report() {
    if (pipe(fds) != 0) std::abort();
  }
  ~Report() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  // One byte that says "ready"; the reader takes it with a single read().
  void Byte(char c) { (void)!write(fds[1], &c, 1); }
  void Write(const std::string& line) {
    std::string text = line + "\n";
    (void)!write(fds[1], text.data(), text.size());
  }
  std::string Collect() {
    close(fds[1]);
    fds[1] = -1;
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
  }
};
