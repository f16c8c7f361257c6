// Sealing and opening throughput beside zlib alone on the same data (the floor of the format),
// streamed sealing and opening in pieces (raw and text) on the same data, seals per second of a
// short message, a short open beside zlib and libsodium, and the cost of an open from the card
// and from the cache. The streamed format
// does not compress: text-like data shows zlib's share of the whole-message cost, random data
// the cipher's.

#include <benchmark/benchmark.h>
#if QUOR_BENCH_SODIUM
#include <sodium.h>
#endif
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/text_like.h"
#include "cardapi/keycache.h"
#include "cardapi/stream.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t size) {
  std::mt19937 rng(99);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

const Bytes& Data(int kind, size_t size) {
  static std::vector<std::pair<std::pair<int, size_t>, Bytes>> cache;
  for (auto& e : cache)
    if (e.first == std::make_pair(kind, size)) return e.second;
  cache.push_back({{kind, size}, kind == 0 ? TextLike(size) : Random(size)});
  return cache.back().second;
}

IsolatedIpcNames g_names("message-bench");

struct Card {
  TestBus bus;
  char handle[QUOR_HANDLE_SIZE] = {};
  Card() {
    Bytes image = vectors::ReadFile(vectors::Path("sealed/card.bin"));
    std::memcpy(bus.Memory(), image.data(), image.size());
    if (QuorOpenCardV21(handle) != 0) std::abort();
  }
};
Card& TheCard() {
  static Card* card = new Card;
  return *card;
}

void SetLabel(benchmark::State& state, const char* form = "") {
  state.SetLabel(std::string(state.range(0) == 0 ? "text-like" : "random") + form);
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

// zlib's compress of `plain` alone, the floor of a seal.
void CompressLoop(benchmark::State& state, const Bytes& plain) {
  Bytes out(compressBound(plain.size()));
  for (auto _ : state) {
    uLongf len = out.size();
    if (compress(out.data(), &len, plain.data(), plain.size()) != Z_OK)
      state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Compress(benchmark::State& state) {
  CompressLoop(state, Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))));
  SetLabel(state);
}

// The process's minor page faults so far.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// With the page faults per call beside the time: a large open's own working buffer is most of
// them when the heap maps it afresh at every call (scripts/bench-ratios runs it so too, with the
// heap's mmap threshold fixed).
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
  const long faults = MinorFaults();
  for (auto _ : state) {
    int32_t cap = static_cast<int32_t>(out.size()), tokenLen = 0;
    if (QuorDecryptMessageV21(card.handle, sealed.data(), sealedLen, out.data(), &cap, token,
                              &tokenLen) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faults/call"] = static_cast<double>(MinorFaults() - faults) /
                                  static_cast<double>(state.iterations() ? state.iterations() : 1);
  SetLabel(state);
}

// zlib's uncompress of zlib's compress of `plain`, over and over.
void UncompressLoop(benchmark::State& state, const Bytes& plain) {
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
}

void BM_Uncompress(benchmark::State& state) {
  UncompressLoop(state,
                 Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1))));
  SetLabel(state);
}

// Seals `plain` in pieces of the largest size; each call's output is handed to `sink`.
template <typename Sink>
bool SealPieces(const char* handle, const Bytes& plain, bool text, Sink sink) {
  std::vector<uint8_t> out(StreamSealTextMax);
  char* chars = reinterpret_cast<char*>(out.data());
  size_t at = 0;
  for (int call = 0;; ++call) {
    const size_t left = plain.size() - at;
    const bool last = call > 0 && left <= static_cast<size_t>(StreamSealPieceMax);
    const int32_t n = static_cast<int32_t>(left < StreamSealPieceMax ? left : StreamSealPieceMax);
    int32_t len = 0, rc;
    const uint8_t* p = plain.data() + at;
    if (call == 0) {
      rc = text ? SealFirstPiece(handle, p, n, chars, &len)
                : SealFirstPieceRaw(handle, p, n, out.data(), &len);
    } else if (!last) {
      rc = text ? SealNextPiece(handle, p, n, chars, &len)
                : SealNextPieceRaw(handle, p, n, out.data(), &len);
    } else {
      rc = text ? SealLastPiece(handle, p, n, chars, &len)
                : SealLastPieceRaw(handle, p, n, out.data(), &len);
    }
    if (rc != 0) return false;
    sink(out.data(), len);
    at += static_cast<size_t>(n);
    if (last) return true;
  }
}

