// Streamed sealing and opening (raw and text pieces) beside the whole-message functions, on the
// same data: bytes of plaintext per second. The streamed format does not compress, so text-like
// data shows zlib's share of the whole-message cost and random data the cipher's.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/message_data.h"
#include "cardapi/stream.h"
#include "tests/ipc_names.h"

namespace {

// Times sealing and opening of one plaintext through the piecewise calls and through the
// single-call functions. SealPieces drives the first, next and last calls; BM_StreamSeal times it,
// while BM_StreamOpen runs it once to collect pieces and then times opening them. All benchmarks
// share the plaintext cache and the one card handle. This object is at namespace scope, so it is
// constructed before main and hence before the first TheCard() opens the card.
IsolatedIpcNames g_names("stream-bench");

// The reference points into the vector behind Data, which may move its entries when a new kind or
// size is added. Each benchmark therefore calls this once and makes no other Data call while using
// the result.
const Bytes& Plain(benchmark::State& state) {
  return Data(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
}

// Call it after the timing loop, when the iteration count is final: 10 iterations over 65,536
// bytes report 655,360 bytes. It counts plaintext, not sealed size, so the forms compare directly.
void SetLabel(benchmark::State& state, const char* form = "") {
  state.SetLabel(std::string(state.range(0) == 0 ? "text-like" : "random") + form);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

// Seals `plain` in pieces of the largest size; each call's output is handed to `sink`.
template <typename Sink>
bool SealPieces(const char* handle, const Bytes& plain, bool text, Sink sink) {
  // One buffer serves both forms and is reused by every call, so it is sized for text output.
  std::vector<uint8_t> out(StreamSealTextMax);
  char* chars = reinterpret_cast<char*>(out.data());
  size_t at = 0;
  for (int call = 0;; ++call) {
    const size_t left = plain.size() - at;
    // A stream has at least a first and a last call, hence call > 0. If the maximum were 1000,
    // 2500 bytes would go as 1000, 1000 and 500, 2000 as two pieces, and 1000 as a full first
    // piece followed by an empty last one.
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
    // The sink sees the shared buffer, which the next call overwrites, so a sink that keeps the
    // piece must copy it.
    sink(out.data(), len);
    at += static_cast<size_t>(n);
    if (last) return true;
  }
}

void BM_StreamSeal(benchmark::State& state) {
  const Bytes& plain = Plain(state);
  const bool text = state.range(2) != 0;
  // Fetched before the loop, because the first use in the process opens the card and that must not
  // be timed.
  Card& card = TheCard();
  for (auto _ : state) {
    if (!SealPieces(card.handle, plain, text,
                    [](const uint8_t* p, int32_t) { benchmark::DoNotOptimize(p); }))
      state.SkipWithError("seal failed");
  }
  SetLabel(state, text ? ", text pieces" : ", raw pieces");
}

void BM_StreamOpen(benchmark::State& state) {
  const Bytes& plain = Plain(state);
  const bool text = state.range(2) != 0;
  Card& card = TheCard();
  // The pieces as the sealing calls produced them.
  std::vector<std::vector<uint8_t>> pieces;
  // Sealing is done once, untimed. Each piece is copied with its exact length, since the opening
  // calls need the same boundaries.
  if (!SealPieces(card.handle, plain, text,
                  [&](const uint8_t* p, int32_t n) { pieces.emplace_back(p, p + n); }))
    std::abort();
  // Every piece is opened into the same buffer, so the plaintext is neither joined nor compared
  // with the original.
  std::vector<uint8_t> out(StreamOpenTextMax);
  uint8_t token[StreamTokenSize];
  for (auto _ : state) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto& piece = pieces[i];
      const int32_t n = static_cast<int32_t>(piece.size());
      const char* chars = reinterpret_cast<const char*>(piece.data());
      int32_t len = 0, tokenLen = 0, rc;
      // The position picks the call: of three pieces, 0 is first, 1 is next and 2 is last.
      // SealPieces yields at least two, so no piece has to be both first and last. Only the first
      // call returns the token.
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

void BM_WholeSeal(benchmark::State& state) {
  const Bytes& plain = Plain(state);
  // Allocated once at the macro's capacity for this plaintext size, so the loop times no
  // allocation here.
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

void BM_WholeOpen(benchmark::State& state) {
  const Bytes& plain = Plain(state);
  Card& card = TheCard();
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  if (QuorEncryptMessageV21(card.handle, plain.data(), static_cast<int32_t>(plain.size()),
                            sealed.data(), &sealedLen) != 0)
    std::abort();
  Bytes out(plain.size());
  uint8_t token[16];
  for (auto _ : state) {
    // Passed in as the capacity of out and handed over by pointer, so it is set afresh for each
    // call.
    int32_t cap = static_cast<int32_t>(out.size()), tokenLen = 0;
    if (QuorDecryptMessageV21(card.handle, sealed.data(), sealedLen, out.data(), &cap, token,
                              &tokenLen) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetLabel(state);
}

// Arguments: data kind (0 text-like, 1 random), size, and for the streamed forms text (1) or
// raw (0).
void StreamSizes(benchmark::internal::Benchmark* b) {
  // Sizes are 65,536 and 16,777,216 bytes, giving 2 * 2 * 2 = 8 runs. The order in Args must match
  // the range(0), range(1) and range(2) reads above.
  for (int kind : {0, 1})
    for (int64_t size : {int64_t{64} << 10, int64_t{16} << 20})
      for (int text : {0, 1}) b->Args({kind, size, text});
}
// Four runs with no third argument, so the whole-message benchmarks and SetLabel must not read
// range(2).
void WholeSizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (int64_t size : {int64_t{64} << 10, int64_t{16} << 20}) b->Args({kind, size});
}

BENCHMARK(BM_StreamSeal)->Apply(StreamSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeSeal)->Apply(WholeSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOpen)->Apply(StreamSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeOpen)->Apply(WholeSizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
