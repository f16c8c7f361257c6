// MD5 throughput beside OpenSSL's MD5 on the same data, and MD2 beside nettle's, for a short
// message and a 64 KiB one.

#include <benchmark/benchmark.h>
#include <nettle/md2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/md2.h"
#include "crypto/md5.h"

namespace {

// Times one complete hash per iteration, from start through feed to finish, for this project's MD5
// and MD2 and their OpenSSL and nettle counterparts. The benchmarks share one 64 KiB buffer of
// seeded random bytes, filled on first use, and hash its first n bytes. The size argument doesn't
// enlarge that buffer, so no benchmark may ask for more than 65536 bytes.
const std::vector<uint8_t>& Data(size_t size) {
  static std::vector<uint8_t> data = [] {
    std::mt19937 rng(7);
    std::vector<uint8_t> d(1 << 16);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  (void)size;
  return data;
}

void BM_Md5(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data(n).data();
  uint8_t out[16];
  for (auto _ : state) {
    Md5Context ctx;
    Md5Start(&ctx);
    Md5Feed(&ctx, data, static_cast<uint32_t>(n));
    Md5Finish(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_OpensslMd5(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data(n).data();
  const EVP_MD* md = EVP_md5();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[16];
  unsigned int outLen = 0;
  for (auto _ : state) {
    // Initializing again resets the digest state, so one context serves all iterations and its
    // allocation stays out of the timing.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, out, &outLen);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Md2(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data(n).data();
  uint8_t out[16];
  for (auto _ : state) {
    Md2Context ctx;
    Md2Start(&ctx);
    Md2Feed(&ctx, data, static_cast<uint32_t>(n));
    Md2Finish(out, &ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_NettleMd2(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data(n).data();
  uint8_t out[16];
  for (auto _ : state) {
    md2_ctx ctx;
    md2_init(&ctx);
    md2_update(&ctx, n, data);
    // Nettle takes the length before the data or output pointer; 16 asks for the full MD2 digest.
    md2_digest(&ctx, 16, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// The short size shows the fixed cost. With padding, MD5 processes 2 blocks for 64 bytes but 1025
// for 65536, so padding doubles the work of the first and hardly touches the second.
BENCHMARK(BM_Md5)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_OpensslMd5)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_Md2)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_NettleMd2)->Arg(64)->Arg(1 << 16);

BENCHMARK_MAIN();
