// The Montgomery engine behind the RSA transforms gives the results of the plain BigNat
// arithmetic, bit for bit, for every input the transforms accept: random odd moduli of every
// digit count, exponents from zero to 33 digits, keys of every shape the constant-time CRT
// path takes, and keys it must decline (even or swapped primes, moduli too long for them),
// where the plain arithmetic answers instead. Every form of the engine runs: each word size the
// build has (the 64-bit words of this machine, the 32-bit words of 32-bit Windows), on its own
// code and with each kernel row of the table the processor can run.
#include "crypto/montgomery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/cpu_features.h"
#include "crypto/ct.h"
#include "crypto/keygen.h"
#include "crypto/montgomery_kernels.h"
#include "crypto/montgomery_lanes.h"
#include "crypto/montgomery_word32.h"
#include "crypto/montgomery_word64.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"
#include "crypto/wipe.h"
#include "tests/dead_stack.h"

namespace {

using Num = std::vector<Digit>;  // BigNatMaxDigits digits, or twice that

Num Zero(unsigned digits = BigNatMaxDigits) { return Num(digits, 0); }

// A random number of exactly `digits` significant digits (0 gives zero).
Num RandomNum(std::mt19937_64& rng, unsigned digits, bool odd) {
  Num x = Zero();
  for (unsigned i = 0; i < digits; ++i) x[i] = static_cast<Digit>(rng());
  if (digits > 0) {
    if (x[digits - 1] == 0) x[digits - 1] = 1;
    // Sometimes a top digit of one bit, sometimes a full one.
    if (rng() % 4 == 0) x[digits - 1] = 1;
    if (rng() % 4 == 0) x[digits - 1] |= 0x80000000u;
    if (odd) x[0] |= 1;
  }
  return x;
}

// A random value below d (d nonzero), over the same width.
Num Below(std::mt19937_64& rng, const Num& d) {
  unsigned dd = BigNatDigitCount(d.data(), BigNatMaxDigits);
  Num x = RandomNum(rng, dd, false), q = Zero(), r = Zero();
  BigNatDivMod(q.data(), r.data(), x.data(), BigNatMaxDigits, d.data(), dd);
  return r;
}

// b^e mod d with the plain arithmetic (reference).
Num PlainModExp(const Num& b, const Num& e, unsigned en, const Num& d, unsigned dn) {
  Num a = Zero();
  BigNatModExp(a.data(), b.data(), e.data(), en, d.data(), dn);
  return a;
}

// The CRT steps of the private transform in the plain arithmetic, for c < n.
Num PlainCrt(const Num& c, unsigned nd, const Num& p, const Num& q, const Num& dP, const Num& dQ,
             const Num& qInv) {
  Num cP = Zero(), cQ = Zero(), mP = Zero(), mQ = Zero(), t = Zero(2 * BigNatMaxDigits);
  unsigned cd = BigNatDigitCount(c.data(), BigNatMaxDigits);
  unsigned pd = BigNatDigitCount(p.data(), BigNatMaxDigits);
  BigNatMod(cP.data(), c.data(), cd, p.data(), pd);
  BigNatMod(cQ.data(), c.data(), cd, q.data(), pd);
  BigNatModExp(mP.data(), cP.data(), dP.data(), pd, p.data(), pd);
  BigNatModExp(mQ.data(), cQ.data(), dQ.data(), pd, q.data(), pd);
  if (BigNatCompare(mP.data(), mQ.data(), pd) >= 0) {
    BigNatSub(t.data(), mP.data(), mQ.data(), pd);
  } else {
    BigNatSub(t.data(), mQ.data(), mP.data(), pd);
    BigNatSub(t.data(), p.data(), t.data(), pd);
  }
  BigNatModMul(t.data(), t.data(), qInv.data(), p.data(), pd);
  BigNatMul(t.data(), t.data(), q.data(), pd);
  BigNatAdd(t.data(), t.data(), mQ.data(), nd);
  return t;
}

// One way the engine runs: a word size with the kernel rows among `features`.
struct Form {
  std::string name;
  unsigned features;
  bool (*modExp)(unsigned, Digit*, const Digit*, const Digit*, unsigned, const Digit*, unsigned);
  bool (*keep)(unsigned, MontConstants*, const Digit*, unsigned);
  bool (*modExpKept)(unsigned, Digit*, const Digit*, const Digit*, unsigned, const MontConstants*,
                     unsigned);
  bool (*privateCrt)(unsigned, Digit*, const Digit*, const Digit*, unsigned, const Digit*,
                     const Digit*, const Digit*, const Digit*, const Digit*);
};

// The rows of the kernel table that `wanted` picks and the processor can run; the others it
// picks are reported.
template <class Wanted>
std::vector<const MontKernel*> RunnableRows(Wanted wanted) {
  std::vector<const MontKernel*> out;
  unsigned count = 0;
  const MontKernel* rows = MontKernelRows(&count);
  for (unsigned i = 0; i < count; ++i) {
    if (!wanted(rows[i])) continue;
    if ((rows[i].features & CpuFeaturesSupported()) == rows[i].features) {
      out.push_back(&rows[i]);
    } else {
      std::printf("[ note     ] %s: not on this processor\n", rows[i].name);
    }
  }
  return out;
}

// The engine of F on its own code, and with each row for its word size that the processor can
// run (each row's own features pick it: KernelRowsArePickedByTheirOwnFeatures).
template <class F>
void AddForms(std::vector<Form>& forms, const std::string& words) {
  using E = MontEngine<F>;
  auto add = [&](const std::string& name, unsigned features) {
    forms.push_back({name, features, &E::ModExp, &E::Keep, &E::ModExpKept, &E::PrivateCrt});
  };
  add(words + " words", 0);
  auto ofWordSize = [](const MontKernel& k) { return k.wordBits == E::kWordBits; };
  for (const MontKernel* k : RunnableRows(ofWordSize))
    add(words + " words, " + k->name, k->features);
}

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = [] {
    std::vector<Form> f;
#if defined(QUOR_MONT_WORD64)
    AddForms<MontWord64>(f, "64-bit");
#endif
    AddForms<MontWord32>(f, "32-bit");
    return f;
  }();
  return forms;
}

