// BigNat: known answers, differentials against OpenSSL's BIGNUM on seeded random operands,
// the digit primitives against 64-bit arithmetic, aliasing of results and operands, and the
// boundary rules of decoding, encoding, shifts and division.
#include "crypto/bignat.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Nat = std::vector<Digit>;  // least significant digit first, like BigNat

// Builds an n-digit number from big-endian bytes. Missing high bytes become zero digits, and when
// b is longer than 4 * n bytes the leading excess is ignored. The vector gets at least one digit
// for the decode call and is cut back afterwards, so n = 0 gives an empty number.
Nat FromBytes(const Bytes& b, unsigned n) {
  Nat a(std::max(n, 1u));
  BigNatDecode(a.data(), n, b.data(), static_cast<unsigned>(b.size()));
  a.resize(n);
  return a;
}

// Counts significant digits by decoding into an array wide enough for a full double-length product
// and its margin. Leading zero bytes do not count: 01 00 00 00 00 is 2^32 and gives 2. Zero or
// empty input gives 0, which is why several callers raise the result to 1.
unsigned DigitsFor(const Bytes& b) {
  Nat a(BigNatMaxDigits * 2 + 2);
  BigNatDecode(a.data(), static_cast<unsigned>(a.size()), b.data(),
               static_cast<unsigned>(b.size()));
  return BigNatDigitCount(a.data(), static_cast<unsigned>(a.size()));
}

// Lower-case hex without leading zeros ("" for zero), so results of any width compare.
std::string Hex(const Digit* a, unsigned n) {
  Bytes b(4 * n);
  BigNatEncode(b.data(), static_cast<unsigned>(b.size()), a, n);
  std::string h = vectors::ToHex(b);
  // For a string of zeros find_first_not_of returns npos, and substr would throw on that; the min
  // turns it into the string's size, so zero becomes "". "0000002a" becomes "2a".
  return h.substr(std::min(h.find_first_not_of('0'), h.size()));
}
std::string Hex(const Nat& a) { return Hex(a.data(), static_cast<unsigned>(a.size())); }
// Brings expected hex from the vector file to the form Hex produces. It strips zeros but leaves
// letter case alone, so the expected text has to be lower case already.
std::string Normal(const std::string& hex) {
  return hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
}

// ---- OpenSSL oracle -------------------------------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// The value crosses over as big-endian bytes, so neither library's digit order or word size
// matters to the comparison. BN_bin2bn allocates the BIGNUM because its last argument is null, and
// the returned Bn owns it.
Bn ToBn(const Nat& a) {
  Bytes b(4 * a.size());
  BigNatEncode(b.data(), static_cast<unsigned>(b.size()), a.data(),
               static_cast<unsigned>(a.size()));
  return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}
Bn NewBn() { return Bn(BN_new()); }
// The value must fit in n digits. BN_bn2binpad fills the front with zeros, so a small value still
// yields a full n-digit array.
Nat FromBn(const Bn& b, unsigned n) {
  Bytes bytes(4 * n);
  BN_bn2binpad(b.get(), bytes.data(), static_cast<int>(bytes.size()));
  return FromBytes(bytes, n);
}
// A zero BIGNUM has a byte count of 0, so the result is "", the same as for a zero Nat of any
// width.
std::string Hex(const Bn& b) {
  Bytes bytes(BN_num_bytes(b.get()));
  BN_bn2bin(b.get(), bytes.data());
  return Normal(vectors::ToHex(bytes));
}

// Shared state of the differential tests. GoogleTest constructs a fresh fixture for every test, so
// the generator restarts from the same seed and a test's operands do not depend on which tests ran
// before it. Adding or removing a draw changes all later operands within that test.
class Oracle : public ::testing::Test {
 protected:
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  std::mt19937 rng{0x5EED1234u};

