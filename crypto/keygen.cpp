#include "crypto/keygen.h"

#include "crypto/crypto_codes.h"
#include "crypto/montgomery.h"
#include "crypto/wipe.h"

namespace {

constexpr Digit kSmallPrimes[] = {3, 5, 7, 11};
constexpr uint32_t kMinKeyBits = 508;
constexpr uint32_t kMaxKeyBits = 1024;

void SetDigit(Digit* a, Digit value, unsigned n) {
  BigNatClear(a, n);
  if (n > 0) a[0] = value;
}

// A probable prime of exactly `bits` bits with its top two bits set, so that the product of
// two such primes has exactly the sum of their lengths, and with p - 1 prime to e.
int GenerateRsaPrime(Digit* p, unsigned bits, const Digit* e, unsigned n, RandomPool* pool) {
  Digit lower[BigNatMaxDigits], upper[BigNatMaxDigits], step[BigNatMaxDigits];
  Digit t[BigNatMaxDigits], one[BigNatMaxDigits];

  BigNatSetPowerOfTwo(t, bits - 2, n);
  BigNatAdd(lower, t, t, n);
  BigNatAdd(lower, lower, t, n);
  // 2^bits is 0 when bits fills all n digits; subtracting 1 then wraps to the all-ones value.
  SetDigit(one, 1, n);
  BigNatSetPowerOfTwo(upper, bits, n);
  BigNatSub(upper, upper, one, n);
  SetDigit(step, 2, n);

  int result;
  for (;;) {
    result = PrimeSearch(p, lower, upper, step, n, pool);
    if (result != CryptoOk) break;
    BigNatSub(t, p, one, n);
    BigNatGcd(t, t, e, n);
    if (BigNatCompare(t, one, n) == 0) break;
  }
  SecureWipe(t, sizeof t);
  return result;
}

}  // namespace

int PassesPrimeTests(const Digit* candidate, unsigned n) {
  Digit r[1];
  for (Digit prime : kSmallPrimes) {
    if (BigNatDigitCount(candidate, n) <= 1 && n > 0 && candidate[0] == prime) break;
    BigNatMod(r, candidate, n, &prime, 1);
    if (r[0] == 0) return 0;
  }

  Digit two[BigNatMaxDigits], t[BigNatMaxDigits];
  SetDigit(two, 2, n);
  // An odd candidate takes the Montgomery engine, which gives the same power faster.
  if (!MontModExp(t, two, candidate, n, candidate, n))
    BigNatModExp(t, two, candidate, n, candidate, n);
  int passes = BigNatCompare(t, two, n) == 0 ? 1 : 0;
  SecureWipe(t, sizeof t);
  return passes;
}

int PrimeSearch(Digit* prime, const Digit* lower, const Digit* upper, const Digit* step, unsigned n,
                RandomPool* pool) {
  uint8_t bytes[4 * BigNatMaxDigits];
  int result = RandomPoolDraw(bytes, 4 * n, pool);
  if (result != CryptoOk) return result;

  Digit a[BigNatMaxDigits], t[BigNatMaxDigits], one[BigNatMaxDigits];
  BigNatDecode(a, n, bytes, 4 * n);
  SecureWipe(bytes, sizeof bytes);

  // A random start in [lower, upper], moved to the next value with a - 1 a multiple of step.
  SetDigit(one, 1, n);
  BigNatSub(t, upper, lower, n);
  BigNatAdd(t, t, one, n);
  BigNatMod(a, a, n, t, n);
  BigNatAdd(a, a, lower, n);
  BigNatMod(t, a, n, step, n);
  BigNatSub(a, a, t, n);
  BigNatAdd(a, a, one, n);
  if (BigNatCompare(a, lower, n) < 0) BigNatAdd(a, a, step, n);
  if (BigNatCompare(a, upper, n) > 0) BigNatSub(a, a, step, n);

  BigNatSub(t, upper, step, n);  // the last start from which one more step stays in range
  while (!PassesPrimeTests(a, n)) {
    if (BigNatCompare(a, t, n) > 0) {
      result = CryptoErrData;
      break;
    }
    BigNatAdd(a, a, step, n);
  }
  if (result == CryptoOk) BigNatCopy(prime, a, n);
  SecureWipe(a, sizeof a);
  SecureWipe(t, sizeof t);
  return result;
}

