// RSA key records and PKCS #1 v1.5 block operations (type 1 and type 2 blocks).
#pragma once
#include <cstdint>

#include "crypto/montgomery.h"
#include "crypto/random_pool.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error \
    "key records store bits least significant byte first; this build assumes a little-endian host"
#endif

// Stored byte for byte on the card and in the key cache: exactly 260 bytes.
struct RsaPublicKey {
  uint32_t bits;                // modulus length in bits, little-endian
  uint8_t modulus[128];         // big-endian, right-aligned
  uint8_t publicExponent[128];  // big-endian, right-aligned
};
static_assert(sizeof(RsaPublicKey) == 260, "RsaPublicKey layout");

struct RsaPrivateKey {
  uint32_t bits;  // at most 1024
  uint8_t modulus[128];
  uint8_t publicExponent[128];
  uint8_t privateExponent[128];
  uint8_t prime1[64];       // p, the larger prime
  uint8_t prime2[64];       // q
  uint8_t exponent1[64];    // d mod (p - 1)
  uint8_t exponent2[64];    // d mod (q - 1)
  uint8_t coefficient[64];  // q^-1 mod p
};
static_assert(sizeof(RsaPrivateKey) == 708, "RsaPrivateKey layout");

// The Montgomery constants of a public key that serves many operations (a card context's token
// key), made once and kept by the caller, who wipes them when the key goes. Plain data.
struct RsaPublicPrepared {
  uint8_t modulus[128];  // the modulus they were made for
  MontConstants mont;    // nothing prepared for a modulus the Montgomery engine declines
};

// Makes the constants of `key`'s modulus.
void RsaPreparePublicKey(RsaPublicPrepared* prepared, const RsaPublicKey* key);

// Raw c^e mod n; always writes 128 bytes. CryptoErrData when the input, taken as a whole number
// of any length, is not below n.
int RsaPublicTransform(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                       const RsaPublicKey* key);
// RsaPublicTransform with the constants kept in `prepared` (as RsaPublicKeyDecryptPrepared).
int RsaPublicTransformPrepared(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                               const RsaPublicKey* key, const RsaPublicPrepared* prepared);
// Raw CRT private operation; writes (bits + 7) / 8 bytes. CryptoErrData as above;
// CryptoErrModulusLength for a key whose bits exceed 1024 (then nothing else is read). The
// private-key block operations below refuse such keys the same way.
int RsaPrivateTransform(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPrivateKey* key);
// Type-2 block of 128 bytes with fill drawn from `pool`, then the public transform.
// CryptoErrNeedRandom, with nothing written, while the pool is not seeded.
int RsaPublicKeyEncrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPublicKey* key, RandomPool* pool);
// Public transform, then the data of a type-1 block (at most 117 bytes).
int RsaPublicKeyDecrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPublicKey* key);
// RsaPublicKeyDecrypt with the constants kept in `prepared`: the same results and codes, without
// making the constants again. Constants made for another modulus are not used.
int RsaPublicKeyDecryptPrepared(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                                const RsaPublicKey* key, const RsaPublicPrepared* prepared);
// Type-1 block of (bits + 7) / 8 bytes, then the private transform.
int RsaPrivateKeyEncrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const RsaPrivateKey* key);
// Private transform, then the data of a type-2 block.
int RsaPrivateKeyDecrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const RsaPrivateKey* key);
