// The IDEA-CBC deciphering of one group of blocks, written once over a vector type V of 16-bit
// lanes (see idea_sse2.cpp and idea_avx2.cpp, which include this with their instruction set
// enabled). A group is four registers of whole blocks; they are transposed so that register i
// holds word X(i+1) of every block, run through the rounds lane by lane, and transposed back.
// The transposes work within 128-bit halves, so a 256-bit register simply holds two groups of
// eight side by side.
#pragma once
#include <cstdint>
#include <cstring>

#include "crypto/vector_scrub.h"
#include "crypto/wipe.h"

namespace {

// The depth of a deciphering's frames: the 52 broadcast subkeys (of 32 bytes each in AVX2
// registers), a register's bytes of chaining values and the spills of the rounds, with room.
constexpr size_t IdeaLanesScrubBytes = 8 * 1024;

// The arguments of one deciphering, for ScrubbedVectorCall (the AVX-512 form's too).
struct IdeaDecipherCall {
  const uint8_t* in;
  uint8_t* out;
  int32_t len;
  const uint32_t* k;
  uint8_t* chain;
};

template <class V>
struct IdeaLanes {
  using T = typename V::T;
  static constexpr int kRegBytes = static_cast<int>(sizeof(T));
  static constexpr int kGroupBytes = 4 * kRegBytes;

  // Multiplication modulo 65537 with 0 standing for 65536, as the plain code: lo - hi plus
  // one when lo < hi, and 1 - a - b when the product is zero.
  static inline T Mul(T a, T b) {
    T lo = V::MulLo(a, b), hi = V::MulHi(a, b);
    T r = V::Sub(lo, hi);
    const T bias = V::Set1(0x8000);
    T below = V::CmpGt(V::Xor(hi, bias), V::Xor(lo, bias));  // lo < hi, unsigned
    r = V::Sub(r, below);
    T zero = V::CmpEq(V::Or(lo, hi), V::Zero());
    T z = V::Sub(V::Sub(V::Set1(1), a), b);
    return V::Or(V::AndNot(zero, r), V::And(zero, z));
  }

  // Blocks hold big-endian words; lanes are little-endian.
  static inline T Swap(T v) { return V::Or(V::Slli(v, 8), V::Srli(v, 8)); }

  static inline void Transpose(T& a, T& b, T& c, T& d) {
    T t0 = V::UnpackLo16(a, b), t1 = V::UnpackHi16(a, b);
    T t2 = V::UnpackLo16(c, d), t3 = V::UnpackHi16(c, d);
    T u0 = V::UnpackLo16(t0, t1), u1 = V::UnpackHi16(t0, t1);
    T u2 = V::UnpackLo16(t2, t3), u3 = V::UnpackHi16(t2, t3);
    a = V::UnpackLo64(u0, u2);
    b = V::UnpackHi64(u0, u2);
    c = V::UnpackLo64(u1, u3);
    d = V::UnpackHi64(u1, u3);
  }

  static inline void Untranspose(T& a, T& b, T& c, T& d) {
    T u0 = V::UnpackLo16(a, b), u1 = V::UnpackLo16(c, d);
    T u2 = V::UnpackHi16(a, b), u3 = V::UnpackHi16(c, d);
    a = V::UnpackLo32(u0, u1);
    b = V::UnpackHi32(u0, u1);
    c = V::UnpackLo32(u2, u3);
    d = V::UnpackHi32(u2, u3);
  }

  static int32_t Decipher(const uint8_t* in, uint8_t* out, int32_t len, const uint32_t* k,
                          uint8_t chain[8]) {
    int32_t groups = len / kGroupBytes;
    if (groups <= 0) return 0;
    T key[52];
    for (int i = 0; i < 52; ++i) key[i] = V::Set1(static_cast<uint16_t>(k[i]));
    // first: the ciphertext block before the group, then the group's first register less its
    // last block, so that it loads as the chaining values of the first register.
    uint8_t first[kRegBytes];
    std::memcpy(first, chain, 8);
    for (int32_t g = 0; g < groups; ++g) {
      const uint8_t* src = in + g * kGroupBytes;
      uint8_t* dst = out + g * kGroupBytes;
      std::memcpy(first + 8, src, kRegBytes - 8);
      // Everything is read before anything is written, so out may be in.
      T prev0 = V::Load(first), prev1 = V::Load(src + kRegBytes - 8);
      T prev2 = V::Load(src + 2 * kRegBytes - 8), prev3 = V::Load(src + 3 * kRegBytes - 8);
      T x1 = Swap(V::Load(src)), x2 = Swap(V::Load(src + kRegBytes));
      T x3 = Swap(V::Load(src + 2 * kRegBytes)), x4 = Swap(V::Load(src + 3 * kRegBytes));
      std::memcpy(first, src + kGroupBytes - 8, 8);
      Transpose(x1, x2, x3, x4);
      for (int r = 0; r < 8; ++r) {
        const T* s = key + 6 * r;
        T a = Mul(x1, s[0]), b = V::Add(x2, s[1]), c = V::Add(x3, s[2]), d = Mul(x4, s[3]);
        T t0 = Mul(s[4], V::Xor(a, c));
        T t1 = Mul(s[5], V::Add(t0, V::Xor(b, d)));
        t0 = V::Add(t0, t1);
        x1 = V::Xor(a, t1);
        x4 = V::Xor(d, t0);
        x2 = V::Xor(c, t1);
        x3 = V::Xor(b, t0);
      }
      // Output transformation; the last round's swap of X2 and X3 is undone here.
      T y1 = Mul(x1, key[48]), y2 = V::Add(x3, key[49]);
      T y3 = V::Add(x2, key[50]), y4 = Mul(x4, key[51]);
      Untranspose(y1, y2, y3, y4);
      V::Store(dst, V::Xor(Swap(y1), prev0));
      V::Store(dst + kRegBytes, V::Xor(Swap(y2), prev1));
      V::Store(dst + 2 * kRegBytes, V::Xor(Swap(y3), prev2));
      V::Store(dst + 3 * kRegBytes, V::Xor(Swap(y4), prev3));
    }
    std::memcpy(chain, first, 8);
    SecureWipe(key, sizeof key);
    SecureWipe(first, sizeof first);
    return groups * kGroupBytes;
  }

  // Decipher through ScrubbedVectorCall: the entries run this, and then nothing of the subkeys
  // or the blocks stays in their frames or registers. Realigns the stack as an entry does.
  QUOR_VECTOR_ENTRY static int32_t DecipherScrubbed(void* context) {
    const IdeaDecipherCall* c = static_cast<const IdeaDecipherCall*>(context);
    return Decipher(c->in, c->out, c->len, c->k, c->chain);
  }
};

}  // namespace
