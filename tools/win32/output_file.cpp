// OUT on Windows: written through, or written to a file the system deletes on close (else a
// plain one that a stop removes) that takes OUT's place at Commit with MoveFileEx, since rename
// does not replace.
#include "tools/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/win32/files.h"
#include "tools/win32/stop_signals.h"

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (replacing_) {
    int fd = DisarmStopRemoval();
    if (fd >= 0) _close(fd);
    DeleteFileA(temporary_.c_str());
    temporary_.clear();
    replacing_ = false;
    fd_ = -1;
    return;
  }
  if (fd_ >= 0 && owned_) _close(fd_);
  fd_ = -1;
}

bool OutputFile::Open(const char* path, const InputFile& input, std::string* error) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    name_ = "standard output";
    fd_ = 1;
    _setmode(1, _O_BINARY);
    if (FileIdentityOfFd(1).Same(input.identity())) {
      *error = "standard output is the input file itself; writing it would change the input";
      return false;
    }
    return true;
  }
  name_ = path;
  DWORD attributes = GetFileAttributesA(path);
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = name_ + " is a directory";
    return false;
  }
  if (exists && FileIdentityOfPath(path).Same(input.identity())) {
    *error = name_ + " is the input file itself; writing it would destroy the input";
    return false;
  }
  if (exists) {
    // A device (NUL, CON, a pipe) is written through as it is, never replaced.
    int probe = _open(path, _O_WRONLY | _O_BINARY);
    if (probe >= 0) {
      bool disk = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(probe))) == FILE_TYPE_DISK;
      if (!disk) {
        fd_ = probe;
        owned_ = true;
        return true;
      }
      _close(probe);
    }
  }
  target_ = name_;
  InstallStopHandlers();
  std::string named;  // the file made last, which a stop removes
  for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string candidate = target_ + ".quorcrypt-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(attempt);
    if (candidate.size() >= StopRemovableNameRoom) {
      *error = name_ + ": the path is too long";
      return false;
    }
    NameStopRemovable(candidate);
    named = candidate;
    // The system deletes this file when its handle closes, however the process ends. At Commit a
    // second name (a hard link) keeps the finished file, so the file system must have links:
    // where a probe link fails, a plain temporary file is used, which Ctrl-C removes.
    HANDLE h = CreateFileA(named.c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    const std::string probe = candidate + "-link";
    if (CreateHardLinkA(probe.c_str(), named.c_str(), nullptr)) {
      DeleteFileA(probe.c_str());
      fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (fd_ < 0) {
        CloseHandle(h);
        break;
      }
      unnamed_ = true;
      break;
    }
    CloseHandle(h);  // deletes it
    fd_ = _open(named.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    *error = "cannot create a file beside " + name_ + ": " + SystemErrorText(GetLastError());
    return false;
  }
  temporary_ = named;
  ArmStopRemoval(fd_);
  owned_ = true;
  replacing_ = true;
  return true;
}

bool OutputFile::IsTerminal() const { return fd_ >= 0 && _isatty(fd_) != 0; }

long OutputFile::WriteSome(const uint8_t* data, size_t len, int* error) {
  int n = _write(fd_, data, static_cast<unsigned>(len));
  if (n < 0) *error = errno;
  return n;
}

bool OutputFile::Commit(std::string* error) {
  if (!replacing_) {
    if (owned_ && fd_ >= 0) _close(fd_);
    fd_ = -1;
    return true;
  }
  int code = 0;
  DWORD system = 0;
  // The finished file's name while the delete-on-close one goes: it replaces OUT below.
  const std::string kept = temporary_ + "-done";
  int fd = DisarmStopRemoval();  // Ctrl-C leaves it to us from here
  if (fd >= 0 && _commit(fd) != 0) code = errno;
  if (code == 0 && unnamed_ && !CreateHardLinkA(kept.c_str(), temporary_.c_str(), nullptr))
    system = GetLastError();
  if (fd >= 0 && _close(fd) != 0 && code == 0 && system == 0) code = errno;
  fd_ = -1;
  const std::string& finished = unnamed_ ? kept : temporary_;
  if (code == 0 && system == 0 &&
      !MoveFileExA(finished.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    system = GetLastError();
  }
  if (code != 0 || system != 0) {
    *error = "cannot write " + name_ + ": " +
             (code != 0 ? std::strerror(code) : SystemErrorText(system));
    if (unnamed_) DeleteFileA(kept.c_str());
    DeleteFileA(temporary_.c_str());
    temporary_.clear();
    replacing_ = false;
    return false;
  }
  temporary_.clear();
  replacing_ = false;
  return true;
}
