// RandomPool: seeding threshold, the output stream against a model built on OpenSSL's MD5,
// continuity of the stream across draws, and wiping.
#include "crypto/random_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/crypto_codes.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

Block OracleMd5(const uint8_t* data, size_t len) {
  Block out{};
  unsigned int outLen = 0;
  EVP_Digest(data, len, out.data(), &outLen, EVP_md5(), nullptr);
  return out;
}

// Independent model of the pool: a 128-bit big-endian state that seeds are added to and that
// counts up by one per output block.
struct Model {
  Block state{};
  void Add(const Block& d) {
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
      unsigned s = state[i] + d[i] + carry;
      state[i] = static_cast<uint8_t>(s);
      carry = s >> 8;
    }
  }
  void Mix(const Bytes& seed) { Add(OracleMd5(seed.data(), seed.size())); }
  Bytes Stream(size_t blocks) {
    Bytes out;
    for (size_t k = 0; k < blocks; ++k) {
      Block b = OracleMd5(state.data(), 16);
      out.insert(out.end(), b.begin(), b.end());
      Block one{};
      one[15] = 1;
      Add(one);
    }
    return out;
  }
};

Bytes Seed(size_t len, uint8_t first) {
  Bytes s(len);
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<uint8_t>(first + 7 * i);
  return s;
}

void ReadyPool(RandomPool* pool, Model* model) {
  ASSERT_EQ(RandomPoolStart(pool), 0);
  Bytes seed = Seed(256, 0x31);
  ASSERT_EQ(RandomPoolMix(pool, seed.data(), static_cast<uint32_t>(seed.size())), 0);
  if (model) model->Mix(seed);
}

Bytes Draw(RandomPool* pool, size_t n) {
  Bytes out(n);
  EXPECT_EQ(RandomPoolDraw(out.data(), static_cast<uint32_t>(n), pool), 0);
  return out;
}

Bytes RecordBytes(const RandomPool& pool) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&pool);
  return Bytes(p, p + sizeof pool);
}

// Seed lengths mixed in turn, and the shortfall left: draws fail until it reaches 0.
struct SeedingCase {
  std::vector<uint32_t> lengths;
  uint32_t shortfall;
};

