// Two real users of one machine share one served card, whose socket is open to a group they both
// belong to: at once and one after the other, every round of each opens the card, seals a message
// and opens it back. Neither is kept out by what the other left behind (its key cache, the card
// lock).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/child_process.h"
#include "tests/ipc_names.h"
#include "tests/sim_daemon.h"
#include "tests/test_users.h"

namespace {

// What went wrong in a user's rounds, as its exit status: 10 * round + step, 0 when nothing.
enum Step { Opened = 1, Sealed, OpenedBack, SameMessage };

int Rounds(int rounds, const std::string& who) {
  for (int round = 1; round <= rounds; ++round) {
    char handle[QUOR_HANDLE_SIZE];
    const int set = round % 2 + 1;
    int32_t rc = set == 2 ? N_QuorOpenCardV21(handle) : QuorOpenCardV21(handle);
    if (rc != 0) return 10 * round + Opened;
    const std::string message = who + " round " + std::to_string(round);
    std::vector<char> sealed(QUOR_SEALED_CAPACITY(message.size()));
    int32_t sealedLen = 0;
    rc = (set == 2 ? N_QuorEncryptMessageV21 : QuorEncryptMessageV21)(
        handle, reinterpret_cast<const uint8_t*>(message.data()),
        static_cast<int32_t>(message.size()), sealed.data(), &sealedLen);
    if (rc != 0) return 10 * round + Sealed;
    std::vector<uint8_t> plain(message.size() + 64);
    int32_t plainLen = static_cast<int32_t>(plain.size()), tokenLen = 0;
    uint8_t token[QUOR_TOKEN_SIZE];
    rc = (set == 2 ? N_QuorDecryptMessageV21 : QuorDecryptMessageV21)(
        handle, sealed.data(), sealedLen, plain.data(), &plainLen, token, &tokenLen);
    if (rc != 0) return 10 * round + OpenedBack;
    if (std::string(plain.begin(), plain.begin() + plainLen) != message) {
      return 10 * round + SameMessage;
    }
    QuorCloseCardV21(handle);
  }
  return 0;
}

class TwoUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!GetTestUser("quorcache-a", &a_, &why) || !GetTestUser("quorcache-b", &b_, &why)) {
      GTEST_SKIP() << "two real users are needed: " << why;
    }
    // Both users reach the socket through the directory, and through the group of a, to which
    // b belongs as well.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    const std::string image = dir_.path() + "/card.img";
    ASSERT_EQ(RunKvtcard({"issue", "--group", dir_.path() + "/g.keys", "--out", image}).status, 0);
    socket_ = dir_.path() + "/card.sock";
    daemon_.reset(new Daemon(image, socket_));
    ASSERT_TRUE(daemon_->Start());
    ASSERT_EQ(chown(socket_.c_str(), 0, a_.gid), 0);
    ASSERT_EQ(chmod(socket_.c_str(), 0660), 0);
    setenv("KVTDEV_SOCKET", socket_.c_str(), 1);
  }

  // Runs the rounds as `user` in a child of its own; its exit status.
  pid_t StartUser(const TestUser& user, int rounds) {
    return Spawn(
        [&, rounds] {
          if (!BecomeUser(user, {a_.gid})) return 1;
          return Rounds(rounds, user.name);
        },
        /*cleanExit=*/true);
  }

  TempDir dir_;
  IsolatedIpcNames names_{"two-users"};
  std::unique_ptr<Daemon> daemon_;
  std::string socket_;
  TestUser a_, b_;
};

TEST_F(TwoUsersTest, BothUseOneServedCardAtOnceAndOneAfterTheOther) {
  constexpr int Rounds = 6;
  {
    SCOPED_TRACE("at once");
    pid_t first = StartUser(a_, Rounds), second = StartUser(b_, Rounds);
    EXPECT_EQ(Reap(first), 0) << "10 * round + (1 open, 2 seal, 3 open back, 4 other message)";
    EXPECT_EQ(Reap(second), 0);
  }
  for (const TestUser* user : {&a_, &b_, &a_}) {
    SCOPED_TRACE("one after the other: " + user->name);
    EXPECT_EQ(Reap(StartUser(*user, Rounds)), 0);
  }
}

}  // namespace
