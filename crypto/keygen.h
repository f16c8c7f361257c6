// Probable primes and RSA key-pair generation.
#pragma once
#include <cstdint>

#include "crypto/bignat.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"

struct RsaKeyRequest {
  uint32_t bits;          // modulus length, 508 to 1024
  int32_t largeExponent;  // nonzero: e = 65537; zero: e = 3
};

// A probable prime a with lower <= a <= upper and a - 1 a multiple of step, from a random start.
int PrimeSearch(Digit* prime, const Digit* lower, const Digit* upper, const Digit* step, unsigned n,
                RandomPool* pool);
// 1 when the candidate has no factor in {3, 5, 7, 11} and passes Fermat to base 2.
int PassesPrimeTests(const Digit* candidate, unsigned n);
int RsaGenerateKeyPair(RsaPublicKey* pub, RsaPrivateKey* priv, const RsaKeyRequest* request,
                       RandomPool* pool);
