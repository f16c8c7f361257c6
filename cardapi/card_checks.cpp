// The opened-handle check and the identity-token recovery that the card layer's operations and
// the message functions share.
#include "cardapi/card_checks.h"

#include <cstring>

#include "cardapi/work_buffer.h"
#include "crypto/rsa.h"

namespace cardapi {

int32_t OpenedContext(const char* handle, CardContext** context) {
  CardContext* found = FindCardContext(handle);
  if (context != nullptr) *context = found;
  if (found == nullptr) return QuorErrNullHandle;
  if (found->opened == 0) return QuorErrNotOpened;
  return QuorOk;
}

bool RecoverIdentityToken(const CardContext& context, uint8_t token[MessageTokenSize]) {
  TokenBuffer block;
  uint32_t blockLen = 0;
  // With the constants the open kept for this context's own token key.
  if (RsaPublicKeyDecryptPrepared(block.bytes, &blockLen, context.signedToken,
                                  sizeof context.signedToken, &context.tokenKey,
                                  &context.tokenPrepared) != 0) {
    return false;
  }
  std::memcpy(token, block.bytes, MessageTokenSize);
  return true;
}

}  // namespace cardapi
