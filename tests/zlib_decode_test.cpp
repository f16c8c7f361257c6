// The decoder of sealed messages' zlib streams against zlib's own inflate, the decoder whose
// verdicts it must repeat: the same streams accepted with the same output, the same refused,
// for streams zlib writes with every level, strategy, window and memory setting, for the known
// streams, for crafted corner cases of the format, and for damaged streams. Also the decoder's
// own promises: nothing written beyond the output's length, the output wiped on a refusal, and
// Adler-32 equal to zlib's (the vector form is held to the plain one in vector_paths_test).

#include "quorcryptapiv21/zlib_decode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/text_like.h"
#include "crypto/hex.h"
#include "quorcryptapiv21/adler32.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's verdict on `stream` with `room` bytes of output: the output, or nothing when it
// refuses (as uncompress() refuses: one inflate call with all the input and all the room).
std::optional<Bytes> ZlibVerdict(const Bytes& stream, size_t room) {
  Bytes out(room + 1);  // one byte more: a byte written there means the output did not fit
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(room);
  int rc = inflate(&z, Z_FINISH);
  size_t written = room - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

struct Outcome {
  ZlibDecodeResult result;
  Bytes out;
};

// Our verdict, with the promises about the buffer checked on the way: bytes beyond the output
// are left as they were, and a refusal leaves no output behind.
Outcome OurVerdict(const Bytes& stream, size_t room) {
  constexpr uint8_t Sentinel = 0xA5;
  Bytes buffer(room + 64, Sentinel);
  size_t produced = 12345;
  ZlibDecodeResult r = ZlibDecode(room == 0 ? nullptr : buffer.data(), room, &produced,
                                  stream.data(), stream.size());
  Outcome o{r, {}};
  size_t end = 0;
  if (r == ZlibDecodeResult::Ok) {
    EXPECT_LE(produced, room);
    end = produced;
    o.out.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(produced));
  } else {
    EXPECT_EQ(produced, 12345u) << "a refusal reported a length";
    // An output too long for the room fills all of it first, as zlib does (callers that grow
    // their buffer tell a full one by its last byte), and then it is wiped.
    if (r == ZlibDecodeResult::NoRoom && room > 0) {
      EXPECT_EQ(buffer[room - 1], 0) << "the room was not filled before the refusal";
    }
    for (size_t i = 0; i < room; ++i) {
      if (buffer[i] != Sentinel && buffer[i] != 0) {
        ADD_FAILURE() << "refused output left at byte " << i;
        break;
      }
    }
    end = room;
  }
  for (size_t i = end; i < buffer.size(); ++i) {
    if (buffer[i] != Sentinel) {
      ADD_FAILURE() << "byte " << i << " written beyond the output";
      break;
    }
  }
  return o;
}

// Both decoders give the same verdict; returns whether the stream was accepted.
bool Agree(const Bytes& stream, size_t room, const std::string& what) {
  SCOPED_TRACE(what + ", room " + std::to_string(room));
  std::optional<Bytes> want = ZlibVerdict(stream, room);
  Outcome got = OurVerdict(stream, room);
  EXPECT_EQ(got.result == ZlibDecodeResult::Ok, want.has_value())
      << "stream " << vectors::ToHex(stream);
  if (want && got.result == ZlibDecodeResult::Ok) {
    EXPECT_TRUE(got.out == *want);
  }
  return want.has_value();
}

Bytes Compress(const Bytes& data, int level, int strategy, int windowBits, int memLevel) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, windowBits, memLevel, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes Data(int kind, size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes d;
  switch (kind) {
    case 0:
      return TextLike(size);
    case 1:
      d.resize(size);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      return d;
    case 2:  // runs of one byte, and short periods
      while (d.size() < size) {
        size_t run = 1 + rng() % 300, period = 1 + rng() % 9;
        for (size_t i = 0; i < run && d.size() < size; ++i)
          d.push_back(static_cast<uint8_t>('a' + (i % period)));
      }
      return d;
    default:  // few symbols with skewed frequencies: long codewords
      d.resize(size);
      for (auto& b : d) {
        uint32_t r = rng();
        b = static_cast<uint8_t>(__builtin_ctz(r | 0x10000u) * 13);
      }
      return d;
  }
}

