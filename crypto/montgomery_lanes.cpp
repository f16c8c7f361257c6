#include "crypto/montgomery_lanes.h"

#include "crypto/ct.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/wipe.h"

void MontLanesSquareConstant(uint32_t* rrLanes, const uint32_t* rr, const uint32_t* m, unsigned n) {
  // R'^2 = 2^(64 n) * 2^(2 (52 L - 32 n)): that many doublings of rr, each below m after
  // subtracting m where it was exceeded (x < m, so 2x < 2m needs one subtraction at most).
  const unsigned doublings = 2 * (52 * MontLanesLimbs(n) - 32 * n);
  uint32_t x[MontLanesMaxWords], s[MontLanesMaxWords];
  for (unsigned i = 0; i < n; ++i) x[i] = rr[i];
  for (unsigned k = 0; k < doublings; ++k) {
    uint32_t top = x[n - 1] >> 31;
    for (unsigned i = n - 1; i > 0; --i) x[i] = (x[i] << 1) | (x[i - 1] >> 31);
    x[0] <<= 1;
    uint32_t borrow = 0;
    for (unsigned i = 0; i < n; ++i) {
      uint64_t d = static_cast<uint64_t>(x[i]) - m[i] - borrow;
      s[i] = static_cast<uint32_t>(d);
      borrow = static_cast<uint32_t>(d >> 32) & 1;
    }
    // 2x - m is negative exactly when the subtraction borrowed and no bit left the top.
    uint32_t keep = CtNonzeroMask(static_cast<uint32_t>(borrow & (top ^ 1)));
    for (unsigned i = 0; i < n; ++i) x[i] = CtSelect(keep, x[i], s[i]);
  }
  for (unsigned i = 0; i < n; ++i) rrLanes[i] = x[i];
  SecureWipe(x, sizeof x);
  SecureWipe(s, sizeof s);
}

bool MontLanesModExp(unsigned features, uint32_t* a, const uint32_t* b, const uint32_t* e,
                     unsigned eBits, const uint32_t* m, unsigned n, uint32_t inv,
                     const uint32_t* rrLanes) {
  if (eBits == 0 || n == 0 || n > MontLanesMaxWords) return false;
  const MontKernel* k = MontKernelFor(features, 32, n);
  return k != nullptr && k->exp != nullptr && k->exp(a, b, e, eBits, m, n, inv, rrLanes);
}
