#include "quorcryptapiv21/zlib_decode.h"

#include <cstring>

#include "crypto/wipe.h"
#include "quorcryptapiv21/adler32.h"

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

constexpr uint16_t LengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                   33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t PrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Primary table widths. Codes are at most 15 bits, so a subtable is at most 2^(15 - width)
// entries, and there is at most one per symbol whose code is longer than the width.
constexpr unsigned LitBits = 10, DistBits = 8, PrecodeBits = 7;
constexpr size_t LitTableSize = (1u << LitBits) + 286 * (1u << (15 - LitBits));
constexpr size_t DistTableSize = (1u << DistBits) + 30 * (1u << (15 - DistBits));

enum class Code { Precode, Lengths, Distances };

constexpr Entry SymbolEntry(Code code, unsigned symbol) {
  switch (code) {
    case Code::Precode:
      return MakeEntry(KindLiteral, symbol, 0);
    case Code::Lengths:
      if (symbol < 256) return MakeEntry(KindLiteral, symbol, 0);
      if (symbol == 256) return MakeEntry(KindEnd, 0, 0);
      if (symbol <= 285) {
        return MakeEntry(KindLength, LengthBase[symbol - 257], LengthExtra[symbol - 257]);
      }
      return KindBad;  // 286 and 287, which only the fixed code has
    case Code::Distances:
      if (symbol < 30) return MakeEntry(KindLength, DistBase[symbol], DistExtra[symbol]);
      return KindBad;  // 30 and 31, which only the fixed code has
  }
  return KindBad;
}

// Each byte with its bits in the opposite order.
struct ReversedBytes {
  uint8_t v[256];
  constexpr ReversedBytes() : v() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = 0;
      for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
      v[i] = static_cast<uint8_t>(r);
    }
  }
  constexpr uint8_t operator[](unsigned i) const { return v[i]; }
};
constexpr ReversedBytes ReversedByte;

