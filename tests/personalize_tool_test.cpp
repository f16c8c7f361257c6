// quorcrypt personalize against the simulator service with a port base: what it refuses, what
// it writes into the card image, and that it never shows the key texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/ipc_names.h"
#include "tests/sim_machine.h"
#include "tests/vectors.h"

namespace {

IsolatedIpcNames g_names("personalize-tool-test");

// Holds the exit code and both output streams of one finished run. A tool killed by a signal shows
// up as a status of 128 or more, so a crash can't pass for the refusals 1 and 2 expected below.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// quorcrypt with `args` (the command first).
ToolRun RunQuorcrypt(const std::string& dir, const std::vector<std::string>& args) {
  // The streams go to files, not pipes, so the child can't block on a full pipe while the parent
  // sits in waitpid. Each run truncates and reuses the same two files, which is why their text is
  // copied into the ToolRun before the next run.
  const std::string outPath = dir + "/tool.out", errPath = dir + "/tool.err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // These strings must stay alive and unresized until execv, because argv holds bare pointers
    // into them.
    std::vector<std::string> all = {QUOR_BINARY_DIR "/quorcrypt"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process by fork, which exit would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  // For example, a tool ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto text = [](const std::string& path) {
    Bytes b = vectors::ReadFile(path);
    return std::string(b.begin(), b.end());
  };
  run.out = text(outPath);
  run.err = text(errPath);
  return run;
}

ToolRun RunTool(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"personalize"};
  all.insert(all.end(), args.begin(), args.end());
  return RunQuorcrypt(dir, all);
}

// Each test gets its own machine, with the card's direct port at 0x240. Tests that pass another
// base rely on that value being the served one.
class PersonalizeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Start, so that the service is launched with the port base.
    machine_.daemon().SetExtraArgs({"--port-base", "0x240"});
    ASSERT_TRUE(machine_.Start());
  }
  // Reads the image file anew on each call, so a copy taken before a run can be compared with one
  // taken after it.
  Bytes Image() { return vectors::ReadFile(machine_.image()); }
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(machine_.dir(), args); }

  SimMachine machine_;
};

