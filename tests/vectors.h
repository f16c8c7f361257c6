// Reader for the known-answer files in tests/vectors: records of name=value lines separated by
// blank lines, '#' lines are comments. Shared by every table-driven test.
#pragma once
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hex.h"

namespace vectors {

struct Record {
  std::map<std::string, std::string> fields;
  int line = 0;  // first line of the record, for failure messages

  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  // The reference points into the map, so it is valid only while the record lives and the field
  // stays.
  const std::string& Get(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end())
      throw std::runtime_error("record at line " + std::to_string(line) + " lacks " + key);
    return it->second;
  }
  // Returns a copy, so a temporary passed as the fallback cannot leave the caller with a dangling
  // reference.
  std::string GetOr(const std::string& key, const std::string& fallback) const {
    auto it = fields.find(key);
    return it == fields.end() ? fallback : it->second;
  }
};

inline std::string Path(const std::string& name) {
  return std::string(QUOR_VECTOR_DIR) + "/" + name;
}

inline std::vector<Record> Load(const std::string& name) {
  std::ifstream in(Path(name));
  if (!in) throw std::runtime_error("cannot read vector file " + Path(name));
  std::vector<Record> records;
  Record current;
  std::string line;
  int number = 0;
  // Ends a record. Runs of blank lines and blocks holding only comments have no fields, so they
  // add no empty records.
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = Record();
  };
  while (std::getline(in, line)) {
    ++number;
    // Without this, a blank line in a CRLF file would read as "\r" and would not end its record.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    // Splits at the first '=', so "a=b=c" gives a the value "b=c". Spaces are kept, and a repeated
    // name keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Must come before the insertion below, since an empty map is what marks the first field.
    if (current.fields.empty()) current.line = number;
    current.fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last record may end at the end of the file with no blank line after it.
  flush();
  return records;
}

inline std::vector<uint8_t> Hex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex length: " + text);
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t len) { return HexString(data, len); }
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  // Binary mode keeps Windows from translating line ends in the bytes read.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

}  // namespace vectors
