#include "cardapi/cardapi.h"

#include <chrono>
#include <cstring>
#include <initializer_list>

#include "cardapi/card_lock.h"
#include "cardapi/context.h"
#include "cardapi/direct_port.h"
#include "cardapi/keycache.h"
#include "cardapi/personalize.h"
#include "cardapi/stream.h"
#include "cardapi/work_buffer.h"
#include "crypto/base64.h"
#include "crypto/byte_order.h"
#include "crypto/idea.h"
#include "crypto/md5.h"
#include "crypto/rsa.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/quorcryptapiv21.h"

using namespace cardport;

// ---- Port-access driver ---------------------------------------------------------------------

namespace {

// Control code and value width for a width character; false for none of the three.
bool WidthRequest(char width, bool write, uint32_t* code, uint32_t* bytes) {
  switch (width) {
    case 'b':
      *code = write ? IOCTL_PORT_WRITE_BYTE : IOCTL_PORT_READ_BYTE;
      *bytes = 1;
      return true;
    case 'w':
      *code = write ? IOCTL_PORT_WRITE_WORD : IOCTL_PORT_READ_WORD;
      *bytes = 2;
      return true;
    case 'd':
      *code = write ? IOCTL_PORT_WRITE_DWORD : IOCTL_PORT_READ_DWORD;
      *bytes = 4;
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t PortDeviceRead(PlatDevice device, char width, uint32_t port) {
  uint32_t code, bytes;
  if (!WidthRequest(width, false, &code, &bytes)) return -1;
  uint8_t in[4];
  StoreLe32(in, port);
  uint8_t out[4] = {};
  uint32_t returned = 0;
  if (!PlatDeviceControl(device, code, in, sizeof in, out, bytes, &returned)) return -1;
  switch (returned) {
    case 1:
      return out[0];
    case 2:
      return LoadLe16(out);
    case 4:
      // All 32 bits, so a value with the top bit set reads as negative, -1 included.
      return static_cast<int32_t>(LoadLe32(out));
    default:
      return -1;
  }
}

int32_t PortDeviceWrite(PlatDevice device, char width, uint32_t port, uint32_t value) {
  uint32_t code, bytes;
  if (!WidthRequest(width, true, &code, &bytes)) return 0;
  // The value in the request's width: the first `bytes` bytes of its little-endian form.
  uint8_t in[8];
  StoreLe32(in, port);
  StoreLe32(in + 4, value);
  uint32_t returned = 0;
  return PlatDeviceControl(device, code, in, 4 + bytes, nullptr, 0, &returned) ? 1 : 0;
}

// ---- Mailbox transfers ----------------------------------------------------------------------

void SpinDelay(int32_t count) {
  // Volatile so that every decrement is a real store: the delay gives the card's firmware time
  // between mailbox words and must survive optimisation.
  volatile int32_t counter = count;
  while (counter > 0) counter = counter - 1;
}

namespace {

// Polls `statusRegister` until MAILBOX_FULL_BIT equals `wantFull`. False once the polls or the
// time run out, and at once on a failed status read, whose all-ones result would otherwise pass
// for a status word. Over a socket the polls alone would last about 40 minutes.
bool WaitStatus(PlatDevice device, uint32_t statusRegister, bool wantFull) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(MailboxWaitTimeoutMs);
  int32_t counter = MailboxWaitPolls;
  while (--counter != 0) {
    int32_t status = PortDeviceRead(device, 'w', statusRegister);
    if (status == -1) return false;
    if (((status & MAILBOX_FULL_BIT) != 0) == wantFull) {
      SpinDelay(MailboxSettleSpins);
      return true;
    }
    // The clock is read every few polls only: in-process a poll costs less than reading it.
    if (counter % 64 == 0 && Clock::now() >= deadline) return false;
  }
  return false;
}

bool WaitFree(PlatDevice device) { return WaitStatus(device, REG_STATUS_OUT, false); }
bool WaitReply(PlatDevice device) { return WaitStatus(device, REG_STATUS_IN, true); }

// Sends one mailbox word once the card has taken the previous one.
bool SendWord(PlatDevice device, uint16_t word) {
  return WaitFree(device) && PortDeviceWrite(device, 'w', REG_OUT_MAILBOX, word) == 1;
}

// Run under the card lock before a transfer: a client that died between its address word and
// fetching the reply left that reply in the incoming mailbox, where the next read would take it
// for its own first byte and stay one byte behind to its end. Waiting for the outgoing mailbox
// first lets the card take (and answer) a word such a client left there. False when a register
// read fails or the mailbox does not empty: no reply could be trusted then.
bool DrainStaleReplies(PlatDevice device) {
  if (!WaitFree(device)) return false;
  for (int32_t i = 0; i < MaxStaleReplies; ++i) {
    int32_t status = PortDeviceRead(device, 'w', REG_STATUS_IN);
    if (status == -1) return false;
    if ((status & MAILBOX_FULL_BIT) == 0) return true;
    if (PortDeviceRead(device, 'w', REG_IN_MAILBOX) == -1) return false;
  }
  return false;
}

int32_t Record(int32_t code) {
  LastError.store(code);
  return code;
}

}  // namespace

int32_t WaitMailboxFree(const char* handle) {
  CardContext* context = FindCardContext(handle);
  return context != nullptr && WaitFree(context->device) ? 0 : 1;
}

int32_t WaitReplyReady(const char* handle) {
  CardContext* context = FindCardContext(handle);
  return context != nullptr && WaitReply(context->device) ? 0 : 1;
}

namespace {

// One transfer of `count` bytes at `address`, a byte a `step(device, i, at)` under one hold of
// the card lock, with the card's stale replies drained first. Every failure but a refused range
// reports `failure`, the code of the transfer's direction. The range is checked in 64 bits, so
// a count near INT32_MAX does not wrap into a passing sum, and a negative address, which would
// reach below the card's memory once taken as a 16-bit word, is refused.
template <typename Step>
int32_t TransferBytes(const char* handle, int32_t address, int32_t count, int32_t failure,
                      Step step) {
  if (address < 0 || static_cast<int64_t>(address) + count > CardMemorySize) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  if (count <= 0) return QuorOk;
  CardContext* context = FindCardContext(handle);
  if (context == nullptr) return failure;
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return failure;
  }
  PlatDevice device = context->device;
  if (!DrainStaleReplies(device)) return failure;
  uint16_t at = static_cast<uint16_t>(address);
  for (int32_t i = 0; i < count; ++i, ++at) {
    if (!step(device, i, at)) return failure;
  }
  return QuorOk;
}

}  // namespace

int32_t ReadCardMemory(const char* handle, uint8_t* destination, uint16_t address, int32_t count) {
  return TransferBytes(
      handle, address, count, QuorErrNotOpened,
      [destination](PlatDevice device, int32_t i, uint16_t at) {
        if (!SendWord(device, CMD_READ) || !SendWord(device, at) || !WaitReply(device)) {
          return false;
        }
        int32_t reply = PortDeviceRead(device, 'w', REG_IN_MAILBOX);
        if (reply == -1) return false;
        destination[i] = static_cast<uint8_t>(reply);
        return true;
      });
}

int32_t WriteCardMemory(const char* handle, const uint8_t* source, int32_t count, int32_t address) {
  return TransferBytes(handle, address, count, QuorErrCardWrite,
                       [source](PlatDevice device, int32_t i, uint16_t at) {
                         if (!SendWord(device, static_cast<uint16_t>(CMD_WRITE + source[i])) ||
                             !SendWord(device, at)) {
                           return false;
                         }
                         // No reply comes to a write: the pause is the card's time to store
                         // the byte.
                         PlatSleep(CardWriteSettleMs);
                         return true;
                       });
}

// ---- Opening and closing ----------------------------------------------------------------------

namespace {

// The items of a key set in load order, with their place in the set and the code an open
// reports when one of them cannot be loaded or cached.
struct KeyItem {
  int32_t offset;
  int32_t length;
  int32_t code;
};
constexpr KeyItem KeyItems[] = {
    {SignedTokenOffset, SignedTokenSize, QuorErrSignedToken},
    {MessageKeyOffset, MessageKeySize, QuorErrKeyItem},
    {TokenKeyOffset, TokenKeySize, QuorErrKeyItem},
};
constexpr int32_t LongestKeyItem = TokenKeySize;
static_assert(sizeof(RsaPublicKey) == TokenKeySize, "token key item is the key record");
static_assert(sizeof(CardContext::signedToken) == SignedTokenSize &&
                  sizeof(CardContext::messageKey) == MessageKeySize,
              "context fields hold the items whole");

int32_t SetBase(int32_t set) { return static_cast<int32_t>(KeySetBase(set)); }

uint8_t* ContextField(CardContext* context, int item) {
  switch (item) {
    case 0:
      return context->signedToken;
    case 1:
      return context->messageKey;
    default:
      return reinterpret_cast<uint8_t*>(&context->tokenKey);
  }
}

// Holds an item of the set the open does not keep; wiped however the open ends.
struct ScratchItem {
  uint8_t bytes[LongestKeyItem];
  ~ScratchItem() { SecureWipe(bytes, sizeof bytes); }
};

// Loads the items of `set` from the key cache. 0, or the failing item's code with a diagnostic
// line and LastError; when the cache's lock is not had in time and `busy` is given, *busy is set
// and 0 returned with nothing recorded, so that the caller can read the card instead.
int32_t LoadFromCache(CardContext* context, int32_t set, bool* busy) {
  for (int item = 0; item < 3; ++item) {
    const KeyItem& k = KeyItems[item];
    int32_t rc = ReadKeyCache(ContextField(context, item), SetBase(set) + k.offset, k.length);
    if (rc == KeyCacheBusy && busy != nullptr) {
      *busy = true;
      return QuorOk;
    }
    if (rc != 0) {
      QUOR_DIAGNOSTIC();
      return Record(k.code);
    }
  }
  return QuorOk;
}

int32_t OpenCard(char* handle, int32_t ownSet, bool fillCache) {
  if (handle == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  CardContext* context = CreateCardContext(handle);
  if (context == nullptr) return QuorErrAlloc;
  context->device = PlatDeviceOpen();
  if (context->device == PlatInvalidDevice) return QuorErrDevice;

  // A cache whose lock cannot be had (its holder is stopped, say) is no reason to fail: the
  // card has the same key sets. Such an open reads the card and leaves the cache alone.
  const int32_t marker = TestCacheMarker();
  if (marker == CacheMarkerBusy) fillCache = false;
  if (marker == 0) {
    bool busy = false;
    int32_t rc = LoadFromCache(context, ownSet, &busy);
    if (rc != QuorOk) return rc;
    if (!busy) {
      context->opened = 1;
      OpenedFromCache.store(1);
      return QuorOk;
    }
    fillCache = false;
  }

  // The whole read of both sets is one hold of the card lock, so a concurrent open on this
  // machine never sees a mixture; the nested holds of the transfers are free.
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return Record(KeyItems[0].code);
  }
  // The own set goes straight into the context; the other set only passes through the scratch
  // buffer on its way into the cache (or is read and dropped when the cache is not filled).
  const int32_t otherSet = ownSet == 2 ? 1 : 2;
  ScratchItem scratch;
  for (int32_t set : {ownSet, otherSet}) {
    for (int item = 0; item < 3; ++item) {
      const KeyItem& k = KeyItems[item];
      uint8_t* bytes = set == ownSet ? ContextField(context, item) : scratch.bytes;
      int32_t address = SetBase(set) + k.offset;
      if (ReadCardMemory(handle, bytes, static_cast<uint16_t>(address), k.length) != QuorOk) {
        QUOR_DIAGNOSTIC();
        return Record(k.code);
      }
      if (!fillCache) continue;
      int32_t cached = WriteKeyCache(bytes, address, k.length);
      if (cached == KeyCacheBusy) {
        fillCache = false;  // what was written is the card's own bytes; the rest stays as it is
      } else if (cached != 0) {
        QUOR_DIAGNOSTIC();
        return Record(k.code);
      }
    }
  }
  context->opened = 1;
  return QuorOk;
}

int32_t CloseCard(const char* handle) {
  // A handle naming no live context (never opened, closed before, zero) is ignored.
  CardContext* context = ReleaseCardContext(handle);
  if (context == nullptr) return QuorOk;
  PlatDeviceClose(context->device);
  DestroyCardContext(context);
  return QuorOk;
}

}  // namespace

int32_t LoadKeySetFromCache(const char* handle, int32_t set) {
  CardContext* context = FindCardContext(handle);
  if (context == nullptr || (set != 1 && set != 2)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrSignedToken);
  }
  return LoadFromCache(context, set, nullptr);
}

