// Every vector path against the plain one over the same random cases: IDEA-CBC deciphering
// (SSE2, AVX2, AVX-512BW), Base64 encoding and decoding (SSSE3, AVX2, AVX-512 VBMI), Adler-32
// (AVX2) and the zlib decoder's symbol loop (AVX-512VL with BMI2), with lengths around and
// between the vector widths, in place and split across calls,
// and for decoding every character the alphabet refuses at every position: same output bytes,
// same lengths, same codes, the same bytes written on a refusal and nothing written past the
// result. Each algorithm runs with the feature sets of VectorPaths, made from what the processor
// has, so a new form is held to the plain code here without a line of its own; a build with
// QUOR_FORCE_SCALAR still runs them all here, while its other tests use the plain paths only.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/base64_simd.h"
#include "crypto/cpu_features.h"
#include "crypto/idea.h"
#include "crypto/idea_simd.h"
#include "quorcryptapiv21/adler32.h"
#include "quorcryptapiv21/zlib_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Path {
  std::string name;
  unsigned features;
};

std::string FeatureName(unsigned bit) {
  switch (bit) {
    case CpuSse2:
      return "SSE2";
    case CpuSsse3:
      return "SSSE3";
    case CpuAvx2:
      return "AVX2";
    case CpuAvx512bw:
      return "AVX-512BW";
    case CpuBmi2Adx:
      return "BMI2 ADX";
    case CpuAvx512Ifma:
      return "AVX-512 IFMA";
    case CpuAvx512Vbmi:
      return "AVX-512 VBMI";
    case CpuAvx512Vl:
      return "AVX-512VL";
    default:
      return "feature " + std::to_string(bit);
  }
}

// The feature sets to run each algorithm with, from what this processor has: each extension
// alone, all of them, and all but one (a wider form leaving its remainder to each narrower one).
// Whatever forms an algorithm has, every one runs alone and after every wider one, without a
// list here to keep in step with them; sets that allow an algorithm nothing it has repeat its
// plain path, which is cheap.
std::vector<Path> VectorPaths() {
  const unsigned have = CpuFeaturesSupported();
  std::vector<Path> out;
  auto add = [&out](const std::string& name, unsigned features) {
    for (const Path& p : out) {
      if (p.features == features) return;
    }
    out.push_back({name, features});
  };
  for (unsigned bit = 1; bit != 0; bit <<= 1) {
    if (have & bit) add(FeatureName(bit), bit);
  }
  if (have != 0) add("all", have);
  for (unsigned bit = 1; bit != 0; bit <<= 1) {
    if ((have & bit) && (have & ~bit) != 0) add("all but " + FeatureName(bit), have & ~bit);
  }
  if (out.empty()) std::printf("[ note     ] no vector extension on this processor\n");
  return out;
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Lengths 0 to 300 in full, then a few long ones that are no multiple of any width.
std::vector<int32_t> Lengths(std::mt19937& rng) {
  std::vector<int32_t> out;
  for (int32_t n = 0; n <= 300; ++n) out.push_back(n);
  for (int i = 0; i < 12; ++i) out.push_back(1000 + static_cast<int32_t>(rng() % 5000));
  out.push_back(64 * 1024 + 13);
  return out;
}

constexpr size_t kCanary = 40;

TEST(IdeaVectorPaths, DecipherLikeThePlainCode) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0x1dea5eed);
  std::vector<Bytes> keys = {Bytes(16, 0), Random(rng, 16), Random(rng, 16)};
  keys[1][0] = keys[1][1] = 0;  // a zero first subkey
  for (const Bytes& key : keys) {
    IdeaSchedule enc, dec;
    IdeaExpandKey(key.data(), &enc);
    IdeaInvertSchedule(&enc, &dec);
    for (int32_t len : Lengths(rng)) {
      const size_t padded = (static_cast<size_t>(len) + 7) / 8 * 8;
      const Bytes in = Random(rng, padded), iv = Random(rng, 8);
      Bytes want(padded + kCanary, 0xC3);
      uint8_t wantChain[8];
      std::memcpy(wantChain, iv.data(), 8);
      IdeaChainCbcUsing(0, in.data(), want.data(), len, &dec, wantChain, 0);
      for (const Path& p : paths) {
        SCOPED_TRACE(p.name + " len=" + std::to_string(len));
        Bytes got(padded + kCanary, 0xC3);
        uint8_t chain[8];
        std::memcpy(chain, iv.data(), 8);
        IdeaChainCbcUsing(p.features, in.data(), got.data(), len, &dec, chain, 0);
        ASSERT_EQ(got, want);
        ASSERT_EQ(std::memcmp(chain, wantChain, 8), 0);

        // In place.
        Bytes inPlace = in;
        inPlace.resize(padded + kCanary, 0xC3);
        std::memcpy(chain, iv.data(), 8);
        IdeaChainCbcUsing(p.features, inPlace.data(), inPlace.data(), static_cast<int32_t>(padded),
                          &dec, chain, 0);
        ASSERT_EQ(std::memcmp(inPlace.data(), want.data(), static_cast<size_t>(len)), 0);

        // Split at a block boundary that is no multiple of the vector width, chain carried.
        if (len >= 16) {
          int32_t cut = (len / 2) / 8 * 8 + 8;
          if (cut > len) cut = len / 8 * 8;
          Bytes split(padded + kCanary, 0xC3);
          std::memcpy(chain, iv.data(), 8);
          IdeaChainCbcUsing(p.features, in.data(), split.data(), cut, &dec, chain, 0);
          IdeaChainCbcUsing(p.features, in.data() + cut, split.data() + cut, len - cut, &dec, chain,
                            0);
          ASSERT_EQ(split, want);
          ASSERT_EQ(std::memcmp(chain, wantChain, 8), 0);
        }
      }
    }
  }
}