TEST(ZlibDecode, StreamsOfEverySettingDecodeAsZlibDecodesThem) {
  const size_t sizes[] = {0, 1, 3, 100, 4000, 70000};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  uint32_t seed = 1;
  for (int kind = 0; kind < 4; ++kind) {
    for (size_t size : sizes) {
      const Bytes data = Data(kind, size, seed++);
      for (int level = 0; level <= 9; level += (size > 4000 ? 3 : 1)) {
        for (int strategy : strategies) {
          const int windowBits = 9 + static_cast<int>(seed % 7), memLevel = 1 + seed % 9;
          ++seed;
          const Bytes z = Compress(data, level, strategy, windowBits, memLevel);
          std::string what = "kind " + std::to_string(kind) + " size " + std::to_string(size) +
                             " level " + std::to_string(level) + " strategy " +
                             std::to_string(strategy) + " window " + std::to_string(windowBits);
          ASSERT_TRUE(Agree(z, size, what));
          Outcome o = OurVerdict(z, size);
          ASSERT_EQ(o.result, ZlibDecodeResult::Ok) << what;
          ASSERT_TRUE(o.out == data) << what;
          if (size > 0) {
            EXPECT_EQ(OurVerdict(z, size - 1).result, ZlibDecodeResult::NoRoom) << what;
          }
          EXPECT_FALSE(Agree(Bytes(z.begin(), z.end() - 1), size + 10, what + " cut by one"));
        }
      }
    }
  }
}

TEST(ZlibDecode, KnownStreamsDecodeToTheirPlaintext) {
  for (const vectors::Record& r : vectors::Load("zlib.txt")) {
    const Bytes in = vectors::Hex(r.Get("in")), out = vectors::Hex(r.Get("out"));
    SCOPED_TRACE("record at line " + std::to_string(r.line));
    Outcome o = OurVerdict(out, in.size());
    ASSERT_EQ(o.result, ZlibDecodeResult::Ok);
    EXPECT_TRUE(o.out == in);
    // Bytes after the check value are ignored, as zlib ignores them.
    Bytes longer = out;
    longer.insert(longer.end(), {0x00, 0xff, 0x13});
    EXPECT_TRUE(Agree(longer, in.size() + 5, "with bytes after the stream"));
  }
}

// Bits of a deflate stream, lowest first; codewords go out from their top bit down.
class BitWriter {
 public:
  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  void Code(uint32_t codeword, unsigned len) {
    for (unsigned i = len; i-- > 0;) Bit((codeword >> i) & 1);
  }
  // The zlib stream around these bits: a header (window 32 KiB, no dictionary) and a check value.
  Bytes Stream(uint32_t check) const {
    Bytes s = {0x78, 0x9c};
    s.insert(s.end(), bytes_.begin(), bytes_.end());
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(check >> (8 * i)));
    return s;
  }

 private:
  void Bit(uint32_t b) {
    if (n_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(b << (n_ % 8));
    ++n_;
  }
  Bytes bytes_;
  unsigned n_ = 0;
};

// Canonical codewords of the lengths.
std::vector<uint32_t> Codewords(const std::vector<uint8_t>& lens) {
  unsigned count[16] = {}, next[16] = {};
  for (uint8_t l : lens) ++count[l];
  count[0] = 0;
  for (unsigned len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s)
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  return codes;
}

// A dynamic block's header: the counts as given, and the lengths sent with a fixed precode in
// which 0 to 15 take 5 bits, 16 and 17 take 3 and 18 takes 2 (or a precode of the caller's).
// `lengthSymbols` are the precode symbols with their extra bits, sent as they are.
struct Dynamic {
  unsigned nlen = 257, ndist = 1;
  std::vector<uint8_t> precode;
  std::vector<std::pair<unsigned, unsigned>> lengthSymbols;  // symbol, extra value
};

std::vector<uint8_t> DefaultPrecode() {
  std::vector<uint8_t> p(19, 5);
  p[16] = p[17] = 3;
  p[18] = 2;
  return p;
}

