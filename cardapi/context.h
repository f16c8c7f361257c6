// Card contexts, card handles, the library's return codes and its diagnostic line.
#pragma once
#include <atomic>
#include <cstdint>

#include "crypto/idea.h"
#include "crypto/rsa.h"
#include "platform/platform.h"
#include "quorcryptapiv21/quorcryptapiv21.h"

// Return codes of the card and message layers. 0 is success; -1 is the key cache's own failure
// and never leaves the library. The codes an application can see take their numbers from the
// public header's QUOR_ constants; the others never reach an application.
enum QuorCode : int32_t {
  QuorOk = QUOR_OK,
  QuorErrDevice = QUOR_ERR_DEVICE,             // port-access device cannot be opened
  QuorErrHandshake = 3,                        // direct-port handshake not answered
  QuorErrBounds = 4,                           // transfer beyond the 4096 bytes of card memory
  QuorErrSignedToken = QUOR_ERR_SIGNED_TOKEN,  // signed token cannot be loaded or cached
  QuorErrKeyItem = QUOR_ERR_KEY_ITEM,        // message key or token key cannot be loaded or cached
  QuorErrTooLong = 7,                        // input longer than the operation accepts
  QuorErrIdentityLength = 8,                 // identity text longer than 16 characters
  QuorErrIdentityVerify = 9,                 // identity read back differs
  QuorErrKeyVerify = 10,                     // derived key read back differs
  QuorErrSealedText = QUOR_ERR_SEALED_TEXT,  // sealed text cannot be opened
  QuorErrCipherLength = 12,                  // streamed ciphertext not whole blocks or too short
  QuorErrNoEndMarker = 13,                   // streamed message without end marker
  QuorErrNullHandle = QUOR_ERR_HANDLE,       // handle value zero, or naming no live context
  QuorErrNotOpened = QUOR_ERR_NOT_OPENED,    // context not opened; also a refused card memory read
  QuorErrAlloc = QUOR_ERR_ALLOC,             // work buffer cannot be allocated
  QuorErrToken = QUOR_ERR_TOKEN,             // identity token cannot be extracted
  QuorErrCardWrite = 18,                     // refused card memory write
  QuorErrCache = -1,                         // key cache access failed (internal only)
};

// One record per open. Field order is the record's documented order.
struct CardContext {
  uint16_t portBase;
  uint8_t signedToken[128];
  uint8_t messageKey[16];
  IdeaSchedule encSchedule;
  IdeaSchedule decSchedule;
  uint8_t pendingBytes[8];
  int32_t pendingCount;
  uint8_t chainBlock[8];
  PlatDevice device;
  RsaPublicKey tokenKey;
  int32_t opened;
  // Not in the record: the Montgomery constants of this context's own tokenKey, made when an open
  // loads the key set and wiped with the context at close, so that a seal does not make them
  // again. Never shared: each context makes its own from its own key.
  RsaPublicPrepared tokenPrepared;
};

// Last recorded failure code and the "loaded from the key cache" flag, process-wide. Atomic so
// threads using different contexts do not race; a failure site returns the code it stores,
// never a value read back from here.
extern std::atomic<int32_t> LastError;
extern std::atomic<int32_t> OpenedFromCache;

void ResetLastError();

// Prints "\nError in File:%s,Line:%d\n" to standard output.
void PrintDiagnostic(const char* file, int line);
#define QUOR_DIAGNOSTIC() PrintDiagnostic(__FILE__, __LINE__)

// ---- Handles ------------------------------------------------------------------------------
// A handle is the 32-bit identity of a context as eight lower-case hex digits and a zero byte.
// Identities are keys into a table of live contexts, never addresses: an identity that names no
// live context resolves to nullptr. Identities count up and skip 0, so a closed handle is not
// reused for a long time. The text takes QUOR_HANDLE_SIZE bytes.

// Allocates a zero-filled context, registers it and writes its handle text. Returns nullptr when
// no memory is left; the handle text is then "00000000".
CardContext* CreateCardContext(char handle[QUOR_HANDLE_SIZE]);

// Reads at most eight hex digits from the start of `handle` ("%08x", leading white space
// skipped). Unparsable text or a null pointer gives 0.
uint32_t ParseCardHandle(const char* handle);

// The live context named by `handle`, or nullptr.
CardContext* FindCardContext(const char* handle);

// Removes the context named by `handle` from the table and hands it over (nullptr when the
// handle names no live context); the caller closes its device and destroys it.
CardContext* ReleaseCardContext(const char* handle);

// Wipes the key material and frees the record.
void DestroyCardContext(CardContext* context);