TEST_F(PersonalizeTool, DryRunSaysWhatWouldBeWrittenAndWritesNothing) {
  const std::string keys = machine_.dir() + "/keys";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the tool opens it.
  std::ofstream(keys) << "first text\nsecond text\n";
  // Without this the umask might leave the file readable by others, which the tool refuses with
  // status 1.
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  const Bytes before = Image();
  ToolRun run = Run({"--identity", "card Q", "--key-file", keys, "--port-base", "0x240"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The figures follow from the input: 6 characters and 122 zeros fill the 128 bytes at 0 to 127,
  // and the two key lines have 10 and 11 characters. Only their lengths may be printed.
  for (const char* said :
       {"nothing written", "0 to 127", "\"card Q\" (6 characters), then 122 zero",
        "fails with code 17 until the card is issued", "128 to 143", "(10 and 11 characters",
        "no longer open", "port 0x240", "--yes"}) {
    EXPECT_NE(run.out.find(said), std::string::npos) << said << " in\n" << run.out;
  }
  EXPECT_EQ(run.out.find("first text"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Image(), before);
}

// The dry run says what --yes would do now: refused while the key cache is kept (and no more
// once 'cache clear' ended the keeper), or on a port base the card is not served on.
TEST_F(PersonalizeTool, DryRunSaysWhenYesWouldBeRefused) {
  const std::string pidFile = machine_.dir() + "/keeper.pid";
  // With --background the command returns while the keeper runs on; RunQuorcrypt waits for its
  // child, so a keeper in the foreground would hold the test here.
  ASSERT_EQ(
      RunQuorcrypt(machine_.dir(), {"cache", "keep", "--background", "--pid-file", pidFile}).status,
      0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said, notSaid;
  };
  const std::string refused = "With --yes this would be refused now:";
  // Run while the keeper lives. The second case has two reasons to be refused and expects both in
  // one report, so the tool must not stop at the first.
  const Case kept[] = {
      {"kept cache",
       {"--identity", "x"},
       1,
       {refused, "- a kept key cache holds", "port 0x240"},
       {}},
      {"kept cache, another base",
       {"--identity", "x", "--port-base", "0x260"},
       1,
       {"- a kept key cache",
        "- the card's direct port is at 0x240, not 0x260: give "
        "--port-base 0x240."},
       {}},
  };
  // Run after the keeper has gone. The arguments refused before now give status 0, while a wrong
  // base is still refused, and for that reason alone.
  const Case cleared[] = {
      {"cleared",
       {"--identity", "x"},
       0,
       {"With --yes this writes through port 0x240:"},
       {refused, "kept key cache"}},
      {"another base",
       {"--identity", "x", "--port-base", "0x340"},
       1,
       {refused, "is at 0x240, not 0x340"},
       {"kept key cache"}},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const std::string& said : c.said)
      EXPECT_NE(run.out.find(said), std::string::npos) << said << " in\n" << run.out;
    for (const std::string& said : c.notSaid)
      EXPECT_EQ(run.out.find(said), std::string::npos) << said << " in\n" << run.out;
  };
  const Bytes before = Image();
  for (const Case& c : kept) check(c);
  ASSERT_EQ(RunQuorcrypt(machine_.dir(), {"cache", "clear"}).status, 0);
  // The keeper ends once the cache is cleared, and removes its pid file.
  for (int i = 0; i < 100 && access(pidFile.c_str(), F_OK) == 0; ++i) usleep(50000);
  for (const Case& c : cleared) check(c);
  EXPECT_EQ(Image(), before);
}

TEST(PersonalizeToolWithoutPort, DryRunSaysTheDirectPortIsMissing) {
  SimMachine machine;  // served without --port-base
  ASSERT_TRUE(machine.Start());
  ToolRun run = RunTool(machine.dir(), {"--identity", "x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("With --yes this would be refused now:\n- the card is served without "
                         "its direct port, which personalization writes through; serve it with "
                         "one (kvtcard serve --port-base 0x240, or kvtdevd --port-base 0x240)."),
            std::string::npos)
      << run.out;
  // And --yes does fail there, writing nothing.
  const Bytes before = vectors::ReadFile(machine.image());
  // The same arguments plus --yes, so the dry run's forecast is checked against a real attempt.
  EXPECT_EQ(RunTool(machine.dir(), {"--identity", "x", "--yes"}).status, 1);
  EXPECT_EQ(vectors::ReadFile(machine.image()), before);
}

TEST_F(PersonalizeTool, RefusesWhatTheUserAlmostNeverMeans) {
  const std::string keys = machine_.dir() + "/keys";
  // A mode of 0 means that the case needs no key file. With another mode the file is written, and
  // a null keyFile then stands for the two overlong texts built in the loop.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* keyFile;  // contents of `keys`, or null
    mode_t mode;
    int status;
    const char* said;
  };
  // Mistakes in the command line give status 2, and a key file that is refused gives 1. An empty
  // third line still counts as a line, so "a\nb\n\n" has 3.
  const Case cases[] = {
      {"17 characters", {"--identity", "seventeen chars!!", "--yes"}, nullptr, 0, 2, "at most 16"},
      {"empty identity", {"--identity", "", "--yes"}, nullptr, 0, 2, "--allow-empty"},
      {"base not in the table",
       {"--identity", "x", "--yes", "--port-base", "0x300"},
       nullptr,
       0,
       2,
       "one of 0x260, 0x340, 0x360 and 0x240"},
      {"nothing to write", {"--yes"}, nullptr, 0, 2, "--identity or --key-file"},
      {"no value", {"--identity"}, nullptr, 0, 2, "needs a value"},
      {"an operand", {"--identity", "x", "stray"}, nullptr, 0, 2, "takes no file"},
      {"others may read the key file",
       {"--key-file", keys, "--yes"},
       "a\nb\n",
       0644,
       1,
       "others may read it"},
      {"one line", {"--key-file", keys, "--yes"}, "only one text\n", 0600, 1, "has 1 line"},
      {"a third line, empty", {"--key-file", keys, "--yes"}, "a\nb\n\n", 0600, 1, "has 3 lines"},
      {"texts too long", {"--key-file", keys, "--yes"}, nullptr, 0600, 1, "at most 256"},
  };
  const Bytes before = Image();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode != 0) {
      unlink(keys.c_str());
      // The built texts have 200 and 57 characters, together 257: one more than the limit, though
      // neither exceeds it alone.
      std::ofstream(keys) << (c.keyFile != nullptr
                                  ? std::string(c.keyFile)
                                  : std::string(200, 'a') + "\n" + std::string(57, 'b') + "\n");
      ASSERT_EQ(chmod(keys.c_str(), c.mode), 0);
    }
    ToolRun run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  // Most cases carry --yes, so an unchanged image shows that the refusal came before any write.
  EXPECT_EQ(Image(), before);
}