using Engine32 = MontEngine<MontWord32>;

std::string Hex(const Num& x, unsigned digits) {
  std::string s;
  char buf[9];
  for (unsigned i = digits; i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%08x", x[i]);
    s += buf;
  }
  return s;
}

TEST(MontModExp, MatchesThePlainArithmetic) {
  std::mt19937_64 rng(0x6d6f6e74);
  for (unsigned dn = 1; dn <= BigNatMaxDigits; ++dn) {
    for (int round = 0; round < 6; ++round) {
      // Moduli read over more digits than they have, too: leading zero digits are allowed.
      unsigned sig = round == 5 && dn > 1 ? dn - 1 : dn;
      Num d = RandomNum(rng, sig, true);
      if (sig == 1 && d[0] < 3) d[0] = 3;
      unsigned en = round == 0 ? 0 : 1 + static_cast<unsigned>(rng() % BigNatMaxDigits);
      Num e = RandomNum(rng, en, false);
      if (round == 1) e = Zero(), e[0] = 65537, en = 1;
      Num bases[] = {Below(rng, d), Zero(), Below(rng, d)};
      bases[2] = d;
      bases[2][0] -= 1;  // d - 1: d is odd
      // Constants kept for d serve every base, and only over the digit count they were made for.
      MontConstants kept;
      ASSERT_TRUE(MontPrepare(&kept, d.data(), dn));
      Num untouched = Zero();
      EXPECT_FALSE(MontModExpKept(untouched.data(), d.data(), e.data(), en, &kept, dn + 1));
      EXPECT_EQ(untouched, Zero());
      std::vector<MontConstants> keptByForm(Forms().size());
      for (size_t f = 0; f < Forms().size(); ++f)
        ASSERT_TRUE(Forms()[f].keep(Forms()[f].features, &keptByForm[f], d.data(), dn));
      for (const Num& b : bases) {
        SCOPED_TRACE("dn=" + std::to_string(dn) + " d=" + Hex(d, dn) + " e=" + Hex(e, en) +
                     " b=" + Hex(b, dn));
        Num want = PlainModExp(b, e, en, d, dn);
        Num got = Zero(), gotKept = Zero();
        ASSERT_TRUE(MontModExp(got.data(), b.data(), e.data(), en, d.data(), dn));
        ASSERT_TRUE(MontModExpKept(gotKept.data(), b.data(), e.data(), en, &kept, dn));
        ASSERT_EQ(Hex(got, dn), Hex(want, dn));
        ASSERT_EQ(Hex(gotKept, dn), Hex(want, dn));
        for (size_t f = 0; f < Forms().size(); ++f) {
          const Form& form = Forms()[f];
          SCOPED_TRACE(form.name);
          got = Zero(), gotKept = Zero();
          ASSERT_TRUE(form.modExp(form.features, got.data(), b.data(), e.data(), en, d.data(), dn));
          ASSERT_TRUE(form.modExpKept(form.features, gotKept.data(), b.data(), e.data(), en,
                                      &keptByForm[f], dn));
          ASSERT_EQ(Hex(got, dn), Hex(want, dn));
          ASSERT_EQ(Hex(gotKept, dn), Hex(want, dn)) << "with kept constants";
        }
      }
    }
  }
}

TEST(MontModExp, DeclinesModuliItCannotServe) {
  struct {
    const char* what;
    Num d;
    unsigned dn;
  } cases[] = {{"zero digits", Zero(), 0},
               {"zero", Zero(), 4},
               {"one", Zero(), 1},
               {"even", Zero(), 2},
               {"a power of two", Zero(), 3}};
  cases[2].d[0] = 1;
  cases[3].d[0] = 0x1234, cases[3].d[1] = 0x77;
  cases[4].d[2] = 0x100;
  Num b = Zero(), e = Zero();
  e[0] = 3;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Num a(BigNatMaxDigits, 0xA5A5A5A5u);
    EXPECT_FALSE(MontModExp(a.data(), b.data(), e.data(), 1, tc.d.data(), tc.dn));
    for (const Form& form : Forms()) {
      EXPECT_FALSE(form.modExp(form.features, a.data(), b.data(), e.data(), 1, tc.d.data(), tc.dn))
          << form.name;
    }
    EXPECT_EQ(a, Num(BigNatMaxDigits, 0xA5A5A5A5u)) << "wrote although it declined";
    // Nothing is kept for such a modulus, and nothing kept is used.
    MontConstants kept;
    std::memset(&kept, 0x5A, sizeof kept);
    EXPECT_FALSE(MontPrepare(&kept, tc.d.data(), tc.dn));
    EXPECT_FALSE(MontModExpKept(a.data(), b.data(), e.data(), 1, &kept, tc.dn));
    EXPECT_EQ(a, Num(BigNatMaxDigits, 0xA5A5A5A5u)) << "wrote although nothing was kept";
  }
}

