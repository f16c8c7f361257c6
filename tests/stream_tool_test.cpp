// quorcrypt seal --stream / open --stream on simulated machines: two cards of one group, each
// served by its own simulator, the tool run as a separate process.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/sim_daemon.h"
#include "tests/vectors.h"

namespace {

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = vectors::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

class StreamTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string group = Path("group.keys");
    for (const char* card : {"A", "B"}) {
      ASSERT_EQ(RunKvtcard({"issue", "--group", group, "--out", Path(std::string("card") + card),
                            "--identity", std::string("card ") + card})
                    .status,
                0);
      daemons_[card[0] - 'A'] =
          new Daemon(Path(std::string("card") + card), Path(std::string(card) + ".sock"));
      ASSERT_TRUE(daemons_[card[0] - 'A']->Start());
    }
    mkdir(Path("work").c_str(), 0700);
  }
  static void TearDownTestSuite() {
    for (Daemon*& d : daemons_) {
      delete d;
      d = nullptr;
    }
    delete dir_;
  }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  static std::string Work(const std::string& name) { return Path("work/" + name); }

  // Starts the tool on machine `card` with stderr to `err`; returns its process id. The machine's
  // service keeps its key cache.
  static pid_t Start(const std::string& card, std::vector<std::string> args,
                     const std::string& err) {
    args.insert(args.begin(), kTool);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("KVTDEV_SOCKET", Path(card + ".sock").c_str(), 1);
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static int Run(const std::string& card, const std::vector<std::string>& args,
                 std::string* err = nullptr) {
    const std::string errPath = Path("err.txt");
    int status = Wait(Start(card, args, errPath));
    if (err != nullptr) *err = ReadText(errPath);
    return status;
  }

  static std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }

  static TempDir* dir_;
  static Daemon* daemons_[2];
};
TempDir* StreamTool::dir_ = nullptr;
Daemon* StreamTool::daemons_[2] = {};

