// The simulator service as a separate process: persistence across restarts and kill -9,
// several clients at once, hostile input, and its refusals.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "tests/mailbox_helpers.h"

namespace {

const std::string Kvtcard = QUOR_BINARY_DIR "/kvtcard";

struct CommandRun {
  int status = -1;     // exit code, or 128 + signal
  std::string output;  // stdout and stderr
};

// Runs kvtcard to completion with the given arguments.
CommandRun RunKvtcard(const std::vector<std::string>& args) {
  std::string command = "'" + Kvtcard + "'";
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

// One simulator process serving `image` on `socket`.
class Daemon {
 public:
  Daemon(std::string image, std::string socket) : image_(std::move(image)), socket_(socket) {}
  ~Daemon() { Stop(SIGKILL); }

  // Starts the service and waits for its ready line; false when it exited instead.
  bool Start(int latency = 0) {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string latencyText = std::to_string(latency);
      ::execl(Kvtcard.c_str(), "kvtcard", "serve", "--image", image_.c_str(), "--socket",
              socket_.c_str(), "--latency", latencyText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
           ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    return line.rfind("kvtcard: serving", 0) == 0;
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
  pid_t pid_ = -1;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A raw connection to the service, for requests the device client would never send.
int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the service closed the connection within the time limit: end of stream, or a reset
// when it closed with part of our request still unread.
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    image_ = dir_.path() + "/card.img";
    socket_ = dir_.path() + "/KvtDev";
    ::setenv(KvtDevSocketVariable, socket_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(KvtDevSocketVariable); }

  TempDir dir_;
  std::string image_;
  std::string socket_;
};

TEST_F(ServeTest, AcknowledgedWritesSurviveRestartAndKill) {
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(image_), std::vector<uint8_t>(4096, 0));

  const std::vector<std::pair<uint16_t, uint8_t>> first = {{0, 0x11}, {403, 0x22}, {4095, 0x33}};
  const std::vector<std::pair<uint16_t, uint8_t>> second = {{1, 0x44}, {2000, 0x55}};
  PlatDevice device = PlatDeviceOpen();
  ASSERT_NE(device, PlatInvalidDevice);
  for (auto [address, value] : first) ASSERT_TRUE(CardWrite(device, address, value));
  PlatDeviceClose(device);
  EXPECT_EQ(daemon.Stop(SIGTERM), 0);
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0) << "socket left behind";
  std::vector<uint8_t> image = ReadFile(image_);
  for (auto [address, value] : first) EXPECT_EQ(image[address], value);

  ASSERT_TRUE(daemon.Start());
  device = PlatDeviceOpen();
  for (auto [address, value] : first) EXPECT_EQ(CardRead(device, address), value);
  for (auto [address, value] : second) ASSERT_TRUE(CardWrite(device, address, value));
  // Killed right after the last acknowledged write: nothing may be lost.
  EXPECT_EQ(daemon.Stop(SIGKILL), 128 + SIGKILL);
  PlatDeviceClose(device);

  ASSERT_TRUE(daemon.Start(3));  // replaces the stale socket
  device = PlatDeviceOpen();
  for (auto list : {first, second}) {
    for (auto [address, value] : list) EXPECT_EQ(CardRead(device, address), value);
  }
  EXPECT_EQ(CardRead(device, 3), 0);
  PlatDeviceClose(device);
}

TEST_F(ServeTest, LatencyKeepsTheMailboxFullForThatManyPolls) {
  std::vector<uint8_t> image(4096);
  image[808] = 0x9E;
  WriteFile(image_, image, 0600);
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start(6));
  PlatDevice device = PlatDeviceOpen();
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), 6);
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, 808));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), 6);
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true), 6);
  EXPECT_EQ(ReadWord(device, REG_IN_MAILBOX) & 0xFF, 0x9E);
  PlatDeviceClose(device);
}

TEST_F(ServeTest, TwoClientProcessesTransferAtOnce) {
  std::vector<uint8_t> image(4096);
  for (int i = 0; i < 4096; ++i) image[i] = static_cast<uint8_t>(i * 13);
  WriteFile(image_, image, 0600);
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  // Their words cross on the one mailbox, so the bytes each gets may be crossed too; what
  // must hold is that both finish (no reply lost) and the service goes on serving.
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    pid_t pid = ::fork();
    if (pid == 0) {
      PlatDevice device = PlatDeviceOpen();
      if (device == PlatInvalidDevice) ::_exit(2);
      for (int i = 0; i < 300; ++i) {
        uint16_t address = static_cast<uint16_t>(1000 + child * 1000 + i);
        bool ok = child == 0 ? CardRead(device, address) >= 0
                             : CardWrite(device, address, static_cast<uint8_t>(i));
        if (!ok) ::_exit(3);
      }
      PlatDeviceClose(device);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << pid;
  }
  PlatDevice device = PlatDeviceOpen();
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true, 3), -1) << "a reply was left over";
  EXPECT_EQ(CardRead(device, 100), 100 * 13 % 256);
  EXPECT_TRUE(CardWrite(device, 5, 0xEE));
  EXPECT_EQ(CardRead(device, 5), 0xEE);
  PlatDeviceClose(device);
}

