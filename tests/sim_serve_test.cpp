// The simulator service as a separate process: persistence across restarts and kill -9,
// several clients at once, hostile input, and its refusals.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/wire_client.h"
#include "tests/mailbox_helpers.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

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

// A card context of its own on the simulator's device, for the card layer's transfers.
class Card {
 public:
  Card() {
    context_ = CreateCardContext(handle_);
    if (context_ != nullptr) context_->device = platform::DeviceOpen();
  }
  ~Card() {
    CardContext* context = ReleaseCardContext(handle_);
    if (context != nullptr) {
      platform::DeviceClose(context->device);
      DestroyCardContext(context);
    }
  }
  bool ok() const { return context_ != nullptr && context_->device != platform::InvalidDevice; }
  int32_t Write(int32_t address, const std::vector<uint8_t>& bytes) {
    return WriteCardMemory(handle_, bytes.data(), static_cast<int32_t>(bytes.size()), address);
  }
  std::vector<uint8_t> Read(uint16_t address, int32_t count, int32_t* rc = nullptr) {
    std::vector<uint8_t> bytes(count, 0xEE);
    int32_t result = ReadCardMemory(handle_, bytes.data(), address, count);
    if (rc != nullptr) *rc = result;
    if (result != 0) bytes.clear();
    return bytes;
  }

 private:
  char handle_[QUOR_HANDLE_SIZE] = {};
  CardContext* context_ = nullptr;
};

// Reads whatever answers come until the service closes the connection; false when it does not
// within the time limit.
bool DrainUntilClosed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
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

  // Runs at both ends of card memory and across the boundary between the two key sets.
  struct Run {
    uint16_t address;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Run> first = {
      {0, {0x11, 0x12, 0x13}}, {402, {0x21, 0x22, 0x23, 0x24}}, {4093, {0x31, 0x32, 0x33}}};
  const std::vector<Run> second = {{3, {0x41, 0x42}}, {2000, {0x51}}};
  {
    Card card;
    ASSERT_TRUE(card.ok());
    for (const Run& run : first) ASSERT_EQ(card.Write(run.address, run.bytes), 0);
    for (const Run& run : first) EXPECT_EQ(card.Read(run.address, run.bytes.size()), run.bytes);
  }
  EXPECT_EQ(daemon.Stop(SIGTERM), 0);
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0) << "socket left behind";
  std::vector<uint8_t> image = ReadFile(image_);
  ASSERT_EQ(image.size(), 4096u);
  for (const Run& run : first) {
    EXPECT_TRUE(std::equal(run.bytes.begin(), run.bytes.end(), image.begin() + run.address));
  }

  ASSERT_TRUE(daemon.Start());
  {
    Card card;
    for (const Run& run : first) EXPECT_EQ(card.Read(run.address, run.bytes.size()), run.bytes);
    for (const Run& run : second) ASSERT_EQ(card.Write(run.address, run.bytes), 0);
    // Killed right after the last acknowledged write: nothing may be lost.
    EXPECT_EQ(daemon.Stop(SIGKILL), 128 + SIGKILL);
  }

  ASSERT_TRUE(daemon.Start(3));  // replaces the stale socket; the card layer polls longer
  Card card;
  std::vector<uint8_t> expected(4096, 0);
  for (auto list : {first, second}) {
    for (const Run& run : list)
      std::copy(run.bytes.begin(), run.bytes.end(), &expected[run.address]);
  }
  EXPECT_EQ(card.Read(0, 16), std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
  EXPECT_EQ(card.Read(398, 10), std::vector<uint8_t>(&expected[398], &expected[408]));
  EXPECT_EQ(card.Read(1998, 4), std::vector<uint8_t>(&expected[1998], &expected[2002]));
  EXPECT_EQ(card.Read(4090, 6), std::vector<uint8_t>(&expected[4090], &expected[4096]));
  EXPECT_EQ(ReadFile(image_), expected);
}

TEST_F(ServeTest, LatencyKeepsTheMailboxFullForThatManyPolls) {
  std::vector<uint8_t> image(4096);
  image[808] = 0x9E;
  WriteFile(image_, image, 0600);
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start(6));
  platform::Device device = platform::DeviceOpen();
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), 6);
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, 808));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), 6);
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true), 6);
  EXPECT_EQ(ReadWord(device, REG_IN_MAILBOX) & 0xFF, 0x9E);
  platform::DeviceClose(device);
}

