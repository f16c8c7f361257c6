// The symbol loop of the zlib decoder: one block's literals and matches, up to its end code,
// with the entry format of its code tables and its bit buffer. The decoder (zlib_decode.cpp)
// builds the tables and runs the loop; its vector form (zlib_decode_avx512.cpp) runs the same
// loop with another way of copying matches.
//
// Everything here but the two records of where a block stands has internal linkage: each file
// that includes it compiles its own copy for the instruction set it is built for, so no copy
// compiled for an extension can stand in for another file's plain one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorcryptapiv21/zlib_decode.h"

// The bits that come next: buf holds count of them, lowest first; of those, the top 8 pad are
// zeros standing in for bytes beyond the input, which a stream that is whole never reaches.
struct ZlibBits {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t buf;
  unsigned count, pad;
};

// Where the decoding of a stream stands between blocks: the bits (the decoder's own, which the
// loop copies in and back once, as a copy of a copy would make the processor wait for stores
// it cannot forward) and the output written so far, out[start, out) inside out[start, outEnd).
struct ZlibBlock {
  ZlibBits* bits;
  uint8_t* out;
  uint8_t* start;
  uint8_t* outEnd;
};

namespace {

// A table entry: bits 0-5 the bits it takes from the stream, its codeword's and the extra bits
// that follow it together (for a link, the primary table's width), bits 6-8 its kind, bits 9-12
// its codeword's own bits (for a link, its subtable's width), bits 16-31 its value (a literal, a
// length or distance base, or where a link's subtable starts). A length or distance and its
// extra bits so leave the bit buffer in one shift, the extra bits' value being the bits taken
// above the codeword's. The bits taken come first so that the bit buffer shifts by the entry as
// it stands: shifts of 64-bit values take the count modulo 64 on the processors that matter,
// and the compiler drops the mask.
using Entry = uint32_t;
constexpr Entry KindMask = 0x1C0;
constexpr Entry KindLiteral = 0x000;  // also a code length of the precode
constexpr Entry KindLength = 0x040;   // a length, or in the distance table a distance
constexpr Entry KindEnd = 0x080;
constexpr Entry KindLink = 0x0C0;
constexpr Entry KindBad = 0x100;  // a codeword or symbol zlib refuses to decode
constexpr Entry LowShift = 9;

// A symbol's entry before it has a place in a table: only its extra bits taken.
constexpr Entry MakeEntry(Entry kind, uint32_t value, uint32_t extra) {
  return value << 16 | kind | extra;
}
// The symbol's entry e as a codeword of `bits` bits (in its table) makes it: the codeword's
// bits added to those taken and set as its own.
constexpr Entry Placed(Entry e, unsigned bits) { return e + bits * (1u << LowShift | 1u); }
constexpr Entry MakeLink(uint32_t sub, unsigned subBits, unsigned rootBits) {
  return sub << 16 | subBits << LowShift | KindLink | rootBits;
}
constexpr unsigned TakenBits(Entry e) { return e & 63; }
constexpr unsigned LowBits(Entry e) { return (e >> LowShift) & 0xF; }
constexpr uint32_t Value(Entry e) { return e >> 16; }

inline uint64_t Load64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
#endif
}

