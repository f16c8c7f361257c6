// The tools' tables of code texts against the codes: every code of the public header and every
// code of the card layer has exactly one text, and the tables hold no code that neither has.
#include "tools/code_texts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

using namespace cardapi;  // the card layer's codes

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

TEST(CodeTexts, EveryCardLayerCodeHasOneTextInTheTableOfItsInterface) {
  // The card layer's visible codes are exactly the public header's.
  std::set<long> headerNumbers, visibleNumbers;
  for (const auto& [name, value] : HeaderCodes()) headerNumbers.insert(value);
  for (const QuorCodeEntry& entry : QuorCodeList) {
    if (entry.visible) visibleNumbers.insert(entry.code);
  }
  EXPECT_EQ(visibleNumbers, headerNumbers);

  std::set<int32_t> numbers;
  for (const QuorCodeEntry& entry : QuorCodeList) {
    SCOPED_TRACE(entry.name);
    EXPECT_TRUE(numbers.insert(entry.code).second) << "shares its number with another code";
    int pub = 0, card = 0;
    for (const QuorCodeText& text : QuorCodeTexts) pub += text.code == entry.code;
    for (const QuorCodeText& text : CardLayerCodeTexts) card += text.code == entry.code;
    if (entry.code < 0) {
      // The key cache's own codes never leave the library; the cache tool words them itself.
      EXPECT_EQ(pub + card, 0);
      EXPECT_STREQ(ToolCodeMeaning(entry.code), "unknown code");
    } else {
      EXPECT_EQ(pub, entry.visible ? 1 : 0);
      EXPECT_EQ(card, entry.visible ? 0 : 1);
      EXPECT_STRNE(ToolCodeMeaning(entry.code), "unknown code");
    }
  }
  for (const QuorCodeText& text : CardLayerCodeTexts) {
    EXPECT_EQ(numbers.count(text.code), 1u) << "text for " << text.code << " names no code";
  }
}

}  // namespace
