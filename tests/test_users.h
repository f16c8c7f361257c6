// Accounts for tests that need several real users of one machine. They exist only where the test
// runs as root: it creates them (system accounts without a home or a login shell) when they are
// missing, and leaves them for the next run, since test programs of parallel runs may share them.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account `name`, created when missing. False, with the reason in `why`, when the test does
// not run as root or the account cannot be had; the caller skips with that reason.
inline bool GetTestUser(const std::string& name, TestUser* user, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root to create and become other users";
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (const passwd* pw = ::getpwnam(name.c_str())) {
      *user = TestUser{name, pw->pw_uid, pw->pw_gid};
      return true;
    }
    // A parallel run may be creating it at the same time; useradd then fails and the next look
    // finds it.
    const std::string command =
        "useradd --system --user-group --no-create-home --home-dir "
        "/nonexistent --shell /usr/sbin/nologin " +
        name + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ::usleep(200000);
  }
  *why = "cannot create the user " + name + " (useradd failed)";
  return false;
}

// In a child process: becomes `user` for good, with `groups` as its supplementary groups. False
// when any step fails (the child must then not go on as root).
inline bool BecomeUser(const TestUser& user, const std::vector<gid_t>& groups = {}) {
  return ::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) == 0 &&
         ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 && ::geteuid() == user.uid;
}