int32_t OpenCardWithoutFill(char* handle) { return OpenCard(handle, 1, false); }

extern "C" {

int32_t QUORAPI QuorOpenCardV21(char* handle) { return OpenCard(handle, 1, true); }

int32_t QUORAPI N_QuorOpenCardV21(char* handle) { return OpenCard(handle, 2, true); }

int32_t QUORAPI QuorCloseCardV21(const char* handle) { return CloseCard(handle); }

int32_t QUORAPI N_QuorCloseCardV21(const char* handle) { return CloseCard(handle); }

}  // extern "C"

// ---- Handle checks ------------------------------------------------------------------------------

namespace {

// The context named by `handle` when its card is open, or the code that refuses the handle. A
// handle naming no live context is refused like the value zero; it is never followed.
int32_t OpenedContext(const char* handle, CardContext** context = nullptr) {
  CardContext* found = FindCardContext(handle);
  if (context != nullptr) *context = found;
  if (found == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrNullHandle;
  }
  if (found->opened == 0) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  return QuorOk;
}

}  // namespace

// ---- Streaming sealing and opening ------------------------------------------------------------
//
// Invariants: pendingCount stays 0 to 7 and pendingBytes holds that many plaintext bytes of the
// unfinished block; chainBlock is the last ciphertext block handed out (sealing) or taken in
// (opening). Every refusal of a next or last call comes before the context is touched.