// The vector forms of the public exponentiation (limbs of 26 or 52 bits in 64-bit lanes), each
// against the plain arithmetic: every modulus size with random and extreme moduli (3, all
// ones, a top digit of one bit), exponents of every window width and the seals' 65537, and the
// bases 0, 1, d - 1 and random ones. Forms the processor lacks are reported and left out.
TEST(MontLanesModExp, EveryVectorFormMatchesThePlainArithmetic) {
  // Every row of the kernel table with an exponentiation of 32-bit words.
  const auto forms = RunnableRows([](const MontKernel& k) { return k.wordBits == 32 && k.exp; });
  if (forms.empty()) GTEST_SKIP() << "no vector form on this processor";
  std::mt19937_64 rng(0x6c616e65);
  for (unsigned dn = 1; dn <= BigNatMaxDigits; ++dn) {
    for (int round = 0; round < 8; ++round) {
      Num d = RandomNum(rng, dn, true);
      if (round == 0) d = Zero(), d[0] = 3;
      if (round == 1) d = Num(dn, 0xFFFFFFFFu), d.resize(BigNatMaxDigits, 0);
      if (round == 2 && dn > 1) d[dn - 1] = 1;
      if (dn == 1 && d[0] < 3) d[0] = 3;
      // Exponents: 1, 2, 65537, then random lengths (windows of 1, 3, 4 and 5 bits).
      unsigned en = 1 + static_cast<unsigned>(rng() % BigNatMaxDigits);
      Num e = RandomNum(rng, en, false);
      if (round < 3) e = Zero(), e[0] = round == 0 ? 1 : round == 1 ? 2 : 65537, en = 1;
      if (round == 3) en = 1, e[0] |= 1u << 20;
      Engine32::Modulus md;
      ASSERT_TRUE(Engine32::PrepareModulus(&md, 0, d.data(), dn));
      uint32_t rrLanes[MontLanesMaxWords];
      MontLanesSquareConstant(rrLanes, md.rr, md.m, md.n);
      Num one = Zero();
      one[0] = 1;
      Num bases[] = {Zero(), one, d, Below(rng, d), Below(rng, d)};
      bases[2][0] -= 1;  // d - 1
      if (d[0] == 3 && dn == 1) bases[1][0] = 1;
      const unsigned eBits = BigNatBitLength(e.data(), en);
      for (const Num& b : bases) {
        Num want = PlainModExp(b, e, en, d, dn);
        for (const MontKernel* f : forms) {
          SCOPED_TRACE(std::string(f->name) + " dn=" + std::to_string(dn) + " d=" + Hex(d, dn) +
                       " e=" + Hex(e, en) + " b=" + Hex(b, dn));
          Num got(BigNatMaxDigits, 0xA5A5A5A5u);
          ASSERT_TRUE(MontLanesModExp(f->features, got.data(), b.data(), e.data(), eBits, md.m,
                                      md.n, md.inv, rrLanes));
          ASSERT_EQ(Hex(got, dn), Hex(want, dn));
          for (unsigned i = dn; i < BigNatMaxDigits; ++i)
            ASSERT_EQ(got[i], 0xA5A5A5A5u) << "wrote past the modulus's words";
        }
      }
    }
  }
}

