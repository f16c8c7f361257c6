// OUT of the tool's commands. The writing loop is tools/output_file.cpp; opening, replacing and
// the system's writes are tools/posix/output_file.cpp and tools/win32/output_file.cpp, and the
// removal of a temporary file on a stop signal is tools/posix/stop_signals.* and
// tools/win32/stop_signals.*.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/input_file.h"

class Progress;

// OUT. A regular file (or a new one) is written to a file that no name shows (O_TMPFILE on
// Linux, a file the system deletes on close on Windows) and that takes OUT's place only at
// Commit, keeping the old file's mode; a failure, a stop signal or a killed process leaves
// nothing. Where the file system has no such files, a named temporary file beside OUT is used,
// removed on failure and on SIGINT, SIGTERM and SIGHUP (Ctrl-C on Windows). Standard output
// ("-" or null), devices, FIFOs, sockets and /dev/fd/N are written through as they are.
// POSIX: a symbolic link at OUT is followed only where the system follows one (in a sticky
// directory that everyone may write, only a link of the caller or of the directory's owner); the
// directory of the file it names is opened and kept, the file is checked there (the caller may
// write it) and replaced in that same directory, so nothing can be swapped in between; a dangling
// link, or one whose target's directory cannot be entered, is refused.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes an uncommitted temporary file
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Refuses an OUT that is the same file as IN, through any link.
  bool Open(const char* path, const InputFile& input, std::string* error);
  bool Write(const uint8_t* data, size_t len, Progress* progress, std::string* error);
  bool Commit(std::string* error);
  bool IsTerminal() const;
  const std::string& name() const { return name_; }

 private:
  void Discard();
  // One write of at most `len` bytes: the count, or -1 with the system's error.
  long WriteSome(const uint8_t* data, size_t len, int* error);
  // Puts the finished unnamed file at `target_`: 0, or the system's error.
  int LinkInPlace();

  int fd_ = -1;
  bool owned_ = false;
  bool replacing_ = false;  // a temporary file renamed over `target_` at Commit
  bool unnamed_ = false;    // the system drops that file by itself unless Commit keeps it
  std::string name_;
  std::string target_;  // the file replaced at Commit (for messages and a named temporary)
  std::string temporary_;
  int directory_ = -1;  // POSIX: the directory that holds `target_`, kept from Open to Commit
  std::string base_;    // POSIX: `target_`'s name in `directory_`
};