// The text `data` encodes to, written `shift` bytes past a 64-byte boundary (the widest form
// aligns its stores where it can, and streams long texts past the cache once aligned).
std::string Encoded(unsigned features, const Bytes& data, size_t shift = 0) {
  const size_t textLen = 4 * ((data.size() + 2) / 3);
  std::vector<char> buffer(textLen + kCanary + 128, '#');
  char* at = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64 + shift;
  int len = -1;
  EXPECT_EQ(Base64EncodeUsing(features, at, &len, data.data(), static_cast<uint32_t>(data.size())),
            0);
  EXPECT_EQ(len, static_cast<int>(textLen));
  return std::string(at, textLen + kCanary);  // with the canary: nothing may be written past it
}

struct Decoded {
  int code;
  int len;
  Bytes out;  // the whole buffer: on a refusal, what was written before it counts too
  bool operator==(const Decoded& o) const { return code == o.code && len == o.len && out == o.out; }
};

Decoded Decode(unsigned features, const std::string& text) {
  Decoded d{0, -7, Bytes(3 * (text.size() / 4) + kCanary, 0x5A)};
  d.code = Base64DecodeUsing(features, d.out.data(), &d.len, text.data(),
                             static_cast<uint32_t>(text.size()));
  return d;
}

TEST(Base64VectorPaths, EncodeAndDecodeLikeThePlainCode) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0xba5e64);
  for (int32_t len : Lengths(rng)) {
    const Bytes data = Random(rng, static_cast<size_t>(len));
    const std::string want = Encoded(0, data);
    std::string text = want.substr(0, 4 * ((data.size() + 2) / 3));
    const Decoded plain = Decode(0, text);
    ASSERT_EQ(plain.code, 0);
    ASSERT_EQ(Bytes(plain.out.begin(), plain.out.begin() + len), data);
    for (const Path& p : paths) {
      SCOPED_TRACE(p.name + " len=" + std::to_string(len));
      ASSERT_EQ(Encoded(p.features, data), want);
      ASSERT_EQ(Decode(p.features, text), plain);
    }
  }
}

