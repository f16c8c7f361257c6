// Personalization: writing an identity or a derived key through the direct port and verifying
// it by reading it back through the mailbox, under one hold of the card lock.
#include "cardapi/personalize.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cardapi/card_checks.h"
#include "cardapi/card_lock.h"
#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/direct_port.h"
#include "crypto/md5.h"
#include "crypto/wipe.h"

namespace cardapi {

namespace {

// Buffers that hold an identity or key material for one call; wiped however the call ends.
template <size_t N>
struct SecretBytes {
  uint8_t bytes[N] = {};
  ~SecretBytes() { SecureWipe(bytes, sizeof bytes); }
};

// The most bytes WriteVerified reads back and compares: an identity text or a derived key.
constexpr int32_t VerifiedReadBackMax = 16;
static_assert(IdentityTextMax <= VerifiedReadBackMax && DerivedKeySize <= VerifiedReadBackMax,
              "read-backs fit their buffer");

// Writes `count` bytes at `address` through the direct port and compares the first `checked`
// bytes (at most VerifiedReadBackMax) read back through the mailbox; `mismatch` is the code of a
// difference. One hold of the card lock covers both, so no other client's write comes between
// them.
int32_t WriteVerified(const char* handle, const uint8_t* bytes, int32_t count, uint32_t address,
                      int32_t checked, int32_t mismatch) {
  SecretBytes<VerifiedReadBackMax + 1> readBack;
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
  if (int32_t refused = OpenedContext(handle)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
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
  if (int32_t refused = OpenedContext(handle)) {
    QUOR_DIAGNOSTIC();
    return refused;
  }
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

}  // namespace cardapi