TEST_F(PersonalizeTool, AnEmptyIdentityWhenAllowed) {
  Bytes image = Image();
  // Makes the identity's first 16 bytes nonzero, so the zeros found afterwards must come from this
  // run and not from the image's earlier state.
  std::fill(image.begin(), image.begin() + 16, 0x5a);
  std::ofstream(machine_.image(), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  ToolRun run = Run({"--identity", "", "--allow-empty", "--yes"});
  ASSERT_EQ(run.status, 0) << run.err;
  image = Image();
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 128), Bytes(128, 0));
}

TEST_F(PersonalizeTool, WritesAndVerifiesWithoutShowingTheKeyTexts) {
  const Bytes before = Image();
  ToolRun identity = Run({"--identity", "card Q", "--yes"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  EXPECT_NE(identity.out.find("verified"), std::string::npos) << identity.out;
  Bytes expected(128, 0);
  std::memcpy(expected.data(), "card Q", 6);
  Bytes image = Image();
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 128), expected);

  // One line ends in CRLF and the other in LF. The digest below is taken over the texts without
  // either ending, so a carriage return kept in the first text would change the key.
  std::ofstream(machine_.dir() + "/keys") << "alpha secret\r\nbeta secret\n";
  ASSERT_EQ(chmod((machine_.dir() + "/keys").c_str(), 0600), 0);
  ToolRun key = Run({"--key-file", machine_.dir() + "/keys", "--yes", "--port-base", "0x240"});
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_NE(key.out.find("verified"), std::string::npos) << key.out;
  // Both streams are searched, since a key text could slip out in an error message as well as in
  // the report.
  for (const std::string& shown : {key.out, key.err}) {
    EXPECT_EQ(shown.find("alpha"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("beta"), std::string::npos) << shown;
  }
  Bytes input(256, 0);
  // The texts are joined with nothing between them, 12 + 11 = 23 characters, and zeros fill the
  // rest of the 256 bytes that are hashed.
  std::memcpy(input.data(), "alpha secretbeta secret", 23);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr), 1);
  // The buffer was sized for the largest digest; cut to MD5's 16 bytes, it can be compared with
  // addresses 128 to 143.
  digest.resize(len);
  image = Image();
  EXPECT_EQ(Bytes(image.begin() + 128, image.begin() + 144), digest);
  // Compared with the image from before the identity was written, so this covers both writes.
  EXPECT_EQ(Bytes(image.begin() + 144, image.end()), Bytes(before.begin() + 144, before.end()))
      << "nothing beyond the message key of key set 1";
}

TEST_F(PersonalizeTool, ACardOnAnotherPortDoesNotAnswerAndOnlyVerboseShowsTheLibrary) {
  const Bytes before = Image();
  // 0x360 is a base the tool accepts, unlike 0x300, so the command gets past the argument checks
  // and fails with status 1 when it tries the port.
  ToolRun run = Run({"--identity", "card Q", "--yes", "--port-base", "0x360"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("code 3"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Error in File"), std::string::npos) << run.err;
  // The same command with -v keeps its status; the library's own lines now reach standard error,
  // each marked with the tool's prefix.
  ToolRun verbose = Run({"-v", "--identity", "card Q", "--yes", "--port-base", "0x360"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("quorcrypt: library: Error in File:"), std::string::npos)
      << verbose.err;
  EXPECT_EQ(verbose.out, "");
  EXPECT_EQ(Image(), before);
}

}  // namespace
