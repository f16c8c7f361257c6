#include "crypto/bignat.h"

#include "crypto/wipe.h"

namespace {

constexpr unsigned kDoubleDigits = 2 * BigNatMaxDigits;  // products and their dividends
constexpr unsigned kShiftedDigits = kDoubleDigits + 1;   // a dividend plus its shifted-out bits

inline Digit LowHalf(Digit x) { return x & 0xFFFFu; }
inline Digit HighHalf(Digit x) { return x >> 16; }
inline Digit ToHighHalf(Digit x) { return x << 16; }

// t (two digits, low first) -= v; the borrow out of the top digit is dropped because the
// callers only subtract what is known to be there.
inline void SubFromPair(Digit t[2], Digit v) {
  if (t[0] < v) --t[1];
  t[0] -= v;
}

// The 64-bit product from four 16 x 16-bit partial products; inlined into the inner loops.
inline void MulDigits(Digit a[2], Digit x, Digit y) {
  Digit xl = LowHalf(x), xh = HighHalf(x);
  Digit yl = LowHalf(y), yh = HighHalf(y);
  Digit low = xl * yl;
  Digit mid1 = xl * yh;
  Digit mid2 = xh * yl;
  Digit high = xh * yh;

  Digit mid = mid1 + mid2;
  if (mid < mid1) high += ToHighHalf(1);  // the carry is worth 2^48
  Digit midLow = ToHighHalf(mid);
  low += midLow;
  if (low < midLow) ++high;
  high += HighHalf(mid);

  a[0] = low;
  a[1] = high;
}

}  // namespace

void BigNatDecode(Digit* a, unsigned n, const uint8_t* b, unsigned len) {
  // j counts bytes from the end of b, so the last byte lands in the low bits of a[0].
  unsigned j = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit t = 0;
    // Whole digits in one step (the loop below gives the same value a byte at a time).
    if (j + 4 <= len) {
      const uint8_t* p = b + (len - 4 - j);
      a[i] = static_cast<Digit>(p[0]) << 24 | static_cast<Digit>(p[1]) << 16 |
             static_cast<Digit>(p[2]) << 8 | p[3];
      j += 4;
      continue;
    }
    for (unsigned shift = 0; shift < 32 && j < len; shift += 8, ++j) {
      t |= static_cast<Digit>(b[len - 1 - j]) << shift;
    }
    a[i] = t;
  }
}

void BigNatEncode(uint8_t* b, unsigned len, const Digit* a, unsigned n) {
  unsigned j = 0;
  for (unsigned i = 0; i < n && j < len; ++i) {
    Digit t = a[i];
    if (j + 4 <= len) {
      uint8_t* p = b + (len - 4 - j);
      p[0] = static_cast<uint8_t>(t >> 24), p[1] = static_cast<uint8_t>(t >> 16);
      p[2] = static_cast<uint8_t>(t >> 8), p[3] = static_cast<uint8_t>(t);
      j += 4;
      continue;
    }
    for (unsigned shift = 0; shift < 32 && j < len; shift += 8, ++j) {
      b[len - 1 - j] = static_cast<uint8_t>(t >> shift);
    }
  }
  for (; j < len; ++j) b[len - 1 - j] = 0;
}

void BigNatCopy(Digit* a, const Digit* b, unsigned n) {
  for (unsigned i = 0; i < n; ++i) a[i] = b[i];
}

void BigNatClear(Digit* a, unsigned n) {
  for (unsigned i = 0; i < n; ++i) a[i] = 0;
}

void BigNatSetPowerOfTwo(Digit* a, unsigned k, unsigned n) {
  BigNatClear(a, n);
  if (k < 32 * n) a[k / 32] = static_cast<Digit>(1) << (k % 32);
}

Digit BigNatAdd(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit carry = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit ai = b[i] + carry;
    if (ai < carry) {
      ai = c[i];  // b[i] was all ones and carry 1: the sum digit is c[i], carry stays 1
    } else {
      ai += c[i];
      carry = ai < c[i] ? 1 : 0;
    }
    a[i] = ai;
  }
  return carry;
}

Digit BigNatSub(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit ai = b[i] - borrow;
    if (ai > ~borrow) {
      ai = ~c[i];  // b[i] was 0 and borrow 1: the difference digit is ~c[i], borrow stays 1
    } else {
      Digit before = ai;
      ai -= c[i];
      borrow = ai > before ? 1 : 0;
    }
    a[i] = ai;
  }
  return borrow;
}

void BigNatMul(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit t[kDoubleDigits];
  BigNatClear(t, 2 * n);
  unsigned bDigits = BigNatDigitCount(b, n);
  unsigned cDigits = BigNatDigitCount(c, n);
  for (unsigned i = 0; i < bDigits; ++i) {
    t[i + cDigits] += BigNatAddDigitMul(&t[i], &t[i], b[i], c, cDigits);
  }
  BigNatCopy(a, t, 2 * n);
  SecureWipe(t, sizeof t);
}

