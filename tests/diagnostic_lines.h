// Counting the library's diagnostic lines in captured standard output.
#pragma once
#include <string>

// Lines "\nError in File:<name>,Line:" in `out` whose file name begins with `file`: a source file
// ("cardapi/stream.cpp") or a directory ("cardapi/", every site of the card layer).
inline int DiagnosticLines(const std::string& out, const std::string& file = "cardapi/") {
  const std::string head = "\nError in File:" + file;
  int n = 0;
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t end = out.find(",Line:", at + head.size());
    if (end != std::string::npos && out.find('\n', at + 1) > end) ++n;
  }
  return n;
}
