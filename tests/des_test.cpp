// DES, DESX and triple DES in CBC mode: known answers, refused lengths, chaining across calls,
// rewinding, key equivalences, and differential runs against nettle.
#include "crypto/des.h"

#include <gtest/gtest.h>
#include <nettle/cbc.h>
#include <nettle/des.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto_codes.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Alg { Des, Desx, Des3 };

size_t KeyLength(Alg alg) { return alg == Alg::Des ? 8 : 24; }
const char* Name(Alg alg) { return alg == Alg::Des ? "des" : alg == Alg::Desx ? "desx" : "des3"; }

// One of the three contexts behind a common face.
class Cbc {
 public:
  explicit Cbc(Alg alg) : alg_(alg) { std::memset(&u_, 0xcc, sizeof u_); }

  void Start(const Bytes& key, const Bytes& iv, int encrypt) {
    EXPECT_EQ(key.size(), KeyLength(alg_));
    EXPECT_EQ(iv.size(), 8u);
    switch (alg_) {
      case Alg::Des:
        DesCbcStart(&u_.des, key.data(), iv.data(), encrypt);
        break;
      case Alg::Desx:
        DesxCbcStart(&u_.desx, key.data(), iv.data(), encrypt);
        break;
      case Alg::Des3:
        Des3CbcStart(&u_.des3, key.data(), iv.data(), encrypt);
        break;
    }
  }
  int Process(uint8_t* out, const uint8_t* in, size_t len) {
    uint32_t n = static_cast<uint32_t>(len);
    switch (alg_) {
      case Alg::Des:
        return DesCbcProcess(&u_.des, out, in, n);
      case Alg::Desx:
        return DesxCbcProcess(&u_.desx, out, in, n);
      case Alg::Des3:
        return Des3CbcProcess(&u_.des3, out, in, n);
    }
    return -1;
  }
  Bytes Process(const Bytes& in) {
    Bytes out(in.size());
    EXPECT_EQ(Process(out.data(), in.data(), in.size()), 0);
    return out;
  }
  void Rewind() {
    switch (alg_) {
      case Alg::Des:
        DesCbcRewind(&u_.des);
        break;
      case Alg::Desx:
        DesxCbcRewind(&u_.desx);
        break;
      case Alg::Des3:
        Des3CbcRewind(&u_.des3);
        break;
    }
  }
  // The record as bytes, to show that a call left it unchanged.
  Bytes Record() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&u_);
    size_t n = alg_ == Alg::Des    ? sizeof u_.des
               : alg_ == Alg::Desx ? sizeof u_.desx
                                   : sizeof u_.des3;
    return Bytes(p, p + n);
  }

 private:
  Alg alg_;
  union {
    DesCbcContext des;
    DesxCbcContext desx;
    Des3CbcContext des3;
  } u_;
};

Bytes CbcRun(Alg alg, const Bytes& key, const Bytes& iv, int encrypt, const Bytes& in) {
  Cbc c(alg);
  c.Start(key, iv, encrypt);
  return c.Process(in);
}

