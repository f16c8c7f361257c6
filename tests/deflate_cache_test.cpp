// The kept deflate state gives compress()'s streams byte for byte whatever came before it
// (long and short messages in any order, text-like and random), and its buffers hold nothing
// but zeros between calls. Threads that find it busy are told so and take a state of their own.
#include "quorcryptapiv21/deflate_cache.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compressed(const Bytes& in, bool kept, int* rc) {
  Bytes out(compressBound(in.size()));
  uLongf len = out.size();
  *rc = kept ? CachedCompress(out.data(), &len, in.data(), in.size())
             : compress(out.data(), &len, in.data(), in.size());
  out.resize(*rc == Z_OK ? len : 0);
  return out;
}

Bytes Message(std::mt19937& rng, size_t size, bool textLike) {
  static const char* words[] = {"card", "key", "sealed", "the", "of", "token", "group", "\n"};
  Bytes b;
  while (b.size() < size) {
    if (textLike) {
      const char* w = words[rng() % 8];
      b.insert(b.end(), w, w + std::char_traits<char>::length(w));
      b.push_back(' ');
    } else {
      b.push_back(static_cast<uint8_t>(rng()));
    }
  }
  b.resize(size);
  return b;
}

TEST(CachedCompress, SameStreamsAsCompressInAnyOrderAndNothingLeftBehind) {
  std::mt19937 rng(0xdef1a7e);
  // Long before short and short before long: a state that kept anything of an earlier message
  // (window contents, hash chains) would match against it.
  // Sizes around the hash head's two ways of clearing (entry by entry up to 2048 bytes, once a
  // message of at least 64 has shown that it works) are among them.
  const size_t sizes[] = {0,  1,       100, 300000, 100, 5,    70000, 32768, 32769,
                          63, 1 << 20, 0,   100,    3,   2048, 2049,  64,    700};
  for (size_t size : sizes) {
    for (bool textLike : {true, false}) {
      SCOPED_TRACE("size " + std::to_string(size) + (textLike ? " text-like" : " random"));
      Bytes in = Message(rng, size, textLike);
      int rcPlain = 0, rcKept = 0;
      Bytes want = Compressed(in, false, &rcPlain);
      Bytes got = Compressed(in, true, &rcKept);
      ASSERT_EQ(rcPlain, Z_OK);
      ASSERT_EQ(rcKept, Z_OK);
      ASSERT_EQ(got, want);
      size_t buffers = 0;
      EXPECT_EQ(CachedCompressDirtyBytes(&buffers), 0u);
      EXPECT_GE(buffers, 3u);  // window, hash chains and pending output at least
    }
  }
  // The zlib of both builds (1.2.12 to 1.3.x) hashes as the entry-by-entry clearing expects: the
  // short messages above took that way, and still left nothing behind.
  EXPECT_TRUE(CachedCompressClearsHeadByBytes());
}

TEST(CachedCompress, TooLittleRoomIsABufferError) {
  Bytes in(1000, 'a'), out(4);
  uLongf len = out.size();
  EXPECT_EQ(CachedCompress(out.data(), &len, in.data(), in.size()), Z_BUF_ERROR);
  size_t buffers = 0;
  EXPECT_EQ(CachedCompressDirtyBytes(&buffers), 0u);
  // And the state serves the next message as a fresh one would.
  int rc = 0;
  EXPECT_EQ(Compressed(in, true, &rc), Compressed(in, false, &rc));
}

TEST(CachedCompress, ThreadsThatFindItBusyAreToldSo) {
  std::mt19937 rng(7);
  const Bytes in = Message(rng, 200000, true);
  int rc = 0;
  const Bytes want = Compressed(in, false, &rc);
  std::atomic<int> done{0}, busy{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        int code = 0;
        Bytes got = Compressed(in, true, &code);
        if (code == Z_ERRNO) {
          ++busy;
        } else if (code != Z_OK || got != want) {
          ++wrong;
        } else {
          ++done;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(done.load() + busy.load(), 80);
}

}  // namespace