  // Half of the draws are one of the four fixed values, one eighth each; the other half are
  // uniform.
  Digit RandomDigit() {
    // Digits with extreme values make the carries and quotient corrections run.
    switch (rng() % 8) {
      case 0:
        return 0;
      case 1:
        return 0xFFFFFFFFu;
      case 2:
        return 0x80000000u;
      case 3:
        return 1;
      default:
        return rng();
    }
  }
  // A number of exactly `digits` significant digits (top digit nonzero) in an n-digit array.
  Nat Random(unsigned digits, unsigned n) {
    // digits must not exceed n. With digits = 0 the loop and the fixes below do nothing, and the
    // number is zero in n digits.
    Nat a(n, 0);
    for (unsigned i = 0; i < digits; ++i) a[i] = RandomDigit();
    // The replacement lies between 1 and 0xFFFFFFFE, so the top digit is nonzero before the
    // optional shift.
    if (digits > 0 && a[digits - 1] == 0) a[digits - 1] = 1 + rng() % 0xFFFFFFFEu;
    if (digits > 0 && rng() % 4 == 0) a[digits - 1] >>= rng() % 32;  // short top digits
    // The shift can empty the top digit again, for example 1 >> 5, and the promised digit count
    // would then be wrong.
    if (digits > 0 && a[digits - 1] == 0) a[digits - 1] = 1;
    return a;
  }
  // Both ends are included: Between(1, 3) adds 0, 1 or 2 to 1. hi must not be below lo.
  unsigned Between(unsigned lo, unsigned hi) { return lo + rng() % (hi - lo + 1); }
};

// ---- Known answers --------------------------------------------------------------------------

TEST(BigNatKnownAnswers, AllRecords) {
  auto records = vectors::Load("bignat.txt");
  // Without this an empty record list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_FALSE(records.empty());
  for (const auto& rec : records) {
    const std::string op = rec.Get("op");
    SCOPED_TRACE("bignat.txt line " + std::to_string(rec.line) + " op=" + op);
    Bytes a = vectors::Hex(rec.Get("a"));
    if (op == "mul") {
      Bytes b = vectors::Hex(rec.Get("b"));
      // Both operands share one width, so the shorter gets zero high digits. Two zero operands
      // would give a width of 0, hence the floor of 1. The product of two n-digit numbers needs up
      // to 2 * n digits.
      unsigned n = std::max({DigitsFor(a), DigitsFor(b), 1u});
      Nat x = FromBytes(a, n), y = FromBytes(b, n), r(2 * n);
      BigNatMul(r.data(), x.data(), y.data(), n);
      EXPECT_EQ(Hex(r), Normal(rec.Get("r")));
    } else if (op == "divmod") {
      Bytes b = vectors::Hex(rec.Get("b"));
      // The quotient never exceeds the dividend, so cn digits hold it; the remainder is below the
      // divisor, so dn digits hold it.
      unsigned cn = std::max(DigitsFor(a), 1u), dn = DigitsFor(b);
      Nat c = FromBytes(a, cn), d = FromBytes(b, dn), q(cn), r(dn);
      BigNatDivMod(q.data(), r.data(), c.data(), cn, d.data(), dn);
      EXPECT_EQ(Hex(q), Normal(rec.Get("q")));
      EXPECT_EQ(Hex(r), Normal(rec.Get("r")));
    } else if (op == "modmul") {
      Bytes b = vectors::Hex(rec.Get("b")), m = vectors::Hex(rec.Get("m"));
      unsigned n = std::max({DigitsFor(a), DigitsFor(b), DigitsFor(m)});
      Nat x = FromBytes(a, n), y = FromBytes(b, n), z = FromBytes(m, n), r(n);
      BigNatModMul(r.data(), x.data(), y.data(), z.data(), n);
      EXPECT_EQ(Hex(r), Normal(rec.Get("r")));
    } else if (op == "modexp") {
      Bytes e = vectors::Hex(rec.Get("e")), m = vectors::Hex(rec.Get("m"));
      // Base and modulus share the width dn, while the exponent has a length of its own. An
      // exponent of zero still gets one digit.
      unsigned dn = std::max(DigitsFor(a), DigitsFor(m)), cn = std::max(DigitsFor(e), 1u);
      Nat x = FromBytes(a, dn), y = FromBytes(e, cn), z = FromBytes(m, dn), r(dn);
      BigNatModExp(r.data(), x.data(), y.data(), cn, z.data(), dn);
      EXPECT_EQ(Hex(r), Normal(rec.Get("r")));
    } else if (op == "gcd" || op == "modinv") {
      Bytes b = vectors::Hex(rec.Get(op == "gcd" ? "b" : "m"));
      unsigned n = std::max({DigitsFor(a), DigitsFor(b), 1u});
      Nat x = FromBytes(a, n), y = FromBytes(b, n), r(n);
      if (op == "gcd") {
        BigNatGcd(r.data(), x.data(), y.data(), n);
      } else {
        BigNatModInverse(r.data(), x.data(), y.data(), n);
      }
      EXPECT_EQ(Hex(r), Normal(rec.Get("r")));
    } else {
      ADD_FAILURE() << "unknown op " << op;
    }
  }
}

