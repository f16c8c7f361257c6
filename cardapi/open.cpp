// Opening and closing the card: the key-set items, loading them from the key cache or reading
// both sets from the card under one hold of the card lock and filling the cache, and the four
// exported open and close functions.
#include <cstdint>
#include <initializer_list>

#include "cardapi/card_checks.h"
#include "cardapi/card_lock.h"
#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "crypto/rsa.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/quorcryptapiv21.h"

namespace cardapi {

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
// line and LastError; when the cache's lock is not had in time (or the cache has become
// unusable) and `busy` is given, *busy is set and 0 returned with nothing recorded, so that the
// caller can read the card instead.
int32_t LoadFromCache(CardContext* context, int32_t set, bool* busy) {
  for (int item = 0; item < 3; ++item) {
    const KeyItem& k = KeyItems[item];
    int32_t rc = ReadKeyCache(ContextField(context, item), SetBase(set) + k.offset, k.length);
    if ((rc == QuorErrCacheBusy || rc == QuorErrCacheUnusable) && busy != nullptr) {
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

// A key set has been loaded into the context, whole or in part: the constants of the token key
// it now holds, for the seals to come.
void PrepareTokenKey(CardContext* context) {
  RsaPreparePublicKey(&context->tokenPrepared, &context->tokenKey);
}

int32_t OpenCard(char* handle, int32_t ownSet, bool fillCache) {
  if (handle == nullptr) {
    QUOR_DIAGNOSTIC();
    return QuorErrAlloc;
  }
  CardContext* context = CreateCardContext(handle);
  if (context == nullptr) return QuorErrAlloc;
  platform::ClearDeviceFailureReason();  // what DeviceFailureReason says is about this open and
                                         // what follows
  context->device = platform::DeviceOpen();
  if (context->device == platform::InvalidDevice) return QuorErrDevice;

  // A cache whose lock cannot be had (its holder is stopped, say) is no reason to fail: the
  // card has the same key sets. Such an open reads the card and leaves the cache alone. So does
  // an open that finds no cache of this user's own under the names (another user's object, one
  // of another kind or size): it never reads or writes that object, and says so with a
  // diagnostic line, since every open then costs a card read.
  const int32_t marker = TestCacheMarker();
  if (marker == CacheMarkerUnusable) {
    QUOR_DIAGNOSTIC();
    fillCache = false;
  }
  if (marker == CacheMarkerBusy) fillCache = false;
  if (marker == 0) {
    bool busy = false;
    int32_t rc = LoadFromCache(context, ownSet, &busy);
    if (rc != QuorOk) return rc;
    // The marker goes before the key sets are wiped (ClearKeyCache): still there after the
    // items, it shows that they were read before any wipe.
    const int32_t still = busy ? CacheMarkerBusy : TestCacheMarker();
    if (still == 0) {
      PrepareTokenKey(context);
      context->opened = 1;
      OpenedFromCache.store(1);
      return QuorOk;
    }
    // Cleared meanwhile, the open reads the card and fills the cache as any open does.
    if (still != 1) fillCache = false;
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
      if (cached == QuorErrCacheBusy || cached == QuorErrCacheUnusable) {
        fillCache = false;  // what was written is the card's own bytes; the rest stays as it is
      } else if (cached != 0) {
        QUOR_DIAGNOSTIC();
        return Record(k.code);
      }
    }
  }
  PrepareTokenKey(context);
  context->opened = 1;
  return QuorOk;
}

int32_t CloseCard(const char* handle) {
  // A handle naming no live context (never opened, closed before, zero) is ignored.
  CardContext* context = ReleaseCardContext(handle);
  if (context == nullptr) return QuorOk;
  platform::DeviceClose(context->device);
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
  // Made again however the load ends: one that fails part-way may already have copied the new
  // token key (the cache's lock was given back under it, say), and the constants must never
  // describe another key than the one held.
  int32_t rc = LoadFromCache(context, set, nullptr);
  PrepareTokenKey(context);
  return rc;
}

int32_t OpenCardWithoutFill(char* handle) { return OpenCard(handle, 1, false); }

}  // namespace cardapi

// The exported functions, with C linkage outside the namespace.
using cardapi::CloseCard;
using cardapi::OpenCard;

extern "C" {

int32_t QUORAPI QuorOpenCardV21(char* handle) { return OpenCard(handle, 1, true); }

int32_t QUORAPI N_QuorOpenCardV21(char* handle) { return OpenCard(handle, 2, true); }

int32_t QUORAPI QuorCloseCardV21(const char* handle) { return CloseCard(handle); }

int32_t QUORAPI N_QuorCloseCardV21(const char* handle) { return CloseCard(handle); }

}  // extern "C"
