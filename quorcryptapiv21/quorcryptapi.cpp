// Sealing and opening of whole messages, the exported message functions.
//
// Sealed block: 16-byte identity token, zlib stream of the plaintext, end marker 0x01, zero fill
// to a multiple of 8; IDEA-CBC from a zero chaining block under the key set's message key; Base64.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "cardapi/card_checks.h"
#include "cardapi/context.h"
#include "cardapi/message_format.h"
#include "cardapi/work_buffer.h"
#include "crypto/base64.h"
#include "crypto/idea.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/deflate_cache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "quorcryptapiv21/wiping_zlib.h"
#include "quorcryptapiv21/zlib_decode.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

int32_t SealMessage(const char* handle, const uint8_t* plain, int32_t plainLen, char* sealed,
                    int32_t* sealedLen) {
  CardContext* context = nullptr;
  if (int32_t refused = OpenedContext(handle, &context)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  if (plainLen < 0 || (plainLen > 0 && plain == nullptr) || sealed == nullptr ||
      sealedLen == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  // A plaintext whose sealed text might not fit a signed 32-bit count (about 1.6 GB and more)
  // is refused before a byte of it is read.
  if (QUOR_SEALED_CAPACITY(plainLen) > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }

  // compressBound covers every plaintext, incompressible ones included; the block needs
  // BlockOverhead bytes beyond the compressed data.
  const uLong bound = compressBound(static_cast<uLong>(plainLen));
  const uint64_t wanted = static_cast<uint64_t>(bound) + BlockOverhead;
  const uint64_t classic = static_cast<uint64_t>(plainLen) + SealingMargin;
  const uint64_t size64 = wanted > classic ? wanted : classic;
  if (size64 > std::numeric_limits<size_t>::max() / 2) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  const size_t size = static_cast<size_t>(size64);
  WorkBuffers work(size);
  if (!work.ok()) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  WorkBuffer& a = work.a;
  WorkBuffer& b = work.b;

  // The compressed stream goes straight to its place in the block, behind the token.
  uLongf compressedLen = static_cast<uLongf>(size - BlockOverhead);
  b.Used(size);
  // The process's kept deflate state spares a short message the setting up of a fresh one; a
  // thread that finds it in use takes a fresh state, wiped on release.
  int z = CachedCompress(b.data() + MessageTokenSize, &compressedLen, plain,
                         static_cast<uLong>(plainLen));
  if (z == Z_ERRNO) {
    compressedLen = static_cast<uLongf>(size - BlockOverhead);
    z = WipingCompress(b.data() + MessageTokenSize, &compressedLen, plain,
                       static_cast<uLong>(plainLen));
  }
  if (z != Z_OK || compressedLen > size - BlockOverhead) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  const size_t n = WholeBlocksUp(MessageTokenSize + compressedLen + 1);  // 1: the end marker
  b.Used(n);
  if (Base64TextLength(n) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }

  IdeaExpandKey(context->messageKey, &context->encSchedule);

  uint8_t* block = b.data();
  if (!RecoverIdentityToken(*context, block)) {
    QUOR_DIAGNOSTIC();
    return QuorErrToken;
  }
  block[MessageTokenSize + compressedLen] = EndMarker;
  context->pendingCount = 0;
  std::memset(context->chainBlock, 0, sizeof context->chainBlock);
  std::memset(block + MessageTokenSize + compressedLen + 1, 0,
              n - (MessageTokenSize + compressedLen + 1));

  IdeaChainCbc(block, a.data(), static_cast<int32_t>(n), &context->encSchedule, context->chainBlock,
               1);
  int textLen = 0;
  Base64Encode(sealed, &textLen, a.data(), static_cast<uint32_t>(n));
  *sealedLen = textLen;
  return QuorOk;
}

int32_t OpenMessage(const char* handle, const char* sealed, int32_t sealedLen, uint8_t* plain,
                    int32_t* plainLen, uint8_t* token, int32_t* tokenLen) {
  CardContext* context = nullptr;
  if (int32_t refused = OpenedContext(handle, &context)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  if (sealedLen < 0 || plainLen == nullptr || *plainLen < 0 || token == nullptr ||
      tokenLen == nullptr || (sealedLen > 0 && sealed == nullptr) ||
      (*plainLen > 0 && plain == nullptr)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }
  const int32_t capacity = *plainLen;

  // The buffer holds what the text can decode to, so a long text never runs past it; the
  // plaintext goes straight into the caller's buffer, so a large capacity costs nothing here.
  // One buffer serves both steps: the ciphertext is deciphered where it was decoded, which
  // spares a large message the faulting in and wiping of a second buffer of its size.
  const size_t decodedMax = static_cast<size_t>(Base64DataRoom(static_cast<uint64_t>(sealedLen)));
  const size_t size = decodedMax > CipherBlockSize ? decodedMax : CipherBlockSize;
  WorkBuffer work(size);
  if (!work.ok()) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }

  int decoded = 0;
  if (Base64Decode(work.data(), &decoded, sealed, static_cast<uint32_t>(sealedLen)) != 0) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }
  const size_t n = static_cast<size_t>(decoded);
  if (n % CipherBlockSize != 0) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }
  // Fewer than 16 bytes hold no token; 16 hold a token but no room for a marker behind it.
  if (n < static_cast<size_t>(MessageTokenSize)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }

  IdeaExpandKey(context->messageKey, &context->encSchedule);
  IdeaInvertSchedule(&context->encSchedule, &context->decSchedule);
  context->pendingCount = 0;
  std::memset(context->chainBlock, 0, sizeof context->chainBlock);
  work.Used(n);
  uint8_t* block = work.data();
  IdeaChainCbc(block, block, static_cast<int32_t>(n), &context->decSchedule, context->chainBlock,
               0);

  std::memcpy(token, block, MessageTokenSize);
  *tokenLen = MessageTokenSize;

  if (n < MessageTokenSize + CipherBlockSize) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }
  size_t marker = n;
  for (size_t i = n; i > n - CipherBlockSize; --i) {
    if (block[i - 1] == EndMarker) {
      marker = i - 1;
      break;
    }
  }
  if (marker == n) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }

  // The caller's count changes only on success, and on failure what was written to `plain` is
  // wiped: plaintext that its check value did not vouch for is never handed out.
  size_t produced = 0;
  if (ZlibDecode(plain, static_cast<size_t>(capacity), &produced, block + MessageTokenSize,
                 marker - MessageTokenSize) != ZlibDecodeResult::Ok) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSealedText);
  }
  *plainLen = static_cast<int32_t>(produced);
  return QuorOk;
}

}  // namespace

extern "C" {

int32_t QUORAPI QuorEncryptMessageV21(const char* handle, const uint8_t* plain, int32_t plainLen,
                                      char* sealed, int32_t* sealedLen) {
  return SealMessage(handle, plain, plainLen, sealed, sealedLen);
}

int32_t QUORAPI N_QuorEncryptMessageV21(const char* handle, const uint8_t* plain, int32_t plainLen,
                                        char* sealed, int32_t* sealedLen) {
  return SealMessage(handle, plain, plainLen, sealed, sealedLen);
}

int32_t QUORAPI QuorDecryptMessageV21(const char* handle, const char* sealed, int32_t sealedLen,
                                      uint8_t* plain, int32_t* plainLen, uint8_t* token,
                                      int32_t* tokenLen) {
  return OpenMessage(handle, sealed, sealedLen, plain, plainLen, token, tokenLen);
}

int32_t QUORAPI N_QuorDecryptMessageV21(const char* handle, const char* sealed, int32_t sealedLen,
                                        uint8_t* plain, int32_t* plainLen, uint8_t* token,
                                        int32_t* tokenLen) {
  return OpenMessage(handle, sealed, sealedLen, plain, plainLen, token, tokenLen);
}

}  // extern "C"