void BM_StreamSeal(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const bool text = state.range(2) != 0;
  Card& card = TheCard();
  for (auto _ : state) {
    if (!SealPieces(card.handle, plain, text,
                    [](const uint8_t* p, int32_t) { benchmark::DoNotOptimize(p); }))
      state.SkipWithError("seal failed");
  }
  SetLabel(state, text ? ", text pieces" : ", raw pieces");
}

void BM_StreamOpen(benchmark::State& state) {
  const Bytes& plain = Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  const bool text = state.range(2) != 0;
  Card& card = TheCard();
  // The pieces as the sealing calls produced them.
  std::vector<std::vector<uint8_t>> pieces;
  if (!SealPieces(card.handle, plain, text,
                  [&](const uint8_t* p, int32_t n) { pieces.emplace_back(p, p + n); }))
    std::abort();
  std::vector<uint8_t> out(StreamOpenTextMax);
  uint8_t token[MessageTokenSize];
  for (auto _ : state) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto& piece = pieces[i];
      const int32_t n = static_cast<int32_t>(piece.size());
      const char* chars = reinterpret_cast<const char*>(piece.data());
      int32_t len = 0, tokenLen = 0, rc;
      if (i == 0) {
        rc = text ? OpenFirstPiece(card.handle, chars, n, out.data(), &len, token, &tokenLen)
                  : OpenFirstPieceRaw(card.handle, piece.data(), n, out.data(), &len, token,
                                      &tokenLen);
      } else if (i + 1 < pieces.size()) {
        rc = text ? OpenNextPiece(card.handle, chars, n, out.data(), &len)
                  : OpenNextPieceRaw(card.handle, piece.data(), n, out.data(), &len);
      } else {
        rc = text ? OpenLastPiece(card.handle, chars, n, out.data(), &len)
                  : OpenLastPieceRaw(card.handle, piece.data(), n, out.data(), &len);
      }
      if (rc != 0) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetLabel(state, text ? ", text pieces" : ", raw pieces");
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

// The same sizes, in pieces: third argument 0 for raw pieces, 1 for text pieces.
void StreamSizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (int64_t size : {int64_t{1} << 10, int64_t{64} << 10, int64_t{16} << 20})
      for (int text : {0, 1}) b->Args({kind, size, text});
}
BENCHMARK(BM_StreamSeal)->Apply(StreamSizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamOpen)->Apply(StreamSizes)->Unit(benchmark::kMicrosecond);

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

// The floor of a short seal: zlib's compress of the same 100 bytes alone.
// With a warm heap: the allocator serves compress()'s 256 KiB from memory it already has, as it
// does in a process that has handled larger blocks (glibc maps blocks of that size afresh, and
// unmaps them on release, until a larger mapped block has been released), so the figure is
// zlib's work rather than the system's page faults.
void BM_Compress100(benchmark::State& state) {
  void* large = std::malloc(4 << 20);
  benchmark::DoNotOptimize(large);
  std::free(large);
  CompressLoop(state, TextLike(100));
}
BENCHMARK(BM_Compress100);

// A 100-byte open through the API, beside its peers: zlib's uncompress of the same stream and
// an authenticated secret-key box of the same size opened by libsodium (the same kind of work:
// deciphering and checking a message under a shared key).
void BM_OpenShortMessage(benchmark::State& state) {
  const Bytes plain = TextLike(100);
  Card& card = TheCard();
  char sealed[512];
  int32_t sealedLen = 0;
  if (QuorEncryptMessageV21(card.handle, plain.data(), 100, sealed, &sealedLen) != 0) std::abort();
  uint8_t out[100], token[16];
  for (auto _ : state) {
    int32_t cap = 100, tokenLen = 0;
    if (QuorDecryptMessageV21(card.handle, sealed, sealedLen, out, &cap, token, &tokenLen) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenShortMessage);

void BM_Uncompress100(benchmark::State& state) { UncompressLoop(state, TextLike(100)); }
BENCHMARK(BM_Uncompress100);

#if QUOR_BENCH_SODIUM
// crypto_secretbox_open_easy of a box of range(0) text-like bytes.
void BM_SecretboxOpen(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not start");
    return;
  }
  const Bytes& plain = Data(0, static_cast<size_t>(state.range(0)));
  uint8_t key[crypto_secretbox_KEYBYTES], nonce[crypto_secretbox_NONCEBYTES];
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  Bytes box(plain.size() + crypto_secretbox_MACBYTES), out(plain.size());
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), nonce, key);
  for (auto _ : state) {
    if (crypto_secretbox_open_easy(out.data(), box.data(), box.size(), nonce, key) != 0)
      state.SkipWithError("the box did not open");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SecretboxOpen)->Arg(100)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
#endif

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