TEST(MontLanesModExp, DeclinesWhatItHasNoFormFor) {
  Num d = Zero(), b = Zero(), e = Zero();
  d[0] = 0xFFFFFFF1u, d[1] = 0x1234;
  b[0] = 5, e[0] = 3;
  Engine32::Modulus md;
  ASSERT_TRUE(Engine32::PrepareModulus(&md, 0, d.data(), 2));
  uint32_t rrLanes[MontLanesMaxWords];
  MontLanesSquareConstant(rrLanes, md.rr, md.m, md.n);
  struct {
    const char* what;
    unsigned features;
    unsigned eBits;
  } cases[] = {{"no extension allowed", 0, 2},
               {"only extensions without a form", CpuSsse3 | CpuAvx512bw | CpuBmi2Adx, 2},
               {"a zero exponent", CpuSse2 | CpuAvx2 | CpuAvx512Ifma, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Num a(BigNatMaxDigits, 0xA5A5A5A5u);
    EXPECT_FALSE(MontLanesModExp(tc.features, a.data(), b.data(), e.data(), tc.eBits, md.m, md.n,
                                 md.inv, rrLanes));
    EXPECT_EQ(a, Num(BigNatMaxDigits, 0xA5A5A5A5u)) << "wrote although it declined";
  }
}

// ---- The private transform ------------------------------------------------------------------

struct CrtKey {
  std::string what;
  uint32_t bits;
  Num n, p, q, dP, dQ, qInv;
  bool shaped;  // the engine must take it
};

RsaPrivateKey Record(const CrtKey& k) {
  RsaPrivateKey r;
  std::memset(&r, 0, sizeof r);
  r.bits = k.bits;
  BigNatEncode(r.modulus, sizeof r.modulus, k.n.data(), BigNatMaxDigits);
  BigNatEncode(r.prime1, sizeof r.prime1, k.p.data(), BigNatMaxDigits);
  BigNatEncode(r.prime2, sizeof r.prime2, k.q.data(), BigNatMaxDigits);
  BigNatEncode(r.exponent1, sizeof r.exponent1, k.dP.data(), BigNatMaxDigits);
  BigNatEncode(r.exponent2, sizeof r.exponent2, k.dQ.data(), BigNatMaxDigits);
  BigNatEncode(r.coefficient, sizeof r.coefficient, k.qInv.data(), BigNatMaxDigits);
  return r;
}

Num Decoded(const uint8_t* field, unsigned len) {
  Num x = Zero();
  BigNatDecode(x.data(), BigNatMaxDigits, field, len);
  return x;
}

CrtKey FromRecord(const std::string& what, const RsaPrivateKey& r) {
  return {what,
          r.bits,
          Decoded(r.modulus, 128),
          Decoded(r.prime1, 64),
          Decoded(r.prime2, 64),
          Decoded(r.exponent1, 64),
          Decoded(r.exponent2, 64),
          Decoded(r.coefficient, 64),
          true};
}

// Odd p and q < p of the given digit counts with n = p q cut to 32 digits, random exponents
// and coefficient of the full 16 digits: the engine's shape, but not a key pair.
CrtKey RandomShape(std::mt19937_64& rng, unsigned pd, unsigned qd) {
  CrtKey k{"random p of " + std::to_string(pd) + " and q of " + std::to_string(qd) + " digits",
           1024,
           Zero(),
           Zero(),
           Zero(),
           RandomNum(rng, 16, false),
           RandomNum(rng, 16, false),
           RandomNum(rng, 16, false),
           true};
  Num one = Zero();
  one[0] = 1;
  do {
    k.p = RandomNum(rng, pd, true);
    k.q = RandomNum(rng, qd, true);
    if (BigNatCompare(k.q.data(), k.p.data(), BigNatMaxDigits) > 0) std::swap(k.p, k.q);
  } while (BigNatCompare(k.q.data(), k.p.data(), BigNatMaxDigits) == 0 ||
           BigNatCompare(k.q.data(), one.data(), BigNatMaxDigits) == 0);
  Num prod = Zero(2 * BigNatMaxDigits);
  BigNatMul(prod.data(), k.p.data(), k.q.data(), pd);
  for (unsigned i = 0; i < 32; ++i) k.n[i] = prod[i];
  return k;
}

void CheckKey(std::mt19937_64& rng, const CrtKey& k) {
  SCOPED_TRACE(k.what);
  const RsaPrivateKey rec = Record(k);
  const unsigned nd = BigNatDigitCount(k.n.data(), BigNatMaxDigits);
  const uint32_t len = (k.bits + 7) / 8;
  // The fields hold 16 digits; the arithmetic sees what the record holds.
  const CrtKey f = FromRecord(k.what, rec);
  for (int i = 0; i < 12; ++i) {
    Num c = i == 0 ? Zero() : Below(rng, f.n);
    if (i == 1) c = f.n, c[0] -= 1;  // n - 1 when n is odd, else n - 1 via the low digit
    if (i == 1 && f.n[0] == 0) continue;
    SCOPED_TRACE("c=" + Hex(c, BigNatMaxDigits));
    Num want = PlainCrt(c, nd, f.p, f.q, f.dP, f.dQ, f.qInv);
    uint8_t in[128], out[128], expect[128];
    BigNatEncode(in, sizeof in, c.data(), BigNatMaxDigits);
    BigNatEncode(expect, len, want.data(), nd);
    uint32_t outLen = 0;
    ASSERT_EQ(RsaPrivateTransform(out, &outLen, in, sizeof in, &rec), 0);
    ASSERT_EQ(outLen, len);
    ASSERT_EQ(std::memcmp(out, expect, len), 0) << "transform";

    Num t = Zero(2 * BigNatMaxDigits);
    bool took = MontPrivateCrt(t.data(), c.data(), f.n.data(), nd, f.p.data(), f.q.data(),
                               f.dP.data(), f.dQ.data(), f.qInv.data());
    ASSERT_EQ(took, k.shaped) << "engine took or declined the wrong keys";
    if (took) {
      ASSERT_EQ(Hex(t, nd), Hex(want, nd));
    }
    for (const Form& form : Forms()) {
      SCOPED_TRACE(form.name);
      t = Zero(2 * BigNatMaxDigits);
      took = form.privateCrt(form.features, t.data(), c.data(), f.n.data(), nd, f.p.data(),
                             f.q.data(), f.dP.data(), f.dQ.data(), f.qInv.data());
      ASSERT_EQ(took, k.shaped) << "engine took or declined the wrong keys";
      if (took) {
        ASSERT_EQ(Hex(t, nd), Hex(want, nd));
      }
    }
  }
}

TEST(MontPrivateCrt, KeyPairsOfEverySize) {
  std::mt19937_64 rng(0x6b657973);
  RandomPool pool;
  RandomPoolStart(&pool);
  uint8_t seed[256];
  for (int i = 0; i < 256; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 3);
  RandomPoolMix(&pool, seed, sizeof seed);
  // Prime digit counts 8 and 16 take the unrolled code, the others the general loops.
  for (uint32_t bits : {508u, 576u, 768u, 1000u, 1024u}) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    const RsaKeyRequest request{bits, bits % 3 == 0 ? 0 : 1};
    ASSERT_EQ(RsaGenerateKeyPair(&pub, &priv, &request, &pool), 0);
    CheckKey(rng, FromRecord("key pair of " + std::to_string(bits) + " bits", priv));
  }
  RandomPoolWipe(&pool);
}

