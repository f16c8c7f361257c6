// Return codes of the card and message layers, in one table. 0 is success. The codes an
// application can see take their numbers from the public header's QUOR_ constants; the negative
// ones are the key cache's own and never leave the library (the cache tool words them itself);
// the others are the card layer's internal interface (streaming, personalization, the direct
// port, card memory transfers), which the tools use. The tools include this header for the
// names; tools/code_texts.h gives each code its text.
#pragma once
#include <cstdint>

#include "quorcryptapiv21/quorcryptapiv21.h"

namespace cardapi {

// X(name, number, 1 when an application can see it)
#define QUOR_CARD_CODES(X)                                                                       \
  X(QuorOk, QUOR_OK, 1)                           /* success */                                  \
  X(QuorErrDevice, QUOR_ERR_DEVICE, 1)            /* port-access device cannot be opened */      \
  X(QuorErrHandshake, 3, 0)                       /* direct-port handshake not answered */       \
  X(QuorErrBounds, 4, 0)                          /* transfer beyond the 4096 bytes of memory */ \
  X(QuorErrSignedToken, QUOR_ERR_SIGNED_TOKEN, 1) /* signed token cannot be loaded/cached */     \
  X(QuorErrKeyItem, QUOR_ERR_KEY_ITEM, 1)         /* message or token key cannot be loaded */    \
  X(QuorErrTooLong, 7, 0)                         /* input longer than the operation accepts */  \
  X(QuorErrIdentityLength, 8, 0)                  /* identity text longer than 16 characters */  \
  X(QuorErrIdentityVerify, 9, 0)                  /* identity read back differs */               \
  X(QuorErrKeyVerify, 10, 0)                      /* derived key read back differs */            \
  X(QuorErrSealedText, QUOR_ERR_SEALED_TEXT, 1)   /* sealed text cannot be opened */             \
  X(QuorErrCipherLength, 12, 0)                   /* stream not whole blocks or too short */     \
  X(QuorErrNoEndMarker, 13, 0)                    /* streamed message without end marker */      \
  X(QuorErrNullHandle, QUOR_ERR_HANDLE, 1)        /* handle zero, or naming no live context */   \
  X(QuorErrNotOpened, QUOR_ERR_NOT_OPENED, 1)     /* not opened; also a refused memory read */   \
  X(QuorErrAlloc, QUOR_ERR_ALLOC, 1)              /* work buffer cannot be allocated */          \
  X(QuorErrToken, QUOR_ERR_TOKEN, 1)              /* identity token cannot be extracted */       \
  X(QuorErrCardWrite, 18, 0)                      /* refused card memory write */                \
  X(QuorErrCache, -1, 0)                          /* key cache access failed (internal only) */  \
  X(QuorErrCacheBusy, -2, 0)                      /* key cache lock not had in time */           \
  X(QuorErrCacheUnusable, -3, 0)                  /* key cache region or lock cannot be had */

#define QUOR_CARD_CODE_ENUMERATOR(name, number, visible) name = number,
enum QuorCode : int32_t { QUOR_CARD_CODES(QUOR_CARD_CODE_ENUMERATOR) };
#undef QUOR_CARD_CODE_ENUMERATOR

// Every code with its name, for tables that must cover them all.
struct QuorCodeEntry {
  QuorCode code;
  const char* name;
  bool visible;  // an application can see it
};
#define QUOR_CARD_CODE_ENTRY(name, number, visible) {name, #name, (visible) != 0},
constexpr QuorCodeEntry QuorCodeList[] = {QUOR_CARD_CODES(QUOR_CARD_CODE_ENTRY)};
#undef QUOR_CARD_CODE_ENTRY

}  // namespace cardapi