TEST_F(ServeTest, FaultsReachTheServedCardAsTheyReachTheInProcessOne) {
  std::vector<uint8_t> image(4096);
  image[100] = 0x5A;
  struct Case {
    const char* faults;
    int32_t writeRc, readRc;
    uint8_t stored101, stored102;  // what the write of {1, 2} at 101 left
  };
  const Case cases[] = {
      // A read sends two words as well, so it fails once writes do.
      {"refuse-writes", QuorErrCardWrite, QuorErrNotOpened, 0, 0},
      // A byte is two write requests: the first byte goes, the second is refused.
      {"fail-write-after=2", QuorErrCardWrite, QuorErrNotOpened, 1, 0},
      {"fail-reads", QuorErrCardWrite, QuorErrNotOpened, 0, 0},  // the status read fails first
      {"never-answer", QuorOk, QuorErrNotOpened, 1, 2},
      {"line-stuck-high,corrupt-address=101", QuorOk, QuorOk, 1, 2},  // the direct port's only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    WriteFile(image_, image, 0600);
    Daemon daemon(image_, socket_);
    daemon.SetExtraArgs({"--fault", c.faults});
    ASSERT_TRUE(daemon.Start());
    Card card;
    ASSERT_TRUE(card.ok());
    EXPECT_EQ(card.Write(101, {1, 2}), c.writeRc);
    int32_t rc = -7;
    const std::vector<uint8_t> read = card.Read(100, 1, &rc);
    EXPECT_EQ(rc, c.readRc);
    if (rc == QuorOk) {
      EXPECT_EQ(read, std::vector<uint8_t>{0x5A});
    }
    daemon.Stop(SIGTERM);
    const std::vector<uint8_t> after = ReadFile(image_);
    ASSERT_EQ(after.size(), 4096u);
    EXPECT_EQ(after[101], c.stored101);
    EXPECT_EQ(after[102], c.stored102);
  }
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
      Card card;
      if (!card.ok()) ::_exit(2);
      int32_t rc = 0;
      if (child == 0) {
        card.Read(1000, 300, &rc);
      } else {
        rc = card.Write(3000, std::vector<uint8_t>(20, 0x77));
      }
      ::_exit(rc == 0 ? 0 : 3);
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
  platform::Device device = platform::DeviceOpen();
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true, 3), -1) << "a reply was left over";
  EXPECT_EQ(CardRead(device, 100), 100 * 13 % 256);
  EXPECT_TRUE(CardWrite(device, 5, 0xEE));
  EXPECT_EQ(CardRead(device, 5), 0xEE);
  platform::DeviceClose(device);
}

