// Card contexts, card handles and the library's diagnostic line; the return codes are in
// cardapi/card_codes.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "cardapi/card_codes.h"
#include "cardapi/card_protocol.h"
#include "cardapi/message_format.h"
#include "crypto/idea.h"
#include "crypto/rsa.h"
#include "platform/platform.h"
#include "quorcryptapiv21/quorcryptapiv21.h"

namespace cardapi {

// One record per open. Field order is the record's documented order.
struct CardContext {
  uint16_t portBase;
  uint8_t signedToken[SignedTokenSize];
  uint8_t messageKey[MessageKeySize];
  IdeaSchedule encSchedule;
  IdeaSchedule decSchedule;
  uint8_t pendingBytes[CipherBlockSize];
  int32_t pendingCount;
  uint8_t chainBlock[CipherBlockSize];
  platform::Device device;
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
#define QUOR_DIAGNOSTIC() ::cardapi::PrintDiagnostic(__FILE__, __LINE__)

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

}  // namespace cardapi
