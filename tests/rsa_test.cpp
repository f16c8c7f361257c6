// RSA key records and block operations: the byte layouts and every known answer of rsa.txt,
// the raw transforms against OpenSSL on seeded random keys and inputs, block round trips,
// refusals (lengths, inputs not below the modulus, oversized keys, unseeded pools) and the
// printed bit lengths.
#include "crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto_codes.h"
#include "crypto/random_pool.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deleter that lets a unique_ptr own a BIGNUM, so the number is released even when a fatal
// assertion leaves a test early.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Reads the bytes as one big-endian number, so leading zeros do not change the value.
Bn BnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn NewBn() { return Bn(BN_new()); }
// Writes the number big-endian with zeros in front, so 65537 at length 4 gives 00 01 00 01. A
// number too wide for len makes BN_bn2binpad return -1, which the check reports as a failure of
// the running test.
Bytes Fixed(const BIGNUM* b, size_t len) {
  Bytes out(len);
  EXPECT_EQ(BN_bn2binpad(b, out.data(), static_cast<int>(len)), static_cast<int>(len));
  return out;
}
// Returns void because the fatal assertion inside needs that, and it ends just this call: the
// caller carries on with the field left as it was. Leading zeros are stripped only while the value
// is wider than the field, so a 128-byte form of a short number still fits a 64-byte field.
void Put(uint8_t* field, size_t width, const Bytes& value) {
  // Right-aligned big-endian, the way the records hold numbers.
  Bytes v = value;
  while (v.size() > width && v.front() == 0) v.erase(v.begin());
  // Must come before the copy: with a longer value, width - v.size() would wrap around and memcpy
  // would write outside the field.
  ASSERT_LE(v.size(), width);
  std::memset(field, 0, width);
  std::memcpy(field + width - v.size(), v.data(), v.size());
}

// The braces zero both records, so bytes that no field setter reaches still compare equal from run
// to run.
struct KeyPair {
  RsaPublicKey pub{};
  RsaPrivateKey priv{};
  Bytes d;  // for the reference c^d mod n
};

// Builds both records field by field from the numbers (p the larger prime).
KeyPair Records(uint32_t bits, const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p,
                const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv) {
  KeyPair k;
  // The first three fields are filled alike in both records; the byte comparison of the public
  // record with the head of the private one depends on that.
  k.pub.bits = bits;
  Put(k.pub.modulus, 128, n);
  Put(k.pub.publicExponent, 128, e);
  k.priv.bits = bits;
  Put(k.priv.modulus, 128, n);
  Put(k.priv.publicExponent, 128, e);
  Put(k.priv.privateExponent, 128, d);
  Put(k.priv.prime1, 64, p);
  Put(k.priv.prime2, 64, q);
  Put(k.priv.exponent1, 64, dp);
  Put(k.priv.exponent2, 64, dq);
  Put(k.priv.coefficient, 64, qinv);
  k.d = d;
  return k;
}

// Picks the key records out of the file and indexes them by name. A repeated name replaces the
// earlier entry, which the key count checked in SetUp would then reveal.
std::map<std::string, KeyPair> LoadKeys(const std::vector<vectors::Record>& records) {
  std::map<std::string, KeyPair> keys;
  for (const auto& r : records) {
    if (r.Get("kind") != "key") continue;
    auto h = [&](const char* f) { return vectors::Hex(r.Get(f)); };
    keys[r.Get("name")] = Records(static_cast<uint32_t>(std::stoul(r.Get("bits"))), h("n"), h("e"),
                                  h("d"), h("p"), h("q"), h("dp"), h("dq"), h("qinv"));
  }
  return keys;
}

// Bytes needed for the modulus, rounded up: 1000 bits give 125, 1023 and 1024 both give 128, and
// 513 gives 65. Private-key results have this length, while public-key transforms give 128 bytes
// whatever the key.
uint32_t PrivateK(const RsaPrivateKey& k) { return (k.bits + 7) / 8; }

// Feeds 256 fixed bytes, enough for the pool to count as seeded; 255 are still refused, as
// UnseededPoolFailsWithoutWriting shows. The salt gives each test its own repeatable pool content.
void SeedPool(RandomPool* pool, uint8_t salt) {
  RandomPoolStart(pool);
  uint8_t seed[256];
  for (int i = 0; i < 256; ++i) seed[i] = static_cast<uint8_t>(i * 13 + salt);
  RandomPoolMix(pool, seed, sizeof seed);
}

