// What the POSIX input and output files share: a file's identity and the text of a failed call.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tools/input_file.h"

inline FileIdentity FileIdentityOf(const struct stat& st) {
  FileIdentity id;
  id.regular = S_ISREG(st.st_mode);
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

// "`what`: the system's words for `error`".
inline std::string ErrorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}
