// What the command-line tool needs of the operating system: files in and out, terminals,
// signals, the library's standard output, page-backed buffers and the driver service's socket.
// tools/posix/tool_io.cpp and tools/win32/tool_io.cpp implement it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Identity of an open file, to tell when OUT would overwrite IN.
struct FileIdentity {
  bool regular = false;  // only regular files are compared
  uint64_t device = 0;
  uint64_t inode = 0;
  bool Same(const FileIdentity& other) const {
    return regular && other.regular && device == other.device && inode == other.inode;
  }
};

// Reports on standard error how far a long read, write or library call has come, when
// standard error is a terminal and the work is large enough to wait for. Silent otherwise.
class Progress {
 public:
  static constexpr uint64_t Threshold = 4u << 20;
  void Enable(bool on) { enabled_ = on; }
  // `done` of `total` bytes (total 0: unknown) of the step named `what`.
  void Bytes(const char* what, uint64_t done, uint64_t total);
  // A step without a byte count (a library call) on `size` bytes, shown until the next report
  // or Finish.
  void Step(const std::string& what, uint64_t size);
  void Finish();

 private:
  bool enabled_ = false;
  bool shown_ = false;
  uint64_t lastShown_ = 0;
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

// OUT. A regular file (or a new one) is written to a file that no name shows (O_TMPFILE on
// Linux, a file the system deletes on close on Windows) and that takes OUT's place only at
// Commit, keeping the old file's mode; a failure, a stop signal or a killed process leaves
// nothing. Where the file system has no such files, a named temporary file beside OUT is used,
// removed on failure and on SIGINT, SIGTERM and SIGHUP (Ctrl-C on Windows). Standard output
// ("-" or null), devices, FIFOs, sockets and /dev/fd/N are written through as they are.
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
  std::string target_;
  std::string temporary_;
};

bool StandardErrorIsTerminal();

// While alive, the library's standard output (its diagnostic lines) is collected instead of
// reaching the tool's own standard output. One unnamed file serves every collection, so a
// streamed run of many calls costs a few system calls per call.
class LibraryOutput {
 public:
  LibraryOutput();
  ~LibraryOutput();
  LibraryOutput(const LibraryOutput&) = delete;
  LibraryOutput& operator=(const LibraryOutput&) = delete;
  // Everything the library printed so far; the collection goes on.
  std::string Collected();

 private:
  int saved_ = -1;
  int capture_ = -1;
};

// A zero-filled buffer whose pages are taken from the system only where they are written, and
// given back to the system (which clears them) when it goes, so a large capacity that a library
// call does not fill costs no memory.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  bool ok() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Why the card's device failed in this thread's last open or what followed it, in the system's
// words, or "" when nothing says so. POSIX: the card layer's record ("the driver service at
// /run/KvtDev did not answer within 5000 ms"); Windows: what opening \\.\KvtDev again says,
// since the DLL keeps its record to itself.
std::string DeviceFailureReason();

// Why the port-access device could not be opened: the reason, the driver service's socket (or
// device) that was tried, and how to name another.
std::string DescribeDeviceFailure();

// Which card the driver answers for (the simulator's, or one on the PCI bus and where), as the
// driver service reports it; empty when the driver reports nothing.
std::string DescribeCardBackend();
