// quorcrypt cache keep|status|clear against a served card: while a keeper runs, every open of
// many processes loads its key set from the cache; once the keeper is stopped or the cache is
// cleared, the key sets are wiped and the next open reads the card.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"
#include "tests/run_program.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";

// Waits for the process `pid`, a child of this one (directly or, as a subreaper, adopted); its
// exit status, or 128 + signal, or -1 after 10 s.
int WaitFor(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return -1;
    usleep(10000);
  }
  return -1;
}

class CacheKeepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A keeper started with --background is the child of a command that has ended: adopted by
    // this process, it can be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = new TempDir();
    const std::string& d = dir_->path();
    ASSERT_EQ(RunKvtcard({"issue", "--group", d + "/g.keys", "--out", d + "/a.img"}).status, 0);
    image_ = ReadWholeFile(d + "/a.img");
    socket_ = d + "/a.sock";
    daemon_ = new Daemon(d + "/a.img", socket_);
    ASSERT_TRUE(daemon_->Start());
    setenv("KVTDEV_SOCKET", socket_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
  }
  void SetUp() override {
    static int counter = 0;
    ipc_.reset(new IsolatedIpcNames("cache-keep." + std::to_string(++counter)));
  }
  void TearDown() override {
    if (keeper_ > 0) {
      kill(keeper_, SIGKILL);
      WaitFor(keeper_);
    }
    ipc_.reset();
  }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }

  static ProgramRun Tool(std::vector<std::string> args, const std::string& socket = socket_) {
    ProgramSpec spec;
    args.insert(args.begin(), kTool);
    spec.args = args;
    spec.env = {"KVTDEV_SOCKET=" + socket};
    return RunProgramIn(dir_->path(), spec);
  }

  // Starts a keeper in the background; its process id, or -1.
  pid_t StartKeeper() {
    ProgramRun run = Tool({"cache", "keep", "--background", "--pid-file", Path("keeper.pid")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("key cache kept", 0), 0u) << run.out;
    keeper_ = std::atoi(ReadWholeFile(Path("keeper.pid")).c_str());
    return keeper_ > 0 ? keeper_ : -1;
  }

  // The card's key set `set`, as an open must load it.
  static Bytes CardSet(int set) {
    const size_t base = set == 2 ? 404 : 0;
    return Bytes(image_.begin() + base, image_.begin() + base + 404);
  }

  // Opens key set `set` once; 0 when it loaded the card's set from the cache (`fromCache`) or
  // from the card (not `fromCache`), else what went wrong.
  static int OpenOnce(int set, bool fromCache) {
    OpenedFromCache.store(0);
    char handle[QUOR_HANDLE_SIZE];
    int32_t rc = set == 2 ? N_QuorOpenCardV21(handle) : QuorOpenCardV21(handle);
    int fault = 0;
    const CardContext* c = FindCardContext(handle);
    if (rc != 0 || c == nullptr) {
      fault = 1;
    } else if ((OpenedFromCache.load() == 1) != fromCache) {
      fault = 2;
    } else {
      Bytes held(c->signedToken, c->signedToken + 128);
      held.insert(held.end(), c->messageKey, c->messageKey + 16);
      const uint8_t* key = reinterpret_cast<const uint8_t*>(&c->tokenKey);
      held.insert(held.end(), key, key + 260);
      if (held != CardSet(set)) fault = 3;
    }
    QuorCloseCardV21(handle);
    return fault;
  }

  static TempDir* dir_;
  static Daemon* daemon_;
  static std::string socket_;
  static std::string image_;
  std::unique_ptr<IsolatedIpcNames> ipc_;
  pid_t keeper_ = -1;
};
TempDir* CacheKeepTest::dir_;
Daemon* CacheKeepTest::daemon_;
std::string CacheKeepTest::socket_;
std::string CacheKeepTest::image_;

TEST_F(CacheKeepTest, EveryOpenLoadsFromAKeptCacheAndTheCardAgainOnceTheKeeperStops) {
  // This process uses the cache throughout, so the region outlives the keeper and shows what
  // the keeper leaves behind.
  ASSERT_EQ(TestCacheMarker(), 1);
  pid_t keeper = StartKeeper();
  ASSERT_GT(keeper, 0);
  ProgramRun status = Tool({"cache", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind("kept", 0), 0u) << status.out;
  EXPECT_NE(status.out.find("key set 2: identity token "), std::string::npos) << status.out;

  constexpr int Processes = 8, Opens = 40;
  std::vector<pid_t> openers;
  for (int p = 0; p < Processes; ++p) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < Opens; ++i) {
        int set = (i + p) % 2 + 1;
        if (int fault = OpenOnce(set, true)) _exit(10 * set + fault);
      }
      _exit(0);
    }
    openers.push_back(pid);
  }
  for (pid_t pid : openers)
    EXPECT_EQ(WaitFor(pid), 0) << "10 * set + (1 failed, 2 not from "
                                  "the cache, 3 not the card's keys)";

  // A second keeper, and personalization, are refused while the cache is kept.
  ProgramRun second = Tool({"cache", "keep"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("kept already"), std::string::npos) << second.err;
  ProgramRun personalize = Tool({"personalize", "--identity", "changed", "--yes"});
  EXPECT_EQ(personalize.status, 1);
  EXPECT_NE(personalize.err.find("kept key cache"), std::string::npos) << personalize.err;
  EXPECT_EQ(ReadWholeFile(Path("a.img")), image_);

  kill(keeper, SIGTERM);
  EXPECT_EQ(WaitFor(keeper), 0);
  keeper_ = -1;
  EXPECT_NE(access(Path("keeper.pid").c_str(), F_OK), 0) << "the pid file stays";
  EXPECT_EQ(TestCacheMarker(), 1);
  Bytes left(808, 0xEE);
  ASSERT_EQ(ReadKeyCache(left.data(), 0, 808), 0);
  EXPECT_EQ(left, Bytes(808, 0)) << "the keeper left key bytes in the cache";
  EXPECT_EQ(OpenOnce(1, false), 0);
}

TEST_F(CacheKeepTest, ClearEndsTheKeeperAndStatusSaysTheCacheIsNotKept) {
  pid_t keeper = StartKeeper();
  ASSERT_GT(keeper, 0);
  ProgramRun clear = Tool({"cache", "clear"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(WaitFor(keeper), 0);
  keeper_ = -1;
  ProgramRun status = Tool({"cache", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out.rfind("not kept", 0), 0u) << status.out;
}

// A key set that yields no identity token is not kept: the keeper fails, stores no marker and
// wipes what the open filled in.
TEST_F(CacheKeepTest, ABlankCardIsNotKept) {
  Daemon blank(Path("blank.img"), Path("blank.sock"));
  ASSERT_TRUE(blank.Start());
  ASSERT_EQ(TestCacheMarker(), 1);
  for (const char* set : {"1", "both"}) {
    SCOPED_TRACE(set);
    ProgramRun keep = Tool({"cache", "keep", "--set", set, "--background"}, Path("blank.sock"));
    EXPECT_EQ(keep.status, 1);
    EXPECT_NE(keep.err.find("key set 1: blank"), std::string::npos) << keep.err;
    EXPECT_EQ(TestCacheMarker(), 1);
  }
  ProgramRun usage = Tool({"cache", "keep", "--set", "3"});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
