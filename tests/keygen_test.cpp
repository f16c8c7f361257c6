// Prime tests, prime search, RSA key-pair generation and Diffie-Hellman, checked with OpenSSL:
// key pairs OpenSSL accepts and whose block operations invert each other, parameters of the
// promised shape, agreement between two parties, and refusals that leave everything untouched.
#include "crypto/keygen.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/crypto_codes.h"
#include "crypto/dh.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Nat = std::vector<Digit>;

// Deleters let unique_ptr own OpenSSL objects, so an ASSERT_ that returns from the middle of a
// test still releases them. BN_free accepts null, so a Bn that never received a number is harmless
// to destroy.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn BnOf(const uint8_t* b, size_t len) { return Bn(BN_bin2bn(b, static_cast<int>(len), nullptr)); }
// Digits reach OpenSSL as big-endian bytes, four per digit. BN_bin2bn drops leading zeros, so a
// value held in more digits than it needs still compares equal to the same number held in fewer.
Bn BnOf(const Nat& a) {
  Bytes b(4 * a.size());
  BigNatEncode(b.data(), static_cast<unsigned>(b.size()), a.data(),
               static_cast<unsigned>(a.size()));
  return BnOf(b.data(), b.size());
}
// The inverse of BnOf at a chosen width. BN_bn2binpad fills unused leading bytes with zero and
// returns -1 when the value does not fit into 4n bytes, so the expectation stops a truncated
// number from passing as a test input. The value 3 over 4 digits becomes 15 zero bytes and one
// 0x03.
Nat NatOf(const BIGNUM* b, unsigned n) {
  Bytes bytes(4 * n);
  EXPECT_EQ(BN_bn2binpad(b, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  Nat a(n);
  BigNatDecode(a.data(), n, bytes.data(), static_cast<unsigned>(bytes.size()));
  return a;
}
Nat NatOf(unsigned long v, unsigned n) {
  Bn b(BN_new());
  BN_set_word(b.get(), v);
  return NatOf(b.get(), n);
}
// BN_bn2dec returns a string allocated by OpenSSL, so it is copied and then given back through
// OPENSSL_free; plain free or delete would not match that allocator.
std::string Dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Starts the pool and mixes in 256 fixed bytes, enough for the generating calls in these tests to
// stop answering CryptoErrNeedRandom. Since 31 is odd, i * 31 mod 256 takes each byte value once;
// the salt shifts the sequence, so salt 1 begins 1, 32, 63 and each test works from a different
// seed.
void SeedPool(RandomPool* pool, uint8_t salt) {
  RandomPoolStart(pool);
  uint8_t seed[256];
  for (int i = 0; i < 256; ++i) seed[i] = static_cast<uint8_t>(i * 31 + salt);
  RandomPoolMix(pool, seed, sizeof seed);
}

// Shares one BN_CTX as scratch space for the OpenSSL arithmetic and one generator with a fixed
// seed. That seed repeats the sizes and test bytes from run to run, but BN_generate_prime_ex and
// BN_rand use OpenSSL's own random source, which is why failures print the numbers involved.
class KeyGen : public ::testing::Test {
 protected:
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  std::mt19937 rng{0x9E11u};

  // BN_check_prime answers 1 for a prime, 0 for a composite and -1 for an error; comparing with 1
  // keeps an error from counting as a prime.
  bool IsPrime(const BIGNUM* b) { return BN_check_prime(b, ctx.get(), nullptr) == 1; }
};

// ---- Prime tests ----------------------------------------------------------------------------

TEST_F(KeyGen, PassesPrimeTestsTable) {
  // The wanted value is the function's answer, not true primality. 2047 is composite, yet 2^11 =
  // 2048 = 1 mod 2047 and 2046 is a multiple of 11, so 2^2046 = 1 and it passes. 341 satisfies the
  // same base-2 congruence but must be refused, which takes a check that finds one of its factors.
  // The even prime 2 is refused as well.
  struct {
    unsigned long value;
    unsigned n;
    int want;
  } cases[] = {
      {3, 1, 1},
      {5, 1, 1},
      {7, 1, 1},
      {11, 1, 1},
      {3, 4, 1},  // small primes themselves
      {13, 1, 1},
      {65537, 3, 1},
      {15, 1, 0},
      {341, 1, 0},
      {9, 2, 0},  // 341 = 11 * 31
      {121, 1, 0},
      {561, 1, 0},
      {1, 1, 0},
      {0, 1, 0},
      {2, 1, 0},  // 561 is Carmichael
      {4294967291UL, 1, 1},
      {4294967295UL, 2, 0},  // 2^32 - 5, 2^32 - 1
      {2047, 1, 1},
      {4369, 1, 1},  // 23 * 89 and 17 * 257: base-2 pseudoprimes pass Fermat
  };
  for (const auto& tc : cases) {
    // The digit count belongs to the case: 3 over 4 digits and 65537 over 3 have leading zero
    // digits, which must not change the answer.
    Nat a = NatOf(tc.value, tc.n);
    EXPECT_EQ(PassesPrimeTests(a.data(), tc.n), tc.want) << tc.value << " over " << tc.n;
  }
}

// On random odd numbers base-2 pseudoprimes are too rare to meet, so the answer must agree with
// OpenSSL's primality test; primes and products of primes are mixed in so both answers occur.
TEST_F(KeyGen, PassesPrimeTestsAgreesWithBignum) {
  // A third of the rounds use a prime, a third a product of two primes and a third a random odd
  // number, each at 1 to 16 digits, that is up to 512 bits.
  for (int k = 0; k < 300; ++k) {
    unsigned n = 1 + rng() % 16;
    Bn b(BN_new());
    switch (k % 3) {
      case 0: {
        Bn p(BN_new());
        // Taking 0 to 15 bits off the full width varies the position of the top bit while keeping
        // the top digit non-zero: one digit gives primes of 17 to 32 bits.
        BN_generate_prime_ex(p.get(), static_cast<int>(32 * n - static_cast<unsigned>(rng() % 16)),
                             0, nullptr, nullptr, nullptr);
        b = std::move(p);
        break;
      }
      case 1: {
        Bn p(BN_new()), q(BN_new());
        // Two primes of half the width have a product of at most 32n bits, so it fits n digits.
        // Both factors have at least 16 bits, so dividing by small primes cannot expose the
        // product and the Fermat test has to reject it.
        int bits = static_cast<int>(std::max(8u, 16 * n));
        BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr);
        BN_generate_prime_ex(q.get(), bits, 0, nullptr, nullptr, nullptr);
        BN_mul(b.get(), p.get(), q.get(), ctx.get());
        break;
      }
      default:
        BN_rand(b.get(), static_cast<int>(32 * n), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
    }
    Nat a = NatOf(b.get(), n);
    ASSERT_EQ(PassesPrimeTests(a.data(), n), IsPrime(b.get()) ? 1 : 0) << Dec(b.get());
  }
}

// ---- Prime search ---------------------------------------------------------------------------

TEST_F(KeyGen, PrimeSearchStaysInRangeOnItsStep) {
  RandomPool pool;
  SeedPool(&pool, 1);
  // The first case leaves 13 as the only candidate. The fourth needs 33 bits, so values cross a
  // digit boundary and still leave a zero digit on top. In the last one the upper bound fills all
  // 8 digits, so a step past it would carry out of the number instead of merely comparing as
  // larger.
  struct {
    const char* lower;
    const char* upper;
    const char* step;
    unsigned n;
  } cases[] = {
      {"13", "13", "2", 1},
      {"1000", "2000", "2", 1},
      {"1000000", "9000000", "30", 2},
      {"4294967296", "8589934591", "2", 3},
      // 2^255 .. 2^256 - 1 with a step of twice a 40-bit prime
      {"57896044618658097711785492504343953926634992332820282019728792003956564819968",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935",
       "2199023255062", 8},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.lower) + ".." + tc.upper + " step " + tc.step);
    // BN_dec2bn allocates a number when handed a null pointer. The Bn objects below take
    // ownership, while lo, hi and st stay usable as plain aliases until the end of the iteration.
    BIGNUM *lo = nullptr, *hi = nullptr, *st = nullptr;
    BN_dec2bn(&lo, tc.lower);
    BN_dec2bn(&hi, tc.upper);
    BN_dec2bn(&st, tc.step);
    Bn blo(lo), bhi(hi), bst(st);
    Nat l = NatOf(lo, tc.n), u = NatOf(hi, tc.n), s = NatOf(st, tc.n), p(tc.n);
    // Repetitions share one pool, whose state moves on with each search, so the range is tried
    // from several draws and not just one.
    for (int rep = 0; rep < 5; ++rep) {
      ASSERT_EQ(PrimeSearch(p.data(), l.data(), u.data(), s.data(), tc.n, &pool), 0);
      Bn bp = BnOf(p), rem(BN_new());
      EXPECT_GE(BN_cmp(bp.get(), lo), 0) << Dec(bp.get());
      EXPECT_LE(BN_cmp(bp.get(), hi), 0) << Dec(bp.get());
      // A result must be 1 more than a multiple of the step, so 1 is taken off before the
      // division: with step 30, 31 qualifies because 30 mod 30 is 0. The 1 has to go back on
      // before the primality check, which would otherwise look at p - 1.
      BN_sub_word(bp.get(), 1);
      BN_mod(rem.get(), bp.get(), st, ctx.get());
      EXPECT_TRUE(BN_is_zero(rem.get())) << Dec(bp.get());
      BN_add_word(bp.get(), 1);
      EXPECT_TRUE(IsPrime(bp.get())) << Dec(bp.get());
    }
  }
  RandomPoolWipe(&pool);
}

