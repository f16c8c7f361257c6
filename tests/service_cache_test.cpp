// The key cache as the driver service keeps it, between processes and users of one served card:
// what rests after kill -9, whose region is whose, a keeper that comes between two opens of one
// process, a service restarted under processes that mapped its region, the share of connections
// each user gets, and many processes with kept and unkept caches at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/cache_status.h"
#include "tests/child_process.h"
#include "tests/held_connections.h"
#include "tests/run_program.h"
#include "tests/sanitized.h"
#include "tests/sim_machine.h"
#include "tests/test_users.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";

// One open of key set 1 in this process: 0 when it loaded the card's set from the cache, 1 when
// from the card, 2 and more when it failed or loaded anything else.
int OpenOnce(const Bytes& card) {
  OpenedFromCache.store(0);
  const std::string why = RoundTrip(1, card, "one open");
  if (!why.empty()) return 2;
  return OpenedFromCache.load() == 1 ? 0 : 1;
}

class ServiceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the socket through the directory and the socket's group.
    ASSERT_EQ(chmod(machine_.dir().c_str(), 0711), 0);
    ASSERT_TRUE(StartService());
  }
  void TearDown() override {
    for (pid_t keeper : keepers_) {
      kill(keeper, SIGKILL);
      Reap(keeper);
    }
  }

  // Starts (again) the service on the machine's socket, open to the group `group_`.
  bool StartService() {
    if (!machine_.Start()) return false;
    return chown(Socket().c_str(), 0, group_) == 0 && chmod(Socket().c_str(), 0660) == 0;
  }
  std::string Socket() const { return machine_.dir() + "/card.sock"; }

  // Starts `quorcrypt cache keep` in the foreground as `user` (root when null), returning once it
  // has kept the cache; -1 when it did not.
  pid_t StartKeeper(const TestUser* user = nullptr) {
    const std::string out = machine_.dir() + "/keeper" + std::to_string(keepers_.size()) + ".out";
    const gid_t group = group_;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      if (user != nullptr && !BecomeUser(*user, {group})) _exit(90);
      execl(kTool.c_str(), "quorcrypt", "cache", "keep", nullptr);
      _exit(127);
    }
    keepers_.push_back(pid);
    for (int i = 0; i < 1000; ++i) {
      if (ReadWholeFile(out).rfind("key cache kept", 0) == 0) return pid;
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    keepers_.pop_back();
    Reap(pid);
    return -1;
  }

  // `body` in a child as `user` (root when null), with the socket's group; its exit status.
  int AsUser(const TestUser* user, const std::function<int()>& body) {
    const gid_t group = group_;
    return Reap(Spawn(
        [&] {
          if (user != nullptr && !BecomeUser(*user, {group})) return 90;
          return body();
        },
        /*cleanExit=*/true));
  }

  // A program run as `user`, its output and error collected.
  ProgramRun AsUserProgram(const TestUser* user, const ProgramSpec& spec) {
    const std::string out = machine_.dir() + "/program.out", err = machine_.dir() + "/program.err";
    const gid_t group = group_;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      if (!BecomeUser(*user, {group})) _exit(90);
      for (const std::string& v : spec.env) putenv(const_cast<char*>(v.c_str()));
      std::vector<char*> argv;
      for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ProgramRun run;
    run.status = Reap(pid);
    run.out = ReadWholeFile(out);
    run.err = ReadWholeFile(err);
    return run;
  }

  bool GetUsers(std::string* why) {
    if (!GetTestUser("quorcache-a", &a_, why) || !GetTestUser("quorcache-b", &b_, why)) {
      return false;
    }
    group_ = a_.gid;
    return chown(Socket().c_str(), 0, group_) == 0;
  }

  SimMachine machine_;
  gid_t group_ = 0;
  TestUser a_, b_;
  std::vector<pid_t> keepers_;
};

