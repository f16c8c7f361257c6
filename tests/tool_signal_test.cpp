// quorcrypt stopped by signals while it works: a stop signal, or two or three in a row, at any
// moment of any of its six modes, and SIGKILL in the middle of writing, leave neither OUT nor a
// temporary file beside it, and the tool dies of the first signal it was sent, as its caller
// expects; a run that ends before the signal leaves OUT whole. A stop signal that was ignored
// when the tool started (nohup) stays ignored.
//
// QUOR_SIGNAL_RUNS sets how many runs each mode gets per signal count (default 3); the figures
// are printed at the end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/ipc_names.h"
#include "tests/run_program.h"
#include "tests/sim_daemon.h"

namespace {

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// The size of a file that process `pid` holds open inside `dir` (OUT being written, under a
// temporary name or none), or -1 while it holds none.
long long OpenFileSizeIn(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : Names(fds)) {
    char target[PATH_MAX + 1];
    ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, PATH_MAX);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(dir + "/", 0) != 0) continue;
    struct stat st;
    if (::stat((fds + "/" + fd).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
  }
  return -1;
}

// Whether process `pid` has taken the stop signal `first`: it has ended, or its handler has run
// (it ignores the other stop signals from then on). Not merely "no longer pending": a runtime that
// defers signals to its own safe points (ThreadSanitizer's) has taken it from the system by then
// without running the handler, and hands over signals it holds together lowest number first.
bool StopSignalTaken(pid_t pid, int first) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return true;
    if (line.rfind("SigIgn:", 0) == 0) {
      const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
      for (int other : {SIGINT, SIGTERM, SIGHUP}) {
        if (other != first && !(ignored >> (other - 1) & 1)) return false;
      }
      return true;
    }
  }
  return true;  // no status to read: the process is gone
}

void WriteRandom(const std::string& path, size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(rng() & 0x7f);  // compressible by half or so
  WriteWholeFile(path, data);
}

struct Mode {
  const char* name;
  std::vector<std::string> args;  // before IN and OUT
  const char* input;              // file in the fixture's directory
};

const Mode kModes[] = {
    {"seal", {"seal"}, "plain"},
    {"open", {"open"}, "sealed"},
    {"seal --stream", {"seal", "--stream"}, "plain"},
    {"open --stream", {"open", "--stream"}, "stream.raw"},
    {"seal --stream --text", {"seal", "--stream", "--text"}, "plain"},
    {"open --stream --text", {"open", "--stream", "--text"}, "stream.txt"},
};

class ToolSignals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ipc_ = new IsolatedIpcNames("tool-signal");
    ASSERT_EQ(RunKvtcard({"issue", "--group", Path("g.keys"), "--out", Path("a.img")}).status, 0);
    socket_ = Path("a.sock");
    daemon_ = new Daemon(Path("a.img"), socket_);
    ASSERT_TRUE(daemon_->Start());
    WriteRandom(Path("plain"), 6u << 20, 7);
    ASSERT_EQ(Tool({"seal", Path("plain"), Path("sealed")}).status, 0);
    ASSERT_EQ(Tool({"seal", "--stream", Path("plain"), Path("stream.raw")}).status, 0);
    ASSERT_EQ(Tool({"seal", "--stream", "--text", Path("plain"), Path("stream.txt")}).status, 0);
    ::mkdir(Path("out").c_str(), 0700);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete ipc_;
    delete dir_;
  }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  static ProgramSpec Spec(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    ProgramSpec spec;
    spec.args = args;
    spec.env = {"KVTDEV_SOCKET=" + socket_};
    return spec;
  }
  static ProgramRun Tool(std::vector<std::string> args) {
    return RunProgramIn(dir_->path(), Spec(std::move(args)));
  }

  static TempDir* dir_;
  static IsolatedIpcNames* ipc_;
  static Daemon* daemon_;
  static std::string socket_;
};
TempDir* ToolSignals::dir_;
IsolatedIpcNames* ToolSignals::ipc_;
Daemon* ToolSignals::daemon_;
std::string ToolSignals::socket_;