TEST(RandomPoolTest, DrawNeedsTwoHundredFiftySixSeedBytes) {
  const SeedingCase cases[] = {
      {{}, 256},        {{0}, 256},          {{255}, 1},  {{255, 1}, 0},    {{256}, 0},
      {{100, 100}, 56}, {{100, 100, 56}, 0}, {{1000}, 0}, {{255, 0, 0}, 1}, {{300, 10}, 0},
  };
  for (const auto& c : cases) {
    RandomPool pool;
    ASSERT_EQ(RandomPoolStart(&pool), 0);
    for (uint32_t len : c.lengths) {
      Bytes seed = Seed(len, 9);
      ASSERT_EQ(RandomPoolMix(&pool, seed.data(), len), 0);
    }
    uint32_t shortfall = 12345;
    ASSERT_EQ(RandomPoolShortfall(&shortfall, &pool), 0);
    EXPECT_EQ(shortfall, c.shortfall) << "after " << c.lengths.size() << " mixes";

    Bytes out(20, 0xee);
    int rc = RandomPoolDraw(out.data(), 20, &pool);
    if (c.shortfall != 0) {
      EXPECT_EQ(rc, CryptoErrNeedRandom);
      EXPECT_EQ(out, Bytes(20, 0xee)) << "a refused draw wrote output";
    } else {
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST(RandomPoolTest, StreamIsDigestsOfTheCountingState) {
  RandomPool pool;
  Model model;
  ASSERT_EQ(RandomPoolStart(&pool), 0);
  // Several seeds so that the state is a sum of digests with carries between bytes.
  for (uint8_t k = 0; k < 5; ++k) {
    Bytes seed = Seed(60 + k, k);
    ASSERT_EQ(RandomPoolMix(&pool, seed.data(), static_cast<uint32_t>(seed.size())), 0);
    model.Mix(seed);
  }
  EXPECT_EQ(vectors::ToHex(Draw(&pool, 16 * 40)), vectors::ToHex(model.Stream(40)));
}

// Both carries that leave the state: the seed addition and the per-block increment wrap
// modulo 2^128.
TEST(RandomPoolTest, StateWrapsModuloTwoToThe128) {
  RandomPool pool;
  Model model;
  ReadyPool(&pool, nullptr);
  std::memset(pool.mixState, 0xff, 16);
  model.state.fill(0xff);
  EXPECT_EQ(vectors::ToHex(Draw(&pool, 32)), vectors::ToHex(model.Stream(2)));
  EXPECT_EQ(Bytes(pool.mixState, pool.mixState + 16),
            Bytes(model.state.begin(), model.state.end()));

  std::memset(pool.mixState, 0xff, 16);
  model.state.fill(0xff);
  Bytes seed = Seed(40, 3);
  ASSERT_EQ(RandomPoolMix(&pool, seed.data(), 40), 0);
  model.Mix(seed);
  EXPECT_EQ(Bytes(pool.mixState, pool.mixState + 16),
            Bytes(model.state.begin(), model.state.end()));
}

TEST(RandomPoolTest, DrawsContinueTheStream) {
  RandomPool whole;
  ReadyPool(&whole, nullptr);
  const Bytes stream = Draw(&whole, 2000);

  // The classic case, then seeded random partitions including draws of 0 bytes.
  std::vector<std::vector<size_t>> partitions = {{5, 20}, {16, 16}, {0, 15, 1, 17}, {33, 0, 31}};
  std::mt19937 rng(0x9001);
  for (int t = 0; t < 200; ++t) {
    std::vector<size_t> parts;
    size_t total = 0;
    while (true) {
      size_t n = (rng() % 4 == 0) ? rng() % 100 : rng() % 18;
      if (total + n > stream.size()) break;
      parts.push_back(n);
      total += n;
    }
    partitions.push_back(parts);
  }
  for (const auto& parts : partitions) {
    RandomPool pool;
    ReadyPool(&pool, nullptr);
    Bytes got;
    for (size_t n : parts) {
      Bytes piece = Draw(&pool, n);
      got.insert(got.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(vectors::ToHex(got),
              vectors::ToHex(Bytes(stream.begin(), stream.begin() + got.size())))
        << "partition of " << parts.size() << " draws, first " << (parts.empty() ? 0 : parts[0]);
  }
}

TEST(RandomPoolTest, DrawOfZeroBytesChangesNothing) {
  RandomPool pool;
  ReadyPool(&pool, nullptr);
  Draw(&pool, 7);
  Bytes before = RecordBytes(pool);
  uint8_t sentinel = 0x77;
  EXPECT_EQ(RandomPoolDraw(&sentinel, 0, &pool), 0);
  EXPECT_EQ(sentinel, 0x77);
  EXPECT_EQ(RecordBytes(pool), before);
}

// Mixing into a ready pool keeps it ready, hands out the rest of the current block first, and
// then continues from the new state.
TEST(RandomPoolTest, MixingIntoAReadyPoolKeepsTheUnreadBytes) {
  RandomPool pool;
  Model model;
  ReadyPool(&pool, &model);
  Bytes first = model.Stream(1);
  Bytes head = Draw(&pool, 5);
  EXPECT_EQ(head, Bytes(first.begin(), first.begin() + 5));

  Bytes seed = Seed(3, 0x44);
  ASSERT_EQ(RandomPoolMix(&pool, seed.data(), 3), 0);
  model.Mix(seed);
  uint32_t shortfall = 1;
  RandomPoolShortfall(&shortfall, &pool);
  EXPECT_EQ(shortfall, 0u);

  Bytes rest = Draw(&pool, 11 + 32);
  Bytes want(first.begin() + 5, first.end());
  Bytes next = model.Stream(2);
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(vectors::ToHex(rest), vectors::ToHex(want));
}

TEST(RandomPoolTest, WipeZeroesTheRecord) {
  RandomPool pool;
  ReadyPool(&pool, nullptr);
  Draw(&pool, 3);
  RandomPoolWipe(&pool);
  EXPECT_EQ(RecordBytes(pool), Bytes(sizeof pool, 0));
}

}  // namespace
