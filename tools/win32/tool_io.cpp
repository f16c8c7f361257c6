// The tool's operating-system layer on Windows. Files are opened in binary mode (the C runtime
// would translate line ends and ^Z otherwise), a file is replaced with MoveFileEx (rename does
// not replace), and the port-access device is the driver's "\\.\KvtDev".
#include "tools/tool_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The temporary file that Ctrl-C or closing the console removes; the handler runs in a thread
// of its own, so the name and descriptor are set before the file can hold anything. A file made
// with FILE_FLAG_DELETE_ON_CLOSE goes with its handle, also when the process is killed; the name
// is deleted as well for a file made without it.
char g_temporary[MAX_PATH * 2];
volatile LONG g_temporaryFd = -1;

BOOL WINAPI OnConsoleStop(DWORD) {
  LONG fd = InterlockedExchange(&g_temporaryFd, -1);
  if (fd >= 0) {
    _close(static_cast<int>(fd));
    DeleteFileA(g_temporary);
  }
  return FALSE;  // the default handler ends the process
}

std::string Error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string SystemError(DWORD code) {
  char text[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
  return n > 0 ? std::string(text) : "system error " + std::to_string(code);
}

FileIdentity IdentityOfHandle(HANDLE h) {
  FileIdentity id;
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(h, &info)) {
    return id;
  }
  id.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

FileIdentity IdentityOfFd(int fd) {
  return IdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

FileIdentity IdentityOfPath(const char* path) {
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FileIdentity id = IdentityOfHandle(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return id;
}

}  // namespace

bool StandardErrorIsTerminal() { return _isatty(2) != 0; }

// --- InputFile

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) _close(fd_);
}

bool InputFile::Open(const char* path, std::string* error) {
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    fd_ = 0;
    _setmode(0, _O_BINARY);
    name_ = "standard input";
  } else {
    name_ = path;
    fd_ = _open(path, _O_RDONLY | _O_BINARY);
    if (fd_ < 0) {
      *error = Error("cannot open " + name_, errno);
      return false;
    }
    owned_ = true;
  }
  identity_ = IdentityOfFd(fd_);
  struct _stat64 st;
  if (_fstat64(fd_, &st) == 0) {
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
      *error = name_ + " is a directory";
      return false;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFREG) size_ = static_cast<uint64_t>(st.st_size);
  }
  return true;
}

bool InputFile::IsTerminal() const { return fd_ >= 0 && _isatty(fd_) != 0; }

long InputFile::ReadSome(uint8_t* data, size_t len, int* error) {
  int n = _read(fd_, data, len < (1u << 30) ? static_cast<unsigned>(len) : (1u << 30));
  if (n < 0) *error = errno;
  return n;
}

// --- OutputFile

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (replacing_) {
    LONG fd = InterlockedExchange(&g_temporaryFd, -1);
    if (fd >= 0) _close(static_cast<int>(fd));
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
    if (IdentityOfFd(1).Same(input.identity())) {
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
  if (exists && IdentityOfPath(path).Same(input.identity())) {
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
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);
  for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string candidate = target_ + ".quorcrypt-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(attempt);
    if (candidate.size() >= sizeof g_temporary) {
      *error = name_ + ": the path is too long";
      return false;
    }
    std::memcpy(g_temporary, candidate.c_str(), candidate.size() + 1);
    // The system deletes this file when its handle closes, however the process ends. At Commit a
    // second name (a hard link) keeps the finished file, so the file system must have links:
    // where a probe link fails, a plain temporary file is used, which Ctrl-C removes.
    HANDLE h = CreateFileA(g_temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    const std::string probe = candidate + "-link";
    if (CreateHardLinkA(probe.c_str(), g_temporary, nullptr)) {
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
    fd_ = _open(g_temporary, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    *error = "cannot create a file beside " + name_ + ": " + SystemError(GetLastError());
    return false;
  }
  temporary_ = g_temporary;
  InterlockedExchange(&g_temporaryFd, fd_);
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
  LONG fd = InterlockedExchange(&g_temporaryFd, -1);  // Ctrl-C leaves it to us from here
  if (fd >= 0 && _commit(static_cast<int>(fd)) != 0) code = errno;
  if (code == 0 && unnamed_ && !CreateHardLinkA(kept.c_str(), temporary_.c_str(), nullptr))
    system = GetLastError();
  if (fd >= 0 && _close(static_cast<int>(fd)) != 0 && code == 0 && system == 0) code = errno;
  fd_ = -1;
  const std::string& finished = unnamed_ ? kept : temporary_;
  if (code == 0 && system == 0 &&
      !MoveFileExA(finished.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    system = GetLastError();
  }
  if (code != 0 || system != 0) {
    *error =
        "cannot write " + name_ + ": " + (code != 0 ? std::strerror(code) : SystemError(system));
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

// --- LibraryOutput

LibraryOutput::LibraryOutput() {
  std::fflush(stdout);
  saved_ = _dup(1);
  FILE* capture = std::tmpfile();
  if (capture != nullptr) {
    capture_ = _dup(_fileno(capture));
    std::fclose(capture);  // the duplicate keeps the file until it is closed
  }
  if (capture_ < 0) capture_ = _open("NUL", _O_WRONLY | _O_BINARY);
  if (saved_ >= 0 && capture_ >= 0) _dup2(capture_, 1);
}

LibraryOutput::~LibraryOutput() {
  std::fflush(stdout);
  if (saved_ >= 0) {
    if (capture_ >= 0) _dup2(saved_, 1);
    _close(saved_);
  }
  if (capture_ >= 0) _close(capture_);
}

std::string LibraryOutput::Collected() {
  std::fflush(stdout);
  std::string text;
  if (saved_ < 0 || capture_ < 0) return text;
  long end = _lseek(capture_, 0, SEEK_CUR);
  if (end <= 0 || _lseek(capture_, 0, SEEK_SET) != 0) return text;
  char chunk[4096];
  while (static_cast<long>(text.size()) < end) {
    int n = _read(capture_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  _lseek(capture_, end, SEEK_SET);
  return text;
}

// --- PageBuffer

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* p = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  data_ = static_cast<uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

// --- The port-access device

std::string DeviceFailureReason() {
  // The DLL keeps its own record to itself: what opening the device now says is the nearest.
  HANDLE h = CreateFileA("\\\\.\\KvtDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "";
  }
  const DWORD code = GetLastError();
  const std::string head = "cannot open the driver's device \\\\.\\KvtDev: ";
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return head + "no driver installed (" + SystemError(code) + ")";
  if (code == ERROR_ACCESS_DENIED) return head + "access denied";
  return head + SystemError(code);
}

std::string DescribeDeviceFailure() {
  std::string reason = DeviceFailureReason();
  if (reason.empty()) {
    reason =
        "the driver's device \\\\.\\KvtDev opens now, but a request to it failed when the "
        "card was opened";
  }
  return reason + ". Is the port-access driver installed and started?";
}

// The kernel-mode driver has no request that reports its backend.
std::string DescribeCardBackend() { return std::string(); }
