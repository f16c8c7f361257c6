// MD5 and MD2: known answers, streaming in pieces, context clearing, and differential runs
// against OpenSSL (MD5) and nettle (MD2).
#include <gtest/gtest.h>
#include <nettle/md2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/md2.h"
#include "crypto/md5.h"
#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One digest behind a common face, so that every check below runs over both algorithms.
struct Digest {
  const char* name;
  const char* vectorFile;
  size_t blockSize;
  size_t contextSize;
  void (*start)(void* ctx);
  void (*feed)(void* ctx, const uint8_t* data, uint32_t len);
  void (*finish)(uint8_t out[16], void* ctx);
  void (*oracle)(uint8_t out[16], const uint8_t* data, size_t len);
};

// Large enough for either context.
union AnyContext {
  Md5Context md5;
  Md2Context md2;
};

void OpensslMd5(uint8_t out[16], const uint8_t* data, size_t len) {
  unsigned int outLen = 0;
  ASSERT_EQ(EVP_Digest(data, len, out, &outLen, EVP_md5(), nullptr), 1);
  ASSERT_EQ(outLen, 16u);
}

void NettleMd2(uint8_t out[16], const uint8_t* data, size_t len) {
  md2_ctx ctx;
  md2_init(&ctx);
  md2_update(&ctx, len, data);
  md2_digest(&ctx, 16, out);
}

const Digest kDigests[] = {
    {"md5", "md5.txt", 64, sizeof(Md5Context),
     [](void* c) { Md5Start(static_cast<Md5Context*>(c)); },
     [](void* c, const uint8_t* d, uint32_t n) { Md5Feed(static_cast<Md5Context*>(c), d, n); },
     [](uint8_t o[16], void* c) { Md5Finish(o, static_cast<Md5Context*>(c)); }, OpensslMd5},
    {"md2", "md2.txt", 16, sizeof(Md2Context),
     [](void* c) { Md2Start(static_cast<Md2Context*>(c)); },
     [](void* c, const uint8_t* d, uint32_t n) { Md2Feed(static_cast<Md2Context*>(c), d, n); },
     [](uint8_t o[16], void* c) { Md2Finish(o, static_cast<Md2Context*>(c)); }, NettleMd2},
};