TEST(MontPrivateCrt, EveryShapeItTakesAndEveryOneItDeclines) {
  std::mt19937_64 rng(0x73686170);
  std::vector<CrtKey> keys;
  for (unsigned pd = 1; pd <= 16; ++pd) {
    keys.push_back(RandomShape(rng, pd, pd));
    if (pd > 1) keys.push_back(RandomShape(rng, pd, 1 + static_cast<unsigned>(rng() % (pd - 1))));
  }
  // Declined: the plain arithmetic answers, with whatever it makes of such a key.
  auto declined = [&](const std::string& what, auto change) {
    CrtKey k = RandomShape(rng, 8, 8);
    k.what = what;
    k.shaped = false;
    change(k);
    keys.push_back(k);
  };
  declined("p even", [](CrtKey& k) { k.p[0] &= ~1u; });
  declined("q even", [](CrtKey& k) { k.q[0] &= ~1u; });
  declined("q > p", [](CrtKey& k) { std::swap(k.p, k.q); });
  declined("q = p", [](CrtKey& k) { k.q = k.p; });
  declined("q = 1", [](CrtKey& k) { k.q = Zero(), k.q[0] = 1; });
  declined("p = 0", [](CrtKey& k) { k.p = Zero(); });
  declined("n = q 2^(32 pd)", [](CrtKey& k) {
    k.n = Zero();
    for (unsigned i = 0; i < 8; ++i) k.n[8 + i] = k.q[i];
  });
  declined("n longer than p and q", [](CrtKey& k) { k.n[20] = 1; });
  // Taken at the edge: n = q 2^(32 pd) - 1 is below the bound, though no product of p and q.
  {
    CrtKey k = RandomShape(rng, 8, 8);
    k.what = "n just below q 2^(32 pd)";
    k.n = Zero();
    for (unsigned i = 0; i < 8; ++i) k.n[8 + i] = k.q[i];
    Num one = Zero();
    one[0] = 1;
    BigNatSub(k.n.data(), k.n.data(), one.data(), BigNatMaxDigits);
    keys.push_back(k);
  }
  // The output length follows bits, not the modulus.
  {
    CrtKey k = RandomShape(rng, 16, 16);
    k.what = "bits shorter than the modulus";
    k.bits = 1000;
    keys.push_back(k);
  }
  for (const CrtKey& k : keys) CheckKey(rng, k);
}

// ---- The kernel table ------------------------------------------------------------------------

// The engine takes the first row the features allow, so every row must be the one its own
// features pick for its sizes: a row behind another that needs no more would never run.
TEST(MontKernels, EveryRowIsPickedByItsOwnFeatures) {
  unsigned count = 0;
  const MontKernel* rows = MontKernelRows(&count);
  for (unsigned i = 0; i < count; ++i) {
    const MontKernel& k = rows[i];
    SCOPED_TRACE(k.name);
    EXPECT_TRUE(k.wordBits == 64 || k.wordBits == 32);
    EXPECT_TRUE(k.mul || k.sqr || k.lookup || k.exp) << "a row that brings nothing";
    // A row of 64-bit words hands its exponentiation twice as many 32-bit words: one size.
    EXPECT_TRUE(k.wordBits == 32 || k.exp == nullptr || k.words != 0)
        << "an exponentiation of 64-bit words for any size";
    EXPECT_TRUE(k.wordBits == 64 || (!k.mul && !k.sqr && !k.lookup)) << "64-bit word functions";
    EXPECT_EQ(MontKernelFor(0, k.wordBits, k.words ? k.words : 1), nullptr) << "needs nothing";
    if ((k.features & CpuFeaturesSupported()) != k.features) continue;
    for (unsigned words : {k.words ? k.words : 1u, k.words ? k.words : 17u}) {
      EXPECT_EQ(MontKernelFor(k.features, k.wordBits, words), &k) << words << " words";
      EXPECT_EQ(MontKernelFor(k.features | ~CpuFeaturesSupported(), k.wordBits, words), &k)
          << "features the processor lacks are not taken";
    }
    if (k.words != 0) {
      EXPECT_NE(MontKernelFor(k.features, k.wordBits, k.words + 1), &k);
    }
  }
}

#if defined(QUOR_MONT_WORD64)
using Engine64 = MontEngine<MontWord64>;
using Words = std::vector<uint64_t>;

bool MultipliesWords64(const MontKernel& k) { return k.wordBits == 64 && (k.mul || k.sqr); }

Words RandomWords(std::mt19937_64& rng, unsigned n) {
  Words x(n);
  for (auto& w : x) w = rng();
  return x;
}