// kill -9 of every process that used the cache, the keeper's included: the service let the
// region go, wiped, and a process that comes afterwards finds a fresh one. Nothing was ever in
// /dev/shm.
TEST_F(ServiceCacheTest, KilledUsersLeaveNoRegionAndNoKeyByte) {
  const pid_t keeper = StartKeeper();
  ASSERT_GT(keeper, 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t user = Spawn([&] {
    const int from = OpenOnce(machine_.card());
    char c = static_cast<char>(from);
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
    return 0;
  });
  char from = -1;
  ASSERT_EQ(read(ready[0], &from, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(from, 0) << "the user did not load from the kept cache";
  EXPECT_EQ(CacheStatus().regions, 1u);
  EXPECT_EQ(CacheStatus().keepers, 1u);
  for (pid_t pid : {keeper, user}) kill(pid, SIGKILL);
  EXPECT_EQ(Reap(user), -SIGKILL);
  EXPECT_EQ(Reap(keeper), -SIGKILL);
  keepers_.clear();
  EXPECT_EQ(AwaitRegions(0), 0u) << "the killed users' region stayed";
  EXPECT_EQ(Reap(Spawn([] {
              std::vector<uint8_t> all(KeyCacheSize, 0xEE);
              if (ReadKeyCache(all.data(), 0, KeyCacheSize) != 0) return 1;
              return all == std::vector<uint8_t>(KeyCacheSize, 0) ? 0 : 2;
            })),
            0)
      << "a key byte outlived every user";
  std::printf("after kill -9 of the keeper and the user: the service keeps %u regions\n",
              CacheStatus().regions);
}

// Each user has a region of its own: one user's kept cache serves none of another user's opens,
// and the other's region holds nothing of the first's.
TEST_F(ServiceCacheTest, TwoUsersRegionsAreSeparate) {
  std::string why;
  if (!GetUsers(&why)) GTEST_SKIP() << why;
  ASSERT_GT(StartKeeper(&a_), 0);
  const Bytes card = machine_.card();
  EXPECT_EQ(AsUser(&a_, [&] { return OpenOnce(card); }), 0) << "a's open did not use a's cache";
  EXPECT_EQ(AsUser(&b_,
                   [&] {
                     std::vector<uint8_t> all(KeyCacheSize, 0xEE);
                     if (ReadKeyCache(all.data(), 0, KeyCacheSize) != 0) return 10;
                     if (all != std::vector<uint8_t>(KeyCacheSize, 0)) return 11;
                     return OpenOnce(card);
                   }),
            1)
      << "10/11: b's region is not b's own; 0: b loaded a's keys";
  EXPECT_EQ(AsUser(nullptr, [&] { return OpenOnce(card); }), 1) << "root loaded a's keys";
  EXPECT_EQ(AsUser(&a_, [] { return static_cast<int>(CacheStatus().keepers); }), 1);
  EXPECT_EQ(CacheStatus().keepers, 0u) << "root is counted with a's keeper";
}

// A process that opened (from the card) and closed, then opens again after a keeper was started
// meanwhile, shares the keeper's region: its second open loads from the kept cache.
TEST_F(ServiceCacheTest, AProcessSharesTheRegionOfAKeeperStartedBetweenItsOpens) {
  const Bytes card = machine_.card();
  int go[2], opened[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(opened), 0);
  pid_t user = Spawn([&] {
    char first = static_cast<char>(OpenOnce(card));
    (void)!write(opened[1], &first, 1);
    char c;
    if (read(go[0], &c, 1) != 1) return 9;
    return first * 10 + OpenOnce(card);
  });
  char first = -1;
  ASSERT_EQ(read(opened[0], &first, 1), 1);
  EXPECT_GT(StartKeeper(), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(Reap(user), 10) << "10 * first open (1 card) + second open (0 cache)";
  for (int fd : {go[0], go[1], opened[0], opened[1]}) close(fd);
}

// A service that is killed and started again under processes that mapped its region: none of
// them opens from the old region, which still holds the marker, though the old service never
// wiped it. The keeper keeps the new service's cache, a clear through the new service ends it,
// and a process that mapped the old region sees the clear.
TEST_F(ServiceCacheTest, AfterARestartNoProcessOpensFromTheOldRegion) {
  const Bytes card = machine_.card();
  ASSERT_GT(StartKeeper(), 0);
  int go[2], step[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(step), 0);
  pid_t user = Spawn([&] {
    char c = static_cast<char>(OpenOnce(card));
    (void)!write(step[1], &c, 1);
    // After the restart: the keeper keeps the new cache.
    if (read(go[0], &c, 1) != 1) return 90;
    c = static_cast<char>(OpenOnce(card));
    (void)!write(step[1], &c, 1);
    // After the clear through the new service.
    if (read(go[0], &c, 1) != 1) return 91;
    return OpenOnce(card);
  });
  char c = -1;
  ASSERT_EQ(read(step[0], &c, 1), 1);
  EXPECT_EQ(c, 0) << "the first open did not load from the kept cache";

  machine_.daemon().Stop(SIGKILL);
  ASSERT_TRUE(StartService());
  // The keeper notices within its check and fills the new service's cache.
  bool kept = false;
  for (int i = 0; i < 300 && !kept; ++i) {
    kept = CacheStatus().keepers == 1;
    if (!kept) usleep(20000);
  }
  EXPECT_TRUE(kept) << "the keeper did not keep the new service's cache";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(step[0], &c, 1), 1);
  EXPECT_EQ(c, 0) << "no open from the new service's kept cache";

  ProgramSpec clear;
  clear.args = {kTool, "cache", "clear"};
  ProgramRun run = RunProgramIn(machine_.dir(), clear);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(CacheStatus().keepers, 0u) << "clear returned before the keeper ended";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(Reap(user), 1) << "an open after the clear loaded from a cache";
  for (pid_t keeper : keepers_) EXPECT_EQ(Reap(keeper), 0);
  keepers_.clear();
  for (int fd : {go[0], go[1], step[0], step[1]}) close(fd);
}

// One user holds as many connections as the service allows it: its next open is refused with
// the reason, and another user still opens, seals and opens.
TEST_F(ServiceCacheTest, OneUserHoldingItsShareKeepsNoOtherUserOut) {
  std::string why;
  if (!GetUsers(&why)) GTEST_SKIP() << why;
  const Bytes card = machine_.card();
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const gid_t group = group_;
  const std::string socket = Socket();
  pid_t hog = Spawn([&] {
    rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (!BecomeUser(a_, {group})) return 90;
    std::vector<int> held;
    int taken = HoldAllConnections(socket, &held);
    // Its own next open is refused, for the reason.
    char handle[QUOR_HANDLE_SIZE];
    platform::ClearDeviceFailureReason();
    const int32_t rc = QuorOpenCardV21(handle);
    const std::string reason = platform::DeviceFailureReason();
    const std::string expected = "too many connections from user " + std::to_string(a_.uid);
    if (taken > 0 && (rc == 0 || reason.find(expected) == std::string::npos)) taken = -2;
    (void)!write(ready[1], &taken, sizeof taken);
    char c;
    (void)!read(done[0], &c, 1);
    return 0;
  });
  int taken = 0;
  ASSERT_EQ(read(ready[0], &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
  EXPECT_GT(taken, 0) << "-1: no refusal came; -2: the refused open did not say why";
  std::printf("one user holds %d connections of the service\n", taken);
  EXPECT_EQ(AsUser(&b_, [&] { return RoundTrip(2, card, "b still gets in").empty() ? 0 : 1; }), 0);
  ASSERT_EQ(write(done[1], "d", 1), 1);
  EXPECT_EQ(Reap(hog), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// 32 processes on one card at once: half of them as a user whose cache is kept, half as root,
// whose cache is not; each opens both key sets in turn, seals and opens back. Not one result is
// wrong.
TEST_F(ServiceCacheTest, ThirtyTwoProcessesWithKeptAndUnkeptCachesGetNoWrongResult) {
  std::string why;
  if (!GetUsers(&why)) GTEST_SKIP() << why;
  ASSERT_GT(StartKeeper(&a_), 0);
  const Bytes card = machine_.card();
  constexpr int Processes = 32, Rounds = 2;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const gid_t group = group_;
  std::vector<pid_t> children;
  for (int who = 0; who < Processes; ++who) {
    children.push_back(Spawn(
        [&, who] {
          close(go[1]);
          if (who % 2 == 0 && !BecomeUser(a_, {group})) return 90;
          char c;
          (void)!read(go[0], &c, 1);  // end of file: everyone starts now
          int wrong = 0;
          for (int round = 0; round < Rounds; ++round) {
            const int set = 1 + (who + round) % 2;
            OpenedFromCache.store(0);
            if (!RoundTrip(set, card, "process " + std::to_string(who)).empty()) ++wrong;
            // The kept user's opens load from the cache, root's read the card.
            if (OpenedFromCache.load() != (who % 2 == 0 ? 1 : 0)) ++wrong;
          }
          return wrong;
        },
        /*cleanExit=*/true));
  }
  close(go[0]);
  close(go[1]);
  const ChildrenReport reaped = ReapAll(children);
  EXPECT_EQ(reaped.unended, 0) << "processes that did not end by themselves";
  const int wrong = reaped.wrong;
  EXPECT_EQ(wrong, 0);
  std::printf("%d processes x %d rounds, kept and unkept caches: %d wrong results\n", Processes,
              Rounds, wrong);
}

// A service that cannot lock a region in memory hands out no key cache: the opens of its users
// read the card (with a diagnostic line that says the cache was left alone) and get the card's
// keys, and `quorcrypt cache keep` refuses with the reason.
TEST_F(ServiceCacheTest, AServiceThatHandsOutNoCacheLeavesOpensToTheCard) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime makes every mlock succeed";
  std::string why;
  if (!GetUsers(&why)) GTEST_SKIP() << why;
  // A service of a's own with no locked memory at all.
  const std::string dir = machine_.dir() + "/nolock";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir.c_str(), a_.uid, a_.gid), 0);
  const std::string image = dir + "/card.img", socket = dir + "/card.sock";
  WriteWholeFile(image, std::string(machine_.card().begin(), machine_.card().end()));
  ASSERT_EQ(chown(image.c_str(), a_.uid, a_.gid), 0);
  ASSERT_EQ(chmod(image.c_str(), 0600), 0);
  fflush(nullptr);
  pid_t server = fork();
  if (server == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0 || !BecomeUser(a_, {})) _exit(90);
    execl(KvtcardPath().c_str(), "kvtcard", "serve", "--image", image.c_str(), "--socket",
          socket.c_str(), nullptr);
    _exit(127);
  }
  struct stat st;
  for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
  ASSERT_EQ(stat(socket.c_str(), &st), 0) << "the service did not start";
  const Bytes card = machine_.card();
  EXPECT_EQ(
      AsUser(&a_,
             [&] {
               setenv("KVTDEV_SOCKET", socket.c_str(), 1);
               testing::internal::CaptureStdout();
               const int from = OpenOnce(card);
               const std::string printed = testing::internal::GetCapturedStdout();
               if (from != 1) return 10 + from;
               return printed.find("Error in File:cardapi/open.cpp") != std::string::npos ? 0 : 20;
             }),
      0)
      << "11: loaded from a cache, 12: wrong keys, 20: no diagnostic line";
  ProgramSpec keep;
  const std::string pidFile = dir + "/keeper.pid";
  keep.args = {kTool, "cache", "keep", "--background", "--pid-file", pidFile};
  keep.env = {"KVTDEV_SOCKET=" + socket};
  const ProgramRun run = AsUserProgram(&a_, keep);
  EXPECT_EQ(run.status, 1);
  if (run.status == 0) kill(std::stoi(ReadWholeFile(pidFile)), SIGKILL);  // kept after all
  EXPECT_NE(run.err.find("the driver service hands out no key cache"), std::string::npos)
      << run.err;
  kill(server, SIGTERM);
  EXPECT_EQ(Reap(server), 0);
}

}  // namespace