TEST_F(KeyGen, PrimeSearchRefusals) {
  RandomPool pool;
  SeedPool(&pool, 2);
  // 91 = 7 * 13, 93 = 3 * 31, 95 = 5 * 19: no prime on the path.
  Nat lower = NatOf(90, 1), upper = NatOf(96, 1), step = NatOf(2, 1), p = NatOf(77, 1);
  // The pool advances between calls, so the search may begin at different candidates; from any of
  // them it has to end in a refusal and not loop. The preset 77 lies outside the range, so it
  // cannot be confused with a candidate that was written out.
  for (int rep = 0; rep < 10; ++rep) {
    EXPECT_EQ(PrimeSearch(p.data(), lower.data(), upper.data(), step.data(), 1, &pool),
              CryptoErrData);
  }
  EXPECT_EQ(p[0], 77u) << "a failed search writes no prime";

  RandomPool unseeded;
  RandomPoolStart(&unseeded);
  // This range does contain primes, so the unseeded pool is the one remaining reason to refuse.
  lower = NatOf(1000, 1);
  upper = NatOf(2000, 1);
  EXPECT_EQ(PrimeSearch(p.data(), lower.data(), upper.data(), step.data(), 1, &unseeded),
            CryptoErrNeedRandom);
  EXPECT_EQ(p[0], 77u);
  RandomPoolWipe(&pool);
}