namespace {

enum class Piece { First, Next, Last };

constexpr uint8_t EndPadMarker = 0x01;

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
  return OpenedContext(handle, context);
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
    TokenBuffer token;
    uint32_t tokenLen = 0;
    if (RsaPublicKeyDecrypt(token.bytes, &tokenLen, context->signedToken,
                            sizeof context->signedToken, &context->tokenKey) != 0) {
      QUOR_DIAGNOSTIC();
      return QuorErrToken;
    }
    // The identity token is the first 16 bytes whatever length the block operation reports.
    work.a.Used(StreamTokenSize);
    std::memcpy(a, token.bytes, StreamTokenSize);
    t = StreamTokenSize;
  } else {
    t = static_cast<size_t>(context->pendingCount);
    work.a.Used(t);
    std::memcpy(a, context->pendingBytes, t);
  }
  // Room: 16 + 32768 (first) or 7 + 32768 + 8 (last) bytes, far inside the buffer.
  work.a.Used(t + static_cast<size_t>(pieceLen) + 8);
  if (pieceLen > 0) std::memcpy(a + t, piece, static_cast<size_t>(pieceLen));
  t += static_cast<size_t>(pieceLen);

  size_t w = t;
  if (kind == Piece::Last) {
    const size_t pad = 8 - t % 8;
    a[t] = EndPadMarker;
    std::memset(a + t + 1, 0, pad - 1);
    w = t + pad;
    context->pendingCount = 0;
    SecureWipe(context->pendingBytes, sizeof context->pendingBytes);
  } else {
    w = t / 8 * 8;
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
    // 98304 characters decode to at most 73728 bytes, inside the buffer.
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
  if (n % 8 != 0) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrCipherLength);
  }
  if (kind == Piece::First && n < static_cast<size_t>(StreamTokenSize)) {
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
    std::memcpy(token, b, StreamTokenSize);
    *tokenLen = StreamTokenSize;
    from = StreamTokenSize;
    count = n - StreamTokenSize;
  } else if (kind == Piece::Last) {
    // Backwards over at most the last 8 bytes: zeros, then the marker.
    size_t i = 1;
    while (i <= 8 && i <= n && b[n - i] == 0) ++i;
    if (i > 8 || i > n || b[n - i] != EndPadMarker) {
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

// ---- Direct port --------------------------------------------------------------------------------

namespace {

// Reads the port until the card's line shows `high`: false after DirectHandshakeReads reads or
// DirectHandshakeTimeoutMs, whichever comes first. Each read is a fresh port input.
bool WaitLine(uint16_t port, bool high) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(DirectHandshakeTimeoutMs);
  for (int32_t reads = 1; reads <= DirectHandshakeReads; ++reads) {
    if (((PlatPortIn(port) & DIRECT_LINE) != 0) == high) return true;
    // The clock is read every few reads only: in-process a read costs less than reading it.
    if (reads % 64 == 0 && Clock::now() >= deadline) return false;
  }
  return false;
}

// The port base of the handle's context. A handle naming no context, or a context that has no
// base yet, is refused before anything reaches a port: port 0 is no card's.
int32_t ContextPort(const char* handle, uint16_t* port) {
  CardContext* context = FindCardContext(handle);
  if (context == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrNullHandle;
  }
  if (context->portBase == 0) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  *port = context->portBase;
  return QuorOk;
}

}  // namespace

uint16_t DefaultPortBase() { return DefaultPortBaseValue; }

int32_t SetCardPortBase(const char* handle, uint16_t base) {
  CardContext* context = nullptr;
  if (int32_t refused = OpenedContext(handle, &context)) return refused;
  if (IsKnownPortBase(base) != 1) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  context->portBase = base;
  return QuorOk;
}

void DirectPortSetBit6(uint16_t port) { PlatPortOut(port, DIRECT_BIT6); }

void DirectPortClearAll(uint16_t port) { PlatPortOut(port, 0x00); }

int32_t DirectSendByte(const char* handle, uint8_t byte) {
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) return refused;
  const uint8_t nibbles[2] = {static_cast<uint8_t>(byte & DIRECT_NIBBLE_MASK),
                              static_cast<uint8_t>(byte >> 4)};
  for (uint8_t nibble : nibbles) {
    if (!WaitLine(port, false)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    PlatPortOut(port, static_cast<uint8_t>(nibble | DIRECT_STROBE));
    if (!WaitLine(port, true)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    PlatPortOut(port, nibble);
  }
  if (!WaitLine(port, false)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrHandshake);
  }
  return QuorOk;
}

int32_t DirectReceiveByte(const char* handle, uint8_t* byte) {
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) return refused;
  uint8_t nibbles[2] = {};
  for (uint8_t& nibble : nibbles) {
    if (!WaitLine(port, true)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    nibble = PlatPortIn(port) & DIRECT_NIBBLE_MASK;
    PlatPortOut(port, DIRECT_ACK);
    if (!WaitLine(port, false)) {
      QUOR_DIAGNOSTIC();
      return Record(QuorErrHandshake);
    }
    PlatPortOut(port, 0x00);
  }
  if (byte != nullptr) *byte = static_cast<uint8_t>(nibbles[0] | nibbles[1] << 4);
  return QuorOk;
}

int32_t DirectWriteMemory(const char* handle, const uint8_t* source, int32_t count,
                          int32_t address) {
  if (address < 0 || static_cast<int64_t>(address) + count > CardMemorySize) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrBounds);
  }
  if (count <= 0) return QuorOk;
  // Whether the key set came from the key cache says nothing about the card: the bytes go to
  // the card through the port in either case.
  uint16_t port = 0;
  if (int32_t refused = ContextPort(handle, &port)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  uint16_t at = static_cast<uint16_t>(address);
  for (int32_t i = 0; i < count; ++i, ++at) {
    const uint8_t bytes[4] = {CMD_DIRECT_WRITE, static_cast<uint8_t>(at & 0xFF),
                              static_cast<uint8_t>(at >> 8), source[i]};
    for (uint8_t b : bytes) {
      if (int32_t rc = DirectSendByte(handle, b)) {
        QUOR_DIAGNOSTIC();
        return rc;
      }
    }
    // No reply comes to a write: the pause is the card's time to store the byte.
    PlatSleep(DirectWriteSettleMs);
  }
  return QuorOk;
}

