#include "crypto/rsa.h"

#include <cstdio>
#include <cstring>

#include "crypto/bignat.h"
#include "crypto/crypto_codes.h"
#include "crypto/montgomery.h"
#include "crypto/wipe.h"

namespace {

constexpr uint32_t kPublicBlockLen = 128;  // public-key blocks ignore the key's bits
constexpr uint32_t kMaxBits = 1024;        // the private-key blocks live in 128 bytes
constexpr uint32_t kMinPadding = 11;       // 00, block type, at least 8 fill bytes, 00

// An input is compared with the modulus as a whole number: the modulus fits 128 bytes, so any
// nonzero byte in front of the last 128 makes the input too large, and the last 128 bytes are
// compared digit by digit over the full width. Only then does the input take part in an
// exponentiation over the modulus's significant digits.
bool BelowModulus(const uint8_t* in, uint32_t inLen, const Digit* cLow, const Digit* n) {
  for (uint32_t i = 0; i + kPublicBlockLen < inLen; ++i) {
    if (in[i] != 0) return false;
  }
  return BigNatCompare(cLow, n, BigNatMaxDigits) < 0;
}

// Bytes of the input that can matter once the leading ones are known to be zero.
inline uint32_t Tail(uint32_t inLen) { return inLen < kPublicBlockLen ? inLen : kPublicBlockLen; }

inline uint32_t PrivateBlockLen(const RsaPrivateKey* key) { return (key->bits + 7) / 8; }

// The CRT steps in plain arithmetic, for c < n: mP = (c mod p)^dP mod p and mQ likewise,
// then t = ((mP - mQ) mod p) * qInv mod p * q + mQ over nd digits.
void PlainCrt(Digit* t, const Digit* c, unsigned nd, const Digit* p, const Digit* q,
              const Digit* dP, const Digit* dQ, const Digit* qInv) {
  Digit cP[BigNatMaxDigits], cQ[BigNatMaxDigits], mP[BigNatMaxDigits], mQ[BigNatMaxDigits];
  BigNatClear(cP, BigNatMaxDigits);
  BigNatClear(cQ, BigNatMaxDigits);
  BigNatClear(mP, BigNatMaxDigits);
  BigNatClear(mQ, BigNatMaxDigits);  // added over nd digits below
  unsigned cd = BigNatDigitCount(c, BigNatMaxDigits);
  // prime1 is the larger prime, so every value mod p or q fits pd digits.
  unsigned pd = BigNatDigitCount(p, BigNatMaxDigits);

  BigNatMod(cP, c, cd, p, pd);
  BigNatMod(cQ, c, cd, q, pd);
  BigNatModExp(mP, cP, dP, pd, p, pd);
  BigNatModExp(mQ, cQ, dQ, pd, q, pd);

  // Garner: t = ((mP - mQ) * qInv mod p) * q + mQ, with mP - mQ taken mod p.
  if (BigNatCompare(mP, mQ, pd) >= 0) {
    BigNatSub(t, mP, mQ, pd);
  } else {
    BigNatSub(t, mQ, mP, pd);
    BigNatSub(t, p, t, pd);
  }
  BigNatModMul(t, t, qInv, p, pd);
  BigNatMul(t, t, q, pd);
  BigNatAdd(t, t, mQ, nd);

  SecureWipe(cP, sizeof cP);
  SecureWipe(cQ, sizeof cQ);
  SecureWipe(mP, sizeof mP);
  SecureWipe(mQ, sizeof mQ);
}

// The public transform, with the kept constants of `prepared` (nullptr: none) where they belong
// to the key's modulus.
int PublicTransform(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                    const RsaPublicKey* key, const RsaPublicPrepared* prepared) {
  Digit c[BigNatMaxDigits], e[BigNatMaxDigits], m[BigNatMaxDigits], n[BigNatMaxDigits];
  BigNatDecode(c, BigNatMaxDigits, in + (inLen - Tail(inLen)), Tail(inLen));
  BigNatDecode(n, BigNatMaxDigits, key->modulus, sizeof key->modulus);
  BigNatDecode(e, BigNatMaxDigits, key->publicExponent, sizeof key->publicExponent);
  unsigned nd = BigNatDigitCount(n, BigNatMaxDigits);
  unsigned ed = BigNatDigitCount(e, BigNatMaxDigits);

  int result = CryptoOk;
  if (!BelowModulus(in, inLen, c, n)) {
    result = CryptoErrData;
  } else {
    // Odd moduli (every RSA modulus) take the Montgomery engine; the rest the plain
    // arithmetic, which gives the same result more slowly.
    const bool kept = prepared != nullptr &&
                      std::memcmp(prepared->modulus, key->modulus, sizeof key->modulus) == 0 &&
                      MontModExpKept(m, c, e, ed, &prepared->mont, nd);
    if (!kept && !MontModExp(m, c, e, ed, n, nd)) BigNatModExp(m, c, e, ed, n, nd);
    *outLen = kPublicBlockLen;
    BigNatEncode(out, kPublicBlockLen, m, nd);
  }
  SecureWipe(c, sizeof c);
  SecureWipe(m, sizeof m);
  return result;
}

int PublicKeyDecrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                     const RsaPublicKey* key, const RsaPublicPrepared* prepared) {
  if (inLen > kPublicBlockLen) return CryptoErrLength;

  uint8_t block[kPublicBlockLen];
  uint32_t blockLen = 0;
  int result = PublicTransform(block, &blockLen, in, inLen, key, prepared);
  if (result == CryptoOk) {
    if (block[0] != 0x00 || block[1] != 0x01) {
      result = CryptoErrData;
    } else {
      uint32_t i = 2;
      while (i < kPublicBlockLen - 1 && block[i] == 0xFF) ++i;
      uint32_t start = i + 1;
      uint32_t dataLen = kPublicBlockLen - start;
      if (block[i] != 0x00 || dataLen + kMinPadding > kPublicBlockLen) {
        result = CryptoErrData;
      } else {
        for (uint32_t j = 0; j < dataLen; ++j) out[j] = block[start + j];
        *outLen = dataLen;
      }
    }
  }
  SecureWipe(block, sizeof block);
  return result;
}

}  // namespace

