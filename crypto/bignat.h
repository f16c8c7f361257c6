// Multi-precision natural numbers: arrays of 32-bit digits, least significant first, with the
// digit count passed to every operation. Caller-owned fixed arrays only; no allocation.
// Any result may alias any operand, except the two results of BigNatDivMod.
#pragma once
#include <cstdint>

using Digit = uint32_t;
constexpr unsigned BigNatMaxDigits = 33;

void BigNatDecode(Digit* a, unsigned n, const uint8_t* b, unsigned len);
void BigNatEncode(uint8_t* b, unsigned len, const Digit* a, unsigned n);
void BigNatCopy(Digit* a, const Digit* b, unsigned n);
void BigNatClear(Digit* a, unsigned n);
void BigNatSetPowerOfTwo(Digit* a, unsigned k, unsigned n);
Digit BigNatAdd(Digit* a, const Digit* b, const Digit* c, unsigned n);
Digit BigNatSub(Digit* a, const Digit* b, const Digit* c, unsigned n);
// a receives 2n digits.
void BigNatMul(Digit* a, const Digit* b, const Digit* c, unsigned n);
Digit BigNatShiftLeft(Digit* a, const Digit* b, unsigned s, unsigned n);
Digit BigNatShiftRight(Digit* a, const Digit* b, unsigned s, unsigned n);
void BigNatDivMod(Digit* q, Digit* r, const Digit* c, unsigned cn, const Digit* d, unsigned dn);
void BigNatMod(Digit* r, const Digit* b, unsigned bn, const Digit* c, unsigned cn);
void BigNatModMul(Digit* a, const Digit* b, const Digit* c, const Digit* d, unsigned n);
void BigNatModExp(Digit* a, const Digit* b, const Digit* c, unsigned cn, const Digit* d,
                  unsigned dn);
void BigNatModInverse(Digit* a, const Digit* b, const Digit* c, unsigned n);
void BigNatGcd(Digit* a, const Digit* b, const Digit* c, unsigned n);
int BigNatCompare(const Digit* a, const Digit* b, unsigned n);
int BigNatIsZero(const Digit* a, unsigned n);
unsigned BigNatBitLength(const Digit* a, unsigned n);
unsigned BigNatDigitCount(const Digit* a, unsigned n);
Digit BigNatAddDigitMul(Digit* a, const Digit* b, Digit c, const Digit* d, unsigned n);
Digit BigNatSubDigitMul(Digit* a, const Digit* b, Digit c, const Digit* d, unsigned n);
unsigned DigitBitLength(Digit x);
void DigitMul(Digit a[2], Digit x, Digit y);
void DigitDiv(Digit* a, const Digit b[2], Digit c);
