// The tools' table of code texts against the public header's QUOR_ return codes: every code an
// application can see has exactly one text, and the table holds no code the header lacks.
#include "tools/code_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

// Name and number of every return-code constant of the public header, read from its text so
// that a code added there is seen here without an edit of this test.
std::map<std::string, long> HeaderCodes() {
  const std::string path = std::string(QUOR_SOURCE_DIR) + "/quorcryptapiv21/quorcryptapiv21.h";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const std::regex define(R"(^\s*#\s*define\s+(QUOR_(OK|ERR_[A-Z0-9_]+))\s+(-?[0-9]+)\s*$)");
  std::map<std::string, long> codes;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, define)) codes[m[1]] = std::stol(m[3]);
  }
  return codes;
}

TEST(CodeTexts, EveryPublicCodeHasOneTextAndEveryTextOnePublicCode) {
  const auto codes = HeaderCodes();
  // The reader sees the constants as the compiler does.
  ASSERT_EQ(codes.count("QUOR_OK"), 1u);
  EXPECT_EQ(codes.at("QUOR_OK"), QUOR_OK);
  ASSERT_EQ(codes.count("QUOR_ERR_TOKEN"), 1u);
  EXPECT_EQ(codes.at("QUOR_ERR_TOKEN"), QUOR_ERR_TOKEN);

  std::set<long> numbers;
  for (const auto& [name, value] : codes) {
    EXPECT_TRUE(numbers.insert(value).second) << name << " shares its number with another code";
    int entries = 0;
    for (const QuorCodeText& entry : QuorCodeTexts) {
      if (entry.code == value) {
        ++entries;
        EXPECT_GT(std::strlen(entry.text), 0u) << name;
      }
    }
    EXPECT_EQ(entries, 1) << name << " (" << value << ") needs exactly one text";
    EXPECT_STRNE(QuorCodeMeaning(static_cast<int32_t>(value)), "unknown code") << name;
  }
  for (const QuorCodeText& entry : QuorCodeTexts) {
    EXPECT_EQ(numbers.count(entry.code), 1u)
        << "text for " << entry.code << " (\"" << entry.text << "\") names no public code";
  }
  // A number the library never returns to an application.
  EXPECT_STREQ(QuorCodeMeaning(-1), "unknown code");
}

}  // namespace
