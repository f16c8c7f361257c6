// The Montgomery engine over 64-bit words, compiled once here.
#include "crypto/montgomery_word64.h"

#if defined(QUOR_MONT_WORD64)
template struct MontEngine<MontWord64>;
#endif
