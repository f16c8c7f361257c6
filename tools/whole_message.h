// Sealing and opening one whole message through the library's message functions, as
// `quorcrypt seal`, `open` and `info` do: the plaintext's room found by trying, and the words
// for a failed open.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/library_call.h"
#include "tools/page_buffer.h"
#include "tools/progress.h"
#include "tools/sealed_text.h"

// Seals `plain` with the card's key set into *sealed (no line end); the library's code.
int32_t Seal(Card& card, const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed);

struct Opened {
  enum Kind { Ok, NotSealedText, NoMessage, TooLarge, NoMemory, Code };
  Kind kind = Ok;
  int32_t code = 0;
  std::unique_ptr<PageBuffer> plain;  // the plaintext is its first `plainLen` bytes
  size_t plainLen = 0;
  uint8_t token[QUOR_TOKEN_SIZE] = {};
};

// Largest capacity handed to the library, the largest count it takes: opening sizes its work
// buffers from the text, not from the capacity.
constexpr uint64_t MaxCapacity = 0x7fffffffu;

// Opens `text` (white space already dropped; `shape` checked on it). The plaintext length is
// not in the text, so the capacity starts at four times the text and grows eight-fold, but only
// while the library has filled the whole plaintext buffer: a text that fails before its
// plaintext fills the buffer (wrong key, damage, a text cut short) fails for good, so a failed
// open costs no more than the text and what it really deciphers to.
Opened OpenText(Card& card, const std::vector<uint8_t>& text, const TextShape& shape,
                Progress* progress);

// Why `opened` failed, in words ("" when it did not).
std::string OpenFailure(const Opened& opened, const TextShape& shape, int set);