// Whether p[0, 8) are all zero: one load at run time. Most of the lengths of a short message's
// code are zero, in runs, which the loops over lengths skip eight at a time.
constexpr bool EightZeros(const uint8_t* p) {
  if (!__builtin_is_constant_evaluated()) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v == 0;
  }
  for (int i = 0; i < 8; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// to[0, n) = from[0, n), for tables built by the compiler too.
constexpr void CopyEntries(Entry* to, const Entry* from, size_t n) {
  if (!__builtin_is_constant_evaluated()) {
    std::memcpy(to, from, n * sizeof(Entry));
    return;
  }
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// Builds the table of the canonical code with lengths lens[0, n), a primary table of 2^rootBits
// entries followed by its subtables (rootBits comes in as the most the table has room for and
// goes out as the width used: no wider than the longest codeword, which keeps the tables of
// short messages small), and returns the entries used (0 when zlib refuses the
// code: over-subscribed, or incomplete where zlib takes only a single one-bit codeword, or no
// codeword at all for distances). Codewords the code leaves unused decode as KindBad.
constexpr size_t BuildTable(Entry* table, unsigned* rootBitsInOut, const uint8_t* lens, unsigned n,
                            Code code) {
  // Counted in four histograms, whose sums are the counts: a code's lengths repeat, and
  // increments of one counter wait for each other.
  unsigned counts[4][16] = {};
  unsigned s = 0;
  for (; s + 8 <= n; s += 8) {
    if (EightZeros(lens + s)) continue;
    for (unsigned j = 0; j < 8; ++j) ++counts[j & 3][lens[s + j]];
  }
  for (; s < n; ++s) ++counts[0][lens[s]];
  unsigned count[16] = {};
  for (unsigned len = 1; len < 16; ++len) {
    count[len] = counts[0][len] + counts[1][len] + counts[2][len] + counts[3][len];
  }
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = 2 * left - static_cast<int>(count[len]);
    if (left < 0) return 0;
  }
  const unsigned rootBits = max == 0 ? 1 : max < *rootBitsInOut ? max : *rootBitsInOut;
  *rootBitsInOut = rootBits;
  const size_t rootSize = size_t{1} << rootBits;
  // No codeword at all: zlib takes it for distances and fails any use of it. An empty precode
  // only ever yields zero lengths, which leave the block without an end code; the length code
  // always has that end code.
  if (max == 0 && code != Code::Distances) return 0;
  if (left > 0 && max != 0 && (code == Code::Precode || max != 1)) return 0;
  // The primary table grows with the codeword length, from 2 entries that decode as nothing:
  // the codewords of length len go in once each, into a table of 2^len entries, which the next
  // length first doubles by a copy (a codeword's entry repeats every 2^len entries). A complete
  // code fills every place; the others leave places that decode as nothing (they have no
  // subtables: at most one one-bit codeword).
  table[0] = KindBad;
  table[1] = KindBad;
  if (max == 0) return rootSize;
  size_t filled = 2;

  unsigned offset[16] = {};
  for (unsigned len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
  uint16_t sorted[288] = {};
  for (unsigned symbol = 0; symbol < n; ++symbol) {
    if ((symbol & 7) == 0 && symbol + 8 <= n && EightZeros(lens + symbol)) {
      symbol += 7;
      continue;
    }
    if (lens[symbol] != 0) sorted[offset[lens[symbol]]++] = static_cast<uint16_t>(symbol);
  }

  const unsigned subBits = max > rootBits ? max - rootBits : 0;
  const size_t subSize = size_t{1} << subBits;
  size_t used = rootSize, sub = 0;
  size_t prefix = rootSize;  // none yet
  unsigned codeword = 0, at = 0;
  for (unsigned len = 1; len <= max; ++len, codeword <<= 1) {
    if (len <= rootBits && filled < (size_t{1} << len)) {
      CopyEntries(table + filled, table, filled);
      filled *= 2;
    }
    for (unsigned k = 0; k < count[len]; ++k, ++codeword, ++at) {
      // The stream sends a codeword's bits from its top down, and the tables are indexed by the
      // bits in the order they arrive.
      const unsigned reversed = (static_cast<unsigned>(ReversedByte[codeword & 0xff]) << 8 |
                                 ReversedByte[codeword >> 8]) >>
                                (16 - len);
      const Entry e = SymbolEntry(code, sorted[at]);
      if (len <= rootBits) {
        table[reversed] = Placed(e, len);
        continue;
      }
      // Canonical codewords rise with (length, symbol), so those that share their first
      // rootBits bits come one after the other.
      const size_t head = reversed & (rootSize - 1);
      if (head != prefix) {
        prefix = head;
        sub = used;
        used += subSize;
        table[head] = MakeLink(static_cast<uint32_t>(sub), subBits, rootBits);
      }
      for (size_t i = reversed >> rootBits; i < subSize; i += size_t{1} << (len - rootBits)) {
        table[sub + i] = Placed(e, len - rootBits);
      }
    }
  }
  return used;
}

// The fixed codes: lengths of 288 literal/length symbols, then of 32 distance symbols.
struct FixedLengths {
  uint8_t v[288 + 32];
  constexpr FixedLengths() : v() {
    unsigned s = 0;
    for (; s < 144; ++s) v[s] = 8;
    for (; s < 256; ++s) v[s] = 9;
    for (; s < 280; ++s) v[s] = 7;
    for (; s < 288; ++s) v[s] = 8;
    for (; s < 288 + 32; ++s) v[s] = 5;
  }
};

// The fixed codes' tables, as BuildTable makes them: their longest codewords (9 and 5 bits) are
// below the primary widths, so they have no subtables.
constexpr unsigned FixedLitBits = 9, FixedDistBits = 5;
struct FixedTables {
  Entry lit[1u << FixedLitBits];
  Entry dist[1u << FixedDistBits];
  size_t litUsed, distUsed;
  unsigned litBits, distBits;
  constexpr FixedTables()
      : lit(), dist(), litUsed(0), distUsed(0), litBits(LitBits), distBits(DistBits) {
    const FixedLengths lens;
    litUsed = BuildTable(lit, &litBits, lens.v, 288, Code::Lengths);
    distUsed = BuildTable(dist, &distBits, lens.v + 288, 32, Code::Distances);
  }
};
// Public constants, made by the compiler: nothing runs for them when the library loads, every
// stream shares them, and they hold nothing of any message, so they are never wiped.
constexpr FixedTables Fixed;
static_assert(Fixed.litBits == FixedLitBits && Fixed.litUsed == sizeof Fixed.lit / sizeof(Entry) &&
                  Fixed.distBits == FixedDistBits &&
                  Fixed.distUsed == sizeof Fixed.dist / sizeof(Entry),
              "the fixed codes fill their tables, which have no subtables");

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

struct Tables {
  Entry lit[LitTableSize];
  Entry dist[DistTableSize];
  Entry pre[1u << PrecodeBits];
  uint8_t lens[286 + 30];
  size_t litUsed = 0, distUsed = 0;
};

// The bits that come next: buf holds count of them, lowest first; of those, the top 8 pad are
// zeros standing in for bytes beyond the input, which a stream that is whole never reaches.
// The decoding loops work on a copy in local variables: every byte they store could otherwise
// alias it, and the compiler would keep it in memory.
struct Bits {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t buf = 0;
  unsigned count = 0, pad = 0;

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

class Decoder {
 public:
  Decoder(uint8_t* out, size_t room, const uint8_t* in, size_t inLen)
      : outStart_(out), out_(out), outEnd_(out + room), bits_{in, in + inLen} {}
  ~Decoder() {
    SecureWipe(t_.lit, t_.litUsed * sizeof(Entry));
    SecureWipe(t_.dist, t_.distUsed * sizeof(Entry));
    SecureWipe(t_.pre, sizeof t_.pre);
    SecureWipe(t_.lens, sizeof t_.lens);
  }

  ZlibDecodeResult Run(size_t* produced) {
    ZlibDecodeResult r = Stream();
    if (r == ZlibDecodeResult::Ok) {
      *produced = static_cast<size_t>(out_ - outStart_);
    } else if (out_ != outStart_) {
      SecureWipe(outStart_, static_cast<size_t>(out_ - outStart_));
    }
    return r;
  }

 private:
  ZlibDecodeResult Stream() {
    if (bits_.end - bits_.in < 2) return ZlibDecodeResult::BadData;
    const unsigned cmf = bits_.in[0], flg = bits_.in[1];
    // zlib's header: a check multiple of 31, deflate, a window of at most 32 KiB, and no preset
    // dictionary (uncompress() has none to give).
    if ((cmf << 8 | flg) % 31 != 0 || (cmf & 15) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) {
      return ZlibDecodeResult::BadData;
    }
    bits_.in += 2;
    bool last = false;
    while (!last) {
      bits_.Refill();
      last = bits_.Take(1) != 0;
      const unsigned type = bits_.Take(2);
      if (bits_.Overrun()) return ZlibDecodeResult::BadData;
      ZlibDecodeResult r;
      if (type == 0) {
        r = Stored();
      } else if (type == 1) {
        r = FixedBlock();
      } else if (type == 2) {
        r = Dynamic();
      } else {
        return ZlibDecodeResult::BadData;
      }
      if (r != ZlibDecodeResult::Ok) return r;
    }
    if (!bits_.ToByteBoundary() || bits_.end - bits_.in < 4) return ZlibDecodeResult::BadData;
    const uint32_t check = static_cast<uint32_t>(bits_.in[0]) << 24 |
                           static_cast<uint32_t>(bits_.in[1]) << 16 |
                           static_cast<uint32_t>(bits_.in[2]) << 8 | bits_.in[3];
    if (check != Adler32(1, outStart_, static_cast<size_t>(out_ - outStart_))) {
      return ZlibDecodeResult::BadData;
    }
    return ZlibDecodeResult::Ok;
  }

  ZlibDecodeResult Stored() {
    if (!bits_.ToByteBoundary() || bits_.end - bits_.in < 4) return ZlibDecodeResult::BadData;
    const size_t len = static_cast<size_t>(bits_.in[0] | bits_.in[1] << 8);
    const size_t inverse = static_cast<size_t>(bits_.in[2] | bits_.in[3] << 8);
    if (len != (inverse ^ 0xffff)) return ZlibDecodeResult::BadData;
    bits_.in += 4;
    // As much as the room and the input hold, as zlib copies before it gives up.
    const size_t room = static_cast<size_t>(outEnd_ - out_);
    const size_t have = static_cast<size_t>(bits_.end - bits_.in);
    const size_t n = len < room ? (len < have ? len : have) : (room < have ? room : have);
    if (n != 0) std::memcpy(out_, bits_.in, n);
    out_ += n;
    bits_.in += n;
    if (n == len) return ZlibDecodeResult::Ok;
    return n == room ? ZlibDecodeResult::NoRoom : ZlibDecodeResult::BadData;
  }

  ZlibDecodeResult FixedBlock() { return Data(Fixed.lit, FixedLitBits, Fixed.dist, FixedDistBits); }

  // The entries of the newest tables, and at least those of any table before them: all of them
  // are wiped at the end.
  size_t LitTable(size_t used) {
    if (used > t_.litUsed) t_.litUsed = used;
    return used;
  }
  size_t DistTable(size_t used) {
    if (used > t_.distUsed) t_.distUsed = used;
    return used;
  }

  ZlibDecodeResult Dynamic() {
    bits_.Refill();
    const unsigned nlen = bits_.Take(5) + 257, ndist = bits_.Take(5) + 1, ncode = bits_.Take(4) + 4;
    if (bits_.Overrun() || nlen > 286 || ndist > 30) return ZlibDecodeResult::BadData;
    uint8_t pre[19] = {};
    for (unsigned i = 0; i < ncode; ++i) {
      if (bits_.count < 3) bits_.Refill();
      pre[PrecodeOrder[i]] = static_cast<uint8_t>(bits_.Take(3));
    }
    unsigned preBits = PrecodeBits;
    if (bits_.Overrun() || BuildTable(t_.pre, &preBits, pre, 19, Code::Precode) == 0) {
      return ZlibDecodeResult::BadData;
    }
    uint8_t* lens = t_.lens;
    const unsigned total = nlen + ndist;
    unsigned have = 0;
    while (have < total) {
      bits_.Refill();  // a codeword of at most 7 bits and at most 7 extra bits
      uint64_t taken;
      const unsigned symbol = Value(bits_.Decode(t_.pre, preBits, &taken));
      if (symbol < 16) {
        lens[have++] = static_cast<uint8_t>(symbol);
      } else {
        uint8_t len = 0;
        unsigned repeat;
        if (symbol == 16) {
          if (have == 0) return ZlibDecodeResult::BadData;
          len = lens[have - 1];
          repeat = 3 + bits_.Take(2);
        } else if (symbol == 17) {
          repeat = 3 + bits_.Take(3);
        } else {
          repeat = 11 + bits_.Take(7);
        }
        if (have + repeat > total) return ZlibDecodeResult::BadData;
        while (repeat-- > 0) lens[have++] = len;
      }
      if (bits_.Overrun()) return ZlibDecodeResult::BadData;
    }
    if (lens[256] == 0) return ZlibDecodeResult::BadData;
    unsigned litBits = LitBits, distBits = DistBits;
    if (LitTable(BuildTable(t_.lit, &litBits, lens, nlen, Code::Lengths)) == 0 ||
        DistTable(BuildTable(t_.dist, &distBits, lens + nlen, ndist, Code::Distances)) == 0) {
      return ZlibDecodeResult::BadData;
    }
    return Data(t_.lit, litBits, t_.dist, distBits);
  }

  // A match of len bytes from dist back, written exactly over out_[0, len).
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

  // The symbols of one block, up to and including its end code, with the tables of its codes
  // and their primary widths.
  ZlibDecodeResult Data(const Entry* lit, unsigned litBits, const Entry* dist, unsigned distBits) {
    Bits b = bits_;
    uint8_t* out = out_;
    uint8_t* const start = outStart_;
    uint8_t* const end = outEnd_;
    auto done = [&](ZlibDecodeResult r) {
      bits_ = b;
      out_ = out;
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
          // Refilled before the length is taken, which does not wait for the length's entry:
          // then 56 bits for a length and its extra bits, a distance codeword and its extra bits.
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
          Copy(out, back, len);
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
      Copy(out, back, len);
      out += len;
    }
  }

  uint8_t* const outStart_;
  uint8_t* out_;
  uint8_t* const outEnd_;
  Bits bits_;
  Tables t_;
};

}  // namespace

ZlibDecodeResult ZlibDecode(uint8_t* out, size_t room, size_t* produced, const uint8_t* in,
                            size_t inLen) {
  if (out == nullptr) room = 0;
  Decoder decoder(out, room, in, inLen);
  return decoder.Run(produced);
}

ZlibFixedTables ZlibFixedTablesKept() {
  return {Fixed.lit, Fixed.litUsed, Fixed.litBits, Fixed.dist, Fixed.distUsed, Fixed.distBits};
}

ZlibFixedTables ZlibFixedTablesBuilt(uint32_t* lit, uint32_t* dist) {
  const FixedLengths lens;
  ZlibFixedTables t{lit, 0, LitBits, dist, 0, DistBits};
  t.litUsed = BuildTable(lit, &t.litBits, lens.v, 288, Code::Lengths);
  t.distUsed = BuildTable(dist, &t.distBits, lens.v + 288, 32, Code::Distances);
  return t;
}
