// The request table of docs/formats.md against the one the code is built from
// (platform/port_requests.h): the same codes, each once, with the same input and output sizes,
// the same width and direction, and the service's own codes marked as such. A request added to
// one table and not the other fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/port_requests.h"

namespace {

struct DocumentedRequest {
  std::string what;    // the Request column
  std::string input;   // the Input column
  std::string output;  // the Output column
  int line = 0;
};

// The cells of a table row, split at the pipes that are not escaped ("\|" stays in a cell).
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      const size_t first = cell.find_first_not_of(' ');
      const size_t last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// The table under the header "| Code | Request | Input | Output |", by code.
std::map<uint32_t, DocumentedRequest> DocumentedTable() {
  const std::string path = std::string(QUOR_SOURCE_DIR) + "/docs/formats.md";
  std::ifstream file(path);
  EXPECT_TRUE(file) << "cannot read " << path;
  std::map<uint32_t, DocumentedRequest> table;
  const std::regex code(R"(^`([0-9A-F]{8})`$)");
  std::string line;
  int number = 0;
  bool inTable = false;
  while (std::getline(file, line)) {
    ++number;
    if (!inTable) {
      inTable = line == "| Code | Request | Input | Output |";
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    const std::vector<std::string> cells = Cells(line);
    std::smatch m;
    if (cells.size() != 4 || !std::regex_match(cells[0], m, code)) {
      ADD_FAILURE() << "formats.md:" << number << ": not a row of code, request, input, output";
      continue;
    }
    const uint32_t value = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    EXPECT_EQ(table.count(value), 0u) << "formats.md:" << number << ": " << m[1] << " again";
    table[value] = {cells[1], cells[2], cells[3], number};
  }
  EXPECT_TRUE(inTable) << "formats.md has no table of request codes";
  return table;
}

// Bytes of an Input cell: "none", or fields each with its size first in parentheses
// ("port (4, LE), value (2, LE)").
uint32_t InputBytes(const std::string& text) {
  if (text == "none") return 0;
  const std::regex field(R"(\((\d+)[,)])");
  uint32_t bytes = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), field);
       it != std::sregex_iterator(); ++it) {
    bytes += static_cast<uint32_t>(std::stoul((*it)[1]));
  }
  return bytes;
}

// Bytes of an Output cell: "none…" or "N byte(s)…"; -1 for anything else.
long OutputBytes(const std::string& text) {
  if (text.rfind("none", 0) == 0) return 0;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(^(\d+) bytes?\b)"))) return std::stol(m[1]);
  return -1;
}

// The width a Request cell names ("byte", "word", "double word"), 0 when it names none.
uint32_t NamedWidth(const std::string& what) {
  std::smatch m;
  if (!std::regex_search(what, m, std::regex(R"(\b(double word|word|byte)\b)"))) return 0;
  return m[1] == "byte" ? 1 : m[1] == "word" ? 2 : 4;
}

// The direction a Request cell names: a read ("read", "in"), a write ("write", "out"), or none.
int NamedDirection(const std::string& what) {
  const bool reads = std::regex_search(what, std::regex(R"(\b(read|in)\b)"));
  const bool writes = std::regex_search(what, std::regex(R"(\b(write|out)\b)"));
  if (reads == writes) return reads ? -1 : KVT_NO_PORT;
  return reads ? KVT_READS : KVT_WRITES;
}

std::string Hex(uint32_t code) {
  std::ostringstream text;
  text << std::hex << std::uppercase << code;
  return text.str();
}

TEST(RequestTable, TheDocumentedTableIsTheCodesTable) {
  const std::map<uint32_t, DocumentedRequest> documented = DocumentedTable();
  ASSERT_FALSE(documented.empty());
  for (const DeviceRequest& request : DeviceRequestTable) {
    SCOPED_TRACE("code " + Hex(request.code));
    const auto it = documented.find(request.code);
    if (it == documented.end()) {
      ADD_FAILURE() << "missing from the table in docs/formats.md";
      continue;
    }
    const DocumentedRequest& row = it->second;
    SCOPED_TRACE("formats.md:" + std::to_string(row.line) + ": " + row.what);
    EXPECT_EQ(InputBytes(row.input), request.inLen) << row.input;
    EXPECT_EQ(OutputBytes(row.output), static_cast<long>(request.outLen)) << row.output;
    EXPECT_EQ(NamedWidth(row.what), request.width);
    EXPECT_EQ(NamedDirection(row.what), request.direction);
    const bool markedOwn = row.what.find("(the service's own code)") != std::string::npos;
    EXPECT_EQ(markedOwn, !request.byDriver()) << "the service's own codes, and only they, say so";
  }
  for (const auto& [code, row] : documented) {
    EXPECT_NE(FindDeviceRequest(code), nullptr)
        << "formats.md:" << row.line << ": " << Hex(code) << " is no request of the code's table";
  }
}

}  // namespace