// The bit buffer's operations. The decoding loop works on a copy in local variables: every byte
// it stores could otherwise alias it, and the compiler would keep it in memory.
struct Bits : ZlibBits {
  // At least 56 bits in buf, for a caller that knows 8 bytes of input are left: eight bytes
  // at once, keeping whole bytes. The bits above count are the next bytes' own, so the next
  // load ORs the same values over them.
  void RefillQuick() {
    buf |= Load64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
  // At least 56 bits in buf.
  void Refill() {
    if (end - in >= 8) return RefillQuick();
    while (count < 56) {
      if (in < end) {
        buf |= static_cast<uint64_t>(*in++) << count;
      } else {
        ++pad;
      }
      count += 8;
    }
  }
  bool Overrun() const { return count < 8 * pad; }
  uint32_t Take(unsigned n) {
    uint32_t v = static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
    buf >>= n;
    count -= n;
    return v;
  }
  // The entry of the next codeword, its bits and its extra bits taken, and in *taken the bits
  // taken of its own table (at most 15 + 13 bits, which the caller has made sure of): the extra
  // bits' value is *taken >> LowBits(entry).
  Entry Decode(const Entry* table, unsigned rootBits, uint64_t* taken) {
    Entry e = table[buf & ((uint64_t{1} << rootBits) - 1)];
    if ((e & KindMask) == KindLink) {
      buf >>= rootBits;
      count -= rootBits;
      e = table[Value(e) + (buf & ((uint64_t{1} << LowBits(e)) - 1))];
    }
    *taken = buf & ((uint64_t{1} << TakenBits(e)) - 1);
    buf >>= TakenBits(e);
    count -= TakenBits(e);
    return e;
  }
  // Skips to the next byte boundary and hands the whole bytes of buf back to the input; false
  // when that means bytes the input does not have.
  bool ToByteBoundary() {
    const unsigned bytes = count / 8;
    if (bytes < pad) return false;
    in -= bytes - pad;
    buf = 0;
    count = 0;
    pad = 0;
    return true;
  }
};

// A match of len bytes from dist back, written exactly over out[0, len), with plain loads and
// stores of whole words.
struct PlainCopy {
  static void Copy(uint8_t* out, size_t dist, size_t len) {
    const uint8_t* from = out - dist;
    // Every piece read lies before the one written, whole; the last piece is written again over
    // bytes of its own value, so that the copy ends exactly at the match's end. The short
    // matches of text, from 8 bytes back or more, come first and take two pieces or three bytes.
    if (dist >= 8 && len <= 16) {
      if (len >= 8) {
        std::memcpy(out, from, 8);
        std::memcpy(out + len - 8, from + len - 8, 8);
      } else if (len >= 4) {
        std::memcpy(out, from, 4);
        std::memcpy(out + len - 4, from + len - 4, 4);
      } else {
        std::memcpy(out, from, 2);
        out[2] = from[2];
      }
    } else if (dist >= 16) {
      size_t i = 0;
      do {
        std::memcpy(out + i, from + i, 16);
        i += 16;
      } while (i + 16 < len);
      std::memcpy(out + len - 16, from + len - 16, 16);
    } else if (dist >= 8) {
      for (size_t i = 0; i + 8 < len; i += 8) std::memcpy(out + i, from + i, 8);
      std::memcpy(out + len - 8, from + len - 8, 8);
    } else if (dist == 1) {
      std::memset(out, from[0], len);
    } else {
      for (size_t i = 0; i < len; ++i) out[i] = from[i];
    }
  }
};

// The symbols of one block, up to and including its end code, with the tables of its codes
// and their primary widths; the block's state moves on in *s. Copier::Copy(out, dist, len)
// writes a match exactly over out[0, len) from dist bytes back (dist <= out - start).
template <class Copier>
ZlibDecodeResult DecodeBlock(ZlibBlock* s, const Entry* lit, unsigned litBits, const Entry* dist,
                             unsigned distBits) {
  Bits b{*s->bits};
  uint8_t* out = s->out;
  uint8_t* const start = s->start;
  uint8_t* const end = s->outEnd;
  auto done = [&](ZlibDecodeResult r) {
    *s->bits = b;
    s->out = out;
    return r;
  };
  // The quick loop runs while no refill can reach the input's end (two refills of at most 7
  // bytes each per round) and the output has room for any round (three literals and a
  // longest match); the careful loop below it checks every step.
  constexpr ptrdiff_t QuickIn = 16, QuickOut = 3 + 258;
  const uint64_t litMask = (uint64_t{1} << litBits) - 1, distMask = (uint64_t{1} << distBits) - 1;
  for (;;) {
    // The quick loop runs while in < inLimit and out < outLimit.
    const uint8_t* const inLimit = b.end - b.in >= QuickIn ? b.end - QuickIn + 1 : b.in;
    uint8_t* const outLimit = end - out >= QuickOut ? end - QuickOut + 1 : out;
    // Each round starts with e, the primary entry at the bottom of buf, looked up while the
    // round before copied its match; at least litBits bits are in buf for it.
    if (b.in < inLimit && out < outLimit) {
      b.RefillQuick();
      Entry e = lit[b.buf & litMask];
      do {
        // A round that starts with a length refills once, right before it; the others refill
        // first.
        if ((e & KindMask) != KindLength) {
          b.RefillQuick();  // 56 bits: three literals of at most 15 bits, or a literal and a length
          if ((e & KindMask) == KindLiteral) {
            b.buf >>= TakenBits(e);
            b.count -= TakenBits(e);
            *out++ = static_cast<uint8_t>(Value(e));
            e = lit[b.buf & litMask];
            if ((e & KindMask) == KindLiteral) {
              b.buf >>= TakenBits(e);
              b.count -= TakenBits(e);
              *out++ = static_cast<uint8_t>(Value(e));
              e = lit[b.buf & litMask];
              if ((e & KindMask) == KindLiteral) {
                b.buf >>= TakenBits(e);
                b.count -= TakenBits(e);
                *out++ = static_cast<uint8_t>(Value(e));
                e = lit[b.buf & litMask];  // 56 - 3 * 15 bits left
                continue;
              }
            }
          }
          // At least 56 - 2 * 15 bits left: a codeword and the extra bits of a length.
          if ((e & KindMask) == KindLink) {
            b.buf >>= litBits;
            b.count -= litBits;
            e = lit[Value(e) + (b.buf & ((uint64_t{1} << LowBits(e)) - 1))];
            if ((e & KindMask) == KindLiteral) {
              b.buf >>= TakenBits(e);
              b.count -= TakenBits(e);
              *out++ = static_cast<uint8_t>(Value(e));
              e = lit[b.buf & litMask];
              continue;
            }
          }
          if ((e & KindMask) != KindLength) {
            if ((e & KindMask) != KindEnd) return done(ZlibDecodeResult::BadData);
            b.buf >>= TakenBits(e);  // the next block's header follows the end code
            b.count -= TakenBits(e);
            return done(ZlibDecodeResult::Ok);
          }
        }
        // Refilled before the length is taken, which does not wait for the length's entry:
        // then 56 bits for a length and its extra bits, a distance codeword and its extra bits
        // (a round has at least 56 - 28 bits left when it ends).
        b.RefillQuick();
        uint64_t taken = b.buf & ((uint64_t{1} << TakenBits(e)) - 1);
        b.buf >>= TakenBits(e);
        b.count -= TakenBits(e);
        const size_t len = Value(e) + static_cast<size_t>(taken >> LowBits(e));
        Entry d = dist[b.buf & distMask];
        if ((d & KindMask) == KindLink) {
          b.buf >>= distBits;
          b.count -= distBits;
          d = dist[Value(d) + (b.buf & ((uint64_t{1} << LowBits(d)) - 1))];
        }
        if ((d & KindMask) != KindLength) return done(ZlibDecodeResult::BadData);
        taken = b.buf & ((uint64_t{1} << TakenBits(d)) - 1);
        b.buf >>= TakenBits(d);
        b.count -= TakenBits(d);
        const size_t back = Value(d) + static_cast<size_t>(taken >> LowBits(d));
        if (back > static_cast<size_t>(out - start)) return done(ZlibDecodeResult::BadData);
        e = lit[b.buf & litMask];  // at least 56 - 28 bits left
        Copier::Copy(out, back, len);
        out += len;
      } while (b.in < inLimit && out < outLimit);
    }

    b.Refill();
    uint64_t taken;
    const Entry e = b.Decode(lit, litBits, &taken);
    if (b.Overrun()) return done(ZlibDecodeResult::BadData);
    if ((e & KindMask) == KindLiteral) {
      if (out == end) return done(ZlibDecodeResult::NoRoom);
      *out++ = static_cast<uint8_t>(Value(e));
      continue;
    }
    if ((e & KindMask) == KindEnd) return done(ZlibDecodeResult::Ok);
    if ((e & KindMask) != KindLength) return done(ZlibDecodeResult::BadData);
    const size_t len = Value(e) + static_cast<size_t>(taken >> LowBits(e));
    b.Refill();
    const Entry d = b.Decode(dist, distBits, &taken);
    if ((d & KindMask) != KindLength) return done(ZlibDecodeResult::BadData);
    const size_t back = Value(d) + static_cast<size_t>(taken >> LowBits(d));
    if (b.Overrun() || back > static_cast<size_t>(out - start)) {
      return done(ZlibDecodeResult::BadData);
    }
    if (static_cast<size_t>(end - out) < len) {
      // The part that fits, as zlib writes it before it gives up.
      for (const uint8_t* from = out - back; out < end;) *out++ = *from++;
      return done(ZlibDecodeResult::NoRoom);
    }
    Copier::Copy(out, back, len);
    out += len;
  }
}

}  // namespace

// The vector form of DecodeBlock (in zlib_decode_avx512.cpp): matches of up to 32 bytes from at
// least as far back as they are long, most of those of text, copied by one byte-masked load and
// store, with no branch on their length. Callers reach it only when the processor has
// AVX-512BW and AVX-512VL (CpuAvx512Vl) and BMI2 (CpuBmi2Adx).
ZlibDecodeResult ZlibBlockAvx512(ZlibBlock* s, const uint32_t* lit, unsigned litBits,
                                 const uint32_t* dist, unsigned distBits);
