// What the library's return codes mean, in words for the users of the command-line tools: one
// table for every tool, with an entry for each QUOR_ code of the public header and one for each
// code of the card layer's internal interface (cardapi/card_codes.h) that the tools use (a test
// holds them together, so a new code cannot go out without a text). The key cache's own codes
// (the negative ones) have none here: they never leave the library, and the cache tool words them
// itself.
#pragma once
#include <cstdint>

#include "cardapi/card_codes.h"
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

// Codes of the card layer's internal interface (streaming, personalization, direct-port
// transfers) that the tools use beside the application interface; no application sees them.
constexpr QuorCodeText CardLayerCodeTexts[] = {
    {cardapi::QuorErrHandshake, "the card did not answer the direct-port handshake in time"},
    {cardapi::QuorErrBounds, "the transfer would reach beyond the card's 4096 bytes of memory"},
    {cardapi::QuorErrTooLong, "an input is longer than the operation accepts"},
    {cardapi::QuorErrIdentityLength, "the identity text is longer than 16 characters"},
    {cardapi::QuorErrIdentityVerify,
     "the identity read back from the card differs from the one written"},
    {cardapi::QuorErrKeyVerify, "the key read back from the card differs from the one written"},
    {cardapi::QuorErrCipherLength,
     "the stream is not a whole number of blocks, or too short to hold a token"},
    {cardapi::QuorErrNoEndMarker,
     "the stream has no end pad (cut short, or sealed with another key set)"},
    {cardapi::QuorErrCardWrite, "the port-access driver refused a card memory write"},
};

// The text for a code of either interface.
inline const char* ToolCodeMeaning(int32_t code) {
  for (const QuorCodeText& entry : CardLayerCodeTexts) {
    if (entry.code == code) return entry.text;
  }
  return QuorCodeMeaning(code);
}
