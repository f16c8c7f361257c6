// What the library's return codes mean, in words for the users of the command-line tools: one
// table for every tool, with an entry for each QUOR_ code of the public header (a test holds the
// two together, so a new code cannot go out without a text).
#pragma once
#include <cstdint>

#include "quorcryptapiv21/quorcryptapiv21.h"

struct QuorCodeText {
  int32_t code;
  const char* text;
};

constexpr QuorCodeText QuorCodeTexts[] = {
    {QUOR_OK, "success"},
    {QUOR_ERR_DEVICE, "the port-access device cannot be opened (is the card or its driver there?)"},
    {QUOR_ERR_SIGNED_TOKEN, "the signed token of the key set cannot be loaded"},
    {QUOR_ERR_KEY_ITEM, "the message key or token key of the key set cannot be loaded"},
    {QUOR_ERR_SEALED_TEXT,
     "the sealed text cannot be opened (malformed, or sealed with another key set)"},
    {QUOR_ERR_HANDLE, "the card handle names no card"},
    {QUOR_ERR_NOT_OPENED, "the card was not opened"},
    {QUOR_ERR_ALLOC, "a work buffer cannot be allocated"},
    {QUOR_ERR_TOKEN, "the card's identity token cannot be obtained"},
};

// The text for `code`; "unknown code" for a number the library does not return.
inline const char* QuorCodeMeaning(int32_t code) {
  for (const QuorCodeText& entry : QuorCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return "unknown code";
}