Alg ParseAlg(const std::string& s) {
  if (s == "des") return Alg::Des;
  if (s == "desx") return Alg::Desx;
  if (s == "des3") return Alg::Des3;
  throw std::runtime_error("unknown alg " + s);
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// ECB records are checked as one-block CBC messages under a zero chaining value, rewound before
// each block; CBC records as one call, block by block, and in place; every record both ways.
TEST(DesTest, KnownAnswers) {
  auto records = vectors::Load("des.txt");
  ASSERT_FALSE(records.empty());
  const Bytes zeroIv(8, 0);
  for (const auto& r : records) {
    SCOPED_TRACE("des.txt record at line " + std::to_string(r.line));
    Alg alg = ParseAlg(r.Get("alg"));
    Bytes key = vectors::Hex(r.Get("key")), in = vectors::Hex(r.Get("in")),
          out = vectors::Hex(r.Get("out"));
    ASSERT_EQ(in.size() % 8, 0u);
    if (r.Get("mode") == "ecb") {
      for (int encrypt : {1, 0}) {
        Cbc c(alg);
        c.Start(key, zeroIv, encrypt);
        const Bytes& from = encrypt ? in : out;
        Bytes got(from.size());
        for (size_t at = 0; at < from.size(); at += 8) {
          c.Rewind();
          ASSERT_EQ(c.Process(got.data() + at, from.data() + at, 8), 0);
        }
        EXPECT_EQ(vectors::ToHex(got), vectors::ToHex(encrypt ? out : in)) << "encrypt=" << encrypt;
      }
      continue;
    }
    Bytes iv = vectors::Hex(r.Get("iv"));
    EXPECT_EQ(vectors::ToHex(CbcRun(alg, key, iv, 1, in)), r.Get("out"));
    EXPECT_EQ(vectors::ToHex(CbcRun(alg, key, iv, 0, out)), r.Get("in"));
    for (int encrypt : {1, 0}) {
      Cbc c(alg);
      c.Start(key, iv, encrypt);
      Bytes buf = encrypt ? in : out;
      for (size_t at = 0; at < buf.size(); at += 8) {
        ASSERT_EQ(c.Process(buf.data() + at, buf.data() + at, 8), 0);
      }
      EXPECT_EQ(buf, encrypt ? out : in) << "block by block in place, encrypt=" << encrypt;
    }
  }
}

// Lengths that are not whole blocks are refused before anything is touched; 0 is accepted and
// changes nothing either.
TEST(DesTest, LengthsOtherThanWholeBlocksAreRefused) {
  const struct {
    size_t len;
    int rc;
  } cases[] = {{0, 0},
               {1, CryptoErrLength},
               {7, CryptoErrLength},
               {9, CryptoErrLength},
               {12, CryptoErrLength},
               {15, CryptoErrLength},
               {17, CryptoErrLength},
               {0xfffffff9, CryptoErrLength}};
  Bytes in(32, 0x3c);
  for (Alg alg : {Alg::Des, Alg::Desx, Alg::Des3}) {
    for (int encrypt : {1, 0}) {
      Cbc c(alg);
      c.Start(Bytes(KeyLength(alg), 0x5b), Bytes(8, 0x17), encrypt);
      // One block first, so that the chaining value differs from the initial one.
      c.Process(Bytes(8, 0x01));
      for (const auto& k : cases) {
        Bytes before = c.Record();
        Bytes out(32, 0xee);
        EXPECT_EQ(c.Process(out.data(), in.data(), k.len), k.rc) << Name(alg) << " len " << k.len;
        EXPECT_EQ(out, Bytes(32, 0xee)) << Name(alg) << " len " << k.len;
        EXPECT_EQ(c.Record(), before) << Name(alg) << " len " << k.len;
      }
    }
  }
}

// Chaining continues across calls in whole blocks, and Rewind returns to the initial chaining
// value without disturbing the key.
TEST(DesTest, ChainingAcrossCallsAndRewind) {
  std::mt19937 rng(0xde5c);
  for (Alg alg : {Alg::Des, Alg::Desx, Alg::Des3}) {
    for (int encrypt : {1, 0}) {
      Bytes key = RandomBytes(rng, KeyLength(alg)), iv = RandomBytes(rng, 8);
      Bytes msg = RandomBytes(rng, 8 * 9);
      Bytes whole = CbcRun(alg, key, iv, encrypt, msg);

      Cbc c(alg);
      c.Start(key, iv, encrypt);
      const Bytes fresh = c.Record();
      Bytes pieces;
      for (size_t n : {8, 8, 16, 0, 40}) {
        Bytes part(msg.begin() + pieces.size(), msg.begin() + pieces.size() + n);
        Bytes got = c.Process(part);
        pieces.insert(pieces.end(), got.begin(), got.end());
      }
      EXPECT_EQ(pieces, whole) << Name(alg) << " encrypt=" << encrypt;

      c.Rewind();
      EXPECT_EQ(c.Record(), fresh) << Name(alg) << ": rewind is not a fresh start";
      EXPECT_EQ(c.Process(msg), whole) << Name(alg) << " encrypt=" << encrypt;
    }
  }
}

// The parity bits of the key bytes do not take part; weak keys are accepted like any other and
// show their defining property: enciphering twice gives the block back.
TEST(DesTest, ParityBitsIgnoredAndWeakKeysAccepted) {
  std::mt19937 rng(0xba5e);
  Bytes iv = RandomBytes(rng, 8), msg = RandomBytes(rng, 24);
  for (Alg alg : {Alg::Des, Alg::Desx, Alg::Des3}) {
    Bytes key = RandomBytes(rng, KeyLength(alg));
    Bytes flipped = key;
    // Only the DES keys have parity bits; DESX whiteners are used whole.
    size_t desBytes = alg == Alg::Desx ? 8 : key.size();
    for (size_t i = 0; i < desBytes; ++i) flipped[i] ^= 1;
    EXPECT_EQ(CbcRun(alg, flipped, iv, 1, msg), CbcRun(alg, key, iv, 1, msg)) << Name(alg);
  }
  Bytes desxKey = RandomBytes(rng, 24), desxFlip = desxKey;
  desxFlip[8] ^= 1;
  EXPECT_NE(CbcRun(Alg::Desx, desxFlip, iv, 1, msg), CbcRun(Alg::Desx, desxKey, iv, 1, msg))
      << "a whitener bit was ignored";

  const Bytes zeroIv(8, 0);
  for (const char* weak : {"0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1",
                           "1f1f1f1f0e0e0e0e", "0000000000000000"}) {
    Bytes key = vectors::Hex(weak);
    Bytes block = RandomBytes(rng, 8);
    Bytes once = CbcRun(Alg::Des, key, zeroIv, 1, block);
    EXPECT_NE(once, block) << weak;
    EXPECT_EQ(CbcRun(Alg::Des, key, zeroIv, 1, once), block) << weak;
  }
}

// Triple DES with three equal keys and DESX with zero whiteners are single DES; the direction
// flag is any nonzero value for enciphering.
TEST(DesTest, DegenerateKeysEqualSingleDes) {
  std::mt19937 rng(0xe0e0);
  for (int t = 0; t < 50; ++t) {
    Bytes k = RandomBytes(rng, 8), iv = RandomBytes(rng, 8), msg = RandomBytes(rng, 8 * (t % 6));
    Bytes k3 = k, kx = k;
    k3.insert(k3.end(), k.begin(), k.end());
    k3.insert(k3.end(), k.begin(), k.end());
    kx.resize(24, 0);
    for (int encrypt : {1, 0}) {
      Bytes des = CbcRun(Alg::Des, k, iv, encrypt, msg);
      EXPECT_EQ(CbcRun(Alg::Des3, k3, iv, encrypt, msg), des) << "case " << t;
      EXPECT_EQ(CbcRun(Alg::Desx, kx, iv, encrypt, msg), des) << "case " << t;
    }
    Bytes des = CbcRun(Alg::Des, k, iv, 1, msg);
    EXPECT_EQ(CbcRun(Alg::Des, k, iv, -1, msg), des);
    EXPECT_EQ(CbcRun(Alg::Des, k, iv, 0x100, msg), des);
  }
}

// nettle's cipher functions behind its generic function type.
void NettleDesEncrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des_encrypt(static_cast<const des_ctx*>(c), n, d, s);
}
void NettleDesDecrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des_decrypt(static_cast<const des_ctx*>(c), n, d, s);
}
void NettleDes3Encrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des3_encrypt(static_cast<const des3_ctx*>(c), n, d, s);
}
void NettleDes3Decrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des3_decrypt(static_cast<const des3_ctx*>(c), n, d, s);
}

