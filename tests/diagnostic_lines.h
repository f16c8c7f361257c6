// Counting the library's diagnostic lines in captured standard output.
#pragma once
#include <string>

// Lines "\nError in File:<file>,Line:" in `out`; `file` is the source file the sites name.
inline int DiagnosticLines(const std::string& out,
                           const std::string& file = "cardapi/cardapi.cpp") {
  const std::string line = "\nError in File:" + file + ",Line:";
  int n = 0;
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  return n;
}