// Feeds the message in pieces whose sizes cycle through `pieces` (0 allowed).
std::string DigestInPieces(const Digest& alg, const Bytes& msg, const std::vector<size_t>& pieces) {
  AnyContext ctx;
  alg.start(&ctx);
  size_t at = 0;
  for (size_t k = 0; at < msg.size(); ++k) {
    size_t n = std::min(pieces[k % pieces.size()], msg.size() - at);
    alg.feed(&ctx, msg.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
  uint8_t out[16];
  alg.finish(out, &ctx);
  return vectors::ToHex(out, 16);
}

std::string DigestOnce(const Digest& alg, const Bytes& msg) {
  return DigestInPieces(alg, msg, {msg.size() == 0 ? 1 : msg.size()});
}

class DigestTest : public ::testing::TestWithParam<Digest> {};

TEST_P(DigestTest, KnownAnswers) {
  const Digest& alg = GetParam();
  auto records = vectors::Load(alg.vectorFile);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    Bytes unit = vectors::Hex(r.Get("in"));
    uint64_t repeat = std::stoull(r.GetOr("repeat", "1"));
    SCOPED_TRACE(std::string(alg.vectorFile) + " record at line " + std::to_string(r.line));
    AnyContext ctx;
    alg.start(&ctx);
    if (repeat == 1) {
      alg.feed(&ctx, unit.data(), static_cast<uint32_t>(unit.size()));
    } else {
      // Long messages go in 64 KiB-ish runs of whole units; the one of more than 2^32 bits
      // exercises the high word of the MD5 bit count.
      size_t perChunk = std::max<size_t>(1, 65536 / unit.size());
      Bytes chunk;
      for (size_t i = 0; i < perChunk; ++i) chunk.insert(chunk.end(), unit.begin(), unit.end());
      uint64_t left = repeat;
      while (left > 0) {
        uint64_t units = std::min<uint64_t>(left, perChunk);
        alg.feed(&ctx, chunk.data(), static_cast<uint32_t>(units * unit.size()));
        left -= units;
      }
    }
    uint8_t out[16];
    alg.finish(out, &ctx);
    EXPECT_EQ(vectors::ToHex(out, 16), r.Get("out"));
  }
}

// Streaming: byte by byte, at every split into two feeds, and in cycles of awkward piece sizes
// around the block size, all equal to the one-shot digest of the known answer.
TEST_P(DigestTest, PiecesEqualOneShot) {
  const Digest& alg = GetParam();
  const size_t b = alg.blockSize;
  const std::vector<std::vector<size_t>> cycles = {
      {1}, {0, 1}, {b - 1}, {b}, {b + 1}, {0, b - 1, 1, b + 1, b}, {3, 2 * b + 5}};
  for (const auto& r : vectors::Load(alg.vectorFile)) {
    if (r.Has("repeat")) continue;
    Bytes msg = vectors::Hex(r.Get("in"));
    const std::string want = r.Get("out");
    SCOPED_TRACE(std::string(alg.vectorFile) + " record at line " + std::to_string(r.line));
    ASSERT_EQ(DigestOnce(alg, msg), want);
    for (const auto& cycle : cycles) EXPECT_EQ(DigestInPieces(alg, msg, cycle), want);
    for (size_t split = 0; split <= msg.size(); ++split) {
      AnyContext ctx;
      alg.start(&ctx);
      alg.feed(&ctx, msg.data(), static_cast<uint32_t>(split));
      alg.feed(&ctx, msg.data() + split, static_cast<uint32_t>(msg.size() - split));
      uint8_t out[16];
      alg.finish(out, &ctx);
      ASSERT_EQ(vectors::ToHex(out, 16), want) << "split at " << split;
    }
  }
}

// Finish clears the whole context, including a partly filled buffer.
TEST_P(DigestTest, FinishedContextHoldsOnlyZeros) {
  const Digest& alg = GetParam();
  for (size_t len : {size_t{0}, alg.blockSize - 1, alg.blockSize, 3 * alg.blockSize + 7}) {
    Bytes msg(len, 0xa5);
    AnyContext ctx;
    std::memset(&ctx, 0xff, sizeof ctx);
    alg.start(&ctx);
    alg.feed(&ctx, msg.data(), static_cast<uint32_t>(msg.size()));
    uint8_t out[16];
    alg.finish(out, &ctx);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&ctx);
    EXPECT_TRUE(std::all_of(p, p + alg.contextSize, [](uint8_t v) { return v == 0; }))
        << "length " << len;
  }
}

// A started context forgets anything fed before the start.
TEST_P(DigestTest, StartResetsAUsedContext) {
  const Digest& alg = GetParam();
  Bytes junk(alg.blockSize + 3, 0x5a), msg = {'a', 'b', 'c'};
  AnyContext ctx;
  alg.start(&ctx);
  alg.feed(&ctx, junk.data(), static_cast<uint32_t>(junk.size()));
  alg.start(&ctx);
  alg.feed(&ctx, msg.data(), 3);
  uint8_t out[16], want[16];
  alg.finish(out, &ctx);
  alg.oracle(want, msg.data(), msg.size());
  EXPECT_EQ(vectors::ToHex(out, 16), vectors::ToHex(want, 16));
}

// Seeded random messages of varied lengths and contents, fed in random pieces.
TEST_P(DigestTest, MatchesOracleOnRandomMessages) {
  const Digest& alg = GetParam();
  std::mt19937 rng(0x5eed0 + static_cast<unsigned>(alg.blockSize));
  for (int i = 0; i < 3000; ++i) {
    // Mostly short messages around block boundaries, some up to a few KiB.
    size_t len = (i % 10 == 0) ? rng() % 5000 : rng() % (4 * alg.blockSize + 2);
    Bytes msg(len);
    // Some messages of a single repeated byte value, others random.
    if (i % 7 == 0) {
      std::fill(msg.begin(), msg.end(), static_cast<uint8_t>(rng()));
    } else {
      for (auto& v : msg) v = static_cast<uint8_t>(rng());
    }
    std::vector<size_t> pieces = {rng() % (2 * alg.blockSize + 1), rng() % 7 + 1};
    uint8_t want[16];
    alg.oracle(want, msg.data(), msg.size());
    std::string got = DigestInPieces(alg, msg, pieces);
    ASSERT_EQ(got, vectors::ToHex(want, 16))
        << alg.name << " case " << i << " message " << vectors::ToHex(msg) << " pieces "
        << pieces[0] << "," << pieces[1];
  }
}

INSTANTIATE_TEST_SUITE_P(All, DigestTest, ::testing::ValuesIn(kDigests),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