int RsaGenerateKeyPair(RsaPublicKey* pub, RsaPrivateKey* priv, const RsaKeyRequest* request,
                       RandomPool* pool) {
  uint32_t bits = request->bits;
  if (bits < kMinKeyBits || bits > kMaxKeyBits) return CryptoErrModulusLength;

  unsigned nd = (bits + 31) / 32;
  unsigned pd = (nd + 1) / 2;
  unsigned pBits = (bits + 1) / 2;
  unsigned qBits = bits - pBits;

  Digit e[BigNatMaxDigits], p[BigNatMaxDigits], q[BigNatMaxDigits], one[BigNatMaxDigits];
  Digit pMinus1[BigNatMaxDigits], qMinus1[BigNatMaxDigits], qInv[BigNatMaxDigits];
  Digit d[BigNatMaxDigits], dP[BigNatMaxDigits], dQ[BigNatMaxDigits];
  Digit n[2 * BigNatMaxDigits], phi[2 * BigNatMaxDigits];
  // Numbers of pd digits take part in operations over nd digits below: keep their tops zero.
  BigNatClear(p, BigNatMaxDigits);
  BigNatClear(q, BigNatMaxDigits);
  BigNatClear(d, BigNatMaxDigits);
  SetDigit(e, request->largeExponent != 0 ? 65537 : 3, BigNatMaxDigits);
  SetDigit(one, 1, BigNatMaxDigits);

  int result = GenerateRsaPrime(p, pBits, e, pd, pool);
  if (result == CryptoOk) result = GenerateRsaPrime(q, qBits, e, pd, pool);
  if (result == CryptoOk) {
    if (BigNatCompare(p, q, pd) < 0) {
      BigNatCopy(pMinus1, p, pd);  // pMinus1 as swap space; it is set properly below
      BigNatCopy(p, q, pd);
      BigNatCopy(q, pMinus1, pd);
    }

    BigNatMul(n, p, q, pd);
    BigNatModInverse(qInv, q, p, pd);
    BigNatSub(pMinus1, p, one, pd);
    BigNatSub(qMinus1, q, one, pd);
    BigNatMul(phi, pMinus1, qMinus1, pd);
    BigNatModInverse(d, e, phi, nd);
    BigNatMod(dP, d, nd, pMinus1, pd);
    BigNatMod(dQ, d, nd, qMinus1, pd);

    pub->bits = bits;
    BigNatEncode(pub->modulus, sizeof pub->modulus, n, nd);
    BigNatEncode(pub->publicExponent, sizeof pub->publicExponent, e, nd);
    priv->bits = bits;
    BigNatEncode(priv->modulus, sizeof priv->modulus, n, nd);
    BigNatEncode(priv->publicExponent, sizeof priv->publicExponent, e, nd);
    BigNatEncode(priv->privateExponent, sizeof priv->privateExponent, d, nd);
    BigNatEncode(priv->prime1, sizeof priv->prime1, p, pd);
    BigNatEncode(priv->prime2, sizeof priv->prime2, q, pd);
    BigNatEncode(priv->exponent1, sizeof priv->exponent1, dP, pd);
    BigNatEncode(priv->exponent2, sizeof priv->exponent2, dQ, pd);
    BigNatEncode(priv->coefficient, sizeof priv->coefficient, qInv, pd);
  }

  SecureWipe(d, sizeof d);
  SecureWipe(dP, sizeof dP);
  SecureWipe(dQ, sizeof dQ);
  SecureWipe(p, sizeof p);
  SecureWipe(q, sizeof q);
  SecureWipe(qInv, sizeof qInv);
  SecureWipe(phi, sizeof phi);
  SecureWipe(pMinus1, sizeof pMinus1);
  SecureWipe(qMinus1, sizeof qMinus1);
  SecureWipe(n, sizeof n);
  return result;
}
