// OUT on POSIX systems: written through, or written to an unnamed file (else a named one that a
// stop signal removes) that takes OUT's place at Commit.
#include "tools/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tools/posix/files.h"
#include "tools/posix/stop_signals.h"

namespace {

// The path through which an unnamed file's descriptor is linked into a directory: linkat with
// AT_EMPTY_PATH needs a privilege, the descriptor's /proc link does not.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed regular file in the directory open on `directory`, mode 0600, or -1 where the file
// system (or a missing /proc) does not allow one to be linked in later.
int OpenUnnamed(int directory) {
#ifdef O_TMPFILE
  int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::access(DescriptorPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  (void)directory;
  return -1;
#endif
}

// The descriptor a path such as /dev/fd/3, /proc/self/fd/3 or /dev/stdout names, or -1.
int NamedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    size_t len = std::strlen(prefix);
    if (path.compare(0, len, prefix) != 0 || path.size() == len) continue;
    char* end = nullptr;
    long fd = std::strtol(path.c_str() + len, &end, 10);
    if (*end == '\0' && fd >= 0 && fd < INT_MAX) return static_cast<int>(fd);
  }
  return -1;
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where OUT's file lives once the links at OUT are followed as the system follows them: the
// directory (open, kept), the name in it, what is there (`exists`, `st`), and `followed` when a
// link led there.
struct OutPlace {
  int directory = -1;
  std::string path;  // the directory's path and the name, for messages
  std::string base;
  bool exists = false;
  bool followed = false;
  struct stat st {};
};

// Links followed at most, as the system's own limit.
constexpr int MaxLinks = 40;

// Follows the links at `out`. False with the refusal in `*error` (nothing opened): a link that
// the system would not follow, a dangling one, a target directory that cannot be entered.
bool FindOutPlace(const std::string& out, OutPlace* place, std::string* error) {
  std::string current = out;
  for (int links = 0; links <= MaxLinks; ++links) {
    const std::string directoryPath = Directory(current);
    const std::string base = BaseName(current);
    const int directory = ::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      *error = links == 0 ? ErrorText("cannot write " + out, errno)
                          : ErrorText(out + " is a symbolic link whose target's directory " +
                                          directoryPath + " cannot be entered",
                                      errno);
      return false;
    }
    struct stat st;
    if (::fstatat(directory, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      if (code == ENOENT && links == 0) {
        *place = OutPlace{directory, current, base, false, false, {}};
        return true;
      }
      ::close(directory);
      *error = code == ENOENT ? out + " is a dangling symbolic link (" + current +
                                    " does not exist); nothing is written through it"
                              : ErrorText(out + " is a symbolic link whose target " + current +
                                              " cannot be looked at",
                                          code);
      return false;
    }
    if (!S_ISLNK(st.st_mode)) {
      *place = OutPlace{directory, current, base, true, links > 0, st};
      return true;
    }
    // In a sticky directory that everyone may write, the system follows only a link of the
    // follower or of the directory's owner: anyone may put a link there.
    struct stat holder;
    const bool sticky = ::fstat(directory, &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 &&
                        (holder.st_mode & S_IWOTH) != 0;
    if (sticky && st.st_uid != ::geteuid() && st.st_uid != holder.st_uid) {
      ::close(directory);
      *error = out + ": the symbolic link " + current + " belongs to user " +
               std::to_string(st.st_uid) + " in the sticky directory " + directoryPath +
               " that everyone may write; it is not followed, as the system follows no such link";
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(directory, base.c_str(), target, sizeof target - 1);
    const int code = errno;
    ::close(directory);
    if (n <= 0) {
      *error = ErrorText("cannot read the symbolic link " + current, n < 0 ? code : EINVAL);
      return false;
    }
    target[n] = '\0';
    current = target[0] == '/' ? std::string(target) : directoryPath + "/" + target;
  }
  *error = ErrorText("cannot write " + out, ELOOP);
  return false;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  if (directory_ >= 0) ::close(directory_);
  directory_ = -1;
  if (!temporary_.empty()) {
    StopSignalsHeld held;
    ::unlink(temporary_.c_str());
    DisarmStopRemoval();
    temporary_.clear();
  }
}

bool OutputFile::Open(const char* path, const InputFile& input, std::string* error) {
  struct stat st;
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    name_ = "standard output";
    fd_ = 1;
    // "seal F >>F": standard output appends to the file being read.
    if (::fstat(1, &st) == 0 && FileIdentityOf(st).Same(input.identity())) {
      *error = "standard output is the input file itself; writing it would change the input";
      return false;
    }
    return true;
  }
  name_ = path;
  int named = NamedDescriptor(name_);
  if (named >= 0) {
    // Written through the descriptor itself, at its offset and in its mode (append included).
    if (::fstat(named, &st) != 0) {
      *error = ErrorText("cannot write " + name_, errno);
      return false;
    }
    if (FileIdentityOf(st).Same(input.identity())) {
      *error = name_ + " is the input file itself; writing it would destroy the input";
      return false;
    }
    fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      *error = ErrorText("cannot write " + name_, errno);
      return false;
    }
    owned_ = true;
    return true;
  }
  OutPlace place;
  if (!FindOutPlace(name_, &place, error)) return false;
  directory_ = place.directory;  // closed with the output
  base_ = place.base;
  const bool exists = place.exists;
  st = place.st;
  if (exists && FileIdentityOf(st).Same(input.identity())) {
    *error = name_ + " is the input file itself; writing it would destroy the input";
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *error = name_ + " is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or socket: written through as it is, never replaced.
    fd_ = ::openat(directory_, base_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd_ < 0) {
      *error = ErrorText("cannot write " + name_, errno);
      return false;
    }
    owned_ = true;
    return true;
  }
  // A regular file, new or to be replaced; through a link, the file it names is replaced, in
  // its own directory, and only when the caller may write that file.
  target_ = place.path;
  if (place.followed) {
    const int probe = ::openat(directory_, base_.c_str(),
                               O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    const int code = errno;
    struct stat opened;
    const bool same = probe >= 0 && ::fstat(probe, &opened) == 0 && S_ISREG(opened.st_mode) &&
                      opened.st_ino == st.st_ino && opened.st_dev == st.st_dev;
    if (probe >= 0) ::close(probe);
    if (probe < 0) {
      *error = ErrorText(name_ + " is a symbolic link to " + target_ + ", which cannot be written",
                         code);
      return false;
    }
    if (!same) {
      *error = name_ + ": the file its link names changed while it was looked at";
      return false;
    }
  }
  InstallStopHandlers();
  // Best an unnamed file, which no name shows until it is linked in complete and which a killed
  // process leaves nothing of; else a named temporary file that a stop signal removes.
  fd_ = OpenUnnamed(directory_);
  unnamed_ = fd_ >= 0;
  if (!unnamed_) {
    std::string pattern = target_ + ".quorcrypt-XXXXXX";
    if (pattern.size() > StopRemovableNameMax) {
      *error = name_ + ": the path is too long";
      return false;
    }
    StopSignalsHeld held;
    fd_ = CreateStopRemovable(pattern, &temporary_);
  }
  if (fd_ < 0) {
    *error = ErrorText("cannot create a file beside " + name_, errno);
    return false;
  }
  owned_ = true;
  replacing_ = true;
  if (exists) {
    // Keep the replaced file's mode, and its owner where the system lets us.
    if (::fchown(fd_, st.st_uid, st.st_gid) != 0 &&
        ::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Not ours to give away: the new file stays the caller's, with the old mode.
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0) {
      *error = ErrorText("cannot set the mode of the file beside " + name_, errno);
      Discard();
      return false;
    }
  }
  return true;
}

bool OutputFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

long OutputFile::WriteSome(const uint8_t* data, size_t len, int* error) {
  for (;;) {
    ssize_t n = ::write(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    return static_cast<long>(n);
  }
}

int OutputFile::LinkInPlace() {
  // Signals wait over these few calls: the output is complete, and a stop now must neither
  // leave the name below behind nor cut the replacement in half.
  StopSignalsHeld held;
  const std::string from = DescriptorPath(fd_);
  if (::linkat(AT_FDCWD, from.c_str(), directory_, base_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  if (errno != EEXIST) return errno;
  // OUT exists: a link cannot replace it, so the file gets a name beside it that is renamed
  // over, both in the directory kept since Open.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string beside =
        base_ + ".quorcrypt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::linkat(AT_FDCWD, from.c_str(), directory_, beside.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (::renameat(directory_, beside.c_str(), directory_, base_.c_str()) != 0) {
      int code = errno;
      ::unlinkat(directory_, beside.c_str(), 0);
      return code;
    }
    return 0;
  }
  return EEXIST;
}

bool OutputFile::Commit(std::string* error) {
  if (!replacing_) {
    // Devices, FIFOs and pipes take no fsync; what was written has been handed over.
    if (owned_ && fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) {
      fd_ = -1;
      *error = ErrorText("cannot write " + name_, errno);
      return false;
    }
    fd_ = -1;
    return true;
  }
  int code = 0;
  if (::fsync(fd_) != 0) code = errno;
  if (unnamed_) {
    if (code == 0) code = LinkInPlace();
    ::close(fd_);
  } else {
    if (::close(fd_) != 0 && code == 0) code = errno;
    if (code == 0 && ::renameat(AT_FDCWD, temporary_.c_str(), directory_, base_.c_str()) != 0) {
      code = errno;
    }
  }
  fd_ = -1;
  if (code != 0) {
    *error = ErrorText("cannot write " + name_, code);
    Discard();
    return false;
  }
  {
    StopSignalsHeld held;
    DisarmStopRemoval();
    temporary_.clear();
  }
  // The rename itself reaches the disk with the directory.
  int dir = ::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  ::close(directory_);
  directory_ = -1;
  return true;
}
