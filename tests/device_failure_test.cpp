// The reason the card layer keeps for a failed device open or request: each way the driver
// service's socket can fail gets its own words, the reason belongs to the thread whose call
// failed, and an open starts afresh. The codes stay those of the failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "cardapi/cardapi.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("device-failure");

// A socket bound at `path`; listening (with a backlog that nobody accepts from) or not at all.
int BoundSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening && ::listen(fd, 8) != 0) return -1;
  return fd;
}

std::string ReasonOfOneRequest() {
  platform::ClearDeviceFailureReason();
  platform::Device device = platform::DeviceOpen();
  if (device != platform::InvalidDevice) {
    PortDeviceRead(device, 'w', 52);
    platform::DeviceClose(device);
  }
  return DeviceFailureReason();
}

class DeviceFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KVTDEV_TIMEOUT_MS", "300", 1);
    socket_ = dir_.path() + "/card.sock";
    setenv("KVTDEV_SOCKET", socket_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KVTDEV_TIMEOUT_MS");
    unsetenv("KVTDEV_SOCKET");
  }
  TempDir dir_;
  std::string socket_;
};

TEST_F(DeviceFailure, EachWayTheSocketFailsHasItsOwnWords) {
  EXPECT_EQ(ReasonOfOneRequest(), "no driver service at " + socket_ + " (no such socket)");

  int bound = BoundSocket(socket_, false);
  ASSERT_GE(bound, 0);
  EXPECT_EQ(ReasonOfOneRequest(), "the driver service at " + socket_ +
                                      " refused the connection (nothing listens on the socket)");
  ::close(bound);
  ::unlink(socket_.c_str());

  // A service that takes connections into its backlog but never answers: a stopped one.
  int stopped = BoundSocket(socket_, true);
  ASSERT_GE(stopped, 0);
  EXPECT_EQ(ReasonOfOneRequest(),
            "the driver service at " + socket_ + " did not answer within 300 ms");
  ::close(stopped);
  ::unlink(socket_.c_str());

  // One that accepts and hangs up.
  int closing = BoundSocket(socket_, true);
  ASSERT_GE(closing, 0);
  std::thread hangUp([closing] {
    int peer = ::accept(closing, nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  });
  EXPECT_EQ(ReasonOfOneRequest(),
            "the driver service at " + socket_ + " closed the connection (connection reset)");
  hangUp.join();
  ::close(closing);
}

TEST_F(DeviceFailure, TheReasonIsTheFailingThreadsAndAnOpenStartsAfresh) {
  int stopped = BoundSocket(socket_, true);
  ASSERT_GE(stopped, 0);
  char handle[QUOR_HANDLE_SIZE] = {};
  // The open's first read times out; the reads after it fail at once on the abandoned
  // connection, and the first reason is the one kept. The code is the open's own.
  EXPECT_EQ(QuorOpenCardV21(handle), 5);
  const std::string reason = DeviceFailureReason();
  EXPECT_EQ(reason, "the driver service at " + socket_ + " did not answer within 300 ms");
  QuorCloseCardV21(handle);

  std::string other = "unset";
  std::thread([&other] { other = DeviceFailureReason(); }).join();
  EXPECT_EQ(other, "") << "another thread's failure is not this one's";
  EXPECT_EQ(DeviceFailureReason(), reason);

  ::close(stopped);
  ::unlink(socket_.c_str());
  EXPECT_EQ(QuorOpenCardV21(handle), 1);
  EXPECT_EQ(std::string(DeviceFailureReason()),
            "no driver service at " + socket_ + " (no such socket)");
  QuorCloseCardV21(handle);
}

}  // namespace