// Texts long enough for the stores that bypass the cache, at every alignment the widest form
// treats apart: on a boundary, a whole number of groups before one, and no number of groups.
TEST(Base64VectorPaths, EncodeLongTextsLikeThePlainCode) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0x10e6);
  for (const size_t len : {size_t{4} << 20, (size_t{5} << 20) + 7}) {
    const Bytes data = Random(rng, len);
    const std::string want = Encoded(0, data);
    for (const size_t shift : {size_t{0}, size_t{12}, size_t{1}}) {
      for (const Path& p : paths) {
        SCOPED_TRACE(p.name + " len=" + std::to_string(len) + " shift=" + std::to_string(shift));
        ASSERT_EQ(Encoded(p.features, data, shift), want);
      }
    }
  }
}

// The decoding of `text` written `shift` bytes past a 64-byte boundary, with the canary after it.
Decoded DecodeAt(unsigned features, const std::string& text, size_t shift) {
  const size_t room = 3 * (text.size() / 4) + kCanary;
  std::vector<uint8_t> buffer(room + 128, 0x5A);
  uint8_t* at = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64 + shift;
  Decoded d{0, -7, {}};
  d.code = Base64DecodeUsing(features, at, &d.len, text.data(), static_cast<uint32_t>(text.size()));
  d.out.assign(at, at + room);
  return d;
}

// Texts long enough for the stores that bypass the cache, their bytes at alignments that take the
// widest form different numbers of groups to reach a boundary; and with a character outside the
// alphabet in the groups before the boundary, in the middle and in the last step before the last
// group: the same code, length and bytes written as the plain code.
TEST(Base64VectorPaths, DecodeLongTextsLikeThePlainCode) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0xdec0de);
  for (const size_t len : {size_t{4} << 20, (size_t{5} << 20) + 7}) {
    const Bytes data = Random(rng, len);
    const std::string good = Encoded(0, data).substr(0, 4 * ((len + 2) / 3));
    for (const size_t bad : {size_t{0}, size_t{77}, good.size() / 2 + 5, good.size() - 9}) {
      std::string text = good;
      if (bad != 0) text[bad] = '*';
      for (const size_t shift : {size_t{0}, size_t{1}, size_t{16}, size_t{37}}) {
        const Decoded plain = DecodeAt(0, text, shift);
        ASSERT_EQ(plain.code, bad == 0 ? 0 : static_cast<int>(Base64ErrText));
        for (const Path& p : paths) {
          SCOPED_TRACE(p.name + " len=" + std::to_string(len) + " bad=" + std::to_string(bad) +
                       " shift=" + std::to_string(shift));
          ASSERT_EQ(DecodeAt(p.features, text, shift), plain);
        }
      }
    }
  }
}

// One character replaced by each byte outside the alphabet ('=' and the bytes above 0x7f
// included), at every position of a text long enough for several vector steps: the code,
// the untouched length and every byte written before the refusal match the plain decoder.
// The last group keeps its own rules: '=' is accepted there in third and fourth place.
TEST(Base64VectorPaths, RefuseWhatThePlainCodeRefuses) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0x7e57);
  const Bytes data = Random(rng, 3 * 40 - 1);  // 40 groups, the last with one '='
  std::string good = Encoded(0, data);
  good.resize(160);
  int refusals = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
      if (alphabet) continue;
      std::string text = good;
      text[at] = static_cast<char>(c);
      const Decoded plain = Decode(0, text);
      refusals += plain.code != 0;
      for (const Path& p : paths) {
        ASSERT_EQ(Decode(p.features, text), plain)
            << p.name << ": byte " << c << " at " << at << " (plain code " << plain.code << ")";
      }
    }
  }
  // Every replacement outside the last group is refused; in it, '=' may stand in place 3 or 4.
  EXPECT_GT(refusals, 150 * 190);
}

