// The library's standard output, collected around its calls (tools/library_call.h) so that
// its diagnostic lines never mix into the tool's output. tools/posix/library_output.cpp and
// tools/win32/library_output.cpp move the descriptor.
#pragma once
#include <string>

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