void WriteDynamicHeader(BitWriter& w, const Dynamic& d) {
  static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  const std::vector<uint8_t> pre = d.precode.empty() ? DefaultPrecode() : d.precode;
  w.Put(d.nlen - 257, 5);
  w.Put(d.ndist - 1, 5);
  w.Put(19 - 4, 4);
  for (unsigned i = 0; i < 19; ++i) w.Put(pre[order[i]], 3);
  const std::vector<uint32_t> codes = Codewords(pre);
  for (auto [symbol, extra] : d.lengthSymbols) {
    w.Code(codes[symbol], pre[symbol]);
    if (symbol == 16) w.Put(extra, 2);
    if (symbol == 17) w.Put(extra, 3);
    if (symbol == 18) w.Put(extra, 7);
  }
}

// Length symbols that send `lens` one by one.
std::vector<std::pair<unsigned, unsigned>> Plain(const std::vector<uint8_t>& lens) {
  std::vector<std::pair<unsigned, unsigned>> s;
  for (uint8_t l : lens) s.push_back({l, 0});
  return s;
}

uint32_t Check(const std::string& text) {
  return static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// A dynamic block with the given literal/length and distance lengths; `body` writes the data
// with their codewords.
Bytes DynamicStream(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                    const std::function<void(BitWriter&, const std::vector<uint32_t>&,
                                             const std::vector<uint32_t>&)>& body,
                    uint32_t check) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  Dynamic d;
  d.nlen = static_cast<unsigned>(lit.size());
  d.ndist = static_cast<unsigned>(dist.size());
  std::vector<uint8_t> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  d.lengthSymbols = Plain(all);
  WriteDynamicHeader(w, d);
  body(w, Codewords(lit), Codewords(dist));
  return w.Stream(check);
}

// Literal/length lengths: 'a', 'b' and the end code at 2 bits, length symbol 257 at 2 bits.
std::vector<uint8_t> SmallLit(unsigned nlen = 258) {
  std::vector<uint8_t> lit(nlen, 0);
  lit['a'] = lit['b'] = lit[256] = lit[257] = 2;
  return lit;
}

