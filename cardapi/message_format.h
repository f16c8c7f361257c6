// The facts of the sealed message formats that the whole-message functions
// (quorcryptapiv21/quorcryptapi.cpp) and the streamed format (cardapi/stream.cpp) share: the
// identity token at the front, the end marker, the cipher block, and the sizes of the buffers
// both work in. Each is defined here once; the asserts tie the derived sizes to their parts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/base64.h"
#include "quorcryptapiv21/quorcryptapiv21.h"

namespace cardapi {

// ---- Both formats ---------------------------------------------------------------------------

// The sender's identity token that opens every sealed block, as the decrypt functions hand it
// out.
constexpr int32_t MessageTokenSize = 16;
static_assert(MessageTokenSize == QUOR_TOKEN_SIZE, "the token is what the public header says");

// IDEA-CBC works on whole 8-byte blocks.
constexpr size_t CipherBlockSize = 8;

// `len` rounded up, and down, to whole cipher blocks.
constexpr size_t WholeBlocksUp(size_t len) {
  return (len + CipherBlockSize - 1) / CipherBlockSize * CipherBlockSize;
}
constexpr size_t WholeBlocksDown(size_t len) { return len / CipherBlockSize * CipherBlockSize; }

// The byte behind the message; zeros fill up to the next whole block.
constexpr uint8_t EndMarker = 0x01;

// ---- Whole messages ---------------------------------------------------------------------------

// What a sealed block adds to the compressed stream: the token, the end marker and the largest
// zero fill.
constexpr size_t BlockOverhead = MessageTokenSize + 1 + (CipherBlockSize - 1);

// zlib's worst-case stream for `len` bytes (compressBound of the zlib the library is built
// with), the first term of QUOR_SEALED_CAPACITY.
constexpr uint64_t ZlibBound(uint64_t len) {
  return len + (len >> 12) + (len >> 14) + (len >> 25) + 13;
}

// The public header's capacity is the text of the largest block; C cannot take it from here,
// so the asserts hold the macro to the block's overhead and the Base64 length.
constexpr bool SealedCapacityMatches(uint32_t len) {
  return QUOR_SEALED_CAPACITY(len) == Base64TextLength(ZlibBound(len) + BlockOverhead);
}
static_assert(SealedCapacityMatches(0) && SealedCapacityMatches(1) && SealedCapacityMatches(4095) &&
                  SealedCapacityMatches(1u << 14) && SealedCapacityMatches(1u << 25) &&
                  SealedCapacityMatches(0x7FFFFFFFu),
              "QUOR_SEALED_CAPACITY is the Base64 length of the largest sealed block");

// Room the sealing buffers have beyond the plaintext, whatever zlib needs: the message format's
// working buffers have always been plainLen + 10240 bytes (10 KiB), and sealing keeps them so.
// The margin alone holds zlib's worst case and the block's overhead for a plaintext of up to
// 33,439,743 bytes (the assert below); for a larger one ZlibBound + BlockOverhead is the larger
// and sizes the buffers instead.
constexpr size_t SealingMargin = 10240;
static_assert(ZlibBound(33439743) - 33439743 + BlockOverhead <= SealingMargin &&
                  ZlibBound(33439744) - 33439744 + BlockOverhead > SealingMargin,
              "the margin alone holds the largest block of a plaintext up to 33,439,743 bytes");

// ---- Streamed messages ------------------------------------------------------------------------

// Limits of one piece.
constexpr int32_t StreamSealPieceMax = 32768;    // bytes of a sealing piece
constexpr int32_t StreamOpenTextMax = 98304;     // characters of a text opening piece
constexpr int32_t StreamOpenRawMax = 65536;      // bytes of a raw opening piece
constexpr int32_t StreamWorkBufferSize = 98304;  // each of the two working buffers of a call
// The most one sealing call hands out: a first piece of the largest size plus the token (the
// pending bytes and pad of a last piece stay below that), in bytes and in Base64 characters.
constexpr int32_t StreamSealOutputMax = StreamSealPieceMax + MessageTokenSize;
constexpr int32_t StreamSealTextMax = static_cast<int32_t>(Base64TextLength(StreamSealOutputMax));

// A sealing call holds the token or up to 7 pending bytes, the piece and a whole block of pad.
static_assert(MessageTokenSize >= static_cast<int32_t>(CipherBlockSize - 1) &&
                  StreamSealOutputMax + static_cast<int32_t>(CipherBlockSize) <=
                      StreamWorkBufferSize,
              "a sealing piece fits the working buffer");
static_assert(static_cast<int32_t>(CipherBlockSize - 1) + StreamSealPieceMax +
                      static_cast<int32_t>(CipherBlockSize) <=
                  StreamSealOutputMax,
              "a last piece hands out no more than a first one");
// An opening call holds what its piece decodes to.
static_assert(Base64DataRoom(StreamOpenTextMax) <= StreamWorkBufferSize &&
                  StreamOpenRawMax <= StreamWorkBufferSize,
              "an opening piece fits the working buffer");

}  // namespace cardapi