// ---- Personalization ----------------------------------------------------------------------------

namespace {

// Buffers that hold an identity or key material for one call; wiped however the call ends.
template <size_t N>
struct SecretBytes {
  uint8_t bytes[N] = {};
  ~SecretBytes() { SecureWipe(bytes, sizeof bytes); }
};

// Writes `count` bytes at `address` through the direct port and compares the first `checked`
// bytes (at most 16) read back through the mailbox; `mismatch` is the code of a difference. One
// hold of the card lock covers both, so no other client's write comes between them.
constexpr int32_t MostVerified = 16;
static_assert(IdentityTextMax <= MostVerified && DerivedKeySize <= MostVerified,
              "read-backs fit their buffer");
int32_t WriteVerified(const char* handle, const uint8_t* bytes, int32_t count, uint32_t address,
                      int32_t checked, int32_t mismatch) {
  SecretBytes<MostVerified + 1> readBack;
  CardLockHolder lock;
  if (!lock.held()) {
    QUOR_DIAGNOSTIC();
    return QuorErrNotOpened;
  }
  if (int32_t rc = DirectWriteMemory(handle, bytes, count, static_cast<int32_t>(address))) {
    QUOR_DIAGNOSTIC();
    return rc;
  }
  if (int32_t rc =
          ReadCardMemory(handle, readBack.bytes, static_cast<uint16_t>(address), checked)) {
    QUOR_DIAGNOSTIC();
    return rc;
  }
  if (std::memcmp(bytes, readBack.bytes, static_cast<size_t>(checked)) != 0) {
    QUOR_DIAGNOSTIC();
    return Record(mismatch);
  }
  return QuorOk;
}

}  // namespace

