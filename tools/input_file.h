// IN of the tool's commands: a file or standard input, read whole or in pieces. The reading
// loops are tools/input_file.cpp; opening and the system's reads are tools/posix/input_file.cpp
// and tools/win32/input_file.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Progress;

// Identity of an open file, to tell when OUT would overwrite IN.
struct FileIdentity {
  bool regular = false;  // only regular files are compared
  uint64_t device = 0;
  uint64_t inode = 0;
  bool Same(const FileIdentity& other) const {
    return regular && other.regular && device == other.device && inode == other.inode;
  }
};

// IN: a path, or standard input for null or "-".
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Open(const char* path, std::string* error);
  // Reads everything; refuses more than `limit` bytes.
  bool ReadAll(std::vector<uint8_t>* data, uint64_t limit, Progress* progress, std::string* error);
  // Reads until `len` bytes or the end; *got receives the count (less than `len` only at the
  // end).
  bool ReadUpTo(uint8_t* data, size_t len, size_t* got, std::string* error);
  const FileIdentity& identity() const { return identity_; }
  const std::string& name() const { return name_; }
  // Size when known in advance (regular files), else 0.
  uint64_t size() const { return size_; }
  bool IsTerminal() const;

 private:
  // One read of at most `len` bytes: the count, 0 at the end, or -1 with the system's error.
  long ReadSome(uint8_t* data, size_t len, int* error);

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  uint64_t size_ = 0;
  FileIdentity identity_;
};
