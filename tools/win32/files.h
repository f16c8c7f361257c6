// What the Windows input and output files and device texts share: a file's identity and the
// texts of a failed call. Files are opened in binary mode: the C runtime would translate line
// ends and ^Z otherwise.
#pragma once
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/input_file.h"

// "`what`: the C runtime's words for `error`".
inline std::string ErrorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The system's words for `code`, without the final line end and full stop.
inline std::string SystemErrorText(DWORD code) {
  char text[256] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
  return n > 0 ? std::string(text) : "system error " + std::to_string(code);
}

inline FileIdentity FileIdentityOfHandle(HANDLE h) {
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

inline FileIdentity FileIdentityOfFd(int fd) {
  return FileIdentityOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

inline FileIdentity FileIdentityOfPath(const char* path) {
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  FileIdentity id = FileIdentityOfHandle(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return id;
}
