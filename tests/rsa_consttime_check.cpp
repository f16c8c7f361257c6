// The private RSA transform takes no branch and reads no address that depends on the key's
// secrets. Run under valgrind's memcheck (ctest does so): the primes, the CRT exponents, the
// coefficient and the private exponent are marked undefined, so memcheck reports every
// conditional jump, conditional move or memory index that depends on them. The toolkit linked
// here is built with QUOR_CT_VALGRIND, which lets the transform declare the few facts it
// treats as public (digit count and bit lengths of the primes, the shape of the key).
//
// Checked for each key of rsa.txt and several inputs: no memcheck error during the transform,
// and the same output as without the marking; then the same for the Montgomery engine's private
// transform in every form this processor can run (each word size the build has, on its own code
// and with each kernel row of the table that serves the private transform), not only the one the
// library picks here. As a control, the same secrets fed to the plain
// BigNat exponentiation must make memcheck report errors, so a harness that saw nothing would
// fail here rather than pass.
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/cpu_features.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/montgomery_word32.h"
#include "crypto/montgomery_word64.h"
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

using PrivateCrtFn = bool (*)(unsigned, Digit*, const Digit*, const Digit*, unsigned, const Digit*,
                              const Digit*, const Digit*, const Digit*, const Digit*);

struct Form {
  std::string name;
  unsigned features;
  PrivateCrtFn privateCrt;
};

// The engine of F on its own code, and with each row of its word size that takes part in the
// private transform (multiplication, square or table read) and that the processor can run.
template <class F>
void AddForms(std::vector<Form>* forms, const std::string& words) {
  using E = MontEngine<F>;
  forms->push_back({words + " words", 0, &E::PrivateCrt});
  unsigned count = 0;
  const MontKernel* rows = MontKernelRows(&count);
  for (unsigned i = 0; i < count; ++i) {
    const MontKernel& k = rows[i];
    if (k.wordBits != E::kWordBits || (!k.mul && !k.sqr && !k.lookup)) continue;
    if ((k.features & CpuFeaturesSupported()) != k.features) {
      std::printf("note: %s: not on this processor\n", k.name);
      continue;
    }
    forms->push_back({words + " words, " + k.name, k.features, &E::PrivateCrt});
  }
}

std::vector<Form> Forms() {
  std::vector<Form> forms;
#if defined(QUOR_MONT_WORD64)
  AddForms<MontWord64>(&forms, "64-bit");
#endif
  AddForms<MontWord32>(&forms, "32-bit");
  return forms;
}

// The engine's private transform in one form on a key whose secrets are undefined: it takes
// the key, reports no error, and gives what it gives with the secrets defined.
void CheckForm(const std::string& name, const Form& form, const RsaPrivateKey& key,
               const uint8_t* in, uint32_t inLen) {
  Digit c[BigNatMaxDigits], n[BigNatMaxDigits], p[BigNatMaxDigits], q[BigNatMaxDigits];
  Digit dP[BigNatMaxDigits], dQ[BigNatMaxDigits], qInv[BigNatMaxDigits];
  Digit want[2 * BigNatMaxDigits] = {}, got[2 * BigNatMaxDigits] = {};
  BigNatDecode(c, BigNatMaxDigits, in, inLen);
  BigNatDecode(n, BigNatMaxDigits, key.modulus, sizeof key.modulus);
  BigNatDecode(p, BigNatMaxDigits, key.prime1, sizeof key.prime1);
  BigNatDecode(q, BigNatMaxDigits, key.prime2, sizeof key.prime2);
  BigNatDecode(dP, BigNatMaxDigits, key.exponent1, sizeof key.exponent1);
  BigNatDecode(dQ, BigNatMaxDigits, key.exponent2, sizeof key.exponent2);
  BigNatDecode(qInv, BigNatMaxDigits, key.coefficient, sizeof key.coefficient);
  const unsigned nd = BigNatDigitCount(n, BigNatMaxDigits);
  const std::string what = name + ", " + form.name;
  if (!form.privateCrt(form.features, want, c, n, nd, p, q, dP, dQ, qInv)) {
    Fail(what + ": the engine declined the key");
    return;
  }
  VALGRIND_MAKE_MEM_UNDEFINED(p, sizeof p);
  VALGRIND_MAKE_MEM_UNDEFINED(q, sizeof q);
  VALGRIND_MAKE_MEM_UNDEFINED(dP, sizeof dP);
  VALGRIND_MAKE_MEM_UNDEFINED(dQ, sizeof dQ);
  VALGRIND_MAKE_MEM_UNDEFINED(qInv, sizeof qInv);
  unsigned before = VALGRIND_COUNT_ERRORS;
  bool took = form.privateCrt(form.features, got, c, n, nd, p, q, dP, dQ, qInv);
  unsigned after = VALGRIND_COUNT_ERRORS;
  VALGRIND_MAKE_MEM_DEFINED(got, sizeof got);
  if (after != before)
    Fail(what + ": " + std::to_string(after - before) + " secret-dependent branches or addresses");
  if (!took || std::memcmp(got, want, sizeof want) != 0)
    Fail(what + ": result differs once the secrets are marked");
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
  const std::vector<Form> forms = Forms();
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
    for (int i = 0; i < 3; ++i) {
      const std::string name = r.Get("name") + " input " + std::to_string(i);
      CheckTransform(name, key, inputs[i].data(), k);
      for (const Form& form : forms) CheckForm(name, form, key, inputs[i].data(), k);
    }
    if (keys == 1) CheckControl(key, inputs[1].data());
  }
  if (keys == 0) Fail("rsa.txt has no keys");
  std::printf("%s: %d keys, %zu forms of the engine\n",
              failures == 0 ? "constant-time check passed" : "check FAILED", keys, forms.size());
  return failures == 0 ? 0 : 1;
}
