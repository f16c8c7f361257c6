// RSA with the 1024-bit test key k1 of rsa.txt (e = 65537): the raw public and private
// transforms beside OpenSSL's raw operations (RSA_NO_PADDING) on the same key and input, the
// same powers in the plain BigNat arithmetic (what the transforms cost without their
// Montgomery engine), and 1024-bit key-pair generation.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/keygen.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sets the toolkit's RSA against OpenSSL on identical numbers. K1() loads one key into the
// toolkit's structs and into an EVP_PKEY and makes one input. The transform and OpenSSL benchmarks
// use these directly, while the plain ones first decode them into digit arrays through
// PlainNumbers. Loading, decoding and context setup come before each timing loop, so only the
// operation itself is measured. Key generation stands apart and needs just its own random pool.
struct Key {
  RsaPublicKey pub{};
  RsaPrivateKey priv{};
  EVP_PKEY* evp = nullptr;
  Bytes input;  // a 128-byte value below n
};

// The lambda runs once, on the first call, and later calls return the same object. If it throws,
// the static stays unset and the next call tries again.
const Key& K1() {
  static Key key = [] {
    Key k;
    for (const auto& r : vectors::Load("rsa.txt")) {
      if (r.GetOr("kind", "") != "key" || r.Get("name") != "k1") continue;
      Bytes pub = vectors::Hex(r.Get("public")), priv = vectors::Hex(r.Get("private"));
      // The hex fields are copied over the structs as raw bytes, so each must hold the struct's
      // exact memory layout and at least its full size.
      std::memcpy(&k.pub, pub.data(), sizeof k.pub);
      std::memcpy(&k.priv, priv.data(), sizeof k.priv);

      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      // OSSL_PARAM_BLD_push_BN keeps only a pointer to the number, so every BIGNUM must live until
      // OSSL_PARAM_BLD_to_param has run. They are collected here and freed at the end.
      std::vector<BIGNUM*> nums;
      auto push = [&](const char* name, const char* field) {
        Bytes v = vectors::Hex(r.Get(field));
        BIGNUM* b = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
        nums.push_back(b);
        OSSL_PARAM_BLD_push_BN(bld, name, b);
      };
      push(OSSL_PKEY_PARAM_RSA_N, "n");
      push(OSSL_PKEY_PARAM_RSA_E, "e");
      push(OSSL_PKEY_PARAM_RSA_D, "d");
      // With the factors and CRT values present, OpenSSL can do the private operation as two
      // half-size powers, the same method BM_RsaPrivatePlain spells out.
      push(OSSL_PKEY_PARAM_RSA_FACTOR1, "p");
      push(OSSL_PKEY_PARAM_RSA_FACTOR2, "q");
      push(OSSL_PKEY_PARAM_RSA_EXPONENT1, "dp");
      push(OSSL_PKEY_PARAM_RSA_EXPONENT2, "dq");
      push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, "qinv");
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      if (EVP_PKEY_fromdata_init(ctx) != 1 ||
          EVP_PKEY_fromdata(ctx, &k.evp, EVP_PKEY_KEYPAIR, params) != 1) {
        throw std::runtime_error("OpenSSL refused key k1");
      }
      EVP_PKEY_CTX_free(ctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
      for (BIGNUM* b : nums) BN_free(b);

      // Only the first byte of this copy survives. Lowering it by one settles the big-endian
      // comparison whatever follows: a modulus starting C5 gives an input starting C4. The rest is
      // a fixed pattern modulo 256, so byte 7 is 259 - 256 = 3.
      k.input.assign(k.pub.modulus, k.pub.modulus + 128);
      k.input[0] = static_cast<uint8_t>(k.input[0] - 1);  // below n
      for (size_t i = 1; i < 128; ++i) k.input[i] = static_cast<uint8_t>(i * 37);
      return k;
    }
    throw std::runtime_error("rsa.txt has no key k1");
  }();
  return key;
}

