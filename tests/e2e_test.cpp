// The whole road on simulated machines: cards issued by the simulator, served by its driver
// service, sealed and opened by separate processes through the command-line tool and the library.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

const std::string kBin = QUOR_BINARY_DIR;

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// callers as a text mismatch and not as an error of its own.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement,
// which flushes and closes the file before a program started next can read it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs a program with extra environment variables; returns its exit status (or -1).
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& errPath = "") {
  pid_t pid = fork();
  if (pid == 0) {
    // putenv keeps the pointer it is given and makes no copy. The strings in `env` belong to the
    // child's own copy of memory and outlive its use of them, up to execv or _exit.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!errPath.empty()) freopen(errPath.c_str(), "w", stderr);
    std::vector<char*> argv;
    // The pointers borrow from `args`. execv does no PATH search, so args[0] has to be a full
    // path, and the list must end in a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and stdio buffers
    // inherited from the test process, and 127 is the shell's status for a command that cannot be
    // run.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child that has never touched the library in this process, so its key
// cache and handles are its own. Returns the child's exit status.
int InChild(const std::vector<std::string>& env, const std::function<int()>& body) {
  // Text still buffered here would be copied into the child and could come out twice once `body`
  // prints and flushes.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // Only the low eight bits of the result reach waitpid, so `body` should return values from 0
    // to 255. The tests give each check its own number, which makes the status name the step that
    // failed.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Machines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quor-e2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string group = dir_ + "/group.keys";
    for (const char* card : {"A", "B"}) {
      ASSERT_EQ(
          RunProgram({kBin + "/kvtcard", "issue", "--group", group, "--out",
                      dir_ + "/card" + card + ".img", "--identity", std::string("card ") + card}),
          0);
    }
    WriteText(dir_ + "/cardC.img", std::string(4096, '\0'));  // a card with no keys
    for (const char* card : {"A", "B", "C"}) Serve(card);
  }
  static void TearDownTestSuite() {
    for (pid_t pid : servers_) kill(pid, SIGTERM);
    for (pid_t pid : servers_) waitpid(pid, nullptr, 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  static void Serve(const std::string& card) {
    const std::string sock = Socket(card);
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execl((kBin + "/kvtcard").c_str(), "kvtcard", "serve", "--image",
            (dir_ + "/card" + card + ".img").c_str(), "--socket", sock.c_str(), nullptr);
      _exit(127);
    }
    servers_.push_back(pid);
    for (int i = 0; i < 200 && !Exists(sock); ++i) usleep(20000);
    ASSERT_TRUE(Exists(sock)) << "simulator for card " << card << " did not start";
  }
  static std::string Socket(const std::string& card) { return dir_ + "/card" + card + ".sock"; }
  // The environment of one simulated machine: its card's socket. The service that serves the card
  // keeps the machine's key cache as well.
  static std::vector<std::string> Machine(const std::string& card) {
    return {"KVTDEV_SOCKET=" + Socket(card)};
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  static std::string dir_;
  static std::vector<pid_t> servers_;
};
std::string Machines::dir_;
std::vector<pid_t> Machines::servers_;

TEST_F(Machines, CardASealsCardBOpensAndLearnsTheSender) {
  const std::string text = "Meet at the north gate at seven.\n";
  WriteText(Path("msg.txt"), text);
  ASSERT_EQ(
      RunProgram({kBin + "/quorcrypt", "seal", Path("msg.txt"), Path("msg.sealed")}, Machine("A")),
      0);
  ASSERT_EQ(RunProgram({kBin + "/quorcrypt", "open", Path("msg.sealed"), Path("msg.out")},
                       Machine("B"), Path("open.err")),
            0);
  EXPECT_EQ(ReadText(Path("msg.out")), text);

  // The token reported is card A's, as the simulator shows it, and not card B's.
  const std::string err = ReadText(Path("open.err"));
  const std::string tag = "sender identity token: ";
  size_t at = err.find(tag);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string token = err.substr(at + tag.size(), 32);
  ASSERT_EQ(RunProgram({"/bin/sh", "-c",
                        "'" + kBin + "/kvtcard' show --image '" + Path("cardA.img") + "' > '" +
                            Path("showA.txt") + "'; '" + kBin + "/kvtcard' show --image '" +
                            Path("cardB.img") + "' > '" + Path("showB.txt") + "'"}),
            0);
  EXPECT_NE(ReadText(Path("showA.txt")).find(token), std::string::npos);
  EXPECT_EQ(ReadText(Path("showB.txt")).find(token), std::string::npos);
}

TEST_F(Machines, KeySetsAreSeparateAndFailuresLeaveNoOutput) {
  WriteText(Path("sets.txt"), std::string(2000, 'k'));
  auto env = Machine("A");
  ASSERT_EQ(
      RunProgram({kBin + "/quorcrypt", "seal", "--set", "1", Path("sets.txt"), Path("s1")}, env),
      0);
  ASSERT_EQ(
      RunProgram({kBin + "/quorcrypt", "seal", "--set", "2", Path("sets.txt"), Path("s2")}, env),
      0);
  EXPECT_NE(ReadText(Path("s1")), ReadText(Path("s2")));
  // "--set=N" is the same option as "--set N".
  for (auto [option, same] : {std::pair{"--set=1", "s1"}, std::pair{"--set=2", "s2"}}) {
    ASSERT_EQ(RunProgram({kBin + "/quorcrypt", "seal", option, Path("sets.txt"), Path("eq")}, env),
              0);
    EXPECT_EQ(ReadText(Path("eq")), ReadText(Path(same))) << option;
  }
  EXPECT_EQ(RunProgram({kBin + "/quorcrypt", "open", "--set", "2", Path("s1"), Path("wrong")}, env,
                       Path("wrong.err")),
            1);
  EXPECT_NE(ReadText(Path("wrong.err")).find("deciphers to no valid message"), std::string::npos);
  EXPECT_FALSE(Exists(Path("wrong")));
  ASSERT_EQ(RunProgram({kBin + "/quorcrypt", "open", "--set", "2", Path("s2"), Path("right")},
                       Machine("B")),
            0);
  EXPECT_EQ(ReadText(Path("right")), std::string(2000, 'k'));
}

TEST_F(Machines, MarkedCacheServesTheNextOpenOfItsOwnCardOnly) {
  // The first process reads card A, fills and marks the cache, and stays alive so the region
  // lives on. The second process, on the same machine, loads card A's key set from the cache and
  // seals as the first did. A process of a machine whose service serves another card (blank) has
  // a cache of that service's: it never sees card A's key set.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const std::string plain = "cached key set";
  const std::string sealedPath = Path("cache.sealed");
  auto first = Machine("A");
  pid_t holder = fork();
  if (holder == 0) {
    for (const auto& e : first) putenv(const_cast<char*>(e.c_str()));
    char h[QUOR_HANDLE_SIZE];
    int rc = QuorOpenCardV21(h);
    char sealed[256];
    int32_t len = 0;
    if (rc == 0)
      rc = QuorEncryptMessageV21(h, reinterpret_cast<const uint8_t*>(plain.data()),
                                 static_cast<int32_t>(plain.size()), sealed, &len);
    if (rc == 0) WriteText(sealedPath, std::string(sealed, len));
    if (rc == 0 && OpenedFromCache.load() != 0) rc = 90;
    if (rc == 0 && MarkKeyCacheFilled() != 0) rc = 91;
    char byte = static_cast<char>(rc);
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    QuorCloseCardV21(h);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 0);

  auto second = Machine("A");
  int status = InChild(second, [&] {
    char h[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(h) != 0) return 10;
    if (OpenedFromCache.load() != 1) return 11;
    char sealed[256];
    int32_t len = 0;
    if (QuorEncryptMessageV21(h, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int32_t>(plain.size()), sealed, &len) != 0)
      return 12;
    if (std::string(sealed, len) != ReadText(sealedPath)) return 13;
    QuorCloseCardV21(h);
    return 0;
  });
  EXPECT_EQ(status, 0);

  // Another service's cache has no marker: the blank card is read and cannot seal.
  status = InChild(Machine("C"), [&] {
    char h[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(h) != 0) return 20;
    if (OpenedFromCache.load() != 0) return 21;
    char sealed[256];
    int32_t len = 0;
    int rc = QuorEncryptMessageV21(h, reinterpret_cast<const uint8_t*>("x"), 1, sealed, &len);
    QuorCloseCardV21(h);
    return rc == 17 ? 0 : 22;
  });
  EXPECT_EQ(status, 0);

  ASSERT_EQ(write(done[1], &byte, 1), 1);
  waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(Machines, FailedOpenStillWritesAHandleThatClosesCleanly) {
  int status = InChild({"KVTDEV_SOCKET=" + Path("no-such.sock")}, [] {
    for (int set = 1; set <= 2; ++set) {
      char h[QUOR_HANDLE_SIZE];
      std::memset(h, 'x', sizeof h);
      if ((set == 1 ? QuorOpenCardV21(h) : N_QuorOpenCardV21(h)) != 1) return 30;
      if (std::strlen(h) != 8 || std::strspn(h, "0123456789abcdef") != 8) return 31;
      uint8_t plain[8];
      int32_t cap = 8, tokenLen = 0;
      uint8_t token[16];
      if (QuorDecryptMessageV21(h, "AAAA", 4, plain, &cap, token, &tokenLen) != 15) return 32;
      if ((set == 1 ? QuorCloseCardV21(h) : N_QuorCloseCardV21(h)) != 0) return 33;
      if (QuorCloseCardV21(h) != 0) return 34;  // a second close is harmless
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunProgram({kBin + "/quorcrypt", "info"}, {"KVTDEV_SOCKET=" + Path("no-such.sock")}),
            1);
  EXPECT_EQ(RunProgram({kBin + "/quorcrypt", "info"}, Machine("B")), 0);
}

}  // namespace
