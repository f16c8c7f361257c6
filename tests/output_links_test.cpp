// A symbolic link at OUT, as root and as a plain user: followed only where the system would
// follow it, and only to a file the caller may write, in a directory it can enter; the file it
// names is replaced in its own directory, and a refusal writes nothing anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/run_program.h"
#include "tests/sim_machine.h"
#include "tests/test_users.h"

namespace {

const std::string kTool = QUOR_BINARY_DIR "/quorcrypt";
const char kOld[] = "the file the link names, as it was\n";

// Who made the link, and what it names.
enum class LinkOwner { Caller, Other };
enum class Target { CallersFile, UnwritableFile, Nowhere, FileInPrivateDirectory };

struct LinkCase {
  const char* name;
  bool inSticky;  // the link lies in a sticky directory that everyone may write
  LinkOwner owner;
  Target target;
  bool replacedForRoot;
  bool replacedForUser;
};

const LinkCase kCases[] = {
    {"caller's link in a sticky directory", true, LinkOwner::Caller, Target::CallersFile, true,
     true},
    {"other user's link in a sticky directory", true, LinkOwner::Other, Target::CallersFile, false,
     false},
    {"link to a file the caller may not write", false, LinkOwner::Caller, Target::UnwritableFile,
     true, false},
    {"dangling link", false, LinkOwner::Caller, Target::Nowhere, false, false},
    {"link into another user's 0700 directory", false, LinkOwner::Caller,
     Target::FileInPrivateDirectory, true, false},
};

class OutputLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!GetTestUser("quorcache-a", &user_, &why) || !GetTestUser("quorcache-b", &other_, &why)) {
      GTEST_SKIP() << "links of several users need test users: " << why;
    }
    ASSERT_EQ(chmod(machine_.dir().c_str(), 0711), 0);
    ASSERT_TRUE(machine_.Start());
    const std::string socket = machine_.dir() + "/card.sock";
    ASSERT_EQ(chown(socket.c_str(), 0, user_.gid), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0660), 0);
    plain_ = Path("plain.txt");
    WriteWholeFile(plain_, "sealed through a link\n");
    ASSERT_EQ(chmod(plain_.c_str(), 0644), 0);
  }

  std::string Path(const std::string& name) const { return machine_.dir() + "/" + name; }

  // A directory (or file) `path` of `owner` with `mode`.
  void Make(const std::string& path, const TestUser& owner, mode_t mode, bool directory) {
    if (directory) {
      ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    } else {
      WriteWholeFile(path, kOld);
    }
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }

  // `quorcrypt seal PLAIN OUT` as `caller` (root when null): its exit status; its error output
  // in `*err`.
  int Seal(const TestUser* caller, const std::string& out, std::string* err) {
    const std::string errPath = Path("seal.err");
    const std::string socket = machine_.dir() + "/card.sock";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      if (caller != nullptr && !BecomeUser(*caller, {caller->gid})) _exit(90);
      setenv("KVTDEV_SOCKET", socket.c_str(), 1);
      execl(kTool.c_str(), "quorcrypt", "seal", plain_.c_str(), out.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *err = ReadWholeFile(errPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  SimMachine machine_;
  TestUser user_, other_;
  std::string plain_;
};

TEST_F(OutputLinksTest, ALinkIsFollowedOnlyWhereTheSystemWouldAndOnlyToAWritableFile) {
  const TestUser root{"root", 0, 0};
  int round = 0;
  for (const bool asRoot : {true, false}) {
    const TestUser& caller = asRoot ? root : user_;
    for (const LinkCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (asRoot ? ", as root" : ", as a plain user"));
      // A fresh tree for each case: the caller's directory, a sticky one, a directory that
      // everyone may write holding a file of root's, and another user's private directory.
      const std::string top = Path("case" + std::to_string(++round));
      Make(top, root, 0755, true);
      Make(top + "/mine", caller, 0755, true);
      Make(top + "/mine/file", caller, 0600, false);
      Make(top + "/sticky", root, 01777, true);
      Make(top + "/shared", root, 0777, true);
      Make(top + "/shared/roots", root, 0644, false);
      Make(top + "/private", other_, 0700, true);
      Make(top + "/private/file", other_, 0600, false);
      std::string target;
      switch (c.target) {
        case Target::CallersFile:
          target = top + "/mine/file";
          break;
        case Target::UnwritableFile:
          target = top + "/shared/roots";
          break;
        case Target::Nowhere:
          target = top + "/mine/missing";
          break;
        case Target::FileInPrivateDirectory:
          target = top + "/private/file";
          break;
      }
      const std::string link = top + (c.inSticky ? "/sticky/out" : "/mine/out");
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
      const TestUser& linkOwner = c.owner == LinkOwner::Caller ? caller : other_;
      ASSERT_EQ(lchown(link.c_str(), linkOwner.uid, linkOwner.gid), 0);
      struct stat before {};
      const bool existed = lstat(target.c_str(), &before) == 0;

      std::string err;
      const int status = Seal(asRoot ? nullptr : &user_, link, &err);
      const bool replaced = asRoot ? c.replacedForRoot : c.replacedForUser;
      struct stat after {
      }, linkAfter{};
      const bool exists = lstat(target.c_str(), &after) == 0;
      ASSERT_EQ(lstat(link.c_str(), &linkAfter), 0);
      EXPECT_TRUE(S_ISLNK(linkAfter.st_mode)) << "the link itself was replaced";
      std::printf("%-42s %-10s: %s\n", c.name, asRoot ? "root" : "plain user",
                  status == 0 ? "replaced" : "refused");
      if (replaced) {
        EXPECT_EQ(status, 0) << err;
        ASSERT_TRUE(exists);
        EXPECT_NE(ReadWholeFile(target), kOld) << "not replaced";
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "the mode was not kept";
      } else {
        EXPECT_EQ(status, 1) << err;
        EXPECT_NE(err.find("quorcrypt:"), std::string::npos) << "no message: " << err;
        EXPECT_EQ(exists, existed) << "a file appeared where the link points";
        if (existed && exists) {
          EXPECT_EQ(after.st_ino, before.st_ino) << "the file the link names was replaced";
          EXPECT_EQ(ReadWholeFile(target), kOld);
        }
      }
    }
  }
}

}  // namespace