int RsaPublicTransform(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                       const RsaPublicKey* key) {
  return PublicTransform(out, outLen, in, inLen, key, nullptr);
}

int RsaPublicTransformPrepared(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                               const RsaPublicKey* key, const RsaPublicPrepared* prepared) {
  return PublicTransform(out, outLen, in, inLen, key, prepared);
}

void RsaPreparePublicKey(RsaPublicPrepared* prepared, const RsaPublicKey* key) {
  Digit n[BigNatMaxDigits];
  BigNatDecode(n, BigNatMaxDigits, key->modulus, sizeof key->modulus);
  std::memcpy(prepared->modulus, key->modulus, sizeof prepared->modulus);
  MontPrepare(&prepared->mont, n, BigNatDigitCount(n, BigNatMaxDigits));
}

int RsaPrivateTransform(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPrivateKey* key) {
  // A longer modulus would not fit the fields the rest of the record is read from.
  if (key->bits > kMaxBits) return CryptoErrModulusLength;

  Digit c[BigNatMaxDigits], n[BigNatMaxDigits], p[BigNatMaxDigits], q[BigNatMaxDigits];
  Digit dP[BigNatMaxDigits], dQ[BigNatMaxDigits], qInv[BigNatMaxDigits];
  Digit t[2 * BigNatMaxDigits];
  BigNatDecode(c, BigNatMaxDigits, in + (inLen - Tail(inLen)), Tail(inLen));
  BigNatDecode(n, BigNatMaxDigits, key->modulus, sizeof key->modulus);
  BigNatDecode(p, BigNatMaxDigits, key->prime1, sizeof key->prime1);
  BigNatDecode(q, BigNatMaxDigits, key->prime2, sizeof key->prime2);
  BigNatDecode(dP, BigNatMaxDigits, key->exponent1, sizeof key->exponent1);
  BigNatDecode(dQ, BigNatMaxDigits, key->exponent2, sizeof key->exponent2);
  BigNatDecode(qInv, BigNatMaxDigits, key->coefficient, sizeof key->coefficient);
  BigNatClear(t, 2 * BigNatMaxDigits);
  unsigned nd = BigNatDigitCount(n, BigNatMaxDigits);

  int result = CryptoOk;
  if (!BelowModulus(in, inLen, c, n)) {
    result = CryptoErrData;
  } else {
    // Keys of the usual shape take the constant-time engine; anything else (which no key pair
    // has) the plain steps below, which the engine reproduces exactly where it runs.
    if (!MontPrivateCrt(t, c, n, nd, p, q, dP, dQ, qInv)) PlainCrt(t, c, nd, p, q, dP, dQ, qInv);
    *outLen = PrivateBlockLen(key);
    BigNatEncode(out, *outLen, t, nd);
  }
  SecureWipe(c, sizeof c);
  SecureWipe(dP, sizeof dP);
  SecureWipe(dQ, sizeof dQ);
  SecureWipe(p, sizeof p);
  SecureWipe(q, sizeof q);
  SecureWipe(qInv, sizeof qInv);
  SecureWipe(t, sizeof t);
  return result;
}

int RsaPublicKeyEncrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPublicKey* key, RandomPool* pool) {
  if (inLen > kPublicBlockLen - kMinPadding) return CryptoErrLength;

  uint8_t block[kPublicBlockLen];
  uint8_t drawn = 0;
  block[0] = 0x00;
  block[1] = 0x02;
  uint32_t separator = kPublicBlockLen - 1 - inLen;
  int result = CryptoOk;
  for (uint32_t i = 2; i < separator && result == CryptoOk; ++i) {
    // An unseeded pool yields no byte at all; waiting for a nonzero one would never end.
    do {
      result = RandomPoolDraw(&drawn, 1, pool);
    } while (result == CryptoOk && drawn == 0);
    block[i] = drawn;
  }
  if (result == CryptoOk) {
    block[separator] = 0x00;
    for (uint32_t i = 0; i < inLen; ++i) block[separator + 1 + i] = in[i];
    result = RsaPublicTransform(out, outLen, block, kPublicBlockLen, key);
  }
  SecureWipe(&drawn, sizeof drawn);
  SecureWipe(block, sizeof block);
  return result;
}

int RsaPublicKeyDecrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                        const RsaPublicKey* key) {
  return PublicKeyDecrypt(out, outLen, in, inLen, key, nullptr);
}

int RsaPublicKeyDecryptPrepared(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                                const RsaPublicKey* key, const RsaPublicPrepared* prepared) {
  return PublicKeyDecrypt(out, outLen, in, inLen, key, prepared);
}

int RsaPrivateKeyEncrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const RsaPrivateKey* key) {
  std::printf("publicKey=%d", static_cast<int>(key->bits));
  if (key->bits > kMaxBits) return CryptoErrModulusLength;
  uint32_t k = PrivateBlockLen(key);
  if (k < kMinPadding || inLen > k - kMinPadding) return CryptoErrLength;

  uint8_t block[kPublicBlockLen];
  uint32_t separator = k - 1 - inLen;
  block[0] = 0x00;
  block[1] = 0x01;
  for (uint32_t i = 2; i < separator; ++i) block[i] = 0xFF;
  block[separator] = 0x00;
  for (uint32_t i = 0; i < inLen; ++i) block[separator + 1 + i] = in[i];
  int result = RsaPrivateTransform(out, outLen, block, k, key);
  SecureWipe(block, sizeof block);
  return result;
}

int RsaPrivateKeyDecrypt(uint8_t* out, uint32_t* outLen, const uint8_t* in, uint32_t inLen,
                         const RsaPrivateKey* key) {
  std::printf("privateKey->bits=%d", static_cast<int>(key->bits));
  if (key->bits > kMaxBits) return CryptoErrModulusLength;
  uint32_t k = PrivateBlockLen(key);
  if (inLen > k) return CryptoErrLength;

  uint8_t block[kPublicBlockLen];
  uint32_t blockLen = 0;
  int result = RsaPrivateTransform(block, &blockLen, in, inLen, key);
  if (result == CryptoOk) {
    // A block shorter than the minimum padding can hold no valid type-2 block.
    if (k < kMinPadding || block[0] != 0x00 || block[1] != 0x02) {
      result = CryptoErrData;
    } else {
      uint32_t i = 2;
      while (i < k - 1 && block[i] != 0x00) ++i;
      uint32_t start = i + 1;  // the zero separator at i, or i = k - 1 with none before it
      uint32_t dataLen = k - start;
      if (start >= k || dataLen + kMinPadding > k) {
        result = CryptoErrData;
      } else {
        for (uint32_t j = 0; j < dataLen; ++j) out[j] = block[start + j];
        *outLen = dataLen;
      }
    }
  }
  SecureWipe(block, sizeof block);
  return result;
}
