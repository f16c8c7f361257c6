// Streaming sealing and opening: the pieces of one message through the context's pending bytes
// and IDEA-CBC chain, in text (Base64) and raw form.
#include "cardapi/stream.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cardapi/card_checks.h"
#include "cardapi/context.h"
#include "cardapi/work_buffer.h"
#include "crypto/base64.h"
#include "crypto/idea.h"
#include "crypto/wipe.h"

namespace cardapi {

// Invariants: pendingCount stays 0 to 7 and pendingBytes holds that many plaintext bytes of the
// unfinished block; chainBlock is the last ciphertext block handed out (sealing) or taken in
// (opening). Every refusal of a next or last call comes before the context is touched.

namespace {

enum class Piece { First, Next, Last };

// Common beginning of every streaming call: the two working buffers, then the handle checks.
// A handle naming no live context is refused like the value zero; it is never followed.
int32_t BeginStreamCall(const char* handle, const WorkBuffers& work, CardContext** context) {
  *context = nullptr;
  if (!work.a.ok()) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  if (!work.b.ok()) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  if (int32_t refused = OpenedContext(handle, context)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  return QuorOk;
}

void ResetChain(CardContext* context) {
  context->pendingCount = 0;
  std::memset(context->chainBlock, 0, sizeof context->chainBlock);
}

// `out` is characters (text form) or bytes (raw form).
int32_t SealPiece(Piece kind, bool text, const char* handle, const uint8_t* piece, int32_t pieceLen,
                  void* out, int32_t* outLen) {
  WorkBuffers work(StreamWorkBufferSize);
  CardContext* context = nullptr;
  if (int32_t refused = BeginStreamCall(handle, work, &context)) return refused;
  if (kind == Piece::First) {
    // Before the piece is looked at, so a refused first piece still leaves the context reset.
    IdeaExpandKey(context->messageKey, &context->encSchedule);
    ResetChain(context);
  }
  if (pieceLen > StreamSealPieceMax || pieceLen < 0 || (pieceLen > 0 && piece == nullptr) ||
      out == nullptr || outLen == nullptr) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrTooLong);
  }

  uint8_t* a = work.a.data();
  uint8_t* b = work.b.data();
  size_t t = 0;
  if (kind == Piece::First) {
    work.a.Used(MessageTokenSize);
    if (!RecoverIdentityToken(*context, a)) {
      QUOR_DIAGNOSTIC();
      return QuorErrToken;
    }
    t = MessageTokenSize;
  } else {
    t = static_cast<size_t>(context->pendingCount);
    work.a.Used(t);
    std::memcpy(a, context->pendingBytes, t);
  }
  // Room: the token or 7 pending bytes, the piece and a block of pad (message_format.h).
  work.a.Used(t + static_cast<size_t>(pieceLen) + CipherBlockSize);
  if (pieceLen > 0) std::memcpy(a + t, piece, static_cast<size_t>(pieceLen));
  t += static_cast<size_t>(pieceLen);

