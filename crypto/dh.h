// Diffie-Hellman parameters, key pairs and agreement.
#pragma once
#include <cstdint>

#include "crypto/random_pool.h"

// Does not own its buffers; numbers are big-endian.
struct DhParams {
  uint8_t* primeBytes;
  uint32_t primeLength;
  uint8_t* generatorBytes;
  uint32_t generatorLength;
};

// Fills the caller's buffers with p and g, (primeBits + 7) / 8 bytes each.
// CryptoErrModulusLength, touching nothing, unless 2 <= subPrimeBits < primeBits <= 1056.
int DhMakeParams(DhParams* params, uint32_t primeBits, uint32_t subPrimeBits, RandomPool* pool);
// publicValue receives primeLength bytes; privateValue privateLen bytes drawn from the pool.
int DhMakeKeyPair(uint8_t* publicValue, uint8_t* privateValue, uint32_t privateLen,
                  const DhParams* params, RandomPool* pool);
// agreedKey receives primeLength bytes; CryptoErrData when the peer value is not below p.
int DhDeriveSharedKey(uint8_t* agreedKey, const uint8_t* peerPublic, const uint8_t* privateValue,
                      uint32_t privateLen, const DhParams* params);