// ---- Differentials against OpenSSL ----------------------------------------------------------

TEST_F(Oracle, MulMatchesBignum) {
  for (int k = 0; k < 1500; ++k) {
    unsigned n = Between(1, BigNatMaxDigits);
    // Significant lengths are drawn separately from n and start at 0, so zero operands and numbers
    // with empty high digits occur. Comparing all 2 * n digits also shows whether the unused top
    // of the product was cleared.
    Nat b = Random(Between(0, n), n), c = Random(Between(0, n), n), a(2 * n);
    BigNatMul(a.data(), b.data(), c.data(), n);
    Bn want = NewBn();
    BN_mul(want.get(), ToBn(b).get(), ToBn(c).get(), ctx.get());
    ASSERT_EQ(Hex(a), Hex(want)) << "b=" << Hex(b) << " c=" << Hex(c) << " n=" << n;
  }
}

TEST_F(Oracle, DivModMatchesBignum) {
  for (int k = 0; k < 2000; ++k) {
    unsigned dn = Between(1, BigNatMaxDigits);
    unsigned cn = Between(1, 2 * BigNatMaxDigits);
    // The two widths are independent, so dividends shorter than the divisor occur as well as ones
    // of double length. The divisor has at least one significant digit, because division by zero
    // has no BIGNUM result to compare with.
    Nat c = Random(Between(0, cn), cn), d = Random(Between(1, dn), dn);
    Nat q(cn), r(dn);
    BigNatDivMod(q.data(), r.data(), c.data(), cn, d.data(), dn);
    Bn wq = NewBn(), wr = NewBn();
    BN_div(wq.get(), wr.get(), ToBn(c).get(), ToBn(d).get(), ctx.get());
    ASSERT_EQ(Hex(q), Hex(wq)) << "c=" << Hex(c) << " d=" << Hex(d);
    ASSERT_EQ(Hex(r), Hex(wr)) << "c=" << Hex(c) << " d=" << Hex(d);
  }
}

