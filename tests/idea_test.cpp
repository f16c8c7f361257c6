// IDEA: the known-answer file in one runner (streaming modes also in pieces), the arithmetic
// and the decryption schedule, CBC length conventions, and differential runs against libgcrypt
// including keys that expand to zero subkeys.
#include "crypto/idea.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

IdeaSchedule Expand(const Bytes& key) {
  IdeaSchedule s;
  IdeaExpandKey(key.data(), &s);
  return s;
}

IdeaSchedule Invert(const IdeaSchedule& enc) {
  IdeaSchedule d;
  IdeaInvertSchedule(&enc, &d);
  return d;
}

std::string SubkeysHex(const IdeaSchedule& s) {
  std::string out;
  char word[5];
  for (uint32_t v : s.subkey) {
    std::snprintf(word, sizeof word, "%04x", v);
    out += v < 65536 ? word : "????";
  }
  return out;
}

Bytes Ecb(const IdeaSchedule& s, const Bytes& in) {
  uint32_t block[2];
  block[0] = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  block[1] = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) | (uint32_t{in[6]} << 8) | in[7];
  IdeaCipherBlock(block, &s);
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(block[0] >> (24 - 8 * i));
    out[4 + i] = static_cast<uint8_t>(block[1] >> (24 - 8 * i));
  }
  return out;
}

// A chaining call over the pieces of a buffer that end at `cuts` (ascending, the last being the
// input length), with the chain (and CFB position) carried between calls. CBC enciphering
// writes whole blocks, so its output buffer has room for the rounded-up length; the result is
// truncated to `outLen`. Bytes of the output past what a call should write keep the value 0xee.
struct ChainRun {
  Bytes out;
  Bytes chain;
  int position = 0;
};

enum class Mode { kCbc, kCfb };

ChainRun Chain(Mode mode, const IdeaSchedule& s, const Bytes& iv, const Bytes& in, int encrypt,
               const std::vector<size_t>& cuts, size_t inRoom) {
  Bytes input = in;
  input.resize(inRoom, 0);  // CBC deciphering reads up to the next multiple of 8
  ChainRun run;
  run.out.assign(inRoom + 8, 0xee);
  run.chain = iv;
  size_t at = 0;
  for (size_t cut : cuts) {
    int32_t n = static_cast<int32_t>(cut - at);
    if (mode == Mode::kCbc)
      IdeaChainCbc(input.data() + at, run.out.data() + at, n, &s, run.chain.data(), encrypt);
    else
      IdeaChainCfb64(input.data() + at, run.out.data() + at, n, &s, run.chain.data(), &run.position,
                     encrypt);
    at = cut;
  }
  return run;
}

std::vector<std::vector<size_t>> Splits(size_t len, size_t step) {
  std::vector<std::vector<size_t>> all = {{len}};
  if (step == 1 || len % step == 0) {
    std::vector<size_t> each;
    for (size_t c = step; c <= len; c += step) each.push_back(c);
    if (each.empty() || each.back() != len) each.push_back(len);
    all.push_back(each);
  }
  for (size_t c = 0; c <= len; c += step) all.push_back({c, len});
  return all;
}

size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// ---- known answers -------------------------------------------------------------------------

// CBC in either direction over every split at a block boundary (block by block included):
// output, chaining block after the last call, and nothing written past the reported length.
void CheckCbc(const IdeaSchedule& enc, const Bytes& iv, const Bytes& plain, const Bytes& cipher) {
  const IdeaSchedule dec = Invert(enc);
  const Bytes lastBlock(cipher.end() - 8, cipher.end());
  const size_t whole = plain.size() & ~size_t{7};
  // Enciphering: only the last piece may hold a partial block.
  for (const auto& cuts : Splits(whole, 8)) {
    std::vector<size_t> c = cuts;
    if (plain.size() != whole) c.push_back(plain.size());
    ChainRun r = Chain(Mode::kCbc, enc, iv, plain, 1, c, cipher.size());
    ASSERT_EQ(vectors::ToHex(r.out.data(), cipher.size()), vectors::ToHex(cipher))
        << "cuts ending " << c.front();
    ASSERT_EQ(vectors::ToHex(r.chain), vectors::ToHex(lastBlock));
    ASSERT_EQ(r.out[cipher.size()], 0xee);
  }
  // Deciphering asks for the plaintext length: exactly that much is written.
  for (const auto& cuts : Splits(whole, 8)) {
    std::vector<size_t> c = cuts;
    if (plain.size() != whole) c.push_back(plain.size());
    ChainRun r = Chain(Mode::kCbc, dec, iv, cipher, 0, c, cipher.size());
    ASSERT_EQ(vectors::ToHex(r.out.data(), plain.size()), vectors::ToHex(plain));
    ASSERT_EQ(vectors::ToHex(r.chain), vectors::ToHex(lastBlock));
    for (size_t i = plain.size(); i < r.out.size(); ++i)
      ASSERT_EQ(r.out[i], 0xee) << "byte " << i << " written";
  }
}

