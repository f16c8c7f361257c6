// Sealing and opening one whole message through the library (see tools/whole_message.h).
#include "tools/whole_message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/code_texts.h"

int32_t Seal(Card& card, const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed) {
  sealed->resize(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  int32_t rc = Library([&] {
    return (card.set == 2 ? N_QuorEncryptMessageV21 : QuorEncryptMessageV21)(
        card.handle, plain.data(), static_cast<int32_t>(plain.size()),
        reinterpret_cast<char*>(sealed->data()), &sealedLen);
  });
  sealed->resize(rc == QUOR_OK ? static_cast<size_t>(sealedLen) : 0);
  return rc;
}

Opened OpenText(Card& card, const std::vector<uint8_t>& text, const TextShape& shape,
                Progress* progress) {
  Opened result;
  const uint64_t decoded = shape.decoded;
  // Deflate expands at most 1032-fold; zlib's stream starts 16 bytes into the block.
  uint64_t limit = decoded * 1032 + 1024;
  if (limit > MaxCapacity) limit = MaxCapacity;
  uint64_t capacity = decoded * 4 < 65536 ? 65536 : decoded * 4;
  if (capacity > limit) capacity = limit;
  for (int attempt = 1;; ++attempt) {
    progress->Step("opening " + std::to_string(text.size() >> 20) + " MiB of sealed text (room " +
                       "for " + std::to_string(capacity >> 20) + " MiB of plaintext)",
                   text.size());
    auto buffer = std::make_unique<PageBuffer>(static_cast<size_t>(capacity));
    PageBuffer& plain = *buffer;
    if (!plain.ok()) {
      result.kind = Opened::NoMemory;
      result.code = static_cast<int32_t>(capacity >> 20);
      return result;
    }
    uint8_t* last = plain.data() + capacity - 1;
    int32_t rc = 0;
    int32_t plainLen = 0;
    bool filled = false;
    // The last byte tells whether zlib filled the buffer: it is written only then (and, when
    // the check fails, wiped to zero by the library). A sentinel still in place means the buffer
    // was not filled; a plaintext whose byte there is the sentinel itself is told apart by a
    // second try with the other.
    for (uint8_t sentinel : {uint8_t{0xff}, uint8_t{0x00}}) {
      *last = sentinel;
      plainLen = static_cast<int32_t>(capacity);
      int32_t tokenLen = 0;
      rc = Library([&] {
        return (card.set == 2 ? N_QuorDecryptMessageV21 : QuorDecryptMessageV21)(
            card.handle, reinterpret_cast<const char*>(text.data()),
            static_cast<int32_t>(text.size()), plain.data(), &plainLen, result.token, &tokenLen);
      });
      if (rc != QUOR_ERR_SEALED_TEXT || shape.kind != TextShape::Ok) break;
      if (*last != sentinel) {
        filled = true;
        break;
      }
    }
    if (rc == QUOR_OK) {
      result.plain = std::move(buffer);
      result.plainLen = static_cast<size_t>(plainLen);
      return result;
    }
    if (rc != QUOR_ERR_SEALED_TEXT) {
      result.kind = rc == QUOR_ERR_ALLOC ? Opened::NoMemory : Opened::Code;
      result.code = rc == QUOR_ERR_ALLOC ? static_cast<int32_t>(capacity >> 20) : rc;
      return result;
    }
    if (shape.kind != TextShape::Ok) {
      result.kind = Opened::NotSealedText;
      return result;
    }
    if (!filled) {
      result.kind = Opened::NoMessage;
      return result;
    }
    if (capacity >= limit) {
      result.kind = Opened::TooLarge;
      return result;
    }
    capacity = capacity * 8 < limit ? capacity * 8 : limit;
  }
}

std::string OpenFailure(const Opened& opened, const TextShape& shape, int set) {
  switch (opened.kind) {
    case Opened::Ok:
      return "";
    case Opened::NotSealedText:
      return "not a sealed text: " + DescribeShape(shape);
    case Opened::NoMessage:
      return "the text deciphers to no valid message with key set " + std::to_string(set) +
             " of this card: it was sealed with the other key set or by a card of another "
             "group, or it is damaged";
    case Opened::TooLarge:
      return "the plaintext would be larger than " + std::to_string(MaxCapacity >> 20) +
             " MiB, more than one message can hold";
    case Opened::NoMemory:
      return "not enough memory to open the text (wanted room for " + std::to_string(opened.code) +
             " MiB of plaintext)";
    case Opened::Code:
      return std::string("the library refused to open the text: ") + QuorCodeMeaning(opened.code) +
             " (code " + std::to_string(opened.code) + ")";
  }
  return "";
}