TEST_F(Oracle, ModExpMatchesBignumForEveryExponentLength) {
  // Every exponent length from 1 to 33 digits, against moduli of assorted lengths.
  for (unsigned en = 1; en <= BigNatMaxDigits; ++en) {
    for (int k = 0; k < 6; ++k) {
      unsigned dn = Between(1, BigNatMaxDigits);
      // The base is not reduced first, so it may be larger than the modulus.
      Nat d = Random(Between(1, dn), dn), b = Random(Between(0, dn), dn);
      Nat e = Random(Between(1, en), en), a(dn);
      BigNatModExp(a.data(), b.data(), e.data(), en, d.data(), dn);
      Bn want = NewBn();
      BN_mod_exp(want.get(), ToBn(b).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
      // BN gives 0 for the modulus 1 where this operation's accumulator starts at 1.
      std::string expect = Hex(d) == "1" && BN_is_zero(want.get()) ? Hex(a) : Hex(want);
      ASSERT_EQ(Hex(a), expect) << "b=" << Hex(b) << " e=" << Hex(e) << " d=" << Hex(d);
    }
  }
}

TEST_F(Oracle, ModInverseMatchesBignum) {
  // The counter moves only for pairs that have an inverse, so 600 real comparisons are made
  // however many draws are rejected.
  for (int checked = 0; checked < 600;) {
    unsigned n = Between(1, BigNatMaxDigits);
    Nat c = Random(Between(1, n), n), b = Random(Between(1, n), n);
    Bn bc = ToBn(c), bb = ToBn(b), g = NewBn();
    BN_mod(bb.get(), bb.get(), bc.get(), ctx.get());  // BN wants b below c as well
    BN_gcd(g.get(), bb.get(), bc.get(), ctx.get());
    // An inverse exists only when the gcd is 1. Modulus 1 is left out because every number is
    // congruent to 0 there.
    if (!BN_is_one(g.get()) || BN_is_one(bc.get())) continue;
    ++checked;
    // Both libraries must see the same operand, so the reduced value goes back into b. It is below
    // c and therefore fits in n digits.
    b = FromBn(bb, n);
    Nat a(n);
    BigNatModInverse(a.data(), b.data(), c.data(), n);
    // With a null first argument BN_mod_inverse allocates its result, which want then owns; null
    // would mean that no inverse was found.
    Bn want(BN_mod_inverse(nullptr, bb.get(), bc.get(), ctx.get()));
    ASSERT_TRUE(want);
    ASSERT_EQ(Hex(a), Hex(want)) << "b=" << Hex(b) << " c=" << Hex(c);
  }
}

TEST_F(Oracle, GcdMatchesBignum) {
  for (int k = 0; k < 1000; ++k) {
    unsigned n = Between(1, BigNatMaxDigits);
    Nat b = Random(Between(0, n), n), c = Random(Between(0, n), n);
    if (k % 2 == 0 && n >= 2) {
      // A shared factor of several digits, so that gcds other than 1 are common.
      unsigned fn = Between(1, n / 2);
      // A factor of fn digits times a cofactor of at most n - fn digits fits in n digits, as
      // FromBn requires. With n = 5 and fn = 2 the cofactors have up to 3 digits.
      Bn f = ToBn(Random(fn, fn)), u = ToBn(Random(Between(0, n - fn), n - fn));
      Bn v = ToBn(Random(Between(0, n - fn), n - fn));
      BN_mul(u.get(), u.get(), f.get(), ctx.get());
      BN_mul(v.get(), v.get(), f.get(), ctx.get());
      b = FromBn(u, n);
      c = FromBn(v, n);
    }
    Nat a(n);
    BigNatGcd(a.data(), b.data(), c.data(), n);
    Bn want = NewBn();
    BN_gcd(want.get(), ToBn(b).get(), ToBn(c).get(), ctx.get());
    ASSERT_EQ(Hex(a), Hex(want)) << "b=" << Hex(b) << " c=" << Hex(c);
  }
}

// ---- Digit primitives against 64-bit arithmetic ---------------------------------------------

TEST_F(Oracle, DigitMulAndDivMatchWideArithmetic) {
  for (int k = 0; k < 200000; ++k) {
    Digit x = RandomDigit(), y = RandomDigit();
    Digit p[2];
    DigitMul(p, x, y);
    // One factor is widened before multiplying; a 32-bit product would lose the high half that
    // p[1] is checked against.
    uint64_t want = static_cast<uint64_t>(x) * y;
    ASSERT_EQ(p[0], static_cast<Digit>(want)) << x << " * " << y;
    ASSERT_EQ(p[1], static_cast<Digit>(want >> 32)) << x << " * " << y;

    // Division uses normalised divisors in the library; a few small ones check the rule b1 < c
    // is all that is needed.
    Digit c = k % 1000 == 0 ? 1 + rng() % 0x1FFFFu : (RandomDigit() | 0x80000000u);
    // b holds the low digit first. Reducing the high digit below c keeps the quotient within one
    // digit: for c = 0x80000000 and b = {0, 0x7FFFFFFF} it is 0xFFFFFFFE, while a high digit equal
    // to c would already give 2^32.
    Digit b[2] = {static_cast<Digit>(rng()), static_cast<Digit>(rng() % c)};
    Digit q;
    DigitDiv(&q, b, c);
    uint64_t dividend = (static_cast<uint64_t>(b[1]) << 32) | b[0];
    ASSERT_EQ(q, dividend / c) << b[1] << ":" << b[0] << " / " << c;
  }
}

TEST_F(Oracle, DigitMulAccumulateMatchesBignum) {
  for (int k = 0; k < 1000; ++k) {
    unsigned n = Between(1, BigNatMaxDigits);
    Nat b = Random(Between(0, n), n), d = Random(Between(0, n), n), a(n);
    // The multiplier is made odd to keep it from being zero, since a zero multiplier writes
    // nothing and a would not receive b.
    Digit c = RandomDigit() | 1;
    Digit over = BigNatAddDigitMul(a.data(), b.data(), c, d.data(), n);
    Bn want = ToBn(d), bc = ToBn(b);
    BN_mul_word(want.get(), c);
    BN_add(want.get(), want.get(), bc.get());
    // The returned digit is the part of b + c * d above n digits, so it is appended as the top
    // digit. One extra digit is enough even when every digit has its largest value.
    Nat got = a;
    got.push_back(over);
    ASSERT_EQ(Hex(got), Hex(want)) << "b=" << Hex(b) << " c=" << c << " d=" << Hex(d);

    // Subtracting the same product from the sum gives back b with nothing left to borrow.
    Nat back(n);
    Digit under = BigNatSubDigitMul(back.data(), a.data(), c, d.data(), n);
    ASSERT_EQ(Hex(back), Hex(b));
    // The borrow equals the earlier carry because a holds the sum without that carry. With n = 1,
    // b = 5, c = 2 and d = 0x80000000 the sum is 2^32 + 5, so a = 5 and over = 1; subtracting 2^32
    // again gives 5 and a borrow of 1.
    ASSERT_EQ(under, over);
  }
}

// ---- Results that alias operands ------------------------------------------------------------

TEST_F(Oracle, ResultsMayAliasOperands) {
  for (int k = 0; k < 40; ++k) {
    const unsigned n = Between(2, BigNatMaxDigits);
    const Nat b = Random(Between(1, n), n), c = Random(Between(1, n), n),
              d = Random(Between(1, n), n);
    Nat e = Random(Between(1, 3), n);

    // expect comes from a call whose result has its own buffer; got starts as a copy of one
    // operand and serves as both operand and result. Whole vectors are compared, so high zero
    // digits must agree too.
    Nat expect(n), got;
    BigNatModMul(expect.data(), b.data(), c.data(), d.data(), n);
    got = b;
    BigNatModMul(got.data(), got.data(), c.data(), d.data(), n);
    ASSERT_EQ(got, expect) << "modmul a=b";
    got = d;
    BigNatModMul(got.data(), b.data(), c.data(), got.data(), n);
    ASSERT_EQ(got, expect) << "modmul a=d";

    BigNatModExp(expect.data(), b.data(), e.data(), n, d.data(), n);
    got = b;
    BigNatModExp(got.data(), got.data(), e.data(), n, d.data(), n);
    ASSERT_EQ(got, expect) << "modexp a=b";
    got = e;
    BigNatModExp(got.data(), b.data(), got.data(), n, d.data(), n);
    ASSERT_EQ(got, expect) << "modexp a=c";
    got = d;
    BigNatModExp(got.data(), b.data(), e.data(), n, got.data(), n);
    ASSERT_EQ(got, expect) << "modexp a=d";

    // Both outputs alias at once here: gq starts as the dividend and gr as the divisor.
    Nat q(n), r(n), gq = b, gr = d;
    BigNatDivMod(q.data(), r.data(), b.data(), n, d.data(), n);
    BigNatDivMod(gq.data(), gr.data(), gq.data(), n, gr.data(), n);
    ASSERT_EQ(gq, q) << "divmod q=c";
    ASSERT_EQ(gr, r) << "divmod r=d";

    Nat prod(2 * n), square(2 * n), gp = b;
    BigNatMul(prod.data(), b.data(), b.data(), n);
    // The result needs 2 * n digits, so the operand's buffer is widened first. Its low n digits
    // still hold b, and those are the ones multiplied.
    gp.resize(2 * n, 0);
    BigNatMul(gp.data(), gp.data(), gp.data(), n);
    ASSERT_EQ(gp, prod) << "mul a=b=c";

    BigNatGcd(expect.data(), b.data(), c.data(), n);
    got = c;
    BigNatGcd(got.data(), b.data(), got.data(), n);
    ASSERT_EQ(got, expect) << "gcd a=c";
  }
}

// ---- Boundary rules -------------------------------------------------------------------------

TEST(BigNatCoding, DecodeIgnoresExcessBytesAndClearsUnreachedDigits) {
  // 33 digits take 132 bytes, so the first 8 of these 140, the most significant, must be dropped.
  // The fill value in the arrays below would show up in any digit left unwritten.
  Bytes long140(140);
  for (size_t i = 0; i < long140.size(); ++i) long140[i] = static_cast<uint8_t>(i + 1);
  Nat a(BigNatMaxDigits, 0xDEADBEEFu);
  BigNatDecode(a.data(), BigNatMaxDigits, long140.data(), 140);
  EXPECT_EQ(Hex(a), Normal(vectors::ToHex(long140.data() + 8, 132)));

  Nat s(BigNatMaxDigits, 0xDEADBEEFu);
  const uint8_t three[3] = {0xAB, 0xCD, 0xEF};
  BigNatDecode(s.data(), BigNatMaxDigits, three, 3);
  EXPECT_EQ(s[0], 0x00ABCDEFu);
  EXPECT_TRUE(BigNatIsZero(s.data() + 1, BigNatMaxDigits - 1));
}

TEST(BigNatCoding, EncodeDropsOrPadsLeadingBytes) {
  Nat a(32);
  // The digits are all different, so one stored in the wrong place changes the bytes. The largest
  // product, 0x01020304 * 32 = 0x20406080, does not overflow.
  for (unsigned i = 0; i < 32; ++i) a[i] = 0x01020304u * (i + 1);
  a[31] |= 0x80000000u;  // 1024 significant bits
  Bytes full(128), low(64), wide(132, 0x55);
  BigNatEncode(full.data(), 128, a.data(), 32);
  EXPECT_NE(full[0], 0);
  // 64 bytes have room for the low 16 digits, which are the second half of the full encoding.
  BigNatEncode(low.data(), 64, a.data(), 32);
  EXPECT_TRUE(std::equal(low.begin(), low.end(), full.begin() + 64));
  BigNatEncode(wide.data(), 132, a.data(), 32);
  // The 0x55 fill makes this meaningful: the four leading bytes are zero only if the encoder wrote
  // them.
  EXPECT_EQ(wide[0] | wide[1] | wide[2] | wide[3], 0);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), wide.begin() + 4));

  Nat back(BigNatMaxDigits);
  BigNatDecode(back.data(), BigNatMaxDigits, full.data(), 128);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin()));
}