TEST_F(ServeTest, BadRequestClosesOnlyItsConnection) {
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  platform::Device good = platform::DeviceOpen();
  ASSERT_NE(good, platform::InvalidDevice);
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

  // A request the driver refuses is answered, and the connection stays usable; so are requests
  // at the wire's bounds (16 input bytes, room for 16 output bytes).
  int fd = Connect(socket_);
  std::string refused = le({IOCTL_PORT_READ_BYTE, 4, REG_STATUS_OUT, 4}) +
                        le({IOCTL_PORT_READ_WORD, 4, REG_STATUS_IN, 16}) +
                        le({IOCTL_PORT_READ_WORD, 16, REG_STATUS_IN, 0, 0, 0, 2});
  ASSERT_EQ(::send(fd, refused.data(), refused.size(), 0), static_cast<ssize_t>(refused.size()));
  uint8_t answer[26];
  size_t have = 0;
  while (have < sizeof answer) {
    ssize_t n = ::recv(fd, answer + have, sizeof answer - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(LoadLe32(answer), 0u);
  EXPECT_EQ(LoadLe32(answer + 4), 0u);
  EXPECT_EQ(LoadLe32(answer + 8), 1u);
  EXPECT_EQ(LoadLe32(answer + 12), 2u);
  EXPECT_EQ(LoadLe32(answer + 18), 0u);  // refused by the driver: 4 input bytes only
  EXPECT_EQ(LoadLe32(answer + 22), 0u);
  ::close(fd);
  ::close(stalled);

  EXPECT_TRUE(CardWrite(good, 7, 0x70));
  platform::Device fresh = platform::DeviceOpen();
  EXPECT_EQ(CardRead(fresh, 7), 0x70);
  platform::DeviceClose(fresh);
  platform::DeviceClose(good);
}

TEST_F(ServeTest, SurvivesRandomRequests) {
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start(2));
  // Requests near the edges of what is accepted: real and unknown codes, lengths on both
  // sides of the bounds, random ports and values, and connections cut anywhere.
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const uint32_t codes[] = {IOCTL_PORT_READ_BYTE,
                            IOCTL_PORT_READ_WORD,
                            IOCTL_PORT_READ_DWORD,
                            IOCTL_PORT_WRITE_BYTE,
                            IOCTL_PORT_WRITE_WORD,
                            IOCTL_PORT_WRITE_DWORD,
                            0,
                            0xFFFFFFFF};
  for (int connection = 0; connection < 40; ++connection) {
    int fd = Connect(socket_);
    ASSERT_GE(fd, 0);
    std::string bytes;
    for (int request = 0; request < 30; ++request) {
      const uint32_t lengths[] = {4, 6, 6, 6, next() % 20};
      const uint32_t ports[] = {REG_OUT_MAILBOX, REG_OUT_MAILBOX, REG_IN_MAILBOX,
                                REG_STATUS_OUT,  REG_STATUS_IN,   next() % 70};
      const uint16_t values[] = {CMD_READ, static_cast<uint16_t>(CMD_WRITE | (next() & 0xFF)),
                                 static_cast<uint16_t>(next() % 4096),
                                 static_cast<uint16_t>(next())};
      uint32_t words[3] = {codes[next() % 8], lengths[next() % 5], ports[next() % 6]};
      uint16_t value = values[next() % 4];
      std::string input(reinterpret_cast<const char*>(&words[2]), 4);
      input.append(reinterpret_cast<const char*>(&value), 2);
      while (input.size() < words[1]) input += static_cast<char>(next());
      input.resize(words[1]);
      bytes.append(reinterpret_cast<const char*>(words), 8);
      bytes += input;
      uint32_t outCap = next() % 20;
      bytes.append(reinterpret_cast<const char*>(&outCap), 4);
    }
    bytes.resize(next() % (bytes.size() + 1));
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(DrainUntilClosed(fd)) << "connection " << connection;
    ::close(fd);
  }
  platform::Device device = platform::DeviceOpen();
  ASSERT_NE(device, platform::InvalidDevice);
  // Half-sent commands of the random clients were dropped when the last of them left.
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true, 10), -1);
  EXPECT_TRUE(CardWrite(device, 77, 0x4D));
  EXPECT_EQ(CardRead(device, 77), 0x4D);
  platform::DeviceClose(device);
  EXPECT_EQ(daemon.Stop(SIGTERM), 0);
}

