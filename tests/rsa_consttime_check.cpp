// The private RSA transform takes no branch and reads no address that depends on the key's
// secrets. Run under valgrind's memcheck (ctest does so): the primes, the CRT exponents, the
// coefficient and the private exponent are marked undefined, so memcheck reports every
// conditional jump, conditional move or memory index that depends on them. The toolkit linked
// here is built with QUOR_CT_VALGRIND, which lets the transform declare the few facts it
// treats as public (digit count and bit lengths of the primes, the shape of the key).
//
// Checked for each key of rsa.txt and several inputs: no memcheck error during the transform,
// and the same output as without the marking. As a control, the same secrets fed to the plain
// BigNat exponentiation must make memcheck report errors, so a harness that saw nothing would
// fail here rather than pass.
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/rsa.h"
#include "tests/vectors.h"

namespace {

int failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

void MarkSecretsUndefined(RsaPrivateKey* key) {
  VALGRIND_MAKE_MEM_UNDEFINED(key->privateExponent, sizeof key->privateExponent);
  VALGRIND_MAKE_MEM_UNDEFINED(key->prime1, sizeof key->prime1);
  VALGRIND_MAKE_MEM_UNDEFINED(key->prime2, sizeof key->prime2);
  VALGRIND_MAKE_MEM_UNDEFINED(key->exponent1, sizeof key->exponent1);
  VALGRIND_MAKE_MEM_UNDEFINED(key->exponent2, sizeof key->exponent2);
  VALGRIND_MAKE_MEM_UNDEFINED(key->coefficient, sizeof key->coefficient);
}

// The transform on a key whose secrets are undefined: no error, same result.
void CheckTransform(const std::string& name, const RsaPrivateKey& key, const uint8_t* in,
                    uint32_t inLen) {
  uint8_t want[128], got[128];
  uint32_t wantLen = 0, gotLen = 0;
  if (RsaPrivateTransform(want, &wantLen, in, inLen, &key) != 0) {
    Fail(name + ": transform refused its input");
    return;
  }
  RsaPrivateKey secret = key;
  MarkSecretsUndefined(&secret);
  unsigned before = VALGRIND_COUNT_ERRORS;
  int rc = RsaPrivateTransform(got, &gotLen, in, inLen, &secret);
  unsigned after = VALGRIND_COUNT_ERRORS;
  // The result is derived from the secrets; it is what the caller may see.
  VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
  if (after != before)
    Fail(name + ": " + std::to_string(after - before) + " secret-dependent branches or addresses");
  if (rc != 0 || gotLen != wantLen || std::memcmp(got, want, wantLen) != 0)
    Fail(name + ": result differs once the secrets are marked");
}

// The plain exponentiation branches on exponent bits and divides by the modulus digit by
// digit: memcheck must see that.
void CheckControl(const RsaPrivateKey& key, const uint8_t* in) {
  RsaPrivateKey secret = key;
  MarkSecretsUndefined(&secret);
  Digit p[BigNatMaxDigits], dP[BigNatMaxDigits], c[BigNatMaxDigits], m[BigNatMaxDigits];
  BigNatDecode(p, BigNatMaxDigits, secret.prime1, sizeof secret.prime1);
  BigNatDecode(dP, BigNatMaxDigits, secret.exponent1, sizeof secret.exponent1);
  BigNatDecode(c, BigNatMaxDigits, in, 64);
  unsigned before = VALGRIND_COUNT_ERRORS;
  BigNatModExp(m, c, dP, 16, p, 16);
  unsigned after = VALGRIND_COUNT_ERRORS;
  if (after == before) Fail("control: memcheck saw no dependence in the plain exponentiation");
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::printf("FAIL: run this check under valgrind --tool=memcheck\n");
    return 1;
  }
  int keys = 0;
  for (const auto& r : vectors::Load("rsa.txt")) {
    if (r.GetOr("kind", "") != "key") continue;
    std::vector<uint8_t> priv = vectors::Hex(r.Get("private"));
    RsaPrivateKey key;
    if (priv.size() != sizeof key) {
      Fail("key record of the wrong size");
      continue;
    }
    std::memcpy(&key, priv.data(), sizeof key);
    const uint32_t k = (key.bits + 7) / 8;
    ++keys;
    // Inputs below n: small, mid-sized and just under the modulus.
    std::vector<uint8_t> inputs[3] = {
        std::vector<uint8_t>(k, 0), std::vector<uint8_t>(k),
        std::vector<uint8_t>(key.modulus + 128 - k, key.modulus + 128)};
    inputs[0][k - 1] = 2;
    for (uint32_t i = 0; i < k; ++i) inputs[1][i] = static_cast<uint8_t>(i * 131 + 7);
    inputs[1][0] = 0;
    // n - 2, big-endian with borrow.
    for (uint32_t i = k, sub = 2; i-- > 0 && sub != 0;) {
      uint32_t v = inputs[2][i];
      inputs[2][i] = static_cast<uint8_t>(v - sub);
      sub = v < sub ? 1 : 0;
    }
    for (int i = 0; i < 3; ++i)
      CheckTransform(r.Get("name") + " input " + std::to_string(i), key, inputs[i].data(), k);
    if (keys == 1) CheckControl(key, inputs[1].data());
  }
  if (keys == 0) Fail("rsa.txt has no keys");
  std::printf("%s: %d keys\n", failures == 0 ? "constant-time check passed" : "check FAILED", keys);
  return failures == 0 ? 0 : 1;
}