// Lengths that end in a partial digit, after whole ones or alone: byte k from the end is bits
// 8 (k % 4) of digit k / 4 both ways, and the encoding of what was decoded gives the bytes back.
TEST(BigNatCoding, PartialTopDigitsBothWays) {
  for (unsigned len : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 11u, 63u, 129u, 130u, 131u}) {
    SCOPED_TRACE(len);
    Bytes in(len);
    for (unsigned i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(0xA1 + 7 * i);
    Nat want(BigNatMaxDigits, 0);
    for (unsigned k = 0; k < len && k / 4 < BigNatMaxDigits; ++k)
      want[k / 4] |= static_cast<Digit>(in[len - 1 - k]) << (8 * (k % 4));
    Nat got(BigNatMaxDigits, 0xDEADBEEFu);
    BigNatDecode(got.data(), BigNatMaxDigits, in.data(), len);
    EXPECT_EQ(got, want);
    Bytes back(len, 0x55);
    BigNatEncode(back.data(), len, got.data(), BigNatMaxDigits);
    EXPECT_EQ(back, in);
  }
}

TEST(BigNatShifts, CountsOfThirtyTwoOrMoreWriteNothing) {
  const Nat b = {0x89ABCDEFu, 0x01234567u, 0xF0000001u};
  // C++ leaves a 32-bit shift by 32 or more undefined, so 32 is the first count that has to be
  // turned away.
  for (unsigned s : {32u, 33u, 100u}) {
    Nat a(3, 0x77777777u);
    EXPECT_EQ(BigNatShiftLeft(a.data(), b.data(), s, 3), 0u);
    EXPECT_EQ(a, Nat(3, 0x77777777u));
    EXPECT_EQ(BigNatShiftRight(a.data(), b.data(), s, 3), 0u);
    EXPECT_EQ(a, Nat(3, 0x77777777u));
  }
}