// The device client against a fake driver service on a socket pair that answers a word read
// with `count` output bytes, whatever room the request gave. An answer longer than the room puts
// the stream out of step: the request fails, reports no bytes, and nothing lands past the
// caller's buffer.
// The card lock on the wire. A free lock is granted at once, and again to its holder. A second
// connection joins the queue: its take is answered at once when the grant count it sent is not
// the service's (and always the first time), at the end of its slice while nothing changes, and
// with the lock once the holder gives it back. Malformed lock requests are refused and leave the
// connection usable; a client that sends more while its take waits is closed and loses its place.
TEST_F(ServeTest, CardLockRequestsOnTheWire) {
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  struct Answer {
    int ok;
    uint8_t state;
    uint32_t grants;
  };
  auto take = [](int fd, uint32_t seen) {
    uint8_t in[4], out[KvtLockAnswerBytes] = {};
    StoreLe32(in, seen);
    uint32_t returned = 0;
    int ok =
        platform::KvtWireRequest(fd, KvtWireLockTake, in, sizeof in, out, sizeof out, &returned,
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10));
    return Answer{ok == 1 && returned == sizeof out ? 1 : 0, out[0], LoadLe32(out + 1)};
  };
  auto give = [](int fd) {
    uint32_t returned = 0;
    return platform::KvtWireRequest(fd, KvtWireLockGive, nullptr, 0, nullptr, 0, &returned,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(10));
  };
  int a = Connect(socket_), b = Connect(socket_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const Answer first = take(a, 0);
  ASSERT_EQ(first.ok, 1);
  EXPECT_EQ(first.state, KvtLockHeld);
  EXPECT_EQ(take(a, 0).state, KvtLockHeld);

  const Answer stale = take(b, first.grants + 7);
  EXPECT_EQ(stale.ok, 1);
  EXPECT_EQ(stale.state, KvtLockQueued);
  EXPECT_EQ(stale.grants, first.grants);
  auto start = std::chrono::steady_clock::now();
  const Answer sliced = take(b, first.grants);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sliced.state, KvtLockQueued);
  EXPECT_GE(waited, std::chrono::milliseconds(KvtWireLockSliceMs - 20));

  Answer handed{};
  std::thread waiter([&] { handed = take(b, first.grants); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(give(a), 1);
  waiter.join();
  EXPECT_EQ(handed.state, KvtLockHeld);
  EXPECT_EQ(handed.grants, first.grants + 1);

  // Queued behind b, c asks again and sends a second request before that take is answered.
  int c = Connect(socket_);
  ASSERT_GE(c, 0);
  EXPECT_EQ(take(c, 0).state, KvtLockQueued);
  uint8_t frame[16];
  StoreLe32(frame, KvtWireLockTake);
  StoreLe32(frame + 4, 4);
  StoreLe32(frame + 8, handed.grants);
  StoreLe32(frame + 12, KvtLockAnswerBytes);
  ASSERT_EQ(::send(c, frame, sizeof frame, 0), 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::send(c, frame, sizeof frame, MSG_NOSIGNAL), 16);
  EXPECT_TRUE(DrainUntilClosed(c));
  ::close(c);

  struct Bad {
    const char* name;
    uint32_t code, inLen, outCap;
  };
  const Bad bad[] = {{"take without input", KvtWireLockTake, 0, KvtLockAnswerBytes},
                     {"take with no room for the answer", KvtWireLockTake, 4, 4},
                     {"give with input", KvtWireLockGive, 4, 0}};
  for (const Bad& r : bad) {
    SCOPED_TRACE(r.name);
    uint8_t in[4] = {}, out[KvtLockAnswerBytes];
    uint32_t returned = 9;
    EXPECT_EQ(platform::KvtWireRequest(a, r.code, in, r.inLen, out, r.outCap, &returned,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              0);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(take(a, handed.grants + 1).state, KvtLockQueued);  // usable, and behind b
  }

  // c, which asked before a, has left the queue: the lock goes to a.
  EXPECT_EQ(give(b), 1);
  EXPECT_EQ(take(a, 0).state, KvtLockHeld);
  ::close(a);
  ::close(b);
}

TEST(DeviceClient, AnswerLongerThanTheRoomFailsAndWritesNothingBeyondIt) {
  constexpr uint32_t Room = 2, Guard = 32;
  for (uint32_t count : {2u, 3u, 16u, 17u, 4096u}) {
    SCOPED_TRACE(count);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    uint32_t askedRoom = 0;
    std::thread service([&] {
      uint8_t request[16];  // code, inLen, the 4-byte port, outCap
      size_t got = 0;
      while (got < sizeof request) {
        ssize_t n = ::recv(fds[1], request + got, sizeof request - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      askedRoom = LoadLe32(request + 12);
      std::vector<uint8_t> answer(8 + count, 0x5A);
      StoreLe32(answer.data(), 1);
      StoreLe32(answer.data() + 4, count);
      (void)!::send(fds[1], answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    uint8_t out[Room + Guard];
    std::memset(out, 0xEE, sizeof out);
    uint32_t port = REG_STATUS_OUT, returned = 77;
    const int ok =
        platform::DeviceControl(fds[0], IOCTL_PORT_READ_WORD, &port, 4, out, Room, &returned);
    service.join();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(askedRoom, Room);
    EXPECT_EQ(ok, count == Room ? 1 : 0);
    EXPECT_EQ(returned, count == Room ? Room : 0u);
    if (count == Room) {
      EXPECT_EQ(out[0], 0x5A);
      EXPECT_EQ(out[1], 0x5A);
    }
    EXPECT_EQ(std::count(out + Room, out + sizeof out, 0xEE), Guard) << "written past the room";
  }
}

TEST_F(ServeTest, RefusesWhatItCannotServeSafely) {
  WriteFile(dir_.path() + "/short.img", std::vector<uint8_t>(4095), 0600);
  WriteFile(dir_.path() + "/long.img", std::vector<uint8_t>(4097), 0600);
  WriteFile(dir_.path() + "/open.img", std::vector<uint8_t>(4096), 0644);
  WriteFile(dir_.path() + "/file", std::vector<uint8_t>(1), 0600);
  std::string sock = dir_.path() + "/s2";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"serve", "--image", dir_.path() + "/short.img", "--socket", sock}, "4095 bytes"},
      {{"serve", "--image", dir_.path() + "/long.img", "--socket", sock}, "4097 bytes"},
      {{"serve", "--image", dir_.path() + "/nodir/x.img", "--create", "--socket", sock},
       "cannot open"},
      {{"serve", "--image", dir_.path() + "/cardAA.img", "--socket", sock},
       "there is no card image " + dir_.path() + "/cardAA.img; give --create"},
      {{"serve", "--image", image_, "--create", "--socket", dir_.path() + "/file"}, "not a socket"},
      {{"serve", "--image", image_, "--socket", dir_.path() + "/" + std::string(120, 'x')},
       "too long"},
      {{"serve", "--image", image_, "--latency", "-1"}, "--latency"},
      {{"serve", "--image", image_, "--latency", "3x"}, "--latency"},
      {{"serve", "--image", image_, "--fault", "never-answer,melt"}, "--fault"},
      {{"serve", "--socket", sock}, "--image"},
      {{"serve", "--image"}, "needs a value"},
      {{"serve", "--bogus", "1"}, "unknown argument"},
      {{"serve", "--image", image_, "--pid-file", dir_.path() + "/pid"}, "goes with --background"},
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
  EXPECT_NE(::access((dir_.path() + "/cardAA.img").c_str(), F_OK), 0);
  // --create made a blank card: 4096 zero bytes, owner-only.
  std::ifstream createdFile(image_, std::ios::binary);
  std::string created((std::istreambuf_iterator<char>(createdFile)),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ(created, std::string(4096, '\0'));
  struct stat createdStat;
  ASSERT_EQ(::stat(image_.c_str(), &createdStat), 0);
  EXPECT_EQ(createdStat.st_mode & 0777, 0600u);

  // An image others could read is made owner-only before it is served.
  {
    Daemon open(dir_.path() + "/open.img", sock);
    ASSERT_TRUE(open.Start());
    struct stat st;
    ASSERT_EQ(::stat((dir_.path() + "/open.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(open.Stop(SIGTERM), 0);
  }

  // A second service on the same socket, or on the same image, is refused; the first goes on.
  Daemon daemon(image_, socket_);
  ASSERT_TRUE(daemon.Start());
  CommandRun again =
      RunKvtcard({"serve", "--image", dir_.path() + "/other.img", "--create", "--socket", socket_});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.output.find("already listens"), std::string::npos) << again.output;
  CommandRun sameImage = RunKvtcard({"serve", "--image", image_, "--socket", sock});
  EXPECT_NE(sameImage.status, 0);
  EXPECT_NE(sameImage.output.find("another service"), std::string::npos) << sameImage.output;
  platform::Device device = platform::DeviceOpen();
  EXPECT_EQ(ReadWord(device, REG_STATUS_IN), 0);
  platform::DeviceClose(device);

  for (const char* command : {"serve"}) {
    CommandRun help = RunKvtcard({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.output.find(std::string("usage: kvtcard ") + command), std::string::npos);
  }
}

// The README's sequence: serve in the background, then use the card at once, many times over.
// --background returns only once the socket answers, so the first request always finds it.
TEST_F(ServeTest, BackgroundServiceAnswersAsSoonAsServeReturns) {
  // Orphaned services are reparented to this process, so it can reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pidFile = dir_.path() + "/serve.pid";
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const std::string socket = dir_.path() + "/bg" + std::to_string(round) + ".sock";
    CommandRun serve = RunKvtcard({"serve", "--background", "--image", image_, "--create",
                                   "--socket", socket, "--pid-file", pidFile});
    ASSERT_EQ(serve.status, 0) << serve.output;
    EXPECT_NE(serve.output.find("kvtcard: serving "), std::string::npos) << serve.output;
    ::setenv(KvtDevSocketVariable, socket.c_str(), 1);
    platform::Device device = platform::DeviceOpen();
    EXPECT_TRUE(device != platform::InvalidDevice) << "the socket did not answer right away";
    if (device != platform::InvalidDevice) {
      EXPECT_EQ(ReadWord(device, REG_STATUS_IN), 0);
      platform::DeviceClose(device);
    }
    std::ifstream pidText(pidFile);
    long pid = 0;
    pidText >> pid;
    ASSERT_GT(pid, 1);
    EXPECT_NE(serve.output.find("pid " + std::to_string(pid)), std::string::npos);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the socket outlived the service";
  }
  // A service that cannot start says so before --background returns, with its status.
  CommandRun missing = RunKvtcard({"serve", "--background", "--image", dir_.path() + "/none.img",
                                   "--socket", dir_.path() + "/none.sock"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("give --create"), std::string::npos) << missing.output;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