TEST_F(StreamTool, CardASealsCardBOpensBothForms) {
  const std::string message = RandomText(300001, 1);
  WriteText(Work("m"), message);
  // Raw: exactly token, message and pad, in blocks.
  ASSERT_EQ(Run("A", {"seal", "--stream", Work("m"), Work("m.raw")}), 0);
  EXPECT_EQ(ReadText(Work("m.raw")).size(), (16 + message.size()) / 8 * 8 + 8);
  std::string err;
  ASSERT_EQ(Run("B", {"open", "--stream", Work("m.raw"), Work("m.out")}, &err), 0) << err;
  EXPECT_EQ(ReadText(Work("m.out")), message);
  EXPECT_NE(err.find("sender identity token: "), std::string::npos) << err;

  // Text: one line per sealing call, pieces of 32768 bytes; opens with --text, and the same
  // sender token.
  ASSERT_EQ(Run("A", {"seal", "--stream", "--text", "--set", "1", Work("m"), Work("m.txt")}), 0);
  const std::string text = ReadText(Work("m.txt"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 300001 / 32768 + 1);
  std::string err2;
  ASSERT_EQ(Run("B", {"open", "--stream", "--text", Work("m.txt"), Work("m.out2")}, &err2), 0)
      << err2;
  EXPECT_EQ(ReadText(Work("m.out2")), message);
  EXPECT_EQ(err2.substr(err2.find("sender identity token: ")),
            err.substr(err.find("sender identity token: ")));

  // Key set 2 is another key. The raw form carries no check beyond its end pad, so a stream
  // of set 2 opened with set 1 mostly fails, leaving no output; for about one pair of fresh
  // cards in 256 the deciphered end looks like a pad by chance, and what comes out is noise,
  // never the message.
  ASSERT_EQ(Run("A", {"seal", "--stream", "--set", "2", Work("m"), Work("m.raw2")}), 0);
  EXPECT_NE(ReadText(Work("m.raw2")), ReadText(Work("m.raw")));
  const int wrongSet = Run("B", {"open", "--stream", Work("m.raw2"), Work("wrong")});
  if (wrongSet == 1) {
    EXPECT_FALSE(std::ifstream(Work("wrong")).good());
  } else {
    EXPECT_EQ(wrongSet, 0);
    EXPECT_NE(ReadText(Work("wrong")), message);
  }
}

TEST_F(StreamTool, FailedOpensLeaveNoOutput) {
  const std::string message = RandomText(200000, 2);
  WriteText(Work("f"), message);
  ASSERT_EQ(Run("A", {"seal", "--stream", Work("f"), Work("f.raw")}), 0);
  ASSERT_EQ(Run("A", {"seal", "--stream", "--text", Work("f"), Work("f.txt")}), 0);
  const std::string raw = ReadText(Work("f.raw"));
  const std::string text = ReadText(Work("f.txt"));
  // Read as text, the raw stream's first line (up to its first 0x0a byte, trailing blanks cut)
  // is refused as Base64 with code 11 when it holds a character outside the Base64 text. The
  // keys are fresh on every run, so about one run in 250 has a first line without one (mostly
  // an empty line: the stream starts with 0x0a); that still fails, with another code.
  std::string firstLine = raw.substr(0, raw.find('\n'));
  firstLine.erase(firstLine.find_last_not_of(" \t\r") + 1);
  const bool firstLineNotBase64 =
      firstLine.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string::npos;
  struct Case {
    const char* name;
    std::string input;
    bool text;
    const char* expect;
  };
  const Case cases[] = {
      {"raw cut after whole blocks", raw.substr(0, 131072 + 64), false,
       "bad does not open: the stream deciphers to no valid message with key set 1"},
      {"raw cut inside a block", raw.substr(0, raw.size() - 3), false,
       "not a raw stream: it is not a whole number of 8-byte blocks"},
      {"text opened as raw", text, false, "does not open: "},
      {"raw opened as text", raw, true,
       firstLineNotBase64 ? "not Base64 (code 11" : "does not open: "},
      {"text without its last line", text.substr(0, text.rfind('\n', text.size() - 2) + 1), true,
       "damaged or cut short (code 13 at line"},
      {"empty input", "", false, "(code 12)"},
      {"empty text", "", true, "bad does not open: not a streamed text: the input is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(Work("bad"), c.input);
    std::vector<std::string> args = {"open", "--stream", Work("bad"), Work("bad.out")};
    if (c.text) args.insert(args.begin() + 2, "--text");
    std::string err;
    EXPECT_EQ(Run("B", args, &err), 1);
    EXPECT_NE(err.find(c.expect), std::string::npos) << err;
    for (const std::string& name : Listing(Path("work"))) {
      EXPECT_NE(name.rfind("bad.out", 0), 0u) << name << " left behind";
    }
  }
}

TEST_F(StreamTool, FromRefusesAnotherSenderBeforeAnyPlaintext) {
  const std::string message = RandomText(100000, 4);
  WriteText(Work("s"), message);
  ASSERT_EQ(Run("A", {"seal", "--stream", Work("s"), Work("s.raw")}), 0);
  ASSERT_EQ(Run("A", {"seal", "--stream", "--text", Work("s"), Work("s.txt")}), 0);
  std::string err;
  ASSERT_EQ(Run("B", {"open", "--stream", Work("s.raw"), Work("s.out")}, &err), 0) << err;
  const size_t at = err.find("sender identity token: ");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string token = err.substr(at + 23, 32);
  const std::string stranger(32, '0');
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "raw");
    const std::string in = Work(text ? "s.txt" : "s.raw");
    std::vector<std::string> args = {"open", "--stream", "--from", token, in, Work("s.out")};
    if (text) args.insert(args.begin() + 2, "--text");
    ASSERT_EQ(Run("B", args, &err), 0) << err;
    EXPECT_EQ(ReadText(Work("s.out")), message);
    ::unlink(Work("s.out").c_str());
    args[args.size() - 3] = stranger;
    EXPECT_EQ(Run("B", args, &err), 1);
    EXPECT_NE(err.find("unexpected sender"), std::string::npos) << err;
    EXPECT_FALSE(std::ifstream(Work("s.out")).good());
    // Standard output gets pieces as they come: the refusal comes before the first.
    args.back() = "-";
    const std::string shown = Path("stdout.txt");
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      args.insert(args.begin(), kTool);
      setenv("KVTDEV_SOCKET", Path("B.sock").c_str(), 1);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_EQ(Wait(pid), 1);
    EXPECT_EQ(ReadText(shown), "");
  }
}

TEST_F(StreamTool, UsageErrors) {
  EXPECT_EQ(Run("A", {"seal", "--stream", "--set", "3"}), 2);
  EXPECT_EQ(Run("A", {"open", "--stream", "--bogus"}), 2);
  EXPECT_EQ(Run("A", {"open", "--stream", "a", "b", "c"}), 2);
  EXPECT_EQ(Run("A", {"seal", "--text"}), 2) << "--text belongs to the streamed form";
  std::string err;
  EXPECT_EQ(Run("A", {"open", "--stream", Work("no-such-file")}, &err), 1);
  EXPECT_NE(err.find("no-such-file"), std::string::npos);
}

}  // namespace