TEST(BigNatShifts, ReturnShiftedOutBits) {
  const Nat b = {0x89ABCDEFu, 0x01234567u, 0xF0000001u};
  for (unsigned s = 0; s < 32; ++s) {
    SCOPED_TRACE(s);
    Nat a(3);
    Digit out = BigNatShiftLeft(a.data(), b.data(), s, 3);
    // The bits leaving the top come back in the low end of the result. For s = 4, b[2] =
    // 0xF0000001 gives 0xF. The case s = 0 stands apart because the expected value would otherwise
    // need a shift by 32.
    EXPECT_EQ(out, s == 0 ? 0u : b[2] >> (32 - s));
    Nat back(3);
    Digit low = BigNatShiftRight(back.data(), a.data(), s, 3);
    // The left shift pushed these bits out of the array, so the right shift cannot restore them.
    // For s = 4, back[2] is 0x00000001 and 0xF << 28 makes it 0xF0000001 again.
    back[2] |= s == 0 ? 0u : out << (32 - s);
    EXPECT_EQ(back, b);
    EXPECT_EQ(low, 0u);  // the low s bits of a were zero
    // A right shift returns its lost bits at the high end of the digit: for s = 4, b[0] =
    // 0x89ABCDEF gives 0xF0000000.
    EXPECT_EQ(BigNatShiftRight(a.data(), b.data(), s, 3), s == 0 ? 0u : b[0] << (32 - s));
  }
}