// Adler-32 over whole 32-byte blocks, from random starting values and at the largest byte
// values (the sums' worst case, over several of the vector form's reduction chunks): the AVX2
// form alone, and every path over whole lengths (its blocks, then the plain code's rest).
TEST(Adler32VectorPaths, SumLikeThePlainCode) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  const bool avx2 = (CpuFeaturesSupported() & CpuAvx2) != 0;
  std::mt19937 rng(0xad1e5);
  const Bytes ones(300 * 1024, 0xff);
  for (int32_t len : Lengths(rng)) {
    const Bytes data = Random(rng, static_cast<size_t>(len));
    const size_t whole = data.size() & ~size_t{31};
    const uint32_t start = rng() % 65521 | (rng() % 65521) << 16;
    SCOPED_TRACE("len=" + std::to_string(len));
    if (avx2) {
      ASSERT_EQ(Adler32Avx2(start, data.data(), whole), Adler32Plain(start, data.data(), whole));
    }
    for (const Path& p : paths) {
      ASSERT_EQ(Adler32Using(p.features, start, data.data(), data.size()),
                Adler32Using(0, start, data.data(), data.size()))
          << p.name;
    }
  }
  for (const Path& p : paths) {
    EXPECT_EQ(Adler32Using(p.features, 0xfff0fff0, ones.data(), ones.size()),
              Adler32Plain(0xfff0fff0, ones.data(), ones.size()))
        << p.name;
  }
  if (avx2) {
    EXPECT_EQ(Adler32Avx2(0xfff0fff0, ones.data(), ones.size()),
              Adler32Plain(0xfff0fff0, ones.data(), ones.size()));
  }
}

// A zlib stream of one fixed-code block: the literals of `literals`, then a match of len bytes
// from dist back; *plain receives what it decodes to.
Bytes FixedCodeStream(const Bytes& literals, size_t len, size_t dist, Bytes* plain) {
  Bytes z = {0x78, 0x01};
  uint64_t acc = 0;
  unsigned n = 0;
  auto put = [&](uint32_t value, unsigned bits) {  // lowest bit first
    acc |= static_cast<uint64_t>(value) << n;
    for (n += bits; n >= 8; n -= 8, acc >>= 8) z.push_back(static_cast<uint8_t>(acc));
  };
  auto code = [&](uint32_t codeword, unsigned bits) {  // top bit first
    for (unsigned i = bits; i-- > 0;) put((codeword >> i) & 1, 1);
  };
  auto symbol = [&](unsigned s) {
    if (s < 144) return code(0x30 + s, 8);
    if (s < 256) return code(0x190 + s - 144, 9);
    if (s < 280) return code(s - 256, 7);
    code(0xC0 + s - 280, 8);
  };
  static const unsigned lengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258};
  put(1, 1);  // the last block
  put(1, 2);  // fixed codes
  *plain = literals;
  for (uint8_t b : literals) symbol(b);
  unsigned l = 28;
  while (lengthBase[l] > len) --l;
  symbol(257 + l);
  if (l >= 8 && l < 28) put(static_cast<uint32_t>(len - lengthBase[l]), (l - 4) / 4);
  unsigned d = 0, base = 1;
  for (;;) {  // distance codes 2k and 2k + 1 have k - 1 extra bits (k >= 1)
    const unsigned extra = d < 4 ? 0 : d / 2 - 1;
    if (dist < base + (1u << extra)) {
      code(d, 5);
      put(static_cast<uint32_t>(dist - base), extra);
      break;
    }
    base += 1u << extra;
    ++d;
  }
  for (size_t i = 0; i < len; ++i) plain->push_back((*plain)[plain->size() - dist]);
  symbol(256);
  put(0, 7);  // to the byte boundary
  const uint32_t check =
      static_cast<uint32_t>(adler32(1, plain->data(), static_cast<uInt>(plain->size())));
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(check >> shift));
  return z;
}