Digit BigNatShiftLeft(Digit* a, const Digit* b, unsigned s, unsigned n) {
  if (s >= 32) return 0;
  if (s == 0) {
    BigNatCopy(a, b, n);
    return 0;
  }
  Digit carry = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit bi = b[i];
    a[i] = (bi << s) | carry;
    carry = bi >> (32 - s);
  }
  return carry;
}

Digit BigNatShiftRight(Digit* a, const Digit* b, unsigned s, unsigned n) {
  if (s >= 32) return 0;
  if (s == 0) {
    BigNatCopy(a, b, n);
    return 0;
  }
  Digit carry = 0;
  for (unsigned i = n; i-- > 0;) {
    Digit bi = b[i];
    a[i] = (bi >> s) | carry;
    carry = bi << (32 - s);
  }
  return carry;
}

void BigNatDivMod(Digit* q, Digit* r, const Digit* c, unsigned cn, const Digit* d, unsigned dn) {
  unsigned dd = BigNatDigitCount(d, dn);
  if (dd == 0) return;

  // Normalise so that the divisor's top digit has its top bit set; the quotient digit
  // estimates below are then at most a few units too small.
  unsigned shift = 32 - DigitBitLength(d[dd - 1]);
  Digit cShifted[kShiftedDigits];
  Digit dShifted[BigNatMaxDigits];
  BigNatClear(cShifted, dd);
  cShifted[cn] = BigNatShiftLeft(cShifted, c, shift, cn);
  BigNatShiftLeft(dShifted, d, shift, dd);
  Digit t = dShifted[dd - 1];

  BigNatClear(q, cn);
  for (int i = static_cast<int>(cn) - static_cast<int>(dd); i >= 0; --i) {
    // Invariant: cShifted[i + dd] <= t, so DigitDiv's precondition holds.
    Digit ai;
    if (t == 0xFFFFFFFFu) {
      ai = cShifted[i + dd];
    } else {
      DigitDiv(&ai, &cShifted[i + dd - 1], t + 1);
    }
    cShifted[i + dd] -= BigNatSubDigitMul(&cShifted[i], &cShifted[i], ai, dShifted, dd);

    while (cShifted[i + dd] != 0 || BigNatCompare(&cShifted[i], dShifted, dd) >= 0) {
      ++ai;
      cShifted[i + dd] -= BigNatSub(&cShifted[i], &cShifted[i], dShifted, dd);
    }
    q[i] = ai;
  }

  BigNatClear(r, dn);
  BigNatShiftRight(r, cShifted, shift, dd);
  SecureWipe(cShifted, sizeof cShifted);
  SecureWipe(dShifted, sizeof dShifted);
}

void BigNatMod(Digit* r, const Digit* b, unsigned bn, const Digit* c, unsigned cn) {
  Digit t[kDoubleDigits];
  BigNatDivMod(t, r, b, bn, c, cn);
  SecureWipe(t, sizeof t);
}

void BigNatModMul(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned n) {
  Digit t[kDoubleDigits];
  BigNatMul(t, b, c, n);
  BigNatMod(a, t, 2 * n, d, n);
  SecureWipe(t, sizeof t);
}

void BigNatModExp(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                  unsigned dn) {
  // powers[s - 1] = b^s mod d for the window values s = 1, 2, 3 (b^1 is kept unreduced).
  Digit powers[3][BigNatMaxDigits] = {};  // zeroed: only dn digits of each are used
  Digit t[BigNatMaxDigits];
  BigNatCopy(powers[0], b, dn);
  BigNatModMul(powers[1], powers[0], b, d, dn);
  BigNatModMul(powers[2], powers[1], b, d, dn);

  BigNatClear(t, dn);
  if (dn > 0) t[0] = 1;

  unsigned digits = BigNatDigitCount(c, cn);
  bool leading = true;  // still within the leading 00 windows of the top digit
  for (unsigned i = digits; i-- > 0;) {
    Digit ci = c[i];
    for (unsigned j = 0; j < 16; ++j, ci <<= 2) {
      unsigned s = ci >> 30;
      if (leading && s == 0) continue;
      leading = false;
      BigNatModMul(t, t, t, d, dn);
      BigNatModMul(t, t, t, d, dn);
      if (s != 0) BigNatModMul(t, t, powers[s - 1], d, dn);
    }
  }

  BigNatCopy(a, t, dn);
  SecureWipe(powers, sizeof powers);
  SecureWipe(t, sizeof t);
}