// Oracle: nettle's CBC over DES and triple DES; DESX as a CBC loop over nettle's DES block.
Bytes Oracle(Alg alg, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& in) {
  Bytes out(in.size());
  Bytes chain = iv;
  if (alg == Alg::Des3) {
    des3_ctx c;
    des3_set_key(&c, key.data());
    if (encrypt) {
      cbc_encrypt(&c, NettleDes3Encrypt, 8, chain.data(), in.size(), out.data(), in.data());
    } else {
      cbc_decrypt(&c, NettleDes3Decrypt, 8, chain.data(), in.size(), out.data(), in.data());
    }
    return out;
  }
  des_ctx c;
  des_set_key(&c, key.data());
  if (alg == Alg::Des) {
    if (encrypt) {
      cbc_encrypt(&c, NettleDesEncrypt, 8, chain.data(), in.size(), out.data(), in.data());
    } else {
      cbc_decrypt(&c, NettleDesDecrypt, 8, chain.data(), in.size(), out.data(), in.data());
    }
    return out;
  }
  const uint8_t* pre = key.data() + 8;
  const uint8_t* post = key.data() + 16;
  for (size_t at = 0; at < in.size(); at += 8) {
    uint8_t b[8];
    if (encrypt) {
      for (int i = 0; i < 8; ++i) b[i] = in[at + i] ^ chain[i] ^ pre[i];
      des_encrypt(&c, 8, b, b);
      for (int i = 0; i < 8; ++i) chain[i] = out[at + i] = b[i] ^ post[i];
    } else {
      for (int i = 0; i < 8; ++i) b[i] = in[at + i] ^ post[i];
      des_decrypt(&c, 8, b, b);
      for (int i = 0; i < 8; ++i) out[at + i] = b[i] ^ chain[i] ^ pre[i];
      std::copy(in.begin() + at, in.begin() + at + 8, chain.begin());
    }
  }
  return out;
}

// Seeded random keys, chaining values and messages of 0 to 40 blocks, processed in random
// whole-block pieces, both directions.
TEST(DesTest, MatchesNettleOnRandomCases) {
  std::mt19937 rng(0x0de5);
  for (Alg alg : {Alg::Des, Alg::Desx, Alg::Des3}) {
    for (int t = 0; t < 1500; ++t) {
      bool encrypt = t % 2 == 0;
      Bytes key = RandomBytes(rng, KeyLength(alg)), iv = RandomBytes(rng, 8);
      size_t blocks = (t % 16 == 0) ? rng() % 41 : rng() % 5;
      Bytes msg = RandomBytes(rng, 8 * blocks);
      if (t % 9 == 0) std::fill(msg.begin(), msg.end(), static_cast<uint8_t>(rng()));

      Cbc c(alg);
      c.Start(key, iv, encrypt ? 1 : 0);
      Bytes got;
      while (got.size() < msg.size()) {
        size_t n = std::min<size_t>(8 * (rng() % 4), msg.size() - got.size());
        Bytes part(msg.begin() + got.size(), msg.begin() + got.size() + n);
        Bytes piece = c.Process(part);
        got.insert(got.end(), piece.begin(), piece.end());
      }
      Bytes want = Oracle(alg, key, iv, encrypt, msg);
      ASSERT_EQ(vectors::ToHex(got), vectors::ToHex(want))
          << Name(alg) << " case " << t << (encrypt ? " encrypt" : " decrypt")
          << " key=" << vectors::ToHex(key) << " iv=" << vectors::ToHex(iv)
          << " in=" << vectors::ToHex(msg);
    }
  }
}

}  // namespace
