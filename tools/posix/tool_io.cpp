// The tool's operating-system layer on POSIX systems.
#include "tools/tool_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cardapi/cardapi.h"
#include "platform/posix/device_wire.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The named temporary file that a stop signal removes. Written before the file is created and
// cleared after it is renamed or removed, so the handler never removes a file of someone else.
// An unnamed file (O_TMPFILE) needs no removal: the system drops it with the process.
char g_temporary[PATH_MAX + 1];
volatile sig_atomic_t g_temporaryArmed = 0;
volatile sig_atomic_t g_stopping = 0;

// The handler stays installed for the whole run: a second or third stop signal that arrives
// while the first one's removal runs is held (the handler's mask) and then dropped, so it cannot
// kill the process with the temporary file in place. Once the removal is done the process dies
// of the first signal, as its caller expects.
void OnStopSignal(int signal) {
  if (g_stopping) return;
  g_stopping = 1;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int other : kStopSignals) {
    if (other != signal) ::sigaction(other, &ignore, nullptr);  // drops one already pending too
  }
  if (g_temporaryArmed) ::unlink(g_temporary);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  ::sigaction(signal, &fatal, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  ::raise(signal);  // pending while the handler runs; delivered by the unblocking below
  ::sigprocmask(SIG_UNBLOCK, &own, nullptr);
  ::_exit(128 + signal);  // not reached: the default action of a stop signal ends the process
}

void InstallStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kStopSignals) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

// Blocks the stop signals while the armed name changes, and over the few calls that put a
// finished output in place.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// The path through which an unnamed file's descriptor is linked into a directory: linkat with
// AT_EMPTY_PATH needs a privilege, the descriptor's /proc link does not.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed regular file in `directory`, mode 0600, or -1 where the file system (or a missing
// /proc) does not allow one to be linked in later.
int OpenUnnamed(const std::string& directory) {
#ifdef O_TMPFILE
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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

std::string Error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.regular = S_ISREG(st.st_mode);
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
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

}  // namespace

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

// --- InputFile

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool InputFile::Open(const char* path, std::string* error) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    fd_ = 0;
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = Error("cannot open " + name_, errno);
      return false;
    }
    owned_ = true;
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    identity_ = IdentityOf(st);
    if (S_ISDIR(st.st_mode)) {
      *error = name_ + " is a directory";
      return false;
    }
    if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool InputFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

long InputFile::ReadSome(uint8_t* data, size_t len, int* error) {
  for (;;) {
    ssize_t n = ::read(fd_, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    return static_cast<long>(n);
  }
}

// --- OutputFile

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    StopSignalsHeld held;
    ::unlink(temporary_.c_str());
    g_temporaryArmed = 0;
    temporary_.clear();
  }
}

