// Calls into the library from the tools. The library prints its diagnostic lines on standard
// output; around every call they are collected, so they never mix into the tool's output, and
// shown on standard error only when the user asked for them with --verbose.
#pragma once
#include <cstdint>
#include <string>

#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/library_output.h"

// Whether collected lines are shown (--verbose).
void SetLibraryVerbose(bool verbose);

// Shows what the library printed during one call, on standard error with --verbose only.
void ShowLibraryLines(const std::string& text);

// Runs one library call with its standard output collected.
template <typename Call>
int32_t Library(Call call) {
  int32_t rc;
  std::string lines;
  {
    LibraryOutput collect;
    rc = call();
    lines = collect.Collected();
  }
  ShowLibraryLines(lines);
  return rc;
}

// A card opened with one of its key sets; closed when it goes.
struct Card {
  char handle[QUOR_HANDLE_SIZE] = {};
  int set = 1;
  bool open = false;
  ~Card();
  int32_t Open(int which);
};

// Why the card could not be opened, in words; for the device, with the socket tried, the
// system's error and the variable that names it.
std::string CardOpenFailure(int set, int32_t rc);