TEST(ZlibDecode, CornerCasesOfTheFormatGetZlibsVerdict) {
  struct Case {
    const char* what;
    Bytes stream;
    bool accepted;
  };
  std::vector<Case> cases;
  auto fixed = [](const std::function<void(BitWriter&)>& body, uint32_t check) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    body(w);
    w.Code(0, 7);  // end of block
    return w.Stream(check);
  };
  // Fixed codes: 'a' is 0x30 + 'a' in 8 bits; 257 to 279 are 7 bits from 1; 280 to 287 are 8
  // bits from 0xC0; distances are 5 bits.
  auto literalA = [](BitWriter& w) { w.Code(0x30 + 'a', 8); };
  cases.push_back({"fixed block, one literal", fixed(literalA, Check("a")), true});
  cases.push_back({"fixed block, length 3 at distance 1",
                   fixed(
                       [&](BitWriter& w) {
                         literalA(w);
                         w.Code(1, 7);
                         w.Code(0, 5);
                       },
                       Check("aaaa")),
                   true});
  for (unsigned symbol : {286u, 287u}) {
    cases.push_back({"fixed block, length symbol 286 or 287",
                     fixed(
                         [&](BitWriter& w) {
                           literalA(w);
                           w.Code(0xC0 + (symbol - 280), 8);
                           w.Code(0, 5);
                         },
                         Check("aaaa")),
                     false});
  }
  for (unsigned symbol : {30u, 31u}) {
    cases.push_back({"fixed block, distance symbol 30 or 31",
                     fixed(
                         [&](BitWriter& w) {
                           literalA(w);
                           w.Code(1, 7);
                           w.Code(symbol, 5);
                         },
                         Check("aaaa")),
                     false});
  }
  cases.push_back({"distance beyond the output",
                   fixed(
                       [&](BitWriter& w) {
                         literalA(w);
                         w.Code(1, 7);
                         w.Code(1, 5);  // distance 2
                       },
                       Check("aaaa")),
                   false});
  cases.push_back({"check value wrong", fixed(literalA, Check("a") + 1), false});

  // Dynamic blocks.
  auto aThenEnd = [](BitWriter& w, const std::vector<uint32_t>& lc, const std::vector<uint32_t>&) {
    w.Code(lc['a'], 2);
    w.Code(lc[256], 2);
  };
  auto aMatchEnd = [](unsigned distCodeword, unsigned distLen) {
    return [=](BitWriter& w, const std::vector<uint32_t>& lc, const std::vector<uint32_t>&) {
      w.Code(lc['a'], 2);
      w.Code(lc[257], 2);  // length 3
      w.Code(distCodeword, distLen);
      w.Code(lc[256], 2);
    };
  };
  cases.push_back({"dynamic block", DynamicStream(SmallLit(), {1, 1}, aThenEnd, Check("a")), true});
  cases.push_back({"one-bit distance code, its codeword used",
                   DynamicStream(SmallLit(), {1}, aMatchEnd(0, 1), Check("aaaa")), true});
  cases.push_back({"one-bit distance code, the unused codeword",
                   DynamicStream(SmallLit(), {1}, aMatchEnd(1, 1), Check("aaaa")), false});
  cases.push_back(
      {"no distance codes, none used", DynamicStream(SmallLit(), {0}, aThenEnd, Check("a")), true});
  cases.push_back({"no distance codes, one used",
                   DynamicStream(SmallLit(), {0}, aMatchEnd(0, 1), Check("aaaa")), false});
  cases.push_back({"incomplete distance code of two bits",
                   DynamicStream(SmallLit(), {2, 2, 2}, aThenEnd, Check("a")), false});
  cases.push_back({"over-subscribed distance code",
                   DynamicStream(SmallLit(), {1, 1, 1}, aThenEnd, Check("a")), false});
  {
    std::vector<uint8_t> lit(257, 0);
    lit[256] = 1;
    cases.push_back({"literal code of the end code alone, one bit",
                     DynamicStream(
                         lit, {1},
                         [](BitWriter& w, const std::vector<uint32_t>&,
                            const std::vector<uint32_t>&) { w.Code(0, 1); },
                         1),
                     true});
    cases.push_back({"literal code of the end code alone, the unused codeword",
                     DynamicStream(
                         lit, {1},
                         [](BitWriter& w, const std::vector<uint32_t>&,
                            const std::vector<uint32_t>&) { w.Code(1, 1); },
                         1),
                     false});
    lit[256] = 2;
    cases.push_back({"literal code of the end code alone, two bits",
                     DynamicStream(
                         lit, {1},
                         [](BitWriter& w, const std::vector<uint32_t>&,
                            const std::vector<uint32_t>&) { w.Code(0, 2); },
                         1),
                     false});
  }
  {
    std::vector<uint8_t> lit = SmallLit();
    lit[256] = 0;
    lit['c'] = 2;
    cases.push_back({"no end code", DynamicStream(lit, {1, 1}, aThenEnd, Check("a")), false});
  }
  {
    std::vector<uint8_t> lit = SmallLit(286);
    lit[285] = 0;
    cases.push_back({"286 length codes", DynamicStream(lit, {1, 1}, aThenEnd, Check("a")), true});
    lit.push_back(0);
    cases.push_back({"287 length codes", DynamicStream(lit, {1, 1}, aThenEnd, Check("a")), false});
    std::vector<uint8_t> dist(30, 5);
    dist[0] = dist[1] = 1;
    std::fill(dist.begin() + 2, dist.end(), 0);
    cases.push_back(
        {"30 distance codes", DynamicStream(SmallLit(), dist, aThenEnd, Check("a")), true});
    dist.push_back(0);
    cases.push_back(
        {"31 distance codes", DynamicStream(SmallLit(), dist, aThenEnd, Check("a")), false});
  }
  // Headers written symbol by symbol.
  auto header = [](const Dynamic& d) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    WriteDynamicHeader(w, d);
    w.Code(0, 8);
    return w.Stream(1);
  };
  {
    Dynamic d;
    d.lengthSymbols = {{16, 0}};
    cases.push_back({"repeat of a length before the first", header(d), false});
    d.lengthSymbols = {{18, 127}, {18, 127}, {18, 127}};  // 3 * 138 > 258
    cases.push_back({"zeros repeated beyond the counts", header(d), false});
    std::vector<uint8_t> pre(19, 0);
    pre[0] = 1;
    d.precode = pre;
    d.lengthSymbols = {};
    cases.push_back({"precode of one codeword", header(d), false});
    d.precode = std::vector<uint8_t>(19, 0);
    cases.push_back({"precode without a codeword", header(d), false});
    pre = DefaultPrecode();
    pre[18] = 3;
    d.precode = pre;
    cases.push_back({"incomplete precode", header(d), false});
  }
  // Repeats that run past the header's counts (257 + 1 here) but stay within the room of the
  // largest counts (286 + 30), each in an otherwise sound block: 'a' and the end code at one
  // bit, then the run from the distance length on.
  for (const auto& [what, run] : std::vector<std::pair<const char*, std::pair<unsigned, unsigned>>>{
           {"the last length repeated beyond the counts", {16, 0}},
           {"3 zeros beyond the counts", {17, 0}},
           {"11 zeros beyond the counts", {18, 0}}}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(2, 2);
    Dynamic d;
    d.lengthSymbols = {{18, 'a' - 11}, {1, 0}, {18, 127}, {18, 255 - 'a' - 138 - 11}, {1, 0}, run};
    WriteDynamicHeader(w, d);
    w.Code(0, 1);  // 'a'
    w.Code(1, 1);  // end of block
    cases.push_back({what, w.Stream(Check("a")), false});
  }
  // Stored blocks and headers.
  cases.push_back({"stored block",
                   {0x78, 0x9c, 0x01, 0x01, 0x00, 0xfe, 0xff, 'a', 0x00, 0x62, 0x00, 0x62},
                   true});
  cases.push_back({"stored block, lengths that disagree",
                   {0x78, 0x9c, 0x01, 0x01, 0x00, 0xfe, 0xfe, 'a', 0x00, 0x62, 0x00, 0x62},
                   false});
  cases.push_back({"block type 3", {0x78, 0x9c, 0x07, 0x00, 0x00, 0x00, 0x01}, false});
  cases.push_back({"header check", {0x78, 0x9d, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false});
  cases.push_back({"window of 64 KiB", {0x88, 0x1c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false});
  cases.push_back({"window of 256 bytes", {0x08, 0x1d, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, true});
  cases.push_back({"method 7", {0x77, 0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false});
  cases.push_back({"preset dictionary",
                   {0x78, 0xbb, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01},
                   false});
  // A preset dictionary is refused whatever follows the flag: nothing (the bytes after it form
  // an empty stream), or a whole stream that would decode.
  cases.push_back({"preset dictionary, no identifier",
                   {0x78, 0xbb, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01},
                   false});
  {
    const std::string text = "a stream that only its header's dictionary flag spoils";
    Bytes s = Compress(Bytes(text.begin(), text.end()), 6, Z_DEFAULT_STRATEGY, 15, 8);
    s[1] = 0xbb;  // the same level, the dictionary flag, the header check made good
    ASSERT_EQ((s[0] << 8 | s[1]) % 31, 0);
    cases.push_back({"preset dictionary flag on a sound stream", s, false});
  }
  cases.push_back({"empty input", {}, false});

  for (const Case& c : cases) {
    EXPECT_EQ(Agree(c.stream, 64, c.what), c.accepted) << c.what;
  }
}

// A match that reaches back before the output's first byte is refused whatever lies before the
// output buffer: here the bytes a copy from there would need for the check value to verify.
// Near the end of the input (the careful loop) and with input and room to spare (the quick
// loop); the same streams with a match of distance 1 decode, so only the distance is wrong.
TEST(ZlibDecode, MatchesFromBeforeTheOutputAreRefusedWhateverPrecedesIt) {
  constexpr size_t Before = 40000;
  // A fixed block: 'a', a match of 258 bytes from `back` away, then `after` literals 'a'. The
  // check value is that of the output a copy from before the buffer would give: all 'a'.
  auto stream = [](unsigned back, size_t after) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    w.Code(0x30 + 'a', 8);
    w.Code(0xC0 + (285 - 280), 8);  // length 258
    if (back <= 4) {
      w.Code(back - 1, 5);
    } else {  // distance symbol 29: 24577 and 13 extra bits
      w.Code(29, 5);
      w.Put(back - 24577, 13);
    }
    for (size_t i = 0; i < after; ++i) w.Code(0x30 + 'a', 8);
    w.Code(0, 7);
    return w.Stream(Check(std::string(1 + 258 + after, 'a')));
  };
  struct Case {
    const char* what;
    unsigned back;
    size_t after, room;
  };
  const Case cases[] = {{"near the end, distance 2", 2, 0, 300},
                        {"near the end, distance 32768", 32768, 0, 300},
                        {"mid-stream, distance 2", 2, 100, 2000},
                        {"mid-stream, distance 32768", 32768, 100, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Agree(stream(1, c.after), c.room, "distance 1"));
    const Bytes bad = stream(c.back, c.after);
    EXPECT_FALSE(ZlibVerdict(bad, c.room).has_value());
    Bytes buffer(Before + c.room, 'a');
    size_t produced = 12345;
    EXPECT_EQ(ZlibDecode(buffer.data() + Before, c.room, &produced, bad.data(), bad.size()),
              ZlibDecodeResult::BadData);
    EXPECT_EQ(produced, 12345u);
  }
}

TEST(ZlibDecode, DamagedStreamsGetZlibsVerdict) {
  std::mt19937 rng(7);
  std::vector<Bytes> streams;
  for (int kind = 0; kind < 4; ++kind) {
    streams.push_back(Compress(Data(kind, 300, 40 + kind), 6, Z_DEFAULT_STRATEGY, 15, 8));
    streams.push_back(Compress(Data(kind, 300, 50 + kind), 9, Z_FIXED, 15, 8));
    streams.push_back(Compress(Data(kind, 20000, 60 + kind), 6, Z_DEFAULT_STRATEGY, 15, 8));
  }
  size_t accepted = 0, refused = 0;
  for (const Bytes& s : streams) {
    // Every cut, and every bit of the first 64 bytes (the headers) flipped.
    for (size_t len = 0; len < s.size(); len += (s.size() > 1000 ? 97 : 1)) {
      Agree(Bytes(s.begin(), s.begin() + static_cast<ptrdiff_t>(len)), 30000, "cut");
    }
    for (size_t bit = 0; bit < 8 * std::min<size_t>(s.size(), 64); ++bit) {
      Bytes d = s;
      d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      (Agree(d, 30000, "bit " + std::to_string(bit)) ? accepted : refused)++;
    }
    // One to three bytes changed anywhere before the check value.
    for (int round = 0; round < 300; ++round) {
      Bytes d = s;
      for (int k = 0; k < 1 + round % 3; ++k)
        d[2 + rng() % (d.size() - 6)] = static_cast<uint8_t>(rng());
      (Agree(d, 30000, "bytes changed") ? accepted : refused)++;
    }
  }
  // The damage reached both verdicts (a test that only ever sees refusals would prove little).
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// The fixed codes' tables are made by the compiler; the builder that makes every dynamic
// block's tables must make the same ones from the fixed code lengths, entry for entry.
TEST(ZlibDecode, FixedCodeTablesAreTheOnesTheBuilderMakes) {
  std::vector<uint32_t> lit(ZlibBuildRoom, 0xDEADBEEF), dist(ZlibBuildRoom, 0xDEADBEEF);
  const ZlibFixedTables built = ZlibFixedTablesBuilt(lit.data(), dist.data());
  const ZlibFixedTables kept = ZlibFixedTablesKept();
  ASSERT_EQ(kept.litBits, built.litBits);
  ASSERT_EQ(kept.distBits, built.distBits);
  ASSERT_EQ(kept.litUsed, built.litUsed);
  ASSERT_EQ(kept.distUsed, built.distUsed);
  // Nothing wider than the longest codewords (9 and 5 bits), so no subtables.
  EXPECT_EQ(kept.litUsed, size_t{1} << kept.litBits);
  EXPECT_EQ(kept.distUsed, size_t{1} << kept.distBits);
  for (size_t i = 0; i < kept.litUsed; ++i) ASSERT_EQ(kept.lit[i], lit[i]) << "literal entry " << i;
  for (size_t i = 0; i < kept.distUsed; ++i)
    ASSERT_EQ(kept.dist[i], dist[i]) << "distance entry " << i;
}

// The most bits one round of the decoder can take: two literals of the primary table's width,
// the longest length codeword with its 5 extra bits and the longest distance codeword with its
// 13, 68 bits in all, more than one 64-bit refill holds; then the end code, 15 bits. The codes
// are complete: literals 'a' to 'i' at 1 to 9 bits, 'j' at 10, and 32 symbols at 15 bits
// (among them the end code and lengths 284 and 285); distance 1 at 1 bit, symbols 1 to 13 at 2
// to 14 bits, 14 and 29 at 15.
TEST(ZlibDecode, RoundsOfTheLongestCodewordsDecodeAsZlibDecodesThem) {
  std::vector<uint8_t> lit(286, 0), dist(30, 0);
  for (unsigned i = 0; i < 9; ++i) lit['a' + i] = static_cast<uint8_t>(i + 1);
  lit['j'] = 10;
  for (unsigned s = 0; s < 29; ++s) lit[s] = 15;
  lit[256] = lit[284] = lit[285] = 15;
  for (unsigned s = 0; s < 14; ++s) dist[s] = static_cast<uint8_t>(s + 1);
  dist[14] = dist[29] = 15;
  std::string text;
  auto body = [&](BitWriter& w, const std::vector<uint32_t>& lc, const std::vector<uint32_t>& dc) {
    auto literal = [&](char c) {
      w.Code(lc[static_cast<uint8_t>(c)], lit[static_cast<uint8_t>(c)]);
      text += c;
    };
    auto match = [&](size_t len, size_t back) {
      for (size_t i = 0; i < len; ++i) text += text[text.size() - back];
    };
    // Over 32 KiB of runs of letters, for distances of up to 32768.
    for (unsigned k = 0; k < 130; ++k) {
      literal(static_cast<char>('a' + k % 9));
      w.Code(lc[285], 15);
      w.Code(dc[0], 1);
      match(258, 1);
    }
    for (unsigned k = 0; k < 60; ++k) {
      literal('j');
      literal('j');
      const unsigned lenExtra = (k * 7) % 31, distExtra = (k * 2731) % 8192;
      w.Code(lc[284], 15);
      w.Put(lenExtra, 5);
      w.Code(dc[29], 15);
      w.Put(distExtra, 13);
      match(227 + lenExtra, 24577 + distExtra);
    }
    w.Code(lc[256], 15);
  };
  // The check value needs the text, which the body makes as it writes.
  DynamicStream(lit, dist, body, 0);
  const std::string want = text;
  text.clear();
  const Bytes z = DynamicStream(lit, dist, body, Check(want));
  ASSERT_TRUE(Agree(z, want.size(), "rounds of the longest codewords"));
  const Outcome o = OurVerdict(z, want.size());
  ASSERT_EQ(o.result, ZlibDecodeResult::Ok);
  EXPECT_TRUE(o.out == Bytes(want.begin(), want.end()));
}

TEST(Adler32, EqualsZlibsAtEveryLengthAndStart) {
  Bytes data(5000);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 33; start += 7) {
    for (size_t len = 0; len + start <= data.size(); len += (len < 300 ? 1 : 331)) {
      const uint8_t* p = data.data() + start;
      ASSERT_EQ(Adler32(77, p, len), static_cast<uint32_t>(adler32(77, p, static_cast<uInt>(len))))
          << start << " " << len;
    }
  }
}

}  // namespace
