// The tool's reading of sealed texts: its shape check never refuses what the library's decoder
// accepts, agrees with it on the decoded length, and white space and wrapping round-trip.
#include "tools/sealed_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"

namespace {

TextShape Check(const std::string& text) {
  return CheckSealedText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(SealedText, ShapeOfHandMadeTexts) {
  const std::string block32 = std::string(43, 'A') + "=";  // 32 zero bytes, Base64
  struct Case {
    std::string text;
    TextShape::Kind kind;
    size_t offset;  // BadCharacter and BadPadding
  };
  const std::vector<Case> cases = {
      {block32, TextShape::Ok, 0},
      {" \t\r\n" + block32.substr(0, 20) + "\r\n" + block32.substr(20) + "\n", TextShape::Ok, 0},
      {"", TextShape::Empty, 0},
      {" \n\t", TextShape::Empty, 0},
      {block32.substr(1), TextShape::BadLength, 0},
      {block32 + "*", TextShape::BadCharacter, 44},
      {"AB\nC-" + block32, TextShape::BadCharacter, 4},
      {std::string("AAAA\x80", 5), TextShape::BadCharacter, 4},
      {"AA=A" + block32, TextShape::BadPadding, 2},
      {std::string(20, 'A') + "AA=A", TextShape::TooShort,
       0},  // '=' third: 1 byte in the last group
      {std::string(36, 'A') + "AAA=", TextShape::NotWholeBlocks, 0},
      {std::string(40, 'A') + "A=AA", TextShape::BadPadding, 41},
      {std::string(32, 'A'), TextShape::TooShort, 0},  // 24 bytes: no sealed message is that short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TextShape shape = Check(c.text);
    EXPECT_EQ(shape.kind, c.kind);
    if (c.kind == TextShape::BadCharacter || c.kind == TextShape::BadPadding) {
      EXPECT_EQ(shape.offset, c.offset);
    }
    EXPECT_EQ(DescribeShape(shape).empty(), c.kind == TextShape::Ok);
  }
  EXPECT_EQ(Check(block32).decoded, 32u);
}

// Random texts near the Base64 alphabet: wherever the decoder accepts the text, the shape check
// gives the same length and refuses only lengths no sealed message has; wherever the decoder
// refuses it, so does the shape check.
TEST(SealedText, ShapeAgreesWithTheDecoder) {
  std::mt19937 rng(7);
  const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 20000; ++round) {
    size_t len = rng() % 60;
    std::string text;
    for (size_t i = 0; i < len; ++i) {
      uint32_t r = rng() % 100;
      text += r < 90 ? pool[rng() % 64] : r < 97 ? '=' : static_cast<char>(rng() % 256);
    }
    SCOPED_TRACE(text);
    std::vector<uint8_t> exact(text.begin(), text.end());
    DropAsciiWhitespace(&exact);
    std::vector<uint8_t> out(exact.size() + 3);
    int outLen = -1;
    int rc = Base64Decode(out.data(), &outLen, reinterpret_cast<const char*>(exact.data()),
                          static_cast<uint32_t>(exact.size()));
    TextShape shape = Check(text);
    bool shapeDecodes = shape.kind == TextShape::Ok || shape.kind == TextShape::NotWholeBlocks ||
                        shape.kind == TextShape::TooShort;
    if (exact.empty()) {
      EXPECT_EQ(shape.kind, TextShape::Empty);
      continue;
    }
    EXPECT_EQ(rc == 0, shapeDecodes);
    if (rc == 0) {
      EXPECT_EQ(shape.decoded, static_cast<size_t>(outLen));
      EXPECT_EQ(shape.kind == TextShape::Ok, outLen % 8 == 0 && outLen >= 32);
    }
  }
}

TEST(SealedText, WhiteSpaceIsDroppedAndLinesWrap) {
  const std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
  for (size_t width : {1u, 7u, 16u, 32u, 100u}) {
    std::vector<uint8_t> wrapped =
        WrapLines(reinterpret_cast<const uint8_t*>(text.data()), text.size(), width);
    std::string lines(wrapped.begin(), wrapped.end());
    EXPECT_EQ(lines.back(), '\n');
    for (size_t at = 0, line; at < lines.size(); at = line + 1) {
      line = lines.find('\n', at);
      EXPECT_LE(line - at, width);
    }
    lines.insert(0, "\r\n\t \v\f");
    std::vector<uint8_t> back(lines.begin(), lines.end());
    EXPECT_EQ(DropAsciiWhitespace(&back), lines.size() - text.size());
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
}

}  // namespace
