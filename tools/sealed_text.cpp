/*
 * Checks the shape of a Base64 text, words what is wrong with it and lays out lines.
 * CheckSealedText stops at the first fault and fills in the fields that DescribeShape needs for
 * that kind. It skips white space with the same test that DropAsciiWhitespace uses, so a verdict
 * on the raw text also holds for the stripped one. The decoded size it works out is what the
 * opener sizes its first buffer from.
 */
#include "tools/sealed_text.h"

#include <cstdio>

namespace {

bool IsAsciiWhitespace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAlphabet(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

size_t DropAsciiWhitespace(std::vector<uint8_t>* text) {
  size_t kept = 0;
  for (uint8_t c : *text) {
    // The write position never passes the read position, so the text can be compacted in place.
    if (!IsAsciiWhitespace(c)) (*text)[kept++] = c;
  }
  size_t dropped = text->size() - kept;
  text->resize(kept);
  return dropped;
}

TextShape CheckSealedText(const uint8_t* text, size_t len) {
  TextShape shape;
  // First pass: characters and their places, counting the text without white space.
  size_t count = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = text[i];
    if (IsAsciiWhitespace(c)) continue;
    if (!IsAlphabet(c) && c != '=') {
      shape.kind = TextShape::BadCharacter;
      shape.offset = i;
      shape.byte = c;
      return shape;
    }
    ++count;
  }
  shape.length = count;
  if (count == 0) {
    shape.kind = TextShape::Empty;
    return shape;
  }
  if (count % 4 != 0) {
    shape.kind = TextShape::BadLength;
    return shape;
  }
  // Second pass: '=' only as the third or fourth character of the last group; after a '=' in
  // third place the fourth may be anything of the alphabet, as the decoder reads it.
  size_t index = 0;
  bool thirdIsPad = false;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = text[i];
    if (IsAsciiWhitespace(c)) continue;
    size_t place = index++;
    if (c != '=') continue;
    // The count is a multiple of 4 here, so the last group is the last four places: 4 to 7 when
    // there are 8 characters.
    bool last = place + 4 >= count;
    size_t inGroup = place % 4;
    bool allowed = last && (inGroup == 2 || inGroup == 3);
    if (inGroup == 2) thirdIsPad = true;
    if (!allowed) {
      shape.kind = TextShape::BadPadding;
      shape.offset = i;
      return shape;
    }
  }
  // Bytes of the last group: 1 with '=' in third place, 2 with '=' in fourth only, else 3.
  size_t lastBytes = 3;
  // A '=' in an earlier group has already returned BadPadding, so the flag can only come from the
  // last group.
  if (thirdIsPad) {
    lastBytes = 1;
  } else {
    // Walks back over trailing white space to the last real character, which exists because the
    // count is not 0.
    for (size_t i = len; i-- > 0;) {
      if (IsAsciiWhitespace(text[i])) continue;
      if (text[i] == '=') lastBytes = 2;
      break;
    }
  }
  // For 44 characters ending in one '=' this is 3 * 10 + 2 = 32 bytes, the smallest size accepted.
  // 40 characters without padding give 30, not whole blocks, and 32 give 24, too short.
  shape.decoded = 3 * (count / 4 - 1) + lastBytes;
  if (shape.decoded % 8 != 0) {
    shape.kind = TextShape::NotWholeBlocks;
  } else if (shape.decoded < SmallestSealedBlock) {
    shape.kind = TextShape::TooShort;
  }
  return shape;
}

std::string DescribeShape(const TextShape& shape) {
  static const char damaged[] = "it is cut short or has characters added";
  char line[200];
  switch (shape.kind) {
    case TextShape::Ok:
      return "";
    case TextShape::Empty:
      return "the input is empty";
    case TextShape::BadLength:
      std::snprintf(line, sizeof line,
                    "it has %zu characters (white space not counted), not a multiple of 4: %s",
                    shape.length, damaged);
      return line;
    case TextShape::BadCharacter:
      // Other bytes are shown in hex, so that control characters do not reach the terminal.
      if (shape.byte >= 0x21 && shape.byte < 0x7f) {
        std::snprintf(line, sizeof line, "the character '%c' at offset %zu is not Base64",
                      static_cast<char>(shape.byte), shape.offset);
      } else {
        std::snprintf(line, sizeof line, "the byte 0x%02x at offset %zu is not Base64",
                      static_cast<unsigned>(shape.byte), shape.offset);
      }
      return line;
    case TextShape::BadPadding:
      std::snprintf(line, sizeof line,
                    "'=' at offset %zu: only the end of the text may hold '=' padding",
                    shape.offset);
      return line;
    case TextShape::NotWholeBlocks:
      std::snprintf(line, sizeof line, "it decodes to %zu bytes, not whole 8-byte blocks: %s",
                    shape.decoded, damaged);
      return line;
    case TextShape::TooShort:
      std::snprintf(line, sizeof line,
                    "it decodes to %zu bytes; the smallest sealed message has %zu", shape.decoded,
                    SmallestSealedBlock);
      return line;
  }
  return "";
}

std::vector<uint8_t> WrapLines(const uint8_t* text, size_t len, size_t width) {
  std::vector<uint8_t> out;
  if (width == 0) width = len;
  // Room for the line feeds: 10 characters at width 4 make lines of 4, 4 and 2, so 13 bytes. A
  // width still 0 means an empty text, and must not be divided by.
  out.reserve(len + (width == 0 ? 0 : len / width + 1));
  for (size_t at = 0; at < len; at += width) {
    size_t take = len - at < width ? len - at : width;
    out.insert(out.end(), text + at, text + at + take);
    out.push_back('\n');
  }
  return out;
}
