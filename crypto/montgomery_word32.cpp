// The Montgomery engine over 32-bit words, compiled once here.
#include "crypto/montgomery_word32.h"

template struct MontEngine<MontWord32>;