// x mod m for n-word numbers, by the plain arithmetic.
Words ModWords(const Words& x, const Words& m) {
  const unsigned n = static_cast<unsigned>(m.size());
  Num xd = Zero(), md = Zero(), q = Zero(), r = Zero();
  for (unsigned i = 0; i < n; ++i) {
    xd[2 * i] = static_cast<Digit>(x[i]), xd[2 * i + 1] = static_cast<Digit>(x[i] >> 32);
    md[2 * i] = static_cast<Digit>(m[i]), md[2 * i + 1] = static_cast<Digit>(m[i] >> 32);
  }
  BigNatDivMod(q.data(), r.data(), xd.data(), 2 * n, md.data(), BigNatDigitCount(md.data(), 2 * n));
  Words out(n);
  for (unsigned i = 0; i < n; ++i) out[i] = r[2 * i] | static_cast<uint64_t>(r[2 * i + 1]) << 32;
  return out;
}

// Each row of 64-bit words the processor can run against the engine's own product scanning
// code, over moduli at the edges of the width (all ones, just above 2^(64n - 1), a short one
// whose top words are zero) and random ones, with operands at the edges of their range: zero,
// one, m - 1, a second operand up to 2^(64n) - 1 (the coefficient's multiplication takes one
// that is not reduced), squares, and results written over either operand.
TEST(MontKernels, EveryRowMatchesTheEngineMultiplication) {
  std::mt19937_64 rng(0x6b65726e);
  for (const MontKernel* row : RunnableRows(MultipliesWords64)) {
    const MontKernel& k = *row;
    SCOPED_TRACE(k.name);
    const unsigned n = k.words;
    ASSERT_GE(n, 2u);
    ASSERT_LE(n, Engine64::kMaxWords);
    std::vector<Words> moduli;
    Words ones(n, ~0ull);
    moduli.push_back(ones);
    Words justAbove(n, 0);
    justAbove[0] = 1, justAbove[n - 1] = 1ull << 63;
    moduli.push_back(justAbove);
    Words shortOne = RandomWords(rng, n);
    shortOne[0] |= 1, shortOne[n - 2] = shortOne[n - 1] = 0;
    moduli.push_back(shortOne);
    for (int r = 0; r < 40; ++r) {
      Words m = RandomWords(rng, n);
      m[0] |= 1;
      if (r % 4 == 0) m[n - 1] |= 1ull << 63;
      moduli.push_back(m);
    }
    for (const Words& m : moduli) {
      Engine64::Modulus md{};
      md.n = n;
      std::copy(m.begin(), m.end(), md.m);
      md.inv = Engine64::NegInverse(m[0]);
      md.kernel = nullptr;  // the engine's own code
      Words mMinus1 = m;
      mMinus1[0] -= 1;
      Words zero(n, 0), one(n, 0);
      one[0] = 1;
      std::vector<std::pair<Words, Words>> operands = {
          {zero, zero}, {one, one}, {mMinus1, mMinus1}, {mMinus1, ones}, {one, ones}};
      for (int r = 0; r < 30; ++r) {
        Words a = ModWords(RandomWords(rng, n), m);
        Words b = r % 3 == 0   ? a
                  : r % 3 == 1 ? ModWords(RandomWords(rng, n), m)
                               : RandomWords(rng, n);
        operands.push_back({a, b});
      }
      for (const auto& [a, b] : operands) {
        SCOPED_TRACE("m[top]=" + std::to_string(m[n - 1]) + " a[0]=" + std::to_string(a[0]) +
                     " b[0]=" + std::to_string(b[0]));
        Words want(n), got(n), overA = a, overB = b;
        Engine64::MulImpl<0>(want.data(), a.data(), b.data(), md, n);
        if (k.mul) {
          k.mul(got.data(), a.data(), b.data(), m.data(), md.inv);
          k.mul(overA.data(), overA.data(), b.data(), m.data(), md.inv);
          k.mul(overB.data(), a.data(), overB.data(), m.data(), md.inv);
          ASSERT_EQ(got, want);
          ASSERT_EQ(overA, want) << "result over a";
          ASSERT_EQ(overB, want) << "result over b";
        }
        if (k.sqr && a == b) {
          Words sq(n), sqOver = a;
          k.sqr(sq.data(), a.data(), m.data(), md.inv);
          k.sqr(sqOver.data(), sqOver.data(), m.data(), md.inv);
          ASSERT_EQ(sq, want) << "square";
          ASSERT_EQ(sqOver, want) << "square in place";
        }
      }
    }
  }
}

// Each row's table read gives each entry of a table laid out as the exponentiation lays out its
// own (rows of the engine's longest operand), whatever the other entries hold.
TEST(MontKernels, EveryTableReadGivesTheEntryAskedFor) {
  std::mt19937_64 rng(0x7461626c);
  constexpr unsigned kStride = Engine64::kMaxWords, kEntries = Engine64::kTable;
  auto readsTables = [](const MontKernel& k) { return k.wordBits == 64 && k.lookup != nullptr; };
  for (const MontKernel* row : RunnableRows(readsTables)) {
    const MontKernel& k = *row;
    SCOPED_TRACE(k.name);
    const unsigned n = k.words;
    std::vector<uint64_t> table(kStride * kEntries);
    for (auto& w : table) w = rng();
    for (unsigned j = 0; j < n; ++j) table[5 * kStride + j] = 0, table[6 * kStride + j] = ~0ull;
    for (unsigned index = 0; index < kEntries; ++index) {
      Words got(n + 1, 0x5a5a5a5a5a5a5a5aull),
          want(table.begin() + index * kStride, table.begin() + index * kStride + n);
      want.push_back(0x5a5a5a5a5a5a5a5aull);
      k.lookup(got.data(), table.data(), kStride, kEntries, index);
      ASSERT_EQ(got, want) << "entry " << index << " (or a word past it written)";
    }
  }
}

