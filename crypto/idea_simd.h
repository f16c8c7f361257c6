// Vector forms of IDEA-CBC deciphering, the one chaining direction whose blocks are
// independent: 8 blocks at once in SSE2 registers, 16 in AVX2 registers, 32 in AVX-512
// registers (four such groups side by side), each 16-bit lane one block's word. The toolkit's
// own CBC code calls them for the bulk of a buffer and does the rest itself.
#pragma once
#include <cstdint>

#include "crypto/idea.h"

// Deciphers the longest prefix of `len` bytes that is a whole number of groups (64 bytes for
// SSE2, 128 for AVX2) or, for AVX-512BW, of blocks (its last group masked), with the subkeys of a
// decryption schedule, chaining from and into `chain` as the plain code does. Returns the bytes
// done; 0 where the extension is not built.
int32_t IdeaCbcDecipherSse2(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                            uint8_t chain[8]);
int32_t IdeaCbcDecipherAvx2(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                            uint8_t chain[8]);
int32_t IdeaCbcDecipherAvx512(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                              uint8_t chain[8]);

// IdeaChainCbc with only the extensions in `features` (CpuFeature bits) allowed, so that tests
// and benchmarks can run every path the processor has, the plain one included.
void IdeaChainCbcUsing(unsigned features, const uint8_t* in, uint8_t* out, int32_t len,
                       const IdeaSchedule* schedule, uint8_t chain[8], int encrypt);
