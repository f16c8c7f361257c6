// Modular exponentiation in Montgomery form for odd moduli, behind the RSA transforms and the
// prime test. Words are as wide as the compiler can multiply in one step: 64-bit words with
// 128-bit products where it has them, 32-bit words with 64-bit products elsewhere (32-bit
// Windows). Results equal those of the BigNat arithmetic for every input these functions
// accept; for anything else they decline and the caller keeps the BigNat arithmetic.
// Caller-owned arrays only, no allocation, scratch wiped before returning.
#pragma once
#include <cstdint>

#include "crypto/bignat.h"

// a = b^e mod d over dn digits, for b < d (b read over dn digits, e over en digits). Variable
// time, for public exponents and moduli. Declines (returns false, writes nothing) unless d is
// odd and at least 3, the only moduli Montgomery reduction serves.
bool MontModExp(Digit* a, const Digit* b, const Digit* e, unsigned en, const Digit* d, unsigned dn);

// The Montgomery constants of one modulus (its words, -m^-1 mod the word base, R^2 mod m and
// R mod m), for a caller that raises many values to powers modulo the same public modulus and
// keeps them, caller-owned, instead of computing them for every exponentiation (with 32-bit
// words, R'^2 mod m of the lane exponentiation as well, montgomery_lanes.h). Plain data; the
// caller wipes it when the modulus goes. digits 0: nothing prepared.
struct MontConstants {
  uint64_t store[72];
  uint32_t digits;  // the modulus's digit count the constants were made for
};

// Fills `kept` for the modulus d of dn digits. False, with `kept` cleared, unless d is odd and at
// least 3 (as MontModExp declines).
bool MontPrepare(MontConstants* kept, const Digit* d, unsigned dn);

// MontModExp with the constants prepared for d (over dn digits, the count they were made for):
// the same result without computing them. False, nothing written, when `kept` holds nothing
// for dn digits.
bool MontModExpKept(Digit* a, const Digit* b, const Digit* e, unsigned en,
                    const MontConstants* kept, unsigned dn);

// The CRT private transform of the RSA code, in time independent of p, q, dP, dQ and qInv:
// fixed-window exponentiation reading every table entry through masks, and no branch or
// address that depends on them (the digit count and bit lengths of p and q are treated as
// public, as is whether the key has the shape below). For c < n (over 33 digits) writes
//   t = ((mP - mQ) mod p * qInv mod p) * q + mQ  mod 2^(32 nd),   over 2 * BigNatMaxDigits,
// with mP = (c mod p)^dP mod p, mQ = (c mod q)^dQ mod q, pd = significant digits of p, and
// q, dP, dQ and qInv taken over pd digits: the same value as the BigNat steps of the transform.
// Declines (returns false, t untouched) unless p and q are odd, 1 < q < p, and n < q * 2^(32 pd);
// every key pair has that shape.
bool MontPrivateCrt(Digit* t, const Digit* c, const Digit* n, unsigned nd, const Digit* p,
                    const Digit* q, const Digit* dP, const Digit* dQ, const Digit* qInv);