// The kernels keep part of their work in their frames: the square the words of a^2 (and the
// cross products it is formed from) and the inverse of the modulus' low word, which tells about
// a secret prime; the multiplication the inverse. Neither is left on the stack when a kernel of
// a row returns.
TEST(MontKernels, KernelsLeaveNoSecretOnTheStack) {
  ASSERT_TRUE(dead_stack::ScanFindsLeftovers()) << "the scan does not see what a frame left";
  std::mt19937_64 rng(0x64656164);
  for (const MontKernel* row : RunnableRows(MultipliesWords64)) {
    const MontKernel& k = *row;
    SCOPED_TRACE(k.name);
    const unsigned n = k.words;
    Words m = RandomWords(rng, n);
    m[0] |= 1, m[n - 1] |= 1ull << 63;
    const uint64_t inv = Engine64::NegInverse(m[0]);
    const Words a = ModWords(RandomWords(rng, n), m), b = ModWords(RandomWords(rng, n), m);
    // The cross products a[i] a[j], i < j, and the square, 2n words each.
    Words cross(2 * n, 0), square(2 * n, 0);
    auto addAt = [n](Words& t, unsigned at, unsigned __int128 v) {
      for (; v != 0 && at < 2 * n; ++at) {
        v += t[at];
        t[at] = static_cast<uint64_t>(v);
        v >>= 64;
      }
    };
    for (unsigned i = 0; i < n; ++i) {
      for (unsigned j = i + 1; j < n; ++j) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a[i]) * a[j];
        addAt(cross, i + j, static_cast<uint64_t>(p));
        addAt(cross, i + j + 1, static_cast<uint64_t>(p >> 64));
      }
    }
    for (unsigned i = 0; i < n; ++i) {
      const unsigned __int128 p = static_cast<unsigned __int128>(a[i]) * a[i];
      addAt(square, 2 * i, static_cast<uint64_t>(p));
      addAt(square, 2 * i + 1, static_cast<uint64_t>(p >> 64));
    }
    for (unsigned w = 0; w < 2 * n; ++w) addAt(square, w, cross[w]), addAt(square, w, cross[w]);

    struct Case {
      const char* kernel;
      bool isSquare;
      std::vector<std::pair<std::string, uint64_t>> secrets;
    };
    std::vector<Case> cases;
    if (k.mul) cases.push_back({"multiplication", false, {{"inv", inv}}});
    if (k.sqr) {
      cases.push_back({"square", true, {{"inv", inv}}});
      for (unsigned w = 0; w < 2 * n; ++w) {
        cases.back().secrets.push_back({"word " + std::to_string(w) + " of the square", square[w]});
        cases.back().secrets.push_back(
            {"word " + std::to_string(w) + " of the cross products", cross[w]});
      }
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.kernel);
      Words r(n, 0);
      // Plain pointers, so that not even an unoptimised build calls anything between loading
      // inv and the kernel: a callee-saved register holding it would be saved in the kernel's
      // frame.
      uint64_t* const rp = r.data();
      const uint64_t *const ap = a.data(), *const bp = b.data(), *const mp = m.data();
      const MontMulKernel mul = k.mul;
      const MontSqrKernel sqr = k.sqr;
      const bool isSquare = c.isSquare;
      auto run = [&] {
        if (isSquare) {
          sqr(rp, ap, mp, inv);
        } else {
          mul(rp, ap, bp, mp, inv);
        }
      };
      dead_stack::RunBelowGap(run);
      for (const auto& [what, word] : c.secrets) {
        if (word == 0) continue;  // a zero word says nothing
        EXPECT_FALSE(dead_stack::DeadStackHolds(&word, sizeof word))
            << what << " left on the stack";
      }
    }
  }
}
#endif

// x over n words of 32 bits in limbs of `bits` bits, each in a 64-bit word.
std::vector<uint64_t> Limbs(const Num& x, unsigned n, unsigned bits) {
  std::vector<uint64_t> out;
  for (unsigned at = 0; at < 32 * n; at += bits) {
    uint64_t v = 0;
    for (unsigned b = 0; b < bits && at + b < 32 * n; ++b)
      v |= static_cast<uint64_t>((x[(at + b) / 32] >> ((at + b) % 32)) & 1) << b;
    out.push_back(v);
  }
  return out;
}

