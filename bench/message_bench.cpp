// Sealing and opening throughput beside zlib alone on the same data (the floor of the format),
// seals per second of a short message, and the cost of an open from the card and from the cache.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/message_data.h"
#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

namespace {

IsolatedIpcNames g_names("message-bench");

void SetLabel(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "text-like" : "random");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Seal(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
  Card& card = TheCard();
  for (auto _ : state) {
    int32_t len = 0;
    if (QuorEncryptMessageV21(card.handle, plain.data(), static_cast<int32_t>(plain.size()),
                              sealed.data(), &len) != 0)
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  SetLabel(state);
}

void BM_Compress(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  Bytes out(compressBound(plain.size()));
  for (auto _ : state) {
    uLongf len = out.size();
    if (compress(out.data(), &len, plain.data(), plain.size()) != Z_OK)
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state);
}

void BM_Open(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  Card& card = TheCard();
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  if (QuorEncryptMessageV21(card.handle, plain.data(), static_cast<int32_t>(plain.size()),
                            sealed.data(), &sealedLen) != 0)
    std::abort();
  Bytes out(plain.size());
  uint8_t token[16];
  for (auto _ : state) {
    int32_t cap = static_cast<int32_t>(out.size()), tokenLen = 0;
    if (QuorDecryptMessageV21(card.handle, sealed.data(), sealedLen, out.data(), &cap, token,
                              &tokenLen) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state);
}

void BM_Uncompress(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  Bytes z(compressBound(plain.size()));
  uLongf zLen = z.size();
  compress(z.data(), &zLen, plain.data(), plain.size());
  Bytes out(plain.size());
  for (auto _ : state) {
    uLongf len = out.size();
    if (uncompress(out.data(), &len, z.data(), zLen) != Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (int64_t size : {int64_t{1} << 10, int64_t{64} << 10, int64_t{16} << 20})
      b->Args({kind, size});
}

BENCHMARK(BM_Seal)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compress)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Open)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Uncompress)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

void BM_SealShortMessage(benchmark::State& state) {
  const Bytes plain = TextLike(100);
  char sealed[512];
  Card& card = TheCard();
  for (auto _ : state) {
    int32_t len = 0;
    if (QuorEncryptMessageV21(card.handle, plain.data(), 100, sealed, &len) != 0)
      state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.counters["seals/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SealShortMessage);

// Open from the card: marker absent, 808 bytes over the mailbox and six cache writes.
void BM_OpenFromCard(benchmark::State& state) {
  TheCard();
  for (auto _ : state) {
    char h[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(h) != 0) state.SkipWithError("open failed");
    QuorCloseCardV21(h);
  }
}
BENCHMARK(BM_OpenFromCard)->Unit(benchmark::kMillisecond);

// Open from the cache: marker present, three cache reads, no card transfer.
void BM_OpenFromCache(benchmark::State& state) {
  TheCard();
  if (MarkKeyCacheFilled() != 0) state.SkipWithError("cannot mark the cache");
  for (auto _ : state) {
    char h[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(h) != 0) state.SkipWithError("open failed");
    QuorCloseCardV21(h);
  }
}
BENCHMARK(BM_OpenFromCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
