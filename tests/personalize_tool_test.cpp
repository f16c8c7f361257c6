// quorcrypt personalize against the simulator service with a port base: what it refuses, what
// it writes into the card image, and that it never shows the key texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/ipc_names.h"
#include "tests/sim_machine.h"
#include "tests/vectors.h"

namespace {

IsolatedIpcNames g_names("personalize-tool-test");

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun RunTool(const std::string& dir, const std::vector<std::string>& args) {
  const std::string outPath = dir + "/tool.out", errPath = dir + "/tool.err";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> all = {QUOR_BINARY_DIR "/quorcrypt", "personalize"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto text = [](const std::string& path) {
    Bytes b = vectors::ReadFile(path);
    return std::string(b.begin(), b.end());
  };
  run.out = text(outPath);
  run.err = text(errPath);
  return run;
}

class PersonalizeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.daemon().SetExtraArgs({"--port-base", "0x240"});
    ASSERT_TRUE(machine_.Start());
  }
  Bytes Image() { return vectors::ReadFile(machine_.image()); }
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(machine_.dir(), args); }

  SimMachine machine_;
};

TEST_F(PersonalizeTool, RefusesWithoutYesSayingWhatWouldBeOverwritten) {
  std::ofstream(machine_.dir() + "/keys") << "first text\nsecond text\n";
  const Bytes before = Image();
  ToolRun identity = Run({"--identity", "card Q"});
  EXPECT_EQ(identity.status, 2);
  EXPECT_NE(identity.err.find("signed token"), std::string::npos) << identity.err;
  EXPECT_NE(identity.err.find("--yes"), std::string::npos) << identity.err;
  ToolRun key = Run({"--key-file", machine_.dir() + "/keys"});
  EXPECT_EQ(key.status, 2);
  EXPECT_NE(key.err.find("message key"), std::string::npos) << key.err;
  EXPECT_EQ(key.err.find("first text"), std::string::npos);
  EXPECT_EQ(Image(), before);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--identity", "seventeen chars!!", "--yes"},
        {"--identity", "x", "--yes", "--port-base", "0x300"},
        {"--yes"},
        {"--identity"}}) {
    EXPECT_EQ(Run(bad).status, 2) << bad[0];
  }
  EXPECT_EQ(Image(), before);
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

  std::ofstream(machine_.dir() + "/keys") << "alpha secret\r\nbeta secret\n";
  ToolRun key = Run({"--key-file", machine_.dir() + "/keys", "--yes", "--port-base", "0x240"});
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_NE(key.out.find("verified"), std::string::npos) << key.out;
  for (const std::string& shown : {key.out, key.err}) {
    EXPECT_EQ(shown.find("alpha"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("beta"), std::string::npos) << shown;
  }
  Bytes input(256, 0);
  std::memcpy(input.data(), "alpha secretbeta secret", 23);
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr), 1);
  digest.resize(len);
  image = Image();
  EXPECT_EQ(Bytes(image.begin() + 128, image.begin() + 144), digest);
  EXPECT_EQ(Bytes(image.begin() + 144, image.end()), Bytes(before.begin() + 144, before.end()))
      << "nothing beyond the message key of key set 1";
}

TEST_F(PersonalizeTool, ACardOnAnotherPortDoesNotAnswer) {
  const Bytes before = Image();
  ToolRun run = Run({"--identity", "card Q", "--yes", "--port-base", "0x360"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("code 3"), std::string::npos) << run.err;
  EXPECT_EQ(Image(), before);
}

}  // namespace
