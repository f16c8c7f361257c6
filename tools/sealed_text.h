// Sealed texts as people handle them: white space dropped, the shape checked so that a failed
// open can say what is wrong, and lines wrapped for mail. Nothing here knows a key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Drops every ASCII white-space byte (space, tab, line feed, vertical tab, form feed, carriage
// return) in place and returns how many were dropped. The library takes the text exactly, so the
// tool does this before it hands the text over.
size_t DropAsciiWhitespace(std::vector<uint8_t>* text);

// What is wrong with a text, before any key is tried. A text whose shape is not Ok can never
// open: every check here is one the library makes too, or (TooShort) one that no output of
// sealing fails.
struct TextShape {
  enum Kind {
    Ok,
    Empty,           // nothing but white space
    BadLength,       // length not a multiple of 4
    BadCharacter,    // a byte outside the Base64 alphabet; `offset` is its place in the input
    BadPadding,      // '=' anywhere but the last two places of the last group
    NotWholeBlocks,  // decodes to a length that is not a multiple of 8
    TooShort,        // decodes to fewer bytes than the smallest sealed message
  };
  Kind kind = Ok;
  size_t offset = 0;   // BadCharacter, BadPadding: offset of the byte
  uint8_t byte = 0;    // BadCharacter: the byte
  size_t length = 0;   // characters without white space
  size_t decoded = 0;  // bytes the text decodes to (Ok, NotWholeBlocks, TooShort)
};

// Smallest sealed message: 16-byte token, the 8-byte zlib stream of nothing, the end marker and
// 7 zero bytes.
constexpr size_t SmallestSealedBlock = 32;

// Checks `text` as given by the user (white space allowed anywhere); offsets count in it.
TextShape CheckSealedText(const uint8_t* text, size_t len);

// One line saying what is wrong, for "not a sealed text: ...". Empty for Ok.
std::string DescribeShape(const TextShape& shape);

// `text` cut into lines of `width` characters, each line ended with a line feed.
std::vector<uint8_t> WrapLines(const uint8_t* text, size_t len, size_t width);
