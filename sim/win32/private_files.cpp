// Windows: owner-only files through a protected access list naming the user the process runs
// as, checked on reading by the file's access list; random bytes from the system's generator.
#include <windows.h>
// Below windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdio>
#include <string>

#include "platform/exit_codes.h"
#include "sim/kvtcard.h"
#include "sim/private_files.h"

namespace {

void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
      errno = EACCES;
      break;
    default:
      errno = EIO;
  }
}

// The text form of the SID of the user the process runs as; empty on failure.
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  union {
    TOKEN_USER user;
    char bytes[256];
  } info;
  DWORD size = 0;
  std::string text;
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, &info, sizeof info, &size) &&
      ConvertSidToStringSidA(info.user.User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) {
  union {
    SID sid;
    char bytes[SECURITY_MAX_SID_SIZE];
  } known;
  DWORD size = sizeof known;
  return CreateWellKnownSid(type, nullptr, &known, &size) && EqualSid(sid, &known);
}

}  // namespace

int CreatePrivateFile(const char* path) {
  const std::string user = CurrentUserSid();
  if (user.empty()) {
    errno = EACCES;
    return -1;
  }
  // Protected: nothing is inherited from the directory; full access for the user alone.
  const std::string sddl = "D:P(A;;FA;;;" + user + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    errno = EACCES;
    return -1;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrno(error);
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(file);
  return fd;
}

int OpenForReading(const char* path, bool) { return _open(path, _O_RDONLY | _O_BINARY); }

const char* PrivateFileProblem(int, const char* path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "its access list cannot be read";
  }
  const char* problem = nullptr;
  if (dacl == nullptr) {
    problem = "it has no access list, so everyone may read it, and it holds private keys";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && problem == nullptr; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
        problem = "its access list cannot be read";
      } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!EqualSid(sid, owner) && !SidIs(sid, WinLocalSystemSid) &&
            !SidIs(sid, WinBuiltinAdministratorsSid)) {
          problem =
              "others may read it and it holds private keys; give its owner alone access if no "
              "one else has read it";
        }
      }
    }
  }
  LocalFree(descriptor);
  return problem;
}

bool SyncFile(int fd) { return _commit(fd) == 0; }

int LinkNewName(const char* from, const char* to) {
  if (CreateHardLinkA(to, from, nullptr)) return 0;
  SetErrno(GetLastError());
  return -1;
}

bool PathExists(const char* path) {
  return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ||
         (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND);
}

bool SystemRandom(unsigned char* out, size_t len) {
  return BCryptGenRandom(nullptr, out, static_cast<ULONG>(len), BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
         0;
}

const char* const NullDevice = "NUL";

int RunServe(int, char**) {
  std::fputs(
      "kvtcard serve: not in the Windows build; on Windows the card is reached through its "
      "kernel-mode driver (\\\\.\\KvtDev)\n",
      stderr);
  return ExitUsage;  // a command this build does not have, as an unknown one
}
