#include "crypto/dh.h"

#include "crypto/bignat.h"
#include "crypto/crypto_codes.h"
#include "crypto/keygen.h"
#include "crypto/wipe.h"

namespace {

constexpr uint32_t kMaxPrimeBits = 32 * BigNatMaxDigits;
constexpr uint32_t kMaxValueBytes = 4 * BigNatMaxDigits;

void SetDigit(Digit* a, Digit value, unsigned n) {
  BigNatClear(a, n);
  if (n > 0) a[0] = value;
}

// The prime search needs 2^(bits - 1) <= 2^bits - 1 over the given digits, and a step that
// leaves room in the range.
int SearchInBitRange(Digit* prime, unsigned bits, const Digit* step, unsigned n, RandomPool* pool) {
  Digit lower[BigNatMaxDigits], upper[BigNatMaxDigits], one[BigNatMaxDigits];
  SetDigit(one, 1, n);
  BigNatSetPowerOfTwo(lower, bits - 1, n);
  // 2^bits is 0 when bits fills all n digits; subtracting 1 then wraps to the all-ones value.
  BigNatSetPowerOfTwo(upper, bits, n);
  BigNatSub(upper, upper, one, n);
  return PrimeSearch(prime, lower, upper, step, n, pool);
}

// p is held in primeLength bytes; only bytes that fit BigNatMaxDigits can be significant.
unsigned DecodePrime(Digit* p, const DhParams* params) {
  BigNatDecode(p, BigNatMaxDigits, params->primeBytes, params->primeLength);
  return BigNatDigitCount(p, BigNatMaxDigits);
}

}  // namespace

int DhMakeParams(DhParams* params, uint32_t primeBits, uint32_t subPrimeBits, RandomPool* pool) {
  // The subprime needs at least two bits for a range that holds an odd prime, and must be
  // smaller than the prime so that 2q fits and p - 1 can be a multiple of it.
  if (primeBits > kMaxPrimeBits || subPrimeBits < 2 || subPrimeBits >= primeBits) {
    return CryptoErrModulusLength;
  }
  unsigned pd = (primeBits + 31) / 32;

  Digit p[BigNatMaxDigits], q[BigNatMaxDigits], g[BigNatMaxDigits], step[BigNatMaxDigits];
  Digit quot[BigNatMaxDigits], rem[BigNatMaxDigits];
  SetDigit(step, 2, pd);
  int result = SearchInBitRange(q, subPrimeBits, step, pd, pool);
  if (result == CryptoOk) {
    BigNatAdd(step, q, q, pd);
    result = SearchInBitRange(p, primeBits, step, pd, pool);
  }
  if (result == CryptoOk) {
    // p = 1 + k * 2q, so p div q equals (p - 1) / q.
    BigNatDivMod(quot, rem, p, pd, q, pd);
    SetDigit(g, 2, pd);
    BigNatModExp(g, g, quot, pd, p, pd);

    params->primeLength = (primeBits + 7) / 8;
    params->generatorLength = params->primeLength;
    BigNatEncode(params->primeBytes, params->primeLength, p, pd);
    BigNatEncode(params->generatorBytes, params->generatorLength, g, pd);
  }
  SecureWipe(p, sizeof p);
  SecureWipe(q, sizeof q);
  SecureWipe(quot, sizeof quot);
  SecureWipe(rem, sizeof rem);
  return result;
}

int DhMakeKeyPair(uint8_t* publicValue, uint8_t* privateValue, uint32_t privateLen,
                  const DhParams* params, RandomPool* pool) {
  Digit p[BigNatMaxDigits], g[BigNatMaxDigits], x[BigNatMaxDigits], y[BigNatMaxDigits];
  unsigned pd = DecodePrime(p, params);
  BigNatDecode(g, pd, params->generatorBytes, params->generatorLength);

  int result = RandomPoolDraw(privateValue, privateLen, pool);
  if (result != CryptoOk) return result;

  BigNatDecode(x, pd, privateValue, privateLen);
  BigNatModExp(y, g, x, pd, p, pd);
  BigNatEncode(publicValue, params->primeLength, y, pd);
  SecureWipe(x, sizeof x);
  SecureWipe(y, sizeof y);
  return CryptoOk;
}

int DhDeriveSharedKey(uint8_t* agreedKey, const uint8_t* peerPublic, const uint8_t* privateValue,
                      uint32_t privateLen, const DhParams* params) {
  Digit p[BigNatMaxDigits], x[BigNatMaxDigits], y[BigNatMaxDigits], z[BigNatMaxDigits];
  unsigned pd = DecodePrime(p, params);
  BigNatDecode(x, pd, privateValue, privateLen);

  // The peer value is compared with p over its whole width, not only p's significant digits:
  // a value with higher digits set is no residue mod p.
  uint32_t len = params->primeLength;
  bool below = true;
  for (uint32_t i = 0; i + kMaxValueBytes < len; ++i) {
    if (peerPublic[i] != 0) below = false;
  }
  BigNatDecode(y, BigNatMaxDigits, peerPublic, len);
  if (BigNatCompare(y, p, BigNatMaxDigits) >= 0) below = false;

  int result = CryptoOk;
  if (!below) {
    result = CryptoErrData;
  } else {
    BigNatModExp(z, y, x, pd, p, pd);
    BigNatEncode(agreedKey, len, z, pd);
  }
  SecureWipe(x, sizeof x);
  SecureWipe(z, sizeof z);
  return result;
}