void BigNatModInverse(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  // Extended Euclid with only the magnitude of b's coefficient: the coefficients alternate in
  // sign, so one sign bit describes the latest one.
  Digit coefA[BigNatMaxDigits], coefB[BigNatMaxDigits], coefD[BigNatMaxDigits];
  Digit remR[BigNatMaxDigits], remS[BigNatMaxDigits], remT[BigNatMaxDigits];
  Digit quot[BigNatMaxDigits], prod[kDoubleDigits];
  int negative = 0;

  BigNatClear(coefA, n);
  if (n > 0) coefA[0] = 1;
  BigNatClear(coefB, n);
  BigNatCopy(remR, b, n);
  BigNatCopy(remS, c, n);

  while (!BigNatIsZero(remS, n)) {
    BigNatDivMod(quot, remT, remR, n, remS, n);
    BigNatMul(prod, quot, coefB, n);
    BigNatAdd(coefD, coefA, prod, n);
    BigNatCopy(coefA, coefB, n);
    BigNatCopy(coefB, coefD, n);
    BigNatCopy(remR, remS, n);
    BigNatCopy(remS, remT, n);
    negative ^= 1;
  }

  if (negative) {
    BigNatSub(a, c, coefA, n);
  } else {
    BigNatCopy(a, coefA, n);
  }

  SecureWipe(coefA, sizeof coefA);
  SecureWipe(coefB, sizeof coefB);
  SecureWipe(coefD, sizeof coefD);
  SecureWipe(remR, sizeof remR);
  SecureWipe(remS, sizeof remS);
  SecureWipe(remT, sizeof remT);
  SecureWipe(quot, sizeof quot);
  SecureWipe(prod, sizeof prod);
}

void BigNatGcd(Digit* a, const Digit* b, const Digit* c, unsigned n) {
  Digit t[BigNatMaxDigits], u[BigNatMaxDigits], v[BigNatMaxDigits];
  BigNatCopy(t, b, n);
  BigNatCopy(u, c, n);
  while (!BigNatIsZero(u, n)) {
    BigNatMod(v, t, n, u, n);
    BigNatCopy(t, u, n);
    BigNatCopy(u, v, n);
  }
  BigNatCopy(a, t, n);
  SecureWipe(t, sizeof t);
  SecureWipe(u, sizeof u);
  SecureWipe(v, sizeof v);
}

int BigNatCompare(const Digit* a, const Digit* b, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

int BigNatIsZero(const Digit* a, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (a[i] != 0) return 0;
  }
  return 1;
}

unsigned BigNatBitLength(const Digit* a, unsigned n) {
  unsigned digits = BigNatDigitCount(a, n);
  if (digits == 0) return 0;
  return 32 * (digits - 1) + DigitBitLength(a[digits - 1]);
}

unsigned BigNatDigitCount(const Digit* a, unsigned n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

Digit BigNatAddDigitMul(Digit* a, const Digit* b, Digit c, const Digit* d, unsigned n) {
  if (c == 0) return 0;
  Digit carry = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit t[2];
    MulDigits(t, c, d[i]);
    Digit ai = b[i] + carry;
    carry = ai < carry ? 1 : 0;
    ai += t[0];
    if (ai < t[0]) ++carry;
    carry += t[1];  // b[i] + carry + c * d[i] < 2^64, so the new carry fits a digit
    a[i] = ai;
  }
  return carry;
}

Digit BigNatSubDigitMul(Digit* a, const Digit* b, Digit c, const Digit* d, unsigned n) {
  if (c == 0) return 0;
  Digit borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    Digit t[2];
    MulDigits(t, c, d[i]);
    Digit ai = b[i] - borrow;
    borrow = ai > b[i] ? 1 : 0;
    Digit before = ai;
    ai -= t[0];
    if (ai > before) ++borrow;
    borrow += t[1];  // borrow + c * d[i] <= 2^64 - 2^32, so the new borrow fits a digit
    a[i] = ai;
  }
  return borrow;
}

unsigned DigitBitLength(Digit x) {
  unsigned bits = 0;
  while (x != 0) {
    ++bits;
    x >>= 1;
  }
  return bits;
}

void DigitMul(Digit a[2], Digit x, Digit y) { MulDigits(a, x, y); }

void DigitDiv(Digit* a, const Digit b[2], Digit c) {
  Digit cHigh = HighHalf(c), cLow = LowHalf(c);
  Digit t[2] = {b[0], b[1]};

  // High half of the quotient: estimated from below with cHigh + 1 as the divisor, then
  // raised while the rest still holds c * 2^16.
  Digit qHigh = cHigh == 0xFFFFu ? HighHalf(t[1]) : t[1] / (cHigh + 1);
  Digit u = qHigh * cLow;
  Digit v = qHigh * cHigh;
  SubFromPair(t, ToHighHalf(u));
  t[1] -= HighHalf(u);
  t[1] -= v;
  while (t[1] > cHigh || (t[1] == cHigh && t[0] >= ToHighHalf(cLow))) {
    SubFromPair(t, ToHighHalf(cLow));
    t[1] -= cHigh;
    ++qHigh;
  }

  // Now t < c * 2^16, so t[1] < 2^16 and the low half fits 16 bits.
  Digit qLow = cHigh == 0xFFFFu ? LowHalf(t[1]) : (ToHighHalf(t[1]) + HighHalf(t[0])) / (cHigh + 1);
  u = qLow * cLow;
  v = qLow * cHigh;
  SubFromPair(t, u);
  SubFromPair(t, ToHighHalf(v));
  t[1] -= HighHalf(v);
  while (t[1] > 0 || t[0] >= c) {
    SubFromPair(t, c);
    ++qLow;
  }

  *a = ToHighHalf(qHigh) + qLow;
}