  size_t w = t;
  if (kind == Piece::Last) {
    const size_t pad = CipherBlockSize - t % CipherBlockSize;
    a[t] = EndMarker;
    std::memset(a + t + 1, 0, pad - 1);
    w = t + pad;
    context->pendingCount = 0;
    SecureWipe(context->pendingBytes, sizeof context->pendingBytes);
  } else {
    w = WholeBlocksDown(t);
    context->pendingCount = static_cast<int32_t>(t - w);
    std::memcpy(context->pendingBytes, a + w, t - w);
  }
  if (w > 0) {
    IdeaChainCbc(a, b, static_cast<int32_t>(w), &context->encSchedule, context->chainBlock, 1);
  }
  if (text) {
    int textLen = 0;
    Base64Encode(static_cast<char*>(out), &textLen, b, static_cast<uint32_t>(w));
    *outLen = textLen;
  } else {
    if (w > 0) std::memcpy(out, b, w);
    *outLen = static_cast<int32_t>(w);
  }
  return QuorOk;
}

// `in` is characters (text form) or bytes (raw form).
int32_t OpenPiece(Piece kind, bool text, const char* handle, const void* in, int32_t inLen,
                  uint8_t* plain, int32_t* plainLen, uint8_t* token, int32_t* tokenLen) {
  WorkBuffers work(StreamWorkBufferSize);
  CardContext* context = nullptr;
  if (int32_t refused = BeginStreamCall(handle, work, &context)) return refused;
  if (kind == Piece::First) {
    IdeaExpandKey(context->messageKey, &context->encSchedule);
    IdeaInvertSchedule(&context->encSchedule, &context->decSchedule);
    ResetChain(context);
  }
  const int32_t limit = text ? StreamOpenTextMax : StreamOpenRawMax;
  if (inLen > limit || inLen < 0 || (inLen > 0 && in == nullptr) || plain == nullptr ||
      plainLen == nullptr || (kind == Piece::First && (token == nullptr || tokenLen == nullptr))) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrTooLong);
  }

  uint8_t* a = work.a.data();
  uint8_t* b = work.b.data();
  size_t n = 0;
  if (text) {
    // The longest text decodes to no more than the buffer holds (message_format.h).
    int decoded = 0;
    if (Base64Decode(a, &decoded, static_cast<const char*>(in), static_cast<uint32_t>(inLen)) !=
        0) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrSealedText);
    }
    n = static_cast<size_t>(decoded);
  } else {
    n = static_cast<size_t>(inLen);
    if (n > 0) std::memcpy(a, in, n);
  }
  if (n % CipherBlockSize != 0) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrCipherLength);
  }
  if (kind == Piece::First && n < static_cast<size_t>(MessageTokenSize)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrCipherLength);
  }

  work.b.Used(n);
  if (n > 0) {
    IdeaChainCbc(a, b, static_cast<int32_t>(n), &context->decSchedule, context->chainBlock, 0);
  }
  size_t from = 0;
  size_t count = n;
  if (kind == Piece::First) {
    std::memcpy(token, b, MessageTokenSize);
    *tokenLen = MessageTokenSize;
    from = MessageTokenSize;
    count = n - MessageTokenSize;
  } else if (kind == Piece::Last) {
    // Backwards over at most the last block: zeros, then the marker.
    size_t i = 1;
    while (i <= CipherBlockSize && i <= n && b[n - i] == 0) ++i;
    if (i > CipherBlockSize || i > n || b[n - i] != EndMarker) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrNoEndMarker);
    }
    count = n - i;
  }
  if (count > 0) std::memcpy(plain, b + from, count);
  *plainLen = static_cast<int32_t>(count);
  return QuorOk;
}

}  // namespace

int32_t SealFirstPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                       int32_t* textLen) {
  return SealPiece(Piece::First, true, handle, piece, pieceLen, text, textLen);
}
int32_t SealNextPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                      int32_t* textLen) {
  return SealPiece(Piece::Next, true, handle, piece, pieceLen, text, textLen);
}
int32_t SealLastPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                      int32_t* textLen) {
  return SealPiece(Piece::Last, true, handle, piece, pieceLen, text, textLen);
}
int32_t SealFirstPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                          uint8_t* cipher, int32_t* cipherLen) {
  return SealPiece(Piece::First, false, handle, piece, pieceLen, cipher, cipherLen);
}
int32_t SealNextPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                         uint8_t* cipher, int32_t* cipherLen) {
  return SealPiece(Piece::Next, false, handle, piece, pieceLen, cipher, cipherLen);
}
int32_t SealLastPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                         uint8_t* cipher, int32_t* cipherLen) {
  return SealPiece(Piece::Last, false, handle, piece, pieceLen, cipher, cipherLen);
}

int32_t OpenFirstPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                       int32_t* plainLen, uint8_t* token, int32_t* tokenLen) {
  return OpenPiece(Piece::First, true, handle, text, textLen, plain, plainLen, token, tokenLen);
}
int32_t OpenNextPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                      int32_t* plainLen) {
  return OpenPiece(Piece::Next, true, handle, text, textLen, plain, plainLen, nullptr, nullptr);
}
int32_t OpenLastPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                      int32_t* plainLen) {
  return OpenPiece(Piece::Last, true, handle, text, textLen, plain, plainLen, nullptr, nullptr);
}
int32_t OpenFirstPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                          uint8_t* plain, int32_t* plainLen, uint8_t* token, int32_t* tokenLen) {
  return OpenPiece(Piece::First, false, handle, cipher, cipherLen, plain, plainLen, token,
                   tokenLen);
}
int32_t OpenNextPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                         uint8_t* plain, int32_t* plainLen) {
  return OpenPiece(Piece::Next, false, handle, cipher, cipherLen, plain, plainLen, nullptr,
                   nullptr);
}
int32_t OpenLastPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                         uint8_t* plain, int32_t* plainLen) {
  return OpenPiece(Piece::Last, false, handle, cipher, cipherLen, plain, plainLen, nullptr,
                   nullptr);
}

}  // namespace cardapi
