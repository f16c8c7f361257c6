// The public entries of the Montgomery engine: the engine of the widest word this compiler
// multiplies in one step, with the kernel rows of the features the toolkit uses.
#include "crypto/montgomery.h"

#include "crypto/cpu_features.h"
#include "crypto/montgomery_word32.h"
#include "crypto/montgomery_word64.h"

namespace {

// The one choice of word size: 64-bit words with 128-bit products where the compiler has them,
// 32-bit words with 64-bit products elsewhere (32-bit Windows).
#if defined(QUOR_MONT_WORD64)
using Engine = MontEngine<MontWord64>;
#else
using Engine = MontEngine<MontWord32>;
#endif

}  // namespace

bool MontModExp(Digit* a, const Digit* b, const Digit* e, unsigned en, const Digit* d,
                unsigned dn) {
  return Engine::ModExp(CpuFeaturesUsed(), a, b, e, en, d, dn);
}

bool MontPrepare(MontConstants* kept, const Digit* d, unsigned dn) {
  return Engine::Keep(CpuFeaturesUsed(), kept, d, dn);
}

bool MontModExpKept(Digit* a, const Digit* b, const Digit* e, unsigned en,
                    const MontConstants* kept, unsigned dn) {
  return Engine::ModExpKept(CpuFeaturesUsed(), a, b, e, en, kept, dn);
}

bool MontPrivateCrt(Digit* t, const Digit* c, const Digit* n, unsigned nd, const Digit* p,
                    const Digit* q, const Digit* dP, const Digit* dQ, const Digit* qInv) {
  return Engine::PrivateCrt(CpuFeaturesUsed(), t, c, n, nd, p, q, dP, dQ, qInv);
}