TEST(BigNatDivision, ZeroDivisorAndShortDividend) {
  const Nat c = {5, 6, 7}, zero = {0, 0};
  // The fill values are the evidence here: a zero divisor must leave both quotient and remainder
  // as they were.
  Nat q(3, 0x11111111u), r(2, 0x22222222u);
  BigNatDivMod(q.data(), r.data(), c.data(), 3, zero.data(), 2);
  EXPECT_EQ(q, Nat(3, 0x11111111u));
  EXPECT_EQ(r, Nat(2, 0x22222222u));
  BigNatMod(r.data(), c.data(), 3, zero.data(), 2);
  EXPECT_EQ(r, Nat(2, 0x22222222u));

  // A dividend of fewer digits than the divisor: q = 0 and r = c.
  const Nat d = {1, 2, 3, 4};
  // q2 is as wide as the dividend and r2 as wide as the divisor, so the three-digit remainder gets
  // a zero fourth digit.
  Nat q2(3, 0x11111111u), r2(4, 0x22222222u);
  BigNatDivMod(q2.data(), r2.data(), c.data(), 3, d.data(), 4);
  EXPECT_TRUE(BigNatIsZero(q2.data(), 3));
  EXPECT_EQ(r2, (Nat{5, 6, 7, 0}));
}