TEST_F(ServeTest, BadRequestClosesOnlyItsConnection) {
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  PlatDevice good = PlatDeviceOpen();
  ASSERT_NE(good, PlatInvalidDevice);
  // A client stalled inside a request holds up no one.
  int stalled = Connect(socket_);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x04\x64\x40\x9c\x04", 5, 0), 5);

  auto le = [](std::vector<uint32_t> words) {
    std::string bytes;
    for (uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"input too long", le({IOCTL_PORT_READ_WORD, 17}) + std::string(17, '\0') + le({2})},
      {"huge input length", le({IOCTL_PORT_READ_WORD, 0xFFFFFFFF})},
      {"output room too large", le({IOCTL_PORT_READ_WORD, 4, REG_STATUS_OUT, 17})},
      {"ends inside the header", std::string("\x04\x64\x40", 3)},
      {"ends inside the input", le({IOCTL_PORT_WRITE_WORD, 6, REG_OUT_MAILBOX})},
      {"ends before output room", le({IOCTL_PORT_READ_WORD, 4, REG_STATUS_OUT})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(ReadWord(good, REG_STATUS_OUT), 0);
  }

  // A request the driver refuses is answered, and the connection stays usable.
  int fd = Connect(socket_);
  std::string refused = le({IOCTL_PORT_READ_BYTE, 4, REG_STATUS_OUT, 4}) +
                        le({IOCTL_PORT_READ_WORD, 4, REG_STATUS_IN, 16});
  ASSERT_EQ(::send(fd, refused.data(), refused.size(), 0), static_cast<ssize_t>(refused.size()));
  uint8_t answer[18];
  size_t have = 0;
  while (have < sizeof answer) {
    ssize_t n = ::recv(fd, answer + have, sizeof answer - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(KvtWireGet32(answer), 0u);
  EXPECT_EQ(KvtWireGet32(answer + 4), 0u);
  EXPECT_EQ(KvtWireGet32(answer + 8), 1u);
  EXPECT_EQ(KvtWireGet32(answer + 12), 2u);
  ::close(fd);
  ::close(stalled);

  EXPECT_TRUE(CardWrite(good, 7, 0x70));
  PlatDevice fresh = PlatDeviceOpen();
  EXPECT_EQ(CardRead(fresh, 7), 0x70);
  PlatDeviceClose(fresh);
  PlatDeviceClose(good);
}

TEST_F(ServeTest, RefusesWhatItCannotServeSafely) {
  WriteFile(dir_.path() + "/short.img", std::vector<uint8_t>(4095), 0600);
  WriteFile(dir_.path() + "/long.img", std::vector<uint8_t>(4097), 0600);
  WriteFile(dir_.path() + "/open.img", std::vector<uint8_t>(4096), 0644);
  WriteFile(dir_.path() + "/file", std::vector<uint8_t>(1), 0600);
  std::string sock = dir_.path() + "/s2";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"serve", "--image", dir_.path() + "/short.img", "--socket", sock}, "4095 bytes"},
      {{"serve", "--image", dir_.path() + "/long.img", "--socket", sock}, "4097 bytes"},
      {{"serve", "--image", dir_.path() + "/open.img", "--socket", sock}, "chmod 600"},
      {{"serve", "--image", dir_.path() + "/nodir/x.img", "--socket", sock}, "cannot open"},
      {{"serve", "--image", image_, "--socket", dir_.path() + "/file"}, "not a socket"},
      {{"serve", "--image", image_, "--socket", dir_.path() + "/" + std::string(120, 'x')},
       "too long"},
      {{"serve", "--image", image_, "--latency", "-1"}, "--latency"},
      {{"serve", "--image", image_, "--latency", "3x"}, "--latency"},
      {{"serve", "--socket", sock}, "--image"},
      {{"serve", "--image"}, "needs a value"},
      {{"serve", "--bogus", "1"}, "unknown argument"},
      {{"frobnicate"}, "unknown command"},
      {{}, "usage"},
  };
  for (const Case& c : cases) {
    CommandRun run = RunKvtcard(c.args);
    SCOPED_TRACE(run.output);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.says;
  }
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);

  // A second service on the same socket, or on the same image, is refused; the first goes on.
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  CommandRun again =
      RunKvtcard({"serve", "--image", dir_.path() + "/other.img", "--socket", socket_});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already listens"), std::string::npos) << again.output;
  CommandRun sameImage = RunKvtcard({"serve", "--image", image_, "--socket", sock});
  EXPECT_NE(sameImage.status, 0);
  EXPECT_NE(sameImage.output.find("another simulator"), std::string::npos) << sameImage.output;
  PlatDevice device = PlatDeviceOpen();
  EXPECT_EQ(ReadWord(device, REG_STATUS_IN), 0);
  PlatDeviceClose(device);

  for (const char* command : {"serve"}) {
    CommandRun help = RunKvtcard({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.output.find(std::string("usage: kvtcard ") + command), std::string::npos);
  }
}

}  // namespace