void BM_RsaPublicTransform(benchmark::State& state) {
  const Key& k = K1();
  uint8_t out[128];
  uint32_t outLen = 0;
  for (auto _ : state) {
    if (RsaPublicTransform(out, &outLen, k.input.data(), 128, &k.pub) != 0) {
      // SkipWithError only marks the run as failed; the break is what leaves the timing loop.
      state.SkipWithError("transform failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RsaPublicTransform);

// With the key's Montgomery constants kept, as a card context keeps its token key's (and as
// OpenSSL keeps them in its key).
void BM_RsaPublicKept(benchmark::State& state) {
  const Key& k = K1();
  RsaPublicPrepared prepared;
  // Prepared once, outside the timing. The constants belong to this one modulus, so they must be
  // passed together with the same key.
  RsaPreparePublicKey(&prepared, &k.pub);
  uint8_t out[128];
  uint32_t outLen = 0;
  for (auto _ : state) {
    if (RsaPublicTransformPrepared(out, &outLen, k.input.data(), 128, &k.pub, &prepared) != 0) {
      state.SkipWithError("transform failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RsaPublicKept);

// OpenSSL's raw public operation: EVP encrypt without padding is c = m^e mod n.
void BM_OpenSslPublic(benchmark::State& state) {
  const Key& k = K1();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.evp, nullptr);
  // The operation must be initialised before the padding is set, because the padding call applies
  // to the context's current operation.
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  uint8_t out[128];
  for (auto _ : state) {
    // On input this is the buffer's capacity and on output the length written, so it is set again
    // for each call.
    size_t outLen = sizeof out;
    // Without padding OpenSSL takes only input exactly as long as the modulus, here 128 bytes.
    if (EVP_PKEY_encrypt(ctx, out, &outLen, k.input.data(), 128) != 1) {
      state.SkipWithError("OpenSSL encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslPublic);

void BM_RsaPrivateTransform(benchmark::State& state) {
  const Key& k = K1();
  uint8_t out[128];
  uint32_t outLen = 0;
  for (auto _ : state) {
    // Any value below n is a valid input to the private power, so the public benchmarks' input
    // serves here too.
    if (RsaPrivateTransform(out, &outLen, k.input.data(), 128, &k.priv) != 0) {
      state.SkipWithError("transform failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RsaPrivateTransform)->Unit(benchmark::kMicrosecond);

// Decryption without padding is the raw m = c^d mod n. OpenSSL blinds private RSA operations by
// default, so its time includes that work.
void BM_OpenSslPrivate(benchmark::State& state) {
  const Key& k = K1();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.evp, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  uint8_t out[128];
  for (auto _ : state) {
    size_t outLen = sizeof out;
    if (EVP_PKEY_decrypt(ctx, out, &outLen, k.input.data(), 128) != 1) {
      state.SkipWithError("OpenSSL decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_OpenSslPrivate)->Unit(benchmark::kMicrosecond);

// The transforms' powers in the plain arithmetic: c^e mod n, and the CRT steps.
struct PlainNumbers {
  Digit c[BigNatMaxDigits], n[BigNatMaxDigits], e[BigNatMaxDigits], p[BigNatMaxDigits],
      q[BigNatMaxDigits], dP[BigNatMaxDigits], dQ[BigNatMaxDigits], qInv[BigNatMaxDigits];
  // Digit counts of n, e and p. There is none for q: pd is used for q, dP, dQ and qInv as well,
  // which requires both primes to have the same digit count.
  unsigned nd, ed, pd;
  explicit PlainNumbers(const Key& k) {
    BigNatDecode(c, BigNatMaxDigits, k.input.data(), 128);
    BigNatDecode(n, BigNatMaxDigits, k.priv.modulus, 128);
    BigNatDecode(e, BigNatMaxDigits, k.priv.publicExponent, 128);
    BigNatDecode(p, BigNatMaxDigits, k.priv.prime1, 64);
    BigNatDecode(q, BigNatMaxDigits, k.priv.prime2, 64);
    BigNatDecode(dP, BigNatMaxDigits, k.priv.exponent1, 64);
    BigNatDecode(dQ, BigNatMaxDigits, k.priv.exponent2, 64);
    BigNatDecode(qInv, BigNatMaxDigits, k.priv.coefficient, 64);
    nd = BigNatDigitCount(n, BigNatMaxDigits);
    ed = BigNatDigitCount(e, BigNatMaxDigits);
    pd = BigNatDigitCount(p, BigNatMaxDigits);
  }
};

// Decoding happens in the constructor and the result stays in digits, so no byte conversion is
// timed.
void BM_RsaPublicPlain(benchmark::State& state) {
  PlainNumbers x(K1());
  Digit m[BigNatMaxDigits];
  for (auto _ : state) {
    BigNatModExp(m, x.c, x.e, x.ed, x.n, x.nd);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RsaPublicPlain);

void BM_RsaPrivatePlain(benchmark::State& state) {
  PlainNumbers x(K1());
  // The zeros matter for mQ: its power is computed over pd digits, but the final addition reads nd
  // of them, so the upper ones must already be zero. t has double length to hold a full product.
  Digit cP[BigNatMaxDigits] = {}, cQ[BigNatMaxDigits] = {}, mP[BigNatMaxDigits] = {},
        mQ[BigNatMaxDigits] = {}, t[2 * BigNatMaxDigits] = {};
  unsigned cd = BigNatDigitCount(x.c, BigNatMaxDigits);
  for (auto _ : state) {
    BigNatMod(cP, x.c, cd, x.p, x.pd);
    BigNatMod(cQ, x.c, cd, x.q, x.pd);
    BigNatModExp(mP, cP, x.dP, x.pd, x.p, x.pd);
    BigNatModExp(mQ, cQ, x.dQ, x.pd, x.q, x.pd);
    // Forms (mP - mQ) mod p with unsigned digits, so a negative difference is taken as p - (mQ -
    // mP). With p = 11, q = 7, mP = 2 and mQ = 5, that is 11 - 3 = 8. It requires mQ - mP not to
    // exceed p, which holds whenever p > q.
    if (BigNatCompare(mP, mQ, x.pd) >= 0) {
      BigNatSub(t, mP, mQ, x.pd);
    } else {
      BigNatSub(t, mQ, mP, x.pd);
      BigNatSub(t, x.p, t, x.pd);
    }
    // Recombines as m = mQ + q * (t * qInv mod p). Continuing the example, qInv = 8 gives 64 mod
    // 11 = 9, then 9 * 7 + 5 = 68, which is 2 mod 11 and 5 mod 7. The sum is at most (p - 1) * q +
    // (q - 1) = n - 1, so it fits in nd digits.
    BigNatModMul(t, t, x.qInv, x.p, x.pd);
    BigNatMul(t, t, x.q, x.pd);
    BigNatAdd(t, t, mQ, x.nd);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_RsaPrivatePlain)->Unit(benchmark::kMicrosecond);

void BM_RsaGenerateKeyPair1024(benchmark::State& state) {
  RandomPool pool;
  RandomPoolStart(&pool);
  uint8_t seed[256];
  // A fixed seed in place of system randomness. As 29 is odd, the 256 bytes take each value
  // exactly once.
  for (int i = 0; i < 256; ++i) seed[i] = static_cast<uint8_t>(i * 29 + 1);
  RandomPoolMix(&pool, seed, sizeof seed);
  const RsaKeyRequest request{1024, 1};
  RsaPublicKey pub;
  RsaPrivateKey priv;
  // The pool is seeded once and shared by all iterations, not reset between keys.
  for (auto _ : state) {
    if (RsaGenerateKeyPair(&pub, &priv, &request, &pool) != 0) {
      state.SkipWithError("key generation failed");
      break;
    }
    benchmark::DoNotOptimize(priv);
  }
  RandomPoolWipe(&pool);
}
// The time to find primes varies widely from key to key, so the count is fixed and the figure is a
// mean over 20 keys.
BENCHMARK(BM_RsaGenerateKeyPair1024)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