// CFB-64 both ways over every split into two calls and byte by byte.
void CheckCfb(const IdeaSchedule& enc, const Bytes& iv, const Bytes& plain, const Bytes& cipher) {
  for (int encrypt : {1, 0}) {
    const Bytes& from = encrypt ? plain : cipher;
    const Bytes& to = encrypt ? cipher : plain;
    for (const auto& cuts : Splits(from.size(), 1)) {
      ChainRun r = Chain(Mode::kCfb, enc, iv, from, encrypt, cuts, from.size());
      ASSERT_EQ(vectors::ToHex(r.out.data(), to.size()), vectors::ToHex(to))
          << (encrypt ? "enc" : "dec") << " first cut " << cuts.front();
      ASSERT_EQ(r.position, static_cast<int>(from.size() % 8));
      ASSERT_EQ(r.out[to.size()], 0xee);
    }
  }
}

TEST(IdeaKnownAnswers, AllRecords) {
  auto records = vectors::Load("idea.txt");
  int seen[5] = {};
  for (const auto& r : records) {
    SCOPED_TRACE("idea.txt record at line " + std::to_string(r.line));
    const std::string mode = r.Get("mode");
    const IdeaSchedule enc = Expand(vectors::Hex(r.Get("key")));
    if (mode == "schedule") {
      ++seen[0];
      EXPECT_EQ(SubkeysHex(enc), r.Get("enc"));
      EXPECT_EQ(SubkeysHex(Invert(enc)), r.Get("dec"));
      continue;
    }
    const Bytes in = vectors::Hex(r.Get("in")), out = vectors::Hex(r.Get("out"));
    if (mode == "ecb") {
      ++seen[1];
      // An enciphering record read backwards is a deciphering one, and vice versa.
      bool forward = r.Get("dir") == "enc";
      const Bytes& plain = forward ? in : out;
      const Bytes& cipher = forward ? out : in;
      EXPECT_EQ(vectors::ToHex(Ecb(enc, plain)), vectors::ToHex(cipher));
      EXPECT_EQ(vectors::ToHex(Ecb(Invert(enc), cipher)), vectors::ToHex(plain));
    } else if (mode == "cbc" || mode == "cbc-zeropad") {
      ++seen[mode == "cbc" ? 2 : 3];
      ASSERT_EQ(r.Get("dir"), "enc");
      ASSERT_EQ(out.size(), RoundUp8(in.size()));
      ASSERT_EQ(mode == "cbc", in.size() % 8 == 0);
      CheckCbc(enc, vectors::Hex(r.Get("iv")), in, out);
    } else if (mode == "cfb64") {
      ++seen[4];
      ASSERT_EQ(r.Get("dir"), "enc");
      CheckCfb(enc, vectors::Hex(r.Get("iv")), in, out);
    } else {
      ADD_FAILURE() << "unknown mode " << mode;
    }
  }
  for (int n : seen) EXPECT_GT(n, 0) << "a mode of the file was not exercised";
}

// ---- arithmetic and schedules --------------------------------------------------------------

TEST(IdeaMulInverse, EdgeValues) {
  struct Case {
    int x, inverse;
  } cases[] = {
      {0, 0},          // 0 stands for 65536 = -1, its own inverse
      {1, 1},          //
      {2, 32769},      // 2 * 32769 = 65538
      {32768, 65535},  // 2^15 * (-2) = -2^16 = 1
      {65535, 32768},  // -2 and 2^15
      {3, 21846},      // 3 * 21846 = 65538
      {256, 65281},    // 2^8 * -2^8 = -2^16 = 1
  };
  for (const auto& c : cases) EXPECT_EQ(IdeaMulInverse(c.x), c.inverse) << "x = " << c.x;
}