int32_t WriteCardIdentity(const char* handle, const char* identity) {
  if (int32_t refused = OpenedContext(handle)) return refused;
  SecretBytes<IdentityWriteSize> written;  // the identity buffer's 17 bytes, then zeros
  const size_t length = identity != nullptr ? strnlen(identity, IdentityTextMax + 1) : 0;
  if (identity == nullptr || length > static_cast<size_t>(IdentityTextMax)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrIdentityLength);
  }
  std::memcpy(written.bytes, identity, length);
  return WriteVerified(handle, written.bytes, IdentityWriteSize, IdentityAddress, IdentityTextMax,
                       QuorErrIdentityVerify);
}

int32_t WriteCardDerivedKey(const char* handle, const char* first, const char* second) {
  if (int32_t refused = OpenedContext(handle)) return refused;
  SecretBytes<DerivedKeySize + 1> digest;
  SecretBytes<KeyInputSize> input;
  const size_t firstLen = first != nullptr ? strnlen(first, KeyInputSize + 1) : 0;
  const size_t secondLen = second != nullptr ? strnlen(second, KeyInputSize + 1) : 0;
  if (first == nullptr || second == nullptr ||
      firstLen + secondLen > static_cast<size_t>(KeyInputSize)) {
    QUOR_DIAGNOSTIC();
    return Record(QuorErrTooLong);
  }
  std::memcpy(input.bytes, first, firstLen);
  std::memcpy(input.bytes + firstLen, second, secondLen);
  Md5Context md5;
  Md5Start(&md5);
  Md5Feed(&md5, input.bytes, sizeof input.bytes);
  Md5Finish(digest.bytes, &md5);
  return WriteVerified(handle, digest.bytes, DerivedKeySize, DerivedKeyAddress, DerivedKeySize,
                       QuorErrKeyVerify);
}