// ---- RSA key pairs --------------------------------------------------------------------------

// OpenSSL's own validation of the pair (primes, n, d against e, the CRT values).
bool OpenSslAccepts(const RsaPrivateKey& k) {
  // Key fields are big-endian with a fixed width of 128 or 64 bytes. Shorter keys have leading
  // zeros there, which the conversion drops.
  auto bn = [](const uint8_t* f, size_t len) {
    return BN_bin2bn(f, static_cast<int>(len), nullptr);
  };
  // Numbers and parameter names are paired by index in the push loop, so both arrays must keep the
  // same order. The builder refers to these BIGNUMs until OSSL_PARAM_BLD_to_param has run, so they
  // may be freed only after that.
  BIGNUM* nums[] = {bn(k.modulus, 128),  bn(k.publicExponent, 128), bn(k.privateExponent, 128),
                    bn(k.prime1, 64),    bn(k.prime2, 64),          bn(k.exponent1, 64),
                    bn(k.exponent2, 64), bn(k.coefficient, 64)};
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], nums[i]);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null if the import fails, which EVP_PKEY_free accepts; one cleanup path therefore serves
  // success and failure alike.
  EVP_PKEY* pkey = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  if (ok) {
    // The first context was made from the algorithm name for the import; checking needs one bound
    // to the finished key. Both checks can return negative error values, hence the comparison with
    // 1 and not a test for non-zero.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
    ok = EVP_PKEY_check(check) == 1 && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : nums) BN_free(b);
  return ok;
}