// Runs f with standard output captured and returns what it printed.
template <typename F>
std::string Printed(F f) {
  ::testing::internal::CaptureStdout();
  f();
  // The expected texts have no newline at their end, so they may still sit in the stdio buffer;
  // without the flush they could miss the capture.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// ---- Known answers --------------------------------------------------------------------------

class RsaVectors : public ::testing::Test {
 protected:
  // Loads the records afresh for each test. A fatal failure here keeps the test body from running,
  // so the bodies can look keys up by name without checking first.
  void SetUp() override {
    records = vectors::Load("rsa.txt");
    keys = LoadKeys(records);
    ASSERT_EQ(keys.size(), 3u);
  }
  std::vector<vectors::Record> records;
  std::map<std::string, KeyPair> keys;
};

TEST_F(RsaVectors, KeyRecordsAreByteExact) {
  for (const auto& r : records) {
    if (r.Get("kind") != "key") continue;
    SCOPED_TRACE("key " + r.Get("name"));
    const KeyPair& k = keys.at(r.Get("name"));
    Bytes pub = vectors::Hex(r.Get("public")), priv = vectors::Hex(r.Get("private"));
    // The sizes are settled first, so the comparison below covers each byte of the record,
    // including the bit count as it lies in memory. Hex strings make a mismatch readable in the
    // failure message.
    ASSERT_EQ(pub.size(), sizeof(RsaPublicKey));
    ASSERT_EQ(priv.size(), sizeof(RsaPrivateKey));
    EXPECT_EQ(vectors::ToHex(reinterpret_cast<const uint8_t*>(&k.pub), sizeof k.pub),
              vectors::ToHex(pub));
    EXPECT_EQ(vectors::ToHex(reinterpret_cast<const uint8_t*>(&k.priv), sizeof k.priv),
              vectors::ToHex(priv));
    // The public record is the head of the private one.
    EXPECT_EQ(std::memcmp(&k.pub, &k.priv, sizeof k.pub), 0);
  }
}

// Replays each non-key record. A type1 record is followed in both directions: its block through
// the raw private transform, its data through the padding call, then the signature back through
// both public calls. Decrypt records check a single call against a recorded code and output.
TEST_F(RsaVectors, AllBlockRecords) {
  for (const auto& r : records) {
    const std::string kind = r.Get("kind");
    if (kind == "key") continue;
    SCOPED_TRACE("rsa.txt line " + std::to_string(r.line) + " kind=" + kind);
    const KeyPair& k = keys.at(r.Get("key"));
    uint8_t out[256];
    uint32_t outLen = 0;
    if (kind == "type1") {
      Bytes data = vectors::Hex(r.GetOr("data", "")), block = vectors::Hex(r.Get("block"));
      Bytes sig = vectors::Hex(r.Get("signed"));
      uint32_t kk = PrivateK(k.priv);
      // The block is handed over below with length kk, so it must really hold that many bytes.
      ASSERT_EQ(block.size(), kk);

      ASSERT_EQ(RsaPrivateTransform(out, &outLen, block.data(), kk, &k.priv), 0);
      EXPECT_EQ(vectors::ToHex(out, outLen), vectors::ToHex(sig));
      // Cleared so that the length left by the raw transform cannot pass for one written by the
      // next call.
      outLen = 0;
      // Starting from the bare data, the call has to build the very block of the record, since its
      // result must equal the same signature.
      ASSERT_EQ(RsaPrivateKeyEncrypt(out, &outLen, data.data(), static_cast<uint32_t>(data.size()),
                                     &k.priv),
                0);
      EXPECT_EQ(vectors::ToHex(out, outLen), vectors::ToHex(sig));

      ASSERT_EQ(RsaPublicTransform(out, &outLen, sig.data(), kk, &k.pub), 0);
      // The public transform answers in 128 bytes, so a shorter block appears with zeros in front:
      // for k = 125 that is three of them.
      Bytes padded(128 - kk, 0);
      padded.insert(padded.end(), block.begin(), block.end());
      EXPECT_EQ(vectors::ToHex(out, outLen), vectors::ToHex(padded));

      // A record may name a refusal code here; without the field the signature must open and give
      // the data back.
      int want = std::stoi(r.GetOr("pubresult", "0"));
      outLen = 999;
      EXPECT_EQ(RsaPublicKeyDecrypt(out, &outLen, sig.data(), kk, &k.pub), want);
      if (want == 0) {
        EXPECT_EQ(vectors::ToHex(out, outLen), vectors::ToHex(data));
      }
    } else if (kind == "public-decrypt" || kind == "private-decrypt") {
      Bytes in = vectors::Hex(r.Get("in"));
      int want = std::stoi(r.Get("result"));
      // 999 is larger than the output buffer, so it cannot be a real length and shows whether the
      // call wrote one.
      outLen = 999;
      int got = kind == "public-decrypt"
                    ? RsaPublicKeyDecrypt(out, &outLen, in.data(), static_cast<uint32_t>(in.size()),
                                          &k.pub)
                    : RsaPrivateKeyDecrypt(out, &outLen, in.data(),
                                           static_cast<uint32_t>(in.size()), &k.priv);
      EXPECT_EQ(got, want);
      if (want == 0) {
        EXPECT_EQ(vectors::ToHex(out, outLen), r.Get("out"));
      } else {
        EXPECT_EQ(outLen, 999u) << "a refusal writes no length";
      }
    } else {
      // An unknown kind fails the test, so a misspelt record cannot drop out of the run unnoticed.
      ADD_FAILURE() << "unknown kind " << kind;
    }
  }
}

// A key's kept Montgomery constants give every public-key answer of the records, code and data,
// and constants made for another key's modulus are never used in its place.
TEST_F(RsaVectors, PreparedConstantsGiveTheSameAnswers) {
  // One set of constants for each key, built before the records are read and then shared by all of
  // them.
  std::map<std::string, RsaPublicPrepared> prepared;
  for (const auto& [name, k] : keys) RsaPreparePublicKey(&prepared[name], &k.pub);
  int checked = 0;
  for (const auto& r : records) {
    const std::string kind = r.Get("kind");
    if (kind != "type1" && kind != "public-decrypt") continue;
    const KeyPair& k = keys.at(r.Get("key"));
    Bytes in = vectors::Hex(r.Get(kind == "type1" ? "signed" : "in"));
    uint8_t want[256], got[256];
    uint32_t wantLen = 999;
    // The plain call supplies the expected code, length and bytes, so the test needs no recorded
    // answers and covers refused inputs too.
    const int wantCode =
        RsaPublicKeyDecrypt(want, &wantLen, in.data(), static_cast<uint32_t>(in.size()), &k.pub);
    // Pairs the record with the constants of each key, not just its own. With three keys that
    // makes one matching and two foreign sets, and all must give the plain call's answer.
    for (const auto& [name, constants] : prepared) {
      SCOPED_TRACE("rsa.txt line " + std::to_string(r.line) + ", constants of " + name);
      uint32_t gotLen = 999;
      ASSERT_EQ(RsaPublicKeyDecryptPrepared(got, &gotLen, in.data(),
                                            static_cast<uint32_t>(in.size()), &k.pub, &constants),
                wantCode);
      ASSERT_EQ(gotLen, wantLen);
      // A length still at 999 means the call refused and the buffer may hold nothing, so zero
      // bytes are compared in that case.
      ASSERT_EQ(vectors::ToHex(got, gotLen == 999 ? 0 : gotLen),
                vectors::ToHex(want, wantLen == 999 ? 0 : wantLen));
      ++checked;
    }
  }
  // Guards against a loop that passes because no record matched.
  EXPECT_GT(checked, 0);
}

// ---- Seeded random keys against OpenSSL ------------------------------------------------------

class RsaOracle : public ::testing::Test {
 protected:
  Ctx ctx{BN_CTX_new()};
  // The fixed seed makes the keys and inputs the same on each run. The fixture is built anew for
  // each test, so one test's draws do not shift another's.
  std::mt19937 rng{0xC0FFEEu};

  Bytes RandomBytes(size_t len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }

  // A prime of exactly `bits` bits, top two bits set, p - 1 prime to e; deterministic in rng.
  Bn Prime(int bits, const BIGNUM* e) {
    // The draw is rounded up to whole bytes, and the mask below cuts the surplus bits off: 257
    // bits start from 33 bytes.
    Bytes start = RandomBytes((bits + 7) / 8);
    Bn p = BnOf(start);
    BN_mask_bits(p.get(), bits);
    BN_set_bit(p.get(), bits - 1);
    // With its top two bits set, each prime is at least 3/4 of its power of two. The product is
    // then at least 9/16 of the full range, so the modulus has exactly the sum of the two lengths
    // and the record's bit count is true.
    BN_set_bit(p.get(), bits - 2);
    BN_set_bit(p.get(), 0);
    Bn pm1 = NewBn(), g = NewBn();
    for (;;) {
      if (BN_check_prime(p.get(), ctx.get(), nullptr) == 1) {
        BN_sub(pm1.get(), p.get(), BN_value_one());
        // The exponent has an inverse only if it shares no factor with p - 1. With e = 3 a prime
        // such as 7 is passed over, because gcd(6, 3) is 3.
        BN_gcd(g.get(), pm1.get(), e, ctx.get());
        if (BN_is_one(g.get())) return p;
      }
      // Steps by two to stay on odd numbers.
      BN_add_word(p.get(), 2);
    }
  }

  // Holds a key twice: as the records under test and as OpenSSL numbers for computing the expected
  // results. The owning pointers make it movable but not copyable, so loops take it by reference.
  struct Oracle {
    KeyPair key;
    Bn n, e, d;
  };
  // Derives a whole key from two primes. In small numbers, p = 11, q = 5 and e = 3 give n = 55, d
  // = 27 (81 is 1 mod 40), dp = 27 mod 10 = 7, dq = 27 mod 4 = 3 and qinv = 9 (45 is 1 mod 11).
  Oracle MakeKey(int bits, const Bytes& eBytes) {
    Oracle o;
    o.e = BnOf(eBytes);
    // An odd size gives p the extra bit: 513 splits into 257 and 256. For sizes up to 1024 neither
    // prime exceeds 512 bits, which fits the 64-byte fields.
    int pBits = (bits + 1) / 2;
    Bn p = Prime(pBits, o.e.get()), q = Prime(bits - pBits, o.e.get());
    // Equal lengths leave the order to chance, so the primes are swapped here, before dp, dq and
    // qinv are computed; later the values would belong to the wrong prime.
    if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);
    o.n = NewBn();
    BN_mul(o.n.get(), p.get(), q.get(), ctx.get());
    Bn pm1 = NewBn(), qm1 = NewBn(), phi = NewBn(), dp = NewBn(), dq = NewBn();
    BN_sub(pm1.get(), p.get(), BN_value_one());
    BN_sub(qm1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
    // With a null first argument BN_mod_inverse allocates the result, and the smart pointer takes
    // ownership of it.
    o.d.reset(BN_mod_inverse(nullptr, o.e.get(), phi.get(), ctx.get()));
    BN_mod(dp.get(), o.d.get(), pm1.get(), ctx.get());
    BN_mod(dq.get(), o.d.get(), qm1.get(), ctx.get());
    Bn qinv(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    o.key = Records(static_cast<uint32_t>(bits), Fixed(o.n.get(), 128), eBytes,
                    Fixed(o.d.get(), 128), Fixed(p.get(), 64), Fixed(q.get(), 64),
                    Fixed(dp.get(), 64), Fixed(dq.get(), 64), Fixed(qinv.get(), 64));
    return o;
  }

  // A value below n, often near the edges.
  Bytes Input(const Oracle& o, size_t len) {
    Bn c = NewBn();
    // One draw in six gives 0, 1 or 2, one in six gives n - 1 down to n - 4, and the rest are
    // random values reduced mod n. len must be large enough for any value below n, so callers pass
    // k or 128.
    switch (rng() % 6) {
      case 0:
        BN_set_word(c.get(), rng() % 3);
        break;
      case 1:
        BN_sub(c.get(), o.n.get(), BN_value_one());
        BN_sub_word(c.get(), rng() % 4);
        break;
      default: {
        Bn r = BnOf(RandomBytes(len));
        BN_mod(c.get(), r.get(), o.n.get(), ctx.get());
      }
    }
    return Fixed(c.get(), len);
  }
};

TEST_F(RsaOracle, RawTransformsMatchBignum) {
  // The sizes cover moduli that do not fill their last byte (513, 1000, 1023) and primes of
  // unequal length. The last exponent is nine bytes long, wider than a 64-bit word.
  struct {
    int bits;
    Bytes e;
  } shapes[] = {
      {512, {0x01, 0x00, 0x01}},  {513, {0x03}},
      {640, {0x01, 0x00, 0x01}},  {768, {0x03}},
      {1000, {0x01, 0x00, 0x01}}, {1023, {0x03}},
      {1024, {0x01, 0x00, 0x01}}, {1024, {0x9b, 0x3f, 0x51, 0x07, 0xe2, 0x11, 0x8d, 0x45, 0xc5}}};
  for (const auto& shape : shapes) {
    Oracle o = MakeKey(shape.bits, shape.e);
    uint32_t k = PrivateK(o.key.priv);
    for (int i = 0; i < 150; ++i) {
      // Inputs as long as the block, or as short as the value needs.
      Bytes c = Input(o, i % 3 == 0 ? 128 : k);
      Bn bc = BnOf(c), want = NewBn();
      uint8_t out[128];
      uint32_t outLen = 0;
      // Carries the modulus, exponent and input, so a failing case can be computed again by hand.
      const std::string trace = "bits=" + std::to_string(shape.bits) +
                                " n=" + vectors::ToHex(o.key.pub.modulus, 128) +
                                " e=" + vectors::ToHex(shape.e) + " c=" + vectors::ToHex(c);

      BN_mod_exp(want.get(), bc.get(), o.e.get(), o.n.get(), ctx.get());
      ASSERT_EQ(
          RsaPublicTransform(out, &outLen, c.data(), static_cast<uint32_t>(c.size()), &o.key.pub),
          0)
          << trace;
      ASSERT_EQ(outLen, 128u);
      ASSERT_EQ(vectors::ToHex(out, 128), vectors::ToHex(Fixed(want.get(), 128))) << trace;

      // The reference uses the full exponent d, while the private record also carries the primes,
      // their exponents and the coefficient; errors in those cannot cancel out here.
      BN_mod_exp(want.get(), bc.get(), o.d.get(), o.n.get(), ctx.get());
      ASSERT_EQ(
          RsaPrivateTransform(out, &outLen, c.data(), static_cast<uint32_t>(c.size()), &o.key.priv),
          0)
          << trace;
      // Unlike the public result above, this one is k bytes long, 65 for the 513-bit key.
      ASSERT_EQ(outLen, k);
      ASSERT_EQ(vectors::ToHex(out, k), vectors::ToHex(Fixed(want.get(), k))) << trace;
    }
  }
}

// Inputs that are not below the modulus, including ones whose excess lies above the modulus's
// significant digits or in front of the last 128 bytes, are refused by both transforms.
TEST_F(RsaOracle, TransformsCompareTheWholeInput) {
  // A 512-bit modulus leaves the upper 64 of the 128 bytes zero, which gives room for excess
  // digits above it.
  Oracle o = MakeKey(512, {0x01, 0x00, 0x01});
  Bytes n = Fixed(o.n.get(), 128);
  Bytes below = Input(o, 128);
  // Takes the bytes by value, so the shared input stays unchanged for the other cases.
  auto withByte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes nPlus = n;
  nPlus[127] = static_cast<uint8_t>(nPlus[127] + 1);  // n is odd, so no carry
  Bytes zeroLed(72, 0), longNonzero(200, 0);
  zeroLed.insert(zeroLed.end(), below.begin(), below.end());
  // The value fills bytes 72 to 199, and the byte set next lies far in front of it. A comparison
  // of the last 128 bytes alone would take this input for a valid one.
  std::copy(below.begin(), below.end(), longNonzero.end() - 128);
  longNonzero[0] = 1;
  struct {
    const char* what;
    Bytes in;
    int want;
  } cases[] = {
      {"below n", below, 0},
      {"equal to n", n, CryptoErrData},
      {"n + 1", nPlus, CryptoErrData},
      {"low digits below n, a bit set above them", withByte(below, 0, 0x01), CryptoErrData},
      {"low digits below n, top bit of 1024 set", withByte(below, 0, 0x80), CryptoErrData},
      {"200 bytes, leading zeros", zeroLed, 0},
      {"200 bytes, nonzero in front of the last 128", longNonzero, CryptoErrData},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    uint8_t out[128];
    // A known pattern, so a refusal that writes output anyway can be seen; the check below looks
    // at the first byte.
    std::memset(out, 0xAA, sizeof out);
    uint32_t outLen = 999;
    uint32_t len = static_cast<uint32_t>(tc.in.size());
    EXPECT_EQ(RsaPublicTransform(out, &outLen, tc.in.data(), len, &o.key.pub), tc.want);
    if (tc.want != 0) {
      EXPECT_EQ(outLen, 999u);
    }
    EXPECT_EQ(RsaPrivateTransform(out, &outLen, tc.in.data(), len, &o.key.priv), tc.want);
    if (tc.want != 0) {
      EXPECT_EQ(outLen, 999u);
      EXPECT_EQ(out[0], 0xAA);
    }
  }
  // Leading zeros change nothing.
  uint8_t a[128], b[128];
  uint32_t la = 0, lb = 0;
  // The same number at 128 and at 200 bytes must give the same result and the same length.
  ASSERT_EQ(RsaPrivateTransform(a, &la, below.data(), 128, &o.key.priv), 0);
  ASSERT_EQ(RsaPrivateTransform(b, &lb, zeroLed.data(), 200, &o.key.priv), 0);
  EXPECT_EQ(vectors::ToHex(a, la), vectors::ToHex(b, lb));
}

TEST_F(RsaOracle, BlockOperationsInvertEachOther) {
  // The block sizes are 128, 125 and 96 bytes. The longest data below, 85 bytes, is just what the
  // smallest takes: 96 less two header bytes, the separator and eight fill bytes.
  Oracle keys[] = {MakeKey(1024, {0x01, 0x00, 0x01}), MakeKey(1000, {0x03}),
                   MakeKey(768, {0x01, 0x00, 0x01})};
  RandomPool pool;
  SeedPool(&pool, 7);
  for (auto& o : keys) {
    const uint32_t k = PrivateK(o.key.priv);
    SCOPED_TRACE("bits=" + std::to_string(o.key.priv.bits));
    for (uint32_t len : {1u, 16u, 57u, 85u}) {
      SCOPED_TRACE("len=" + std::to_string(len));
      Bytes data = RandomBytes(len);
      uint8_t c[128], back[128], block[128];
      uint32_t cLen = 0, backLen = 0, blockLen = 0;

      // Type 2: 128 bytes under the public key, opened with the private key; the block has
      // nonzero fill up to its separator.
      int r = RsaPublicKeyEncrypt(c, &cLen, data.data(), len, &o.key.pub, &pool);
      if (k < 128) {
        // Below 2^1008 the modulus is smaller than every 128-byte type-2 block.
        EXPECT_EQ(r, CryptoErrData);
      } else {
        ASSERT_EQ(r, 0);
        ASSERT_EQ(cLen, 128u);
        ASSERT_EQ(RsaPrivateKeyDecrypt(back, &backLen, c, cLen, &o.key.priv), 0);
        EXPECT_EQ(vectors::ToHex(back, backLen), vectors::ToHex(data));
        // The raw transform exposes the padded block that the decrypting call strips off, so its
        // layout can be checked byte by byte.
        ASSERT_EQ(RsaPrivateTransform(block, &blockLen, c, cLen, &o.key.priv), 0);
        EXPECT_EQ(block[0], 0x00);
        EXPECT_EQ(block[1], 0x02);
        // The data ends at byte 127, so the separator sits right before it: 16 data bytes occupy
        // 112 to 127 and the separator is byte 111.
        EXPECT_EQ(block[127 - len], 0x00);
        // The search stops short of the separator and returns its end position only if no zero
        // occurs; an earlier zero would be taken for the separator and shift the data.
        EXPECT_TRUE(std::find(block + 2, block + 127 - len, 0) == block + 127 - len);
      }

      // Type 1 under the private key: k bytes; the public side opens it where k is 128 and
      // otherwise sees the block right-aligned in 128 bytes.
      ASSERT_EQ(RsaPrivateKeyEncrypt(c, &cLen, data.data(), len, &o.key.priv), 0);
      ASSERT_EQ(cLen, k);
      r = RsaPublicKeyDecrypt(back, &backLen, c, cLen, &o.key.pub);
      if (k == 128) {
        ASSERT_EQ(r, 0);
        EXPECT_EQ(vectors::ToHex(back, backLen), vectors::ToHex(data));
      } else {
        // The three or more zeros in front leave 00 00 where the public side looks for 00 01.
        EXPECT_EQ(r, CryptoErrData);
        ASSERT_EQ(RsaPublicTransform(block, &blockLen, c, cLen, &o.key.pub), 0);
        Bytes want(128 - k, 0);
        want.push_back(0x00);
        want.push_back(0x01);
        // Fill makes up what the three marker bytes and the data leave of k: for k = 125 and 16
        // data bytes that is 106.
        want.insert(want.end(), k - 3 - len, 0xFF);
        want.push_back(0x00);
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_EQ(vectors::ToHex(block, blockLen), vectors::ToHex(want));
      }
    }
  }
  RandomPoolWipe(&pool);
}

// ---- Block lengths --------------------------------------------------------------------------

TEST_F(RsaVectors, BlockLengthLimits) {
  const KeyPair& k1 = keys.at("k1");
  const KeyPair& k3 = keys.at("k3");
  RandomPool pool;
  SeedPool(&pool, 3);
  // Longer than the largest length passed below, so over-long requests still point at real bytes.
  Bytes data(200, 0x5A);
  uint8_t out[256], block[128];
  uint32_t outLen = 0, blockLen = 0;

  enum Op { PublicEncrypt, PublicDecrypt, PrivateEncrypt, PrivateDecrypt };
  struct {
    Op op;
    uint32_t len;
    int want;
  } cases[] = {
      {PublicEncrypt, 117, 0},
      {PublicEncrypt, 118, CryptoErrLength},
      {PrivateEncrypt, 117, 0},
      {PrivateEncrypt, 118, CryptoErrLength},
      {PublicDecrypt, 129, CryptoErrLength},
      {PrivateDecrypt, 129, CryptoErrLength},
  };
  for (const auto& tc : cases) {
    // Not a code any case expects, so an operation the switch missed would fail.
    int got = -1;
    switch (tc.op) {
      case PublicEncrypt:
        got = RsaPublicKeyEncrypt(out, &outLen, data.data(), tc.len, &k1.pub, &pool);
        break;
      case PublicDecrypt:
        got = RsaPublicKeyDecrypt(out, &outLen, data.data(), tc.len, &k1.pub);
        break;
      case PrivateEncrypt:
        got = RsaPrivateKeyEncrypt(out, &outLen, data.data(), tc.len, &k1.priv);
        break;
      case PrivateDecrypt:
        got = RsaPrivateKeyDecrypt(out, &outLen, data.data(), tc.len, &k1.priv);
        break;
    }
    EXPECT_EQ(got, tc.want) << "op " << tc.op << " len " << tc.len;
  }

  // With bits = 1000, k = 125: at most 114 data bytes.
  ASSERT_EQ(RsaPrivateKeyEncrypt(out, &outLen, data.data(), 114, &k3.priv), 0);
  EXPECT_EQ(outLen, 125u);
  EXPECT_EQ(RsaPrivateKeyEncrypt(out, &outLen, data.data(), 115, &k3.priv), CryptoErrLength);

  // 117 bytes leave exactly 8 fill bytes; 0 bytes put the separator in byte 127.
  for (uint32_t len : {117u, 0u}) {
    ASSERT_EQ(RsaPublicKeyEncrypt(out, &outLen, data.data(), len, &k1.pub, &pool), 0);
    ASSERT_EQ(RsaPrivateTransform(block, &blockLen, out, outLen, &k1.priv), 0);
    // For 117 bytes the separator is byte 10 and the fill runs from 2 to 9; for none it is byte
    // 127, with fill from 2 to 126.
    ASSERT_EQ(block[127 - len], 0x00) << len;
    EXPECT_TRUE(std::find(block + 2, block + 127 - len, 0) == block + 127 - len) << len;
  }
  // An empty type-2 data part is refused on the private side.
  EXPECT_EQ(RsaPrivateKeyDecrypt(block, &blockLen, out, outLen, &k1.priv), CryptoErrData);
  RandomPoolWipe(&pool);
}

// ---- Refusals that must not touch memory -----------------------------------------------------

TEST_F(RsaVectors, UnseededPoolFailsWithoutWriting) {
  const KeyPair& k1 = keys.at("k1");
  RandomPool pools[2];
  // The first pool is started and gets no seed at all; the second stops just below the needed
  // amount.
  RandomPoolStart(&pools[0]);
  RandomPoolStart(&pools[1]);
  uint8_t partial[255] = {1};
  RandomPoolMix(&pools[1], partial, sizeof partial);  // one byte short
  for (RandomPool& pool : pools) {
    uint8_t out[128];
    std::memset(out, 0xAA, sizeof out);
    uint32_t outLen = 999;
    const uint8_t data[16] = {1, 2, 3};
    // Data and key are acceptable in themselves, so the state of the pool is the one reason to
    // refuse.
    EXPECT_EQ(RsaPublicKeyEncrypt(out, &outLen, data, 16, &k1.pub, &pool), CryptoErrNeedRandom);
    EXPECT_EQ(outLen, 999u);
    EXPECT_TRUE(std::all_of(out, out + 128, [](uint8_t b) { return b == 0xAA; }));
  }
}

// A private record whose bits claim more than 1024 is refused before any block is built; the
// record sits at the very end of a page followed by an inaccessible one, so any read past it
// would fault.
TEST_F(RsaVectors, OversizedPrivateKeysAreRefused) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  uint8_t* base = static_cast<uint8_t*>(mem);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // Placed so that the record's last byte is the last accessible one.
  auto* key = reinterpret_cast<RsaPrivateKey*>(base + page - sizeof(RsaPrivateKey));
  // A copy of a working key, so the bit count written later is its only wrong field.
  std::memcpy(key, &keys.at("k1").priv, sizeof *key);

  Bytes in(300, 0x01);
  // 1025 and 1032 both round up to 129 bytes, the first size too large. For the two largest
  // values, adding 7 in 32 bits wraps to 0 and 6, so a limit tested on the rounded byte count
  // would see 0 and let them through.
  for (uint32_t bits : {1025u, 1032u, 2048u, 0xFFFFFFF9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bits);
    key->bits = bits;
    uint8_t out[512];
    std::memset(out, 0xAA, sizeof out);
    uint32_t outLen = 999;
    // Lengths of zero and beyond the block give the same code, so the key size is judged before
    // the input length.
    for (uint32_t len : {0u, 16u, 128u, 300u}) {
      EXPECT_EQ(RsaPrivateTransform(out, &outLen, in.data(), len, key), CryptoErrModulusLength);
      EXPECT_EQ(Printed([&] {
                  EXPECT_EQ(RsaPrivateKeyEncrypt(out, &outLen, in.data(), len, key),
                            CryptoErrModulusLength);
                }),
                "publicKey=" + std::to_string(static_cast<int>(bits)));
      // The count is printed as a signed number, so 0xFFFFFFFF appears as -1 and 0xFFFFFFF9 as -7.
      // The text comes out even though the call refuses.
      EXPECT_EQ(Printed([&] {
                  EXPECT_EQ(RsaPrivateKeyDecrypt(out, &outLen, in.data(), len, key),
                            CryptoErrModulusLength);
                }),
                "privateKey->bits=" + std::to_string(static_cast<int>(bits)));
    }
    // Checked once after all lengths and all three calls, since none of them may have written
    // anything.
    EXPECT_EQ(outLen, 999u);
    EXPECT_TRUE(std::all_of(out, out + sizeof out, [](uint8_t b) { return b == 0xAA; }));
  }
  munmap(mem, 2 * page);
}

TEST_F(RsaVectors, PrivateOperationsPrintTheBitLengthOnly) {
  const KeyPair& k3 = keys.at("k3");
  uint8_t data[16] = {9}, out[128];
  uint32_t outLen = 0;
  int r = -1;
  EXPECT_EQ(Printed([&] { r = RsaPrivateKeyEncrypt(out, &outLen, data, 16, &k3.priv); }),
            "publicKey=1000");
  EXPECT_EQ(r, 0);
  // Printed before any check, so also when the input is refused.
  EXPECT_EQ(Printed([&] { r = RsaPrivateKeyDecrypt(out, &outLen, data, 126, &k3.priv); }),
            "privateKey->bits=1000");
  // 126 is one more than the 125-byte block of a 1000-bit key.
  EXPECT_EQ(r, CryptoErrLength);
  // The public operations and the raw transforms print nothing.
  EXPECT_EQ(Printed([&] { RsaPrivateTransform(out, &outLen, data, 16, &k3.priv); }), "");
  EXPECT_EQ(Printed([&] { RsaPublicTransform(out, &outLen, data, 16, &k3.pub); }), "");
}

}  // namespace