// zlib streams whose last symbol is a match of every length a masked copy takes and a few beyond
// it, from as far back as it is long, one byte nearer and one further, and from the distances
// where the copy changes its way; each behind 3000 random literals (so that the vector form runs
// the block) and decoded with exactly the room it needs, a little more, a lot more (the quick
// loop then reaches the match) and too little. Every path writes the plain loop's bytes, no
// others, and gives its verdict; the stream decodes to what it was made of.
TEST(ZlibVectorPaths, DecodeLikeThePlainLoop) {
  const auto paths = VectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";
  std::mt19937 rng(0x21b);
  const Bytes literals = Random(rng, 3000);
  std::vector<size_t> lens;
  for (size_t len = 3; len <= 40; ++len) lens.push_back(len);
  for (size_t len : {63, 64, 65, 250, 257, 258}) lens.push_back(len);
  for (size_t len : lens) {
    for (size_t dist : {len - 1, len, len + 1, size_t{1}, size_t{2}, size_t{7}, size_t{8},
                        size_t{15}, size_t{16}, size_t{31}, size_t{32}, size_t{33}, size_t{1000}}) {
      Bytes plain;
      const Bytes z = FixedCodeStream(literals, len, dist, &plain);
      for (size_t room : {plain.size(), plain.size() + 5, plain.size() + 400, plain.size() - 1,
                          plain.size() - len / 2 - 1}) {
        SCOPED_TRACE("len=" + std::to_string(len) + " dist=" + std::to_string(dist) +
                     " room=" + std::to_string(room));
        Bytes want(room + 64, 0x5A);
        size_t wantLen = 0;
        const ZlibDecodeResult wantResult =
            ZlibDecodeUsing(0, want.data(), room, &wantLen, z.data(), z.size());
        ASSERT_EQ(wantResult,
                  room >= plain.size() ? ZlibDecodeResult::Ok : ZlibDecodeResult::NoRoom);
        if (wantResult == ZlibDecodeResult::Ok) {
          ASSERT_TRUE(wantLen == plain.size() &&
                      std::equal(plain.begin(), plain.end(), want.begin()));
        }
        for (const Path& p : paths) {
          Bytes got(room + 64, 0x5A);
          size_t gotLen = 0;
          ASSERT_EQ(ZlibDecodeUsing(p.features, got.data(), room, &gotLen, z.data(), z.size()),
                    wantResult)
              << p.name;
          ASSERT_EQ(gotLen, wantLen) << p.name;
          ASSERT_EQ(got, want) << p.name;
        }
      }
    }
  }
  // The text of sealed messages, as long as a few blocks.
  const Bytes text = [] {
    std::mt19937 words(7);
    const char* vocabulary[] = {"the", "card", "key", "sealed", "of", "a", "library", "token"};
    Bytes t;
    while (t.size() < 200000) {
      const char* w = vocabulary[words() % 8];
      t.insert(t.end(), w, w + std::strlen(w));
      t.push_back(words() % 9 == 0 ? '\n' : ' ');
    }
    return t;
  }();
  uLongf zLen = compressBound(static_cast<uLong>(text.size()));
  Bytes z(zLen);
  ASSERT_EQ(compress(z.data(), &zLen, text.data(), static_cast<uLong>(text.size())), Z_OK);
  z.resize(zLen);
  for (const Path& p : paths) {
    Bytes got(text.size() + 64, 0x5A);
    size_t gotLen = 0;
    ASSERT_EQ(ZlibDecodeUsing(p.features, got.data(), text.size(), &gotLen, z.data(), z.size()),
              ZlibDecodeResult::Ok)
        << p.name;
    ASSERT_EQ(gotLen, text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), got.begin())) << p.name;
    EXPECT_EQ(got.back(), 0x5A) << p.name;
  }
}

}  // namespace