TEST_F(KeyGen, KeyPairsAreConsistentAndInvert) {
  RandomPool pool;
  SeedPool(&pool, 3);
  // 508 and 1024 are the ends of the accepted range, since 507 and 1025 are refused in
  // KeyPairRefusals. 508 bits leave half of the top byte unused, and 1000 bits make exactly 125
  // bytes, which is not a whole number of 32-bit digits.
  struct {
    uint32_t bits;
    int32_t largeExponent;
  } requests[] = {{508, 1}, {512, 1}, {768, 1}, {1024, 1}, {512, 0}, {1000, 0}};
  for (const auto& rq : requests) {
    SCOPED_TRACE("bits=" + std::to_string(rq.bits) + " e=" + (rq.largeExponent ? "65537" : "3"));
    RsaKeyRequest request{rq.bits, rq.largeExponent};
    RsaPublicKey pub;
    RsaPrivateKey priv;
    ASSERT_EQ(RsaGenerateKeyPair(&pub, &priv, &request, &pool), 0);

    EXPECT_EQ(pub.bits, rq.bits);
    // Compares the leading sizeof pub bytes of the private record, so both structs must keep the
    // same fields in the same order and layout at the front.
    EXPECT_EQ(std::memcmp(&pub, &priv, sizeof pub), 0) << "public record heads the private one";
    const Bytes eWant = rq.largeExponent ? Bytes{0x01, 0x00, 0x01} : Bytes{0x03};
    // The exponent sits at the right end of its 128-byte field: 65537 occupies bytes 125 to 127
    // and 3 only byte 127. Everything before it must be zero.
    EXPECT_TRUE(std::equal(eWant.begin(), eWant.end(), pub.publicExponent + 128 - eWant.size()));
    EXPECT_TRUE(std::all_of(pub.publicExponent, pub.publicExponent + 128 - eWant.size(),
                            [](uint8_t b) { return b == 0; }));

    Bn n = BnOf(priv.modulus, 128), e = BnOf(priv.publicExponent, 128);
    Bn d = BnOf(priv.privateExponent, 128), p = BnOf(priv.prime1, 64), q = BnOf(priv.prime2, 64);
    Bn dp = BnOf(priv.exponent1, 64), dq = BnOf(priv.exponent2, 64);
    Bn qinv = BnOf(priv.coefficient, 64);
    const std::string trace = "p=" + Dec(p.get()) + " q=" + Dec(q.get());
    Bn t(BN_new()), pm1(BN_new()), qm1(BN_new()), phi(BN_new());
    BN_mul(t.get(), p.get(), q.get(), ctx.get());
    EXPECT_EQ(BN_cmp(t.get(), n.get()), 0) << trace;
    EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(rq.bits)) << trace;
    EXPECT_EQ(BN_num_bits(p.get()), static_cast<int>((rq.bits + 1) / 2)) << trace;
    EXPECT_EQ(BN_num_bits(q.get()), static_cast<int>(rq.bits / 2)) << trace;
    EXPECT_GT(BN_cmp(p.get(), q.get()), 0) << trace;
    EXPECT_TRUE(IsPrime(p.get()) && IsPrime(q.get())) << trace;
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_sub(qm1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
    // A small pair shows the relations: p = 11, q = 5, e = 3 give (p-1)(q-1) = 40 and d = 27, as
    // 81 = 2 * 40 + 1. Being below 40 makes d unique. The smaller exponent 7, which works modulo
    // lcm(10, 4) = 20, would fail here because 21 mod 40 is not 1.
    BN_mod_mul(t.get(), d.get(), e.get(), phi.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(t.get())) << "d e = 1 mod (p-1)(q-1); " << trace;
    EXPECT_LT(BN_cmp(d.get(), phi.get()), 0) << trace;
    // With the same numbers the two CRT exponents are 27 mod 10 = 7 and 27 mod 4 = 3, and the
    // coefficient is 9, because 9 * 5 = 45 = 4 * 11 + 1.
    BN_mod(t.get(), d.get(), pm1.get(), ctx.get());
    EXPECT_EQ(BN_cmp(t.get(), dp.get()), 0) << trace;
    BN_mod(t.get(), d.get(), qm1.get(), ctx.get());
    EXPECT_EQ(BN_cmp(t.get(), dq.get()), 0) << trace;
    BN_mod_mul(t.get(), qinv.get(), q.get(), p.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(t.get())) << trace;
    EXPECT_TRUE(OpenSslAccepts(priv)) << trace;
    // Flipping the lowest bit moves the coefficient by one and leaves the other values intact, so
    // a rejection shows that OpenSslAccepts looks at the CRT values too and does not simply say
    // yes.
    RsaPrivateKey broken = priv;
    broken.coefficient[63] ^= 0x01;
    EXPECT_FALSE(OpenSslAccepts(broken)) << "the oracle notices a wrong coefficient";

    // Raw transforms invert each other; block operations too where k is 128.
    const uint32_t k = (rq.bits + 7) / 8;
    for (int i = 0; i < 4; ++i) {
      Bytes x(k);
      for (auto& b : x) b = static_cast<uint8_t>(rng());
      // The input must be below the modulus. For 508 bits k is 64 and the shift is 512 - 508 + 1 =
      // 5, so the mask 0x07 leaves 3 + 63 * 8 = 507 bits; for 512 bits the mask is 0x7F.
      x[0] &= static_cast<uint8_t>(0xFF >> (8 * k - rq.bits + 1));  // below 2^(bits-1) <= n
      uint8_t y[128], back[128];
      uint32_t yLen = 0, backLen = 0;
      ASSERT_EQ(RsaPrivateTransform(y, &yLen, x.data(), k, &priv), 0);
      ASSERT_EQ(RsaPublicTransform(back, &backLen, y, yLen, &pub), 0);
      // The recovered number is right-aligned in the 128-byte buffer, so its last k bytes are the
      // ones compared with x.
      EXPECT_EQ(vectors::ToHex(back + 128 - k, k), vectors::ToHex(x)) << trace;
    }
    if (k == 128) {
      // Nineteen initialisers for 20 bytes leave the last one zero, so the round trip also shows
      // that a trailing zero survives the removal of the padding.
      const uint8_t data[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
      uint8_t c[128], back[128];
      uint32_t cLen = 0, backLen = 0;
      ASSERT_EQ(RsaPrivateKeyEncrypt(c, &cLen, data, 20, &priv), 0);
      ASSERT_EQ(RsaPublicKeyDecrypt(back, &backLen, c, cLen, &pub), 0);
      EXPECT_EQ(vectors::ToHex(back, backLen), vectors::ToHex(data, 20));
      ASSERT_EQ(RsaPublicKeyEncrypt(c, &cLen, data, 20, &pub, &pool), 0);
      ASSERT_EQ(RsaPrivateKeyDecrypt(back, &backLen, c, cLen, &priv), 0);
      EXPECT_EQ(vectors::ToHex(back, backLen), vectors::ToHex(data, 20));
    }
  }
  RandomPoolWipe(&pool);
}

TEST_F(KeyGen, KeyPairRefusals) {
  RandomPool seeded, unseeded;
  SeedPool(&seeded, 4);
  RandomPoolStart(&unseeded);
  // A byte copy taken before the calls; comparing it at the end shows that a refused length
  // consumed nothing from the pool.
  const RandomPool seededBefore = seeded;
  // 507 and 1025 lie just outside the range. For 0xFFFFFFFF the rounding (bits + 7) / 8 wraps to 0
  // in 32 bits, so the length has to be judged in bits before anything is derived from it.
  struct {
    uint32_t bits;
    RandomPool* pool;
    int want;
  } cases[] = {
      {507, &seeded, CryptoErrModulusLength},    {1025, &seeded, CryptoErrModulusLength},
      {0, &seeded, CryptoErrModulusLength},      {0xFFFFFFFFu, &seeded, CryptoErrModulusLength},
      {1025, &unseeded, CryptoErrModulusLength},  // the length is checked before the pool
      {512, &unseeded, CryptoErrNeedRandom},
  };
  for (const auto& tc : cases) {
    RsaKeyRequest request{tc.bits, 1};
    RsaPublicKey pub;
    RsaPrivateKey priv;
    // A fill pattern makes a partly written key visible: after a refusal every byte of the private
    // record must still be 0xAA.
    std::memset(&pub, 0xAA, sizeof pub);
    std::memset(&priv, 0xAA, sizeof priv);
    EXPECT_EQ(RsaGenerateKeyPair(&pub, &priv, &request, tc.pool), tc.want) << tc.bits;
    EXPECT_TRUE(std::all_of(reinterpret_cast<uint8_t*>(&priv),
                            reinterpret_cast<uint8_t*>(&priv) + sizeof priv,
                            [](uint8_t b) { return b == 0xAA; }))
        << tc.bits;
    EXPECT_EQ(pub.bits, 0xAAAAAAAAu);
  }
  EXPECT_EQ(std::memcmp(&seeded, &seededBefore, sizeof seeded), 0) << "pool was drawn from";
}

// ---- Diffie-Hellman -------------------------------------------------------------------------

struct DhBuffers {
  // 140 bytes hold a prime of any length below the refused 1057 bits, as 1056 bits take 132 bytes.
  uint8_t prime[140];
  uint8_t generator[140];
  // The pointers refer to the arrays of this same object, so a copied DhBuffers would still point
  // into the original. Both lengths start at 0 and are filled in by DhMakeParams.
  DhParams params{prime, 0, generator, 0};
};

TEST_F(KeyGen, DhParametersHaveTheirShapeAndPartiesAgree) {
  RandomPool pool;
  SeedPool(&pool, 5);
  // 100 bits end inside a byte and a digit (13 bytes, 4 digits), and a 90-bit subprime leaves
  // little room for the cofactor. A 2-bit subprime is searched between 2 and 3 in odd numbers, so
  // it can only be 3.
  struct {
    uint32_t primeBits, subPrimeBits;
  } shapes[] = {{64, 20}, {100, 90}, {512, 160}, {544, 2}};
  for (const auto& sh : shapes) {
    SCOPED_TRACE(std::to_string(sh.primeBits) + "/" + std::to_string(sh.subPrimeBits));
    // The subprime is the first search made from the pool: replaying a copy of the pool
    // recovers it, and OpenSSL then checks everything about it.
    const unsigned pd = (sh.primeBits + 31) / 32;
    // The copy has to be taken before DhMakeParams draws from the pool. The replay finds the same
    // subprime only while its bounds, step and digit count match those of the search inside
    // DhMakeParams.
    RandomPool replay = pool;
    Nat q(pd), lower(pd), upper(pd), two = NatOf(2, pd), one = NatOf(1, pd);
    // An s-bit number lies between 2^(s-1) and 2^s - 1; for 20 bits that is 524288 to 1048575.
    BigNatSetPowerOfTwo(lower.data(), sh.subPrimeBits - 1, pd);
    BigNatSetPowerOfTwo(upper.data(), sh.subPrimeBits, pd);
    BigNatSub(upper.data(), upper.data(), one.data(), pd);
    ASSERT_EQ(PrimeSearch(q.data(), lower.data(), upper.data(), two.data(), pd, &replay), 0);

    DhBuffers dh;
    ASSERT_EQ(DhMakeParams(&dh.params, sh.primeBits, sh.subPrimeBits, &pool), 0);
    const uint32_t len = (sh.primeBits + 7) / 8;
    ASSERT_EQ(dh.params.primeLength, len);
    ASSERT_EQ(dh.params.generatorLength, len);
    Bn p = BnOf(dh.prime, len), g = BnOf(dh.generator, len), bq = BnOf(q);
    const std::string trace = "p=" + Dec(p.get()) + " q=" + Dec(bq.get()) + " g=" + Dec(g.get());
    EXPECT_EQ(BN_num_bits(p.get()), static_cast<int>(sh.primeBits)) << trace;
    EXPECT_EQ(BN_num_bits(bq.get()), static_cast<int>(sh.subPrimeBits)) << trace;
    EXPECT_TRUE(IsPrime(p.get()) && IsPrime(bq.get())) << trace;
    Bn pm1(BN_new()), k(BN_new()), rem(BN_new()), t(BN_new()), bn2(BN_new());
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_lshift1(t.get(), bq.get());
    BN_div(k.get(), rem.get(), pm1.get(), t.get(), ctx.get());
    EXPECT_TRUE(BN_is_zero(rem.get())) << "p - 1 is a multiple of 2q; " << trace;
    // The cofactor k = (p-1)/q determines the generator. With q = 3 and p = 7, k is 2 and g is 2^2
    // = 4; then g^q = 64 = 1 mod 7, as the check below demands.
    BN_div(k.get(), nullptr, pm1.get(), bq.get(), ctx.get());
    BN_set_word(bn2.get(), 2);
    BN_mod_exp(t.get(), bn2.get(), k.get(), p.get(), ctx.get());
    EXPECT_EQ(BN_cmp(t.get(), g.get()), 0) << "g = 2^((p-1)/q) mod p; " << trace;
    BN_mod_exp(t.get(), g.get(), bq.get(), p.get(), ctx.get());
    EXPECT_TRUE(BN_is_one(t.get())) << "g^q = 1; " << trace;

    // Two parties derive the same key, and it is g^(xa xb) mod p.
    uint8_t pubA[140], pubB[140], privA[24], privB[24], keyA[140], keyB[140];
    ASSERT_EQ(DhMakeKeyPair(pubA, privA, sizeof privA, &dh.params, &pool), 0);
    ASSERT_EQ(DhMakeKeyPair(pubB, privB, sizeof privB, &dh.params, &pool), 0);
    // Each side combines the other's public value with its own private one, so a mix-up of the two
    // arguments would show as differing keys.
    ASSERT_EQ(DhDeriveSharedKey(keyA, pubB, privA, sizeof privA, &dh.params), 0);
    ASSERT_EQ(DhDeriveSharedKey(keyB, pubA, privB, sizeof privB, &dh.params), 0);
    EXPECT_EQ(vectors::ToHex(keyA, len), vectors::ToHex(keyB, len));

    // Against OpenSSL: y_A = g^x_A and the key is y_A^x_B, with the private values read over
    // p's digits.
    uint32_t used = std::min<uint32_t>(sizeof privA, 4 * pd);
    // A private value longer than the prime's digits counts only in its last bytes. For the 64-bit
    // prime pd is 2, so 8 of the 24 bytes are read; for 512 bits all 24 count.
    Bn xa = BnOf(privA + sizeof privA - used, used), xb = BnOf(privB + sizeof privB - used, used);
    Bn ya(BN_new()), z(BN_new());
    BN_mod_exp(ya.get(), g.get(), xa.get(), p.get(), ctx.get());
    BN_mod_exp(z.get(), ya.get(), xb.get(), p.get(), ctx.get());
    Bytes yaBytes(len), zBytes(len);
    // Padding to len keeps leading zero bytes, without which an occasional small result would
    // differ in length from the fixed-width output.
    BN_bn2binpad(ya.get(), yaBytes.data(), static_cast<int>(len));
    BN_bn2binpad(z.get(), zBytes.data(), static_cast<int>(len));
    EXPECT_EQ(vectors::ToHex(pubA, len), vectors::ToHex(yaBytes)) << trace;
    EXPECT_EQ(vectors::ToHex(keyB, len), vectors::ToHex(zBytes)) << trace;
  }
  RandomPoolWipe(&pool);
}

TEST_F(KeyGen, DhPeerValuesMustBeBelowThePrime) {
  RandomPool pool;
  SeedPool(&pool, 6);
  DhBuffers dh;
  ASSERT_EQ(DhMakeParams(&dh.params, 256, 64, &pool), 0);
  uint8_t priv[16], pub[140];
  ASSERT_EQ(DhMakeKeyPair(pub, priv, sizeof priv, &dh.params, &pool), 0);

  // The same prime held in 40 bytes: the peer value is compared over all of them.
  uint8_t widePrime[40] = {}, wideGen[40] = {};
  std::memcpy(widePrime + 8, dh.prime, 32);
  std::memcpy(wideGen + 8, dh.generator, 32);
  DhParams wide{widePrime, 40, wideGen, 40};

  // Adds 1 or -1 to a big-endian number, working from the last byte towards the first. 0xFF + 1
  // gives 0x00 and carries 1; 0x00 - 1 gives 0xFF and borrows -1; the loop ends once nothing is
  // left to pass on.
  auto plus = [](const uint8_t* v, size_t len, int delta) {
    Bytes b(v, v + len);
    int carry = delta;
    for (size_t i = len; i-- > 0 && carry != 0;) {
      int s = b[i] + carry;
      b[i] = static_cast<uint8_t>(s & 0xFF);
      carry = s < 0 ? -1 : s >> 8;
    }
    return b;
  };
  Bytes highByte(40, 0);
  highByte[0] = 0x01;  // low 32 bytes zero: below p over p's own digits only
  // The cases sit on both sides of the limit: p - 1 is the largest value accepted and p the
  // smallest refused, at either width.
  struct {
    const char* what;
    const DhParams* params;
    Bytes peer;
    int want;
  } cases[] = {
      {"p", &dh.params, Bytes(dh.prime, dh.prime + 32), CryptoErrData},
      {"p + 1", &dh.params, plus(dh.prime, 32, 1), CryptoErrData},
      {"all ones", &dh.params, Bytes(32, 0xFF), CryptoErrData},
      {"p - 1", &dh.params, plus(dh.prime, 32, -1), 0},
      {"own public value", &dh.params, Bytes(pub, pub + 32), 0},
      {"wide p", &wide, Bytes(widePrime, widePrime + 40), CryptoErrData},
      {"wide: a byte above p's digits", &wide, highByte, CryptoErrData},
      {"wide: p - 1", &wide, plus(widePrime, 40, -1), 0},
  };
  for (const auto& tc : cases) {
    uint8_t key[140];
    std::memset(key, 0xAA, sizeof key);
    EXPECT_EQ(DhDeriveSharedKey(key, tc.peer.data(), priv, sizeof priv, tc.params), tc.want)
        << tc.what;
    if (tc.want != 0) {
      EXPECT_TRUE(std::all_of(key, key + sizeof key, [](uint8_t b) { return b == 0xAA; }))
          << tc.what;
    }
  }
  RandomPoolWipe(&pool);
}

TEST_F(KeyGen, DhRefusals) {
  RandomPool seeded, unseeded;
  SeedPool(&seeded, 7);
  RandomPoolStart(&unseeded);
  const RandomPool before = seeded;
  // Two limits are tried: primes longer than the maximum, and subprimes that are not shorter than
  // the prime or have fewer than 2 bits. Each has to be refused before the seeded pool is used.
  struct {
    uint32_t primeBits, subPrimeBits;
  } bad[] = {{1057, 160}, {2048, 256}, {0xFFFFFFFFu, 160}, {512, 512},
             {512, 600},  {512, 1},    {512, 0},           {1, 0}};
  for (const auto& tc : bad) {
    DhBuffers dh;
    std::memset(dh.prime, 0xAA, sizeof dh.prime);
    EXPECT_EQ(DhMakeParams(&dh.params, tc.primeBits, tc.subPrimeBits, &seeded),
              CryptoErrModulusLength)
        << tc.primeBits << "/" << tc.subPrimeBits;
    EXPECT_EQ(dh.params.primeLength, 0u);
    EXPECT_TRUE(
        std::all_of(dh.prime, dh.prime + sizeof dh.prime, [](uint8_t b) { return b == 0xAA; }));
  }
  EXPECT_EQ(std::memcmp(&seeded, &before, sizeof seeded), 0);

  DhBuffers dh;
  // These sizes are valid, so only the pool stands in the way. The same buffers then serve the
  // seeded call, which must succeed after the refused attempt.
  EXPECT_EQ(DhMakeParams(&dh.params, 128, 32, &unseeded), CryptoErrNeedRandom);
  ASSERT_EQ(DhMakeParams(&dh.params, 128, 32, &seeded), 0);
  uint8_t pub[16], priv[16];
  std::memset(pub, 0xAA, sizeof pub);
  EXPECT_EQ(DhMakeKeyPair(pub, priv, sizeof priv, &dh.params, &unseeded), CryptoErrNeedRandom);
  EXPECT_TRUE(std::all_of(pub, pub + sizeof pub, [](uint8_t b) { return b == 0xAA; }));
  RandomPoolWipe(&seeded);
}

}  // namespace
