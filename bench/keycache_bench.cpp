// Key cache accesses per second. Every access opens the region (kept per process), maps and
// unmaps its view and takes and gives back the lock, so the figures are mostly system calls.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cardapi/keycache.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("keycache-bench");

// Offsets and lengths of the three items of key set 2.
void Items(benchmark::internal::Benchmark* b) {
  b->Args({404, 128})->Args({532, 16})->Args({548, 260});
}

void BM_ReadKeyCache(benchmark::State& state) {
  const int32_t offset = static_cast<int32_t>(state.range(0));
  const int32_t count = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> item(static_cast<size_t>(count));
  for (auto _ : state) {
    if (ReadKeyCache(item.data(), offset, count) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(item.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadKeyCache)->Apply(Items);

void BM_WriteKeyCache(benchmark::State& state) {
  const int32_t offset = static_cast<int32_t>(state.range(0));
  const int32_t count = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> item(static_cast<size_t>(count), 0x3C);
  for (auto _ : state) {
    if (WriteKeyCache(item.data(), offset, count) != 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * count);
}
BENCHMARK(BM_WriteKeyCache)->Apply(Items);

void BM_TestCacheMarker(benchmark::State& state) {
  if (MarkKeyCacheFilled() != 0) state.SkipWithError("marking failed");
  for (auto _ : state) benchmark::DoNotOptimize(TestCacheMarker());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestCacheMarker);

// The marker-present open path reads one marker and three items: what an open spends in the
// cache.
void BM_LoadKeySetAccesses(benchmark::State& state) {
  uint8_t signedToken[128], messageKey[16], tokenKey[260];
  for (auto _ : state) {
    benchmark::DoNotOptimize(TestCacheMarker());
    benchmark::DoNotOptimize(ReadKeyCache(signedToken, 404, 128));
    benchmark::DoNotOptimize(ReadKeyCache(messageKey, 532, 16));
    benchmark::DoNotOptimize(ReadKeyCache(tokenKey, 548, 260));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadKeySetAccesses);

}  // namespace

BENCHMARK_MAIN();
