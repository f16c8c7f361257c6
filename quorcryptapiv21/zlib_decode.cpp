#include "quorcryptapiv21/zlib_decode.h"

#include <cstring>

#include "crypto/cpu_features.h"
#include "crypto/wipe.h"
#include "quorcryptapiv21/adler32.h"
#include "quorcryptapiv21/zlib_block.h"

namespace {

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

struct Tables {
  Entry lit[LitTableSize];
  Entry dist[DistTableSize];
  Entry pre[1u << PrecodeBits];
  uint8_t lens[286 + 30];
  size_t litUsed = 0, distUsed = 0;
};

// The vector forms of the symbol loop the processor offers (null where the plain loop serves).
struct ZlibPath {
  ZlibDecodeResult (*block)(ZlibBlock* s, const uint32_t* lit, unsigned litBits,
                            const uint32_t* dist, unsigned distBits);
};

ZlibPath PickZlibPath(unsigned features) {
  ZlibPath path = {};
  if ((features & CpuAvx512Vl) && (features & CpuBmi2Adx)) path.block = ZlibBlockAvx512;
  return path;
}

// The vector form runs a block only with this much input left: below it, the clearing of the
// vector registers and of its frame after the block costs more than its copies save (a short
// message's stream is one block of a few hundred bytes).
constexpr ptrdiff_t VectorBlockInput = 2048;

class Decoder {
 public:
  Decoder(const ZlibPath& path, uint8_t* out, size_t room, const uint8_t* in, size_t inLen)
      : path_(path),
        outStart_(out),
        out_(out),
        outEnd_(out + room),
        bits_{{in, in + inLen, 0, 0, 0}} {}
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
    // The check value is summed block by block, over output the block has just written and the
    // cache still holds (a long stream's whole output would be read back from memory).
    uint32_t adler = 1;
    const uint8_t* summed = outStart_;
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
      adler = Adler32(adler, summed, static_cast<size_t>(out_ - summed));
      summed = out_;
    }
    if (!bits_.ToByteBoundary() || bits_.end - bits_.in < 4) return ZlibDecodeResult::BadData;
    const uint32_t check = static_cast<uint32_t>(bits_.in[0]) << 24 |
                           static_cast<uint32_t>(bits_.in[1]) << 16 |
                           static_cast<uint32_t>(bits_.in[2]) << 8 | bits_.in[3];
    if (check != adler) return ZlibDecodeResult::BadData;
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

  // The symbols of one block, up to and including its end code.
  ZlibDecodeResult Data(const Entry* lit, unsigned litBits, const Entry* dist, unsigned distBits) {
    ZlibBlock s{&bits_, out_, outStart_, outEnd_};
    const ZlibDecodeResult r = path_.block != nullptr && bits_.end - bits_.in >= VectorBlockInput
                                   ? path_.block(&s, lit, litBits, dist, distBits)
                                   : DecodeBlock<PlainCopy>(&s, lit, litBits, dist, distBits);
    out_ = s.out;
    return r;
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

  const ZlibPath& path_;
  uint8_t* const outStart_;
  uint8_t* out_;
  uint8_t* const outEnd_;
  Bits bits_;
  Tables t_;
};

}  // namespace

namespace {

ZlibDecodeResult Decode(const ZlibPath& path, uint8_t* out, size_t room, size_t* produced,
                        const uint8_t* in, size_t inLen) {
  if (out == nullptr) room = 0;
  Decoder decoder(path, out, room, in, inLen);
  return decoder.Run(produced);
}

}  // namespace

ZlibDecodeResult ZlibDecode(uint8_t* out, size_t room, size_t* produced, const uint8_t* in,
                            size_t inLen) {
  return Decode(VectorPath<ZlibPath, PickZlibPath>(), out, room, produced, in, inLen);
}

ZlibDecodeResult ZlibDecodeUsing(unsigned features, uint8_t* out, size_t room, size_t* produced,
                                 const uint8_t* in, size_t inLen) {
  return Decode(PickZlibPath(features & CpuFeaturesSupported()), out, room, produced, in, inLen);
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