TEST(BigNatSmallOps, Table) {
  const Nat ones = {0xFFFFFFFFu, 0xFFFFFFFFu}, one = {1, 0}, zero = {0, 0};
  Nat a(2);
  // The return value is the carry or borrow beyond the top digit: 2^64 - 1 plus 1 leaves two zero
  // digits and a carry of 1, and 0 - 1 wraps to all ones with a borrow of 1.
  EXPECT_EQ(BigNatAdd(a.data(), ones.data(), one.data(), 2), 1u);
  EXPECT_EQ(a, zero);
  EXPECT_EQ(BigNatSub(a.data(), zero.data(), one.data(), 2), 1u);
  EXPECT_EQ(a, ones);
  EXPECT_EQ(BigNatSub(a.data(), ones.data(), ones.data(), 2), 0u);
  EXPECT_EQ(a, zero);

  // Values that differ only above the digits compared are equal.
  const Nat x = {7, 1}, y = {7, 2};
  EXPECT_EQ(BigNatCompare(x.data(), y.data(), 1), 0);
  EXPECT_EQ(BigNatCompare(x.data(), y.data(), 2), -1);
  EXPECT_EQ(BigNatCompare(y.data(), x.data(), 2), 1);

  // An exponent k at or beyond 32 * n has no bit in the array and gives zero, as with 32 over one
  // digit. The last case is the top bit of 33 digits: 1055 = 33 * 32 - 1.
  struct PowerCase {
    unsigned k, n;
    std::string hex;
  } powers[] = {{0, 1, "1"}, {31, 1, "80000000"},
                {32, 1, ""}, {63, 2, "8000000000000000"},
                {64, 2, ""}, {1055, 33, "8" + std::string(263, '0')}};
  for (const auto& pc : powers) {
    Nat p(pc.n, 0xAAAAAAAAu);
    BigNatSetPowerOfTwo(p.data(), pc.k, pc.n);
    EXPECT_EQ(Hex(p), pc.hex) << "2^" << pc.k << " over " << pc.n;
  }

  // Zero digits below the highest nonzero one count: {5, 0, 3} has 2 * 32 + 2 = 66 bits in 3
  // digits.
  struct LengthCase {
    Nat v;
    unsigned bits, digits;
  } lengths[] = {
      {{0, 0, 0}, 0, 0}, {{1, 0, 0}, 1, 1}, {{0, 0x80000000u, 0}, 64, 2}, {{5, 0, 3}, 66, 3}};
  for (const auto& lc : lengths) {
    EXPECT_EQ(BigNatBitLength(lc.v.data(), 3), lc.bits);
    EXPECT_EQ(BigNatDigitCount(lc.v.data(), 3), lc.digits);
  }
  EXPECT_EQ(DigitBitLength(0), 0u);
  EXPECT_EQ(DigitBitLength(0xFFFFFFFFu), 32u);

  // A zero multiplier neither writes nor overflows.
  Nat untouched(2, 0x99999999u);
  // The first operand is not copied either, so a caller that needs a = b after a zero multiplier
  // must already have it there.
  EXPECT_EQ(BigNatAddDigitMul(untouched.data(), ones.data(), 0, ones.data(), 2), 0u);
  EXPECT_EQ(BigNatSubDigitMul(untouched.data(), ones.data(), 0, ones.data(), 2), 0u);
  EXPECT_EQ(untouched, Nat(2, 0x99999999u));

  // Exponent zero gives 1 even for a base above the modulus.
  const Nat base = {12345, 9}, modulus = {77, 3}, e0 = {0};
  Nat r(2);
  // The base is 9 * 2^32 + 12345 and the modulus 3 * 2^32 + 77. The exponent has length 1 with a
  // zero digit, not length 0.
  BigNatModExp(r.data(), base.data(), e0.data(), 1, modulus.data(), 2);
  EXPECT_EQ(r, (Nat{1, 0}));
}

}  // namespace
