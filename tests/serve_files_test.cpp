// The files of kvtcard serve: one writer to an image (a second service, or any program holding
// a lock on it, is refused and named), and a pid file that goes with the service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/sim_daemon.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ServeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunKvtcard({"issue", "--group", Path("g.keys"), "--out", Path("a.img")}).status, 0);
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  CommandRun Serve(const std::string& socket, const std::string& pidFile) {
    return RunKvtcard({"serve", "--image", Path("a.img"), "--socket", Path(socket), "--background",
                       "--pid-file", pidFile});
  }
  // Stops the service whose id `pidFile` holds and waits until it has gone.
  static void StopFromPidFile(const std::string& pidFile) {
    const pid_t pid = static_cast<pid_t>(std::stol(ReadText(pidFile)));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
    EXPECT_NE(::kill(pid, 0), 0) << "the service did not end";
  }
  TempDir dir_;
};

TEST_F(ServeFiles, ThePidFileGoesWithTheServiceAndAStaleOneIsReplaced) {
  const std::string pidFile = Path("serve.pid");
  CommandRun first = Serve("a.sock", pidFile);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string running = ReadText(pidFile);
  ASSERT_FALSE(running.empty());

  // A second service with the same pid file (on another image and socket) is refused.
  ASSERT_EQ(RunKvtcard({"issue", "--group", Path("g.keys"), "--out", Path("b.img")}).status, 0);
  CommandRun second = RunKvtcard({"serve", "--image", Path("b.img"), "--socket", Path("b.sock"),
                                  "--background", "--pid-file", pidFile});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("still running"), std::string::npos) << second.output;
  EXPECT_EQ(ReadText(pidFile), running);

  StopFromPidFile(pidFile);
  for (int i = 0; i < 200 && ::access(pidFile.c_str(), F_OK) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::access(pidFile.c_str(), F_OK), 0) << "the pid file stayed after a normal stop";

  // A pid file left by a process that is gone is replaced.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(pidFile) << gone << "\n";
  CommandRun again = Serve("a.sock", pidFile);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(ReadText(pidFile), std::to_string(gone) + "\n");
  StopFromPidFile(pidFile);
}

TEST_F(ServeFiles, AnImageHasOneWriterAndTheRefusalNamesTheHolder) {
  Daemon daemon(Path("a.img"), Path("a.sock"));
  ASSERT_TRUE(daemon.Start());
  CommandRun second = RunKvtcard({"serve", "--image", Path("a.img"), "--socket", Path("c.sock")});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("another service is serving it: process " +
                               std::to_string(daemon.pid()) + " (kvtcard) holds a lock on it"),
            std::string::npos)
      << second.output;
  daemon.Stop(SIGTERM);

  // Another program's record lock on the image (as Wine takes for the Windows driver).
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(Path("a.img").c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 4096;
    char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  CommandRun locked = RunKvtcard({"serve", "--image", Path("a.img"), "--socket", Path("d.sock")});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.output.find("process " + std::to_string(holder) + " (serve_files_tes"),
            std::string::npos)
      << locked.output;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