// The exponentiations of the rows keep the base, its powers and the result in their frames, as
// words and in limbs of 52 or 26 bits (the seal's base is the signed token, its power the token
// block). Neither the base's limbs nor the result's limbs or words are left on the stack when a
// row's exponentiation returns.
TEST(MontKernels, ExponentiationsLeaveNoSecretOnTheStack) {
  ASSERT_TRUE(dead_stack::ScanFindsLeftovers()) << "the scan does not see what a frame left";
  std::mt19937_64 rng(0x65787073);
  for (const MontKernel* row : RunnableRows([](const MontKernel& k) { return k.exp != nullptr; })) {
    const MontKernel& k = *row;
    SCOPED_TRACE(k.name);
    // 32-bit words; a row of 64-bit words serves twice its words, any other row 1024-bit moduli.
    const unsigned n = k.words == 0 ? 32 : k.wordBits == 64 ? 2 * k.words : k.words;
    Num d = RandomNum(rng, n, true);
    d[n - 1] |= 0x80000000u;
    Engine32::Modulus md;
    ASSERT_TRUE(Engine32::PrepareModulus(&md, 0, d.data(), n));
    uint32_t rrLanes[MontLanesMaxWords];
    MontLanesSquareConstant(rrLanes, md.rr, md.m, n);
    const Num b = Below(rng, d);
    Num e = Zero();
    e[0] = 65537;
    const Num want = PlainModExp(b, e, 1, d, n);
    std::vector<std::pair<std::string, uint64_t>> secrets;
    for (unsigned bits : {52u, 26u}) {
      const auto baseLimbs = Limbs(b, n, bits), resultLimbs = Limbs(want, n, bits);
      for (unsigned j = 0; j < baseLimbs.size(); ++j) {
        secrets.push_back(
            {"limb " + std::to_string(j) + " of " + std::to_string(bits) + " bits of the base",
             baseLimbs[j]});
        secrets.push_back(
            {"limb " + std::to_string(j) + " of " + std::to_string(bits) + " bits of the result",
             resultLimbs[j]});
      }
    }
    for (unsigned i = 0; i + 1 < n; i += 2)
      secrets.push_back(
          {"words " + std::to_string(i) + ", " + std::to_string(i + 1) + " of the result",
           want[i] | static_cast<uint64_t>(want[i + 1]) << 32});
    Num got = Zero();
    bool done = false;
    uint32_t* const gp = got.data();
    const uint32_t *const bp = b.data(), *const ep = e.data(), *const mp = md.m;
    const uint32_t inv = md.inv;
    const MontExpKernel exp = k.exp;
    auto run = [&] { done = exp(gp, bp, ep, 17, mp, n, inv, rrLanes); };
    dead_stack::RunBelowGap(run);
    ASSERT_TRUE(done);
    ASSERT_EQ(Hex(got, n), Hex(want, n));
    for (const auto& [what, word] : secrets) {
      if (word < (1u << 20)) continue;  // too common a pattern to say anything
      EXPECT_FALSE(dead_stack::DeadStackHolds(&word, sizeof word)) << what << " left on the stack";
    }
  }
}

TEST(RsaPublicTransformEngine, MatchesThePlainArithmeticForAnyModulus) {
  std::mt19937_64 rng(0x7075626c);
  for (unsigned nd = 1; nd <= 32; ++nd) {
    for (int round = 0; round < 4; ++round) {
      bool odd = round != 3;  // an even modulus goes to the plain arithmetic
      Num n = RandomNum(rng, nd, odd);
      if (!odd) n[0] &= ~1u;
      if (nd == 1 && n[0] < 2) n[0] = 2;
      unsigned ed = round == 0 ? 0 : round == 1 ? 1 : 1 + static_cast<unsigned>(rng() % 32);
      Num e = RandomNum(rng, ed, false);
      RsaPublicKey key;
      key.bits = 32 * nd;
      BigNatEncode(key.modulus, 128, n.data(), BigNatMaxDigits);
      BigNatEncode(key.publicExponent, 128, e.data(), BigNatMaxDigits);
      Num c = Below(rng, n);
      SCOPED_TRACE("n=" + Hex(n, nd) + " e=" + Hex(e, ed) + " c=" + Hex(c, nd));
      Num want = PlainModExp(c, e, ed, n, nd);
      uint8_t in[128], out[128], expect[128];
      BigNatEncode(in, 128, c.data(), BigNatMaxDigits);
      BigNatEncode(expect, 128, want.data(), nd);
      uint32_t outLen = 0;
      ASSERT_EQ(RsaPublicTransform(out, &outLen, in, 128, &key), 0);
      ASSERT_EQ(std::memcmp(out, expect, 128), 0);
      // With the key's kept constants (none for an even modulus) the same.
      RsaPublicPrepared prepared;
      RsaPreparePublicKey(&prepared, &key);
      std::memset(out, 0, sizeof out);
      ASSERT_EQ(RsaPublicTransformPrepared(out, &outLen, in, 128, &key, &prepared), 0);
      ASSERT_EQ(std::memcmp(out, expect, 128), 0);
    }
  }
  // A modulus of 1 takes only the input 0, whose power is 1 for the exponent 0 and 0 else.
  for (uint8_t e : {0, 1, 3}) {
    RsaPublicKey key{};
    key.modulus[127] = 1;
    key.publicExponent[127] = e;
    uint8_t in[128] = {}, out[128];
    uint32_t outLen = 0;
    ASSERT_EQ(RsaPublicTransform(out, &outLen, in, 128, &key), 0);
    EXPECT_EQ(out[127], e == 0 ? 1 : 0);
  }
}

}  // namespace