TEST_F(ToolSignals, StopSignalsAtRandomMomentsLeaveNothingOrAWholeOutput) {
  long runs = 3;
  if (const char* text = std::getenv("QUOR_SIGNAL_RUNS")) runs = std::strtol(text, nullptr, 10);
  std::mt19937 rng(static_cast<uint32_t>(::getpid()));
  const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
  const std::string outDir = Path("out");
  const std::string out = outDir + "/result";
  long total = 0, stopped = 0, leftovers = 0, wrongStatus = 0;
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::string> args = mode.args;
    args.push_back(Path(mode.input));
    args.push_back(out);
    // One uninterrupted run gives the expected output and how long a run takes.
    auto start = std::chrono::steady_clock::now();
    ProgramRun whole = Tool(args);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string expected = ReadWholeFile(out);
    ASSERT_EQ(::unlink(out.c_str()), 0);
    for (int count = 1; count <= 3; ++count) {
      for (long run = 0; run < runs; ++run) {
        pid_t pid = StartProgram(Spec(args), Path(".sig.out"), Path(".sig.err"));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took + 1)));
        std::vector<int> sent;
        for (int i = 0; i < count; ++i) {
          sent.push_back(stopSignals[rng() % 3]);
          ::kill(pid, sent.back());
          // The others follow once the first is taken (signals pending together are handed
          // over lowest number first, which need not be the first sent): at once, or a little
          // later, while the first one's cleanup may be running.
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (i == 0 && !StopSignalTaken(pid, sent[0]) &&
                 std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
        ProgramRun result;
        WaitProgram(pid, &result);
        ++total;
        if (result.status != 0) ++stopped;
        // It dies of the first signal, not of a later one and not by exiting with a status.
        if (result.status != 0 && result.signal != sent[0]) {
          ++wrongStatus;
          ADD_FAILURE() << count << " signals, the first " << sent[0] << ": status "
                        << result.status << ", signal " << result.signal;
        }
        // Whatever the moment, the directory holds OUT whole or nothing at all.
        std::vector<std::string> left = Names(outDir);
        bool clean = left.empty() ||
                     (left.size() == 1 && left[0] == "result" && ReadWholeFile(out) == expected);
        if (result.status == 0) clean = left.size() == 1 && ReadWholeFile(out) == expected;
        if (!clean) {
          ++leftovers;
          ADD_FAILURE() << count << " signals, status " << result.status << ": "
                        << (left.empty() ? std::string("no output") : left[0]) << " left";
        }
        for (const std::string& name : left) ::unlink((outDir + "/" + name).c_str());
      }
    }
  }
  std::printf("signal runs: %ld, stopped by a signal: %ld, leftovers: %ld, wrong status: %ld\n",
              total, stopped, leftovers, wrongStatus);
}

TEST_F(ToolSignals, ASignalWhileWritingLeavesNothing) {
  // The input is a FIFO fed by the test, so the tool is stopped at a known point: in the middle
  // of writing a streamed plaintext, or (whole-message seal) reading with OUT already open.
  const std::string raw = ReadWholeFile(Path("stream.raw"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t feed;        // bytes of the stream fed before the signal
    long long written;  // the signal waits until OUT holds at least this much
  };
  const Case cases[] = {
      {"open --stream", {"open", "--stream"}, 3 * 65536, 1},
      {"seal", {"seal"}, 0, 0},
  };
  const std::string outDir = Path("out");
  const std::string fifo = Path("in.fifo");
  for (const Case& c : cases) {
    for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
      ::unlink(fifo.c_str());
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      std::vector<std::string> args = c.args;
      args.push_back(fifo);
      args.push_back(outDir + "/result");
      pid_t pid = StartProgram(Spec(args), Path(".sig.out"), Path(".sig.err"));
      ASSERT_GT(pid, 0);
      int writer = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, raw.data(), c.feed), static_cast<ssize_t>(c.feed));
      long long size = -1;
      for (int i = 0; i < 1000 && size < c.written; ++i) {
        size = OpenFileSizeIn(pid, outDir);
        if (size < c.written) ::usleep(10000);
      }
      EXPECT_GE(size, c.written) << "the tool never wrote its output";
      ::kill(pid, signal);
      ProgramRun result;
      WaitProgram(pid, &result);
      ::close(writer);
      EXPECT_EQ(result.signal, signal) << "status " << result.status;
      EXPECT_EQ(Names(outDir), std::vector<std::string>{});
      for (const std::string& name : Names(outDir)) ::unlink((outDir + "/" + name).c_str());
    }
  }
}

// A stop signal ignored from the start stays ignored: sent while the tool is known to be in the
// middle of its work (its input a FIFO the test holds, OUT already written to), it changes
// nothing, and the rest of the input gives the whole output and status 0.
TEST_F(ToolSignals, AStopSignalIgnoredAtStartStaysIgnored) {
  const std::string plain = ReadWholeFile(Path("plain"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    int signal;
  };
  const Case cases[] = {
      {"open --stream", {"open", "--stream"}, "stream.raw", SIGTERM},
      {"open --stream", {"open", "--stream"}, "stream.raw", SIGHUP},
      {"open --stream --text", {"open", "--stream", "--text"}, "stream.txt", SIGINT},
  };
  const std::string outDir = Path("out");
  const std::string fifo = Path("in.fifo");
  const std::string out = outDir + "/result";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(c.signal));
    const std::string input = ReadWholeFile(Path(c.input));
    const size_t feed = input.size() / 2;
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = c.args;
    args.push_back(fifo);
    args.push_back(out);
    ProgramSpec spec = Spec(args);
    spec.ignoredSignals = {c.signal};
    pid_t pid = StartProgram(spec, Path(".sig.out"), Path(".sig.err"));
    ASSERT_GT(pid, 0);
    int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, input.data(), feed), static_cast<ssize_t>(feed));
    long long size = -1;
    for (int i = 0; i < 1000 && size < 1; ++i) {
      size = OpenFileSizeIn(pid, outDir);
      if (size < 1) ::usleep(10000);
    }
    EXPECT_GE(size, 1) << "the tool never wrote its output";
    ::kill(pid, c.signal);
    // A tool that died of it closed the FIFO: the write then fails instead of ending the test.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    EXPECT_EQ(::write(writer, input.data() + feed, input.size() - feed),
              static_cast<ssize_t>(input.size() - feed));
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(writer);
    ProgramRun result;
    WaitProgram(pid, &result);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << ReadWholeFile(Path(".sig.err"));
    EXPECT_TRUE(ReadWholeFile(out) == plain) << "the output is not the whole plaintext";
    for (const std::string& name : Names(outDir)) ::unlink((outDir + "/" + name).c_str());
  }
}

}  // namespace