bool OutputFile::Open(const char* path, const InputFile& input, std::string* error) {
  struct stat st;
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    name_ = "standard output";
    fd_ = 1;
    // "seal F >>F": standard output appends to the file being read.
    if (::fstat(1, &st) == 0 && IdentityOf(st).Same(input.identity())) {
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
      *error = Error("cannot write " + name_, errno);
      return false;
    }
    if (IdentityOf(st).Same(input.identity())) {
      *error = name_ + " is the input file itself; writing it would destroy the input";
      return false;
    }
    fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      *error = Error("cannot write " + name_, errno);
      return false;
    }
    owned_ = true;
    return true;
  }
  bool exists = ::stat(path, &st) == 0;
  if (exists && IdentityOf(st).Same(input.identity())) {
    *error = name_ + " is the input file itself; writing it would destroy the input";
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *error = name_ + " is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or socket: written through as it is, never replaced.
    fd_ = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      *error = Error("cannot write " + name_, errno);
      return false;
    }
    owned_ = true;
    return true;
  }
  // A regular file, new or to be replaced; through a link, the file it names is replaced.
  target_ = name_;
  if (exists) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) != nullptr) target_ = resolved;
  }
  InstallStopHandlers();
  // Best an unnamed file, which no name shows until it is linked in complete and which a killed
  // process leaves nothing of; else a named temporary file that a stop signal removes.
  fd_ = OpenUnnamed(Directory(target_));
  unnamed_ = fd_ >= 0;
  if (!unnamed_) {
    std::string pattern = target_ + ".quorcrypt-XXXXXX";
    if (pattern.size() > PATH_MAX) {
      *error = name_ + ": the path is too long";
      return false;
    }
    StopSignalsHeld held;
    std::memcpy(g_temporary, pattern.c_str(), pattern.size() + 1);
    fd_ = ::mkostemp(g_temporary, O_CLOEXEC);  // mode 0600: OUT may be a plaintext
    if (fd_ >= 0) {
      temporary_ = g_temporary;
      g_temporaryArmed = 1;
    }
  }
  if (fd_ < 0) {
    *error = Error("cannot create a file beside " + name_, errno);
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
      *error = Error("cannot set the mode of the file beside " + name_, errno);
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
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != EEXIST) return errno;
  // OUT exists: a link cannot replace it, so the file gets a name beside it that is renamed over.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string beside =
        target_ + ".quorcrypt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, beside.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (::rename(beside.c_str(), target_.c_str()) != 0) {
      int code = errno;
      ::unlink(beside.c_str());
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
      *error = Error("cannot write " + name_, errno);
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
    if (code == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) code = errno;
  }
  fd_ = -1;
  if (code != 0) {
    *error = Error("cannot write " + name_, code);
    Discard();
    return false;
  }
  {
    StopSignalsHeld held;
    g_temporaryArmed = 0;
    temporary_.clear();
  }
  // The rename itself reaches the disk with the directory.
  int dir = ::open(Directory(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// --- LibraryOutput

namespace {

// The unnamed file that collects the library's lines, made at the first use; -1 when none can
// be made, and the lines then go to /dev/null rather than into the output.
int CaptureFile() {
  static int fd = -2;
  if (fd == -2) {
    FILE* file = std::tmpfile();
    fd = file != nullptr ? ::fcntl(::fileno(file), F_DUPFD_CLOEXEC, 3) : -1;
    if (file != nullptr) std::fclose(file);  // the duplicate keeps the unnamed file
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  return fd;
}

}  // namespace

LibraryOutput::LibraryOutput() {
  std::fflush(stdout);
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  capture_ = CaptureFile();
  if (saved_ < 0 || capture_ < 0) return;  // nowhere to put fd 1 meanwhile: leave it
  if (::ftruncate(capture_, 0) != 0) {
    // /dev/null: nothing to empty
  }
  ::lseek(capture_, 0, SEEK_SET);
  ::dup2(capture_, 1);
}

LibraryOutput::~LibraryOutput() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    if (capture_ >= 0) ::dup2(saved_, 1);
    ::close(saved_);
  }
}

std::string LibraryOutput::Collected() {
  std::fflush(stdout);
  std::string text;
  if (saved_ < 0 || capture_ < 0) return text;
  off_t end = ::lseek(capture_, 0, SEEK_CUR);  // shared with fd 1: the end of what was printed
  char chunk[4096];
  for (off_t at = 0; at < end;) {
    ssize_t n = ::pread(capture_, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// --- PageBuffer

PageBuffer::PageBuffer(size_t size) : size_(size) {
  if (size == 0) size = 1;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_ == 0 ? 1 : size_);
}

// --- The driver service

std::string DeviceFailureReason() { return CardDeviceFailure(); }

std::string DescribeDeviceFailure() {
  const std::string path = KvtDevSocketPath();
  const char* set = std::getenv(KvtDevSocketVariable);
  const bool fromEnvironment = set != nullptr && *set != '\0';
  std::string reason = DeviceFailureReason();
  if (reason.empty()) {
    // Nothing recorded (the card layer was not asked yet): try the socket now.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string problem;
    if (path.size() >= sizeof addr.sun_path) {
      problem = "the path is too long for a socket";
    } else {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        problem = std::strerror(errno);
      } else {
        problem = "it answers now, but did not when the card was opened";
      }
      if (fd >= 0) ::close(fd);
    }
    reason = "cannot reach the driver service's socket " + path + ": " + problem;
  }
  return reason +
         (fromEnvironment
              ? std::string(" (") + KvtDevSocketVariable + " names it)"
              : std::string(" (the default; ") + KvtDevSocketVariable + " is not set)") +
         ". Start the driver service there (kvtcard serve), or set " + KvtDevSocketVariable +
         " to the socket it listens on";
}

std::string DescribeCardBackend() {
  KvtBackendReport report;
  if (!KvtDevQueryBackend(&report)) return std::string();
  char text[160];
  if (report.backend == KvtBackendEmulated) {
    std::snprintf(text, sizeof text, "emulated (the simulator's card)");
  } else if (report.backend == KvtBackendHardware) {
    std::snprintf(text, sizeof text,
                  "hardware, the card at PCI %04x:%02x:%02x.%x on I/O ports 0x%x to 0x%x",
                  report.pciDomain, report.pciBus, report.pciDevFn >> 3, report.pciDevFn & 7,
                  report.ioBase, report.ioBase + report.ioLength - 1);
  } else {
    std::snprintf(text, sizeof text, "unknown (%u)", report.backend);
  }
  std::string described = text;
  if (report.directPort) {
    std::snprintf(text, sizeof text, "; direct port 0x%x", report.portBase);
    described += text;
  }
  return described;
}
