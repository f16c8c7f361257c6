// Key cache accesses per second, on the cache that a simulated card's driver service keeps. A
// read looks whether the cache connection is still open (one poll) and copies; a write takes and
// gives back the service's write lock as well (two requests on the connection).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cardapi/keycache.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// The card whose service keeps the cache; it ends with the program.
struct Card {
  TempDir dir;
  std::unique_ptr<Daemon> daemon;
  Card() {
    const std::string image = dir.path() + "/card.img";
    if (RunKvtcard({"issue", "--group", dir.path() + "/g.keys", "--out", image}).status != 0) {
      return;
    }
    daemon.reset(new Daemon(image, dir.path() + "/card.sock"));
    if (daemon->Start()) setenv("KVTDEV_SOCKET", (dir.path() + "/card.sock").c_str(), 1);
  }
};
Card g_card;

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