TEST(IdeaMulInverse, EveryValueTimesItsInverseIsOne) {
  for (int x = 1; x < 65536; ++x) {
    int y = IdeaMulInverse(x);
    ASSERT_GE(y, 1) << x;
    ASSERT_LT(y, 65536) << x;
    ASSERT_EQ(static_cast<int64_t>(x) * y % 65537, 1) << "x = " << x << " inverse " << y;
  }
}

// The schedule inversion is its own inverse: both halves of each pair of rounds, the
// additive swap and the MA keys map back. A fault in one index breaks this for random keys.
TEST(IdeaSchedule, InvertingTwiceGivesTheEncryptionSchedule) {
  std::mt19937 rng(0x1dea5c);
  for (int i = 0; i < 200; ++i) {
    Bytes key(16);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    IdeaSchedule enc = Expand(key);
    EXPECT_EQ(SubkeysHex(Invert(Invert(enc))), SubkeysHex(enc)) << vectors::ToHex(key);
  }
}

// Sets subkey `n` (0-based) to zero by clearing the 16 key bits it is taken from: group g is
// the key rotated left by 25 g bits, so word j of it starts at bit (25 g + 16 j) mod 128.
void ZeroSubkey(Bytes& key, int n) {
  int start = (25 * (n / 8) + 16 * (n % 8)) % 128;
  for (int b = 0; b < 16; ++b) {
    int bit = (start + b) % 128;
    key[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
}

// Keys whose expansion holds zero subkeys: those of the known-answer file, then one key per
// subkey position with that subkey cleared.
std::vector<Bytes> ZeroSubkeyKeys() {
  std::vector<Bytes> keys;
  for (const auto& r : vectors::Load("idea.txt")) {
    if (r.Get("mode") != "schedule") continue;
    Bytes key = vectors::Hex(r.Get("key"));
    const IdeaSchedule s = Expand(key);
    for (uint32_t v : s.subkey)
      if (v == 0) {
        keys.push_back(key);
        break;
      }
  }
  std::mt19937 rng(52);
  for (int n = 0; n < 52; ++n) {
    Bytes key(16);
    for (auto& b : key) b = static_cast<uint8_t>(rng() | 0x11);
    ZeroSubkey(key, n);
    keys.push_back(key);
  }
  return keys;
}

TEST(IdeaSchedule, ZeroSubkeysInvertToZeroAndRoundTrip) {
  std::vector<Bytes> keys = ZeroSubkeyKeys();
  ASSERT_GE(keys.size(), 52u + 4u);  // the file notes four such keys
  std::mt19937 rng(7);
  for (size_t k = 0; k < keys.size(); ++k) {
    const IdeaSchedule enc = Expand(keys[k]);
    const size_t firstForced = keys.size() - 52;
    if (k >= firstForced) {
      ASSERT_EQ(enc.subkey[k - firstForced], 0u) << "subkey " << k - firstForced;
    }
    const IdeaSchedule dec = Invert(enc);
    // Multiplicative positions of the decryption schedule (first and fourth word of each
    // group of six, and of the output transformation) are zero exactly where their source is.
    for (int w = 0; w < 52; ++w) {
      if (w % 6 != 0 && w % 6 != 3) continue;
      int group = w / 6;  // 8 is the output transformation
      int src = 6 * (8 - group) + w % 6;
      EXPECT_EQ(dec.subkey[w] == 0, enc.subkey[src] == 0)
          << "key " << vectors::ToHex(keys[k]) << " word " << w;
    }
    for (int i = 0; i < 20; ++i) {
      Bytes block(8);
      if (i > 0)
        for (auto& b : block) b = static_cast<uint8_t>(rng());
      EXPECT_EQ(vectors::ToHex(Ecb(dec, Ecb(enc, block))), vectors::ToHex(block))
          << "key " << vectors::ToHex(keys[k]) << " block " << vectors::ToHex(block);
    }
  }
}

// ---- CBC and CFB conventions ---------------------------------------------------------------

TEST(IdeaChain, ZeroLengthWritesNothingAndKeepsTheChain) {
  const IdeaSchedule enc = Expand(vectors::Hex("00010002000300040005000600070008"));
  const Bytes iv = vectors::Hex("0123456789abcdef");
  const Bytes in(8, 0x42);
  struct {
    Mode mode;
    int encrypt;
  } cases[] = {{Mode::kCbc, 1}, {Mode::kCbc, 0}, {Mode::kCfb, 1}, {Mode::kCfb, 0}};
  for (const auto& c : cases) {
    ChainRun r = Chain(c.mode, enc, iv, in, c.encrypt, {0}, 8);
    EXPECT_EQ(r.chain, iv);
    EXPECT_EQ(r.out, Bytes(16, 0xee));
    EXPECT_EQ(r.position, 0);
  }
}

// The partial final block of CBC is enciphered as if zero padded; only its first bytes come
// back on deciphering, and the chain is the padded ciphertext block either way.
TEST(IdeaChain, CbcPartialBlockIsZeroPadded) {
  std::mt19937 rng(13);
  const IdeaSchedule enc = Expand(vectors::Hex("606aac1e98f54ea8b3e8fc05e0d4b5c9"));
  const IdeaSchedule dec = Invert(enc);
  for (size_t len : {1, 7, 9, 13, 15, 39}) {
    Bytes plain(len), iv(8);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    for (auto& b : iv) b = static_cast<uint8_t>(rng());
    Bytes padded = plain;
    padded.resize(RoundUp8(len), 0);
    ChainRun partial = Chain(Mode::kCbc, enc, iv, plain, 1, {len}, RoundUp8(len));
    ChainRun whole = Chain(Mode::kCbc, enc, iv, padded, 1, {padded.size()}, padded.size());
    EXPECT_EQ(partial.out, whole.out) << len;
    EXPECT_EQ(partial.chain, whole.chain) << len;
    Bytes cipher(partial.out.begin(), partial.out.begin() + static_cast<long>(RoundUp8(len)));
    ChainRun back = Chain(Mode::kCbc, dec, iv, cipher, 0, {len}, cipher.size());
    EXPECT_EQ(Bytes(back.out.begin(), back.out.begin() + static_cast<long>(len)), plain) << len;
    EXPECT_EQ(back.chain, Bytes(cipher.end() - 8, cipher.end())) << len;
  }
}

TEST(IdeaChain, CfbPositionAfterThirteenBytesIsFive) {
  const IdeaSchedule enc = Expand(vectors::Hex("e2d353e3461f6c0dd50065d84f71d996"));
  Bytes in(29, 0x5c), iv(8, 0x33);
  ChainRun once = Chain(Mode::kCfb, enc, iv, in, 1, {29}, 29);
  ChainRun first = Chain(Mode::kCfb, enc, iv, in, 1, {13}, 29);
  EXPECT_EQ(first.position, 5);
  ChainRun both = Chain(Mode::kCfb, enc, iv, in, 1, {13, 29}, 29);
  EXPECT_EQ(both.out, once.out);
  EXPECT_EQ(both.chain, once.chain);
  EXPECT_EQ(both.position, 29 % 8);
}

// ---- differential against libgcrypt --------------------------------------------------------

class Gcrypt {
 public:
  static void Init() {
    static bool done = [] {
      if (!gcry_check_version(GCRYPT_VERSION)) return false;
      gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
      return true;
    }();
    ASSERT_TRUE(done) << "libgcrypt version mismatch";
  }
  Gcrypt(int mode, const Bytes& key, const Bytes& iv) {
    EXPECT_EQ(gcry_cipher_open(&h_, GCRY_CIPHER_IDEA, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h_, key.data(), key.size()), 0u);
    if (!iv.empty()) {
      EXPECT_EQ(gcry_cipher_setiv(h_, iv.data(), iv.size()), 0u);
    }
  }
  ~Gcrypt() { gcry_cipher_close(h_); }
  Bytes Encrypt(const Bytes& in) {
    Bytes out(in.size());
    EXPECT_EQ(gcry_cipher_encrypt(h_, out.data(), out.size(), in.data(), in.size()), 0u);
    return out;
  }
  Bytes Decrypt(const Bytes& in) {
    Bytes out(in.size());
    EXPECT_EQ(gcry_cipher_decrypt(h_, out.data(), out.size(), in.data(), in.size()), 0u);
    return out;
  }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

struct RandomCase {
  Bytes key, iv, data;
};

// Keys: mostly random, every fourth with one to three subkeys forced to zero, some with all
// bytes alike. Lengths: mostly short around block boundaries and the 4-block decipher batch,
// some long.
RandomCase MakeCase(std::mt19937& rng, int i) {
  RandomCase c;
  c.key.resize(16);
  c.iv.resize(8);
  uint8_t fill = static_cast<uint8_t>(rng());
  for (auto& b : c.key) b = (i % 50 == 7) ? fill : static_cast<uint8_t>(rng());
  if (i % 4 == 1)
    for (unsigned z = rng() % 3 + 1; z > 0; --z) ZeroSubkey(c.key, static_cast<int>(rng() % 52));
  for (auto& b : c.iv) b = static_cast<uint8_t>(rng());
  size_t len = (i % 20 == 0) ? rng() % 3000 : rng() % 80;
  c.data.resize(len);
  for (auto& b : c.data) b = (i % 9 == 0) ? 0 : static_cast<uint8_t>(rng());
  return c;
}

std::string Describe(const RandomCase& c, int i) {
  return "case " + std::to_string(i) + " key " + vectors::ToHex(c.key) + " iv " +
         vectors::ToHex(c.iv) + " data " + vectors::ToHex(c.data);
}

TEST(IdeaVersusLibgcrypt, Ecb) {
  Gcrypt::Init();
  std::mt19937 rng(0xec8);
  for (int i = 0; i < 4000; ++i) {
    RandomCase c = MakeCase(rng, i);
    c.data.resize(8);
    Gcrypt ref(GCRY_CIPHER_MODE_ECB, c.key, {});
    const IdeaSchedule enc = Expand(c.key);
    Bytes want = ref.Encrypt(c.data);
    ASSERT_EQ(vectors::ToHex(Ecb(enc, c.data)), vectors::ToHex(want)) << Describe(c, i);
    ASSERT_EQ(vectors::ToHex(Ecb(Invert(enc), want)), vectors::ToHex(c.data)) << Describe(c, i);
  }
}

TEST(IdeaVersusLibgcrypt, Cbc) {
  Gcrypt::Init();
  std::mt19937 rng(0xcbc);
  for (int i = 0; i < 3000; ++i) {
    const RandomCase c = MakeCase(rng, i);
    const size_t len = c.data.size();
    Bytes padded = c.data;
    padded.resize(RoundUp8(len), 0);
    Bytes want = Gcrypt(GCRY_CIPHER_MODE_CBC, c.key, c.iv).Encrypt(padded);
    const IdeaSchedule enc = Expand(c.key);
    // A random block-aligned split, the chain carried across it.
    size_t cut = (len / 8 == 0) ? 0 : 8 * (rng() % (len / 8 + 1));
    ChainRun e = Chain(Mode::kCbc, enc, c.iv, c.data, 1, {cut, len}, padded.size());
    ASSERT_EQ(vectors::ToHex(e.out.data(), want.size()), vectors::ToHex(want))
        << Describe(c, i) << " cut " << cut;
    ChainRun d = Chain(Mode::kCbc, Invert(enc), c.iv, want, 0, {cut, len}, want.size());
    Bytes back = Gcrypt(GCRY_CIPHER_MODE_CBC, c.key, c.iv).Decrypt(want);
    ASSERT_EQ(vectors::ToHex(d.out.data(), len), vectors::ToHex(back.data(), len))
        << Describe(c, i) << " cut " << cut;
    ASSERT_EQ(vectors::ToHex(d.chain),
              vectors::ToHex(len ? Bytes(want.end() - 8, want.end()) : c.iv));
  }
}

TEST(IdeaVersusLibgcrypt, Cfb64) {
  Gcrypt::Init();
  std::mt19937 rng(0xcfb);
  for (int i = 0; i < 3000; ++i) {
    const RandomCase c = MakeCase(rng, i);
    const size_t len = c.data.size();
    Bytes want = Gcrypt(GCRY_CIPHER_MODE_CFB, c.key, c.iv).Encrypt(c.data);
    const IdeaSchedule enc = Expand(c.key);
    // Up to three random cuts, the position carried across them.
    std::vector<size_t> cuts;
    for (int k = 0; k < 3; ++k) cuts.push_back(len ? rng() % (len + 1) : 0);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(len);
    ChainRun e = Chain(Mode::kCfb, enc, c.iv, c.data, 1, cuts, len);
    ASSERT_EQ(vectors::ToHex(e.out.data(), len), vectors::ToHex(want)) << Describe(c, i);
    ChainRun d = Chain(Mode::kCfb, enc, c.iv, want, 0, cuts, len);
    ASSERT_EQ(vectors::ToHex(d.out.data(), len), vectors::ToHex(c.data)) << Describe(c, i);
    ASSERT_EQ(d.chain, e.chain) << Describe(c, i);
  }
}

}  // namespace
