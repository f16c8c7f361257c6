// Base64 encoding and decoding beside OpenSSL's EVP block functions (the same unbroken
// encoding, no line breaks) on the same data, on the codec's plain path (no vector unit), and
// beside a memory copy of the text.
// Throughput counts data bytes both ways.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/base64_simd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The seed is fixed, so each benchmark of one size works on the same bytes and their figures can
// be compared.
Bytes Random(size_t size) {
  std::mt19937 rng(3);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::string Text(const Bytes& data) {
  // Every started group of 3 bytes becomes 4 characters: 1024 bytes give (1024 + 2) / 3 = 342
  // groups, so 1368 characters.
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  int len = 0;
  Base64Encode(&text[0], &len, data.data(), static_cast<uint32_t>(data.size()));
  return text;
}

// Takes the data size, not the text size, so that encoders, decoders and the memory copy report
// rates on one scale.
void Count(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void Encode(benchmark::State& state, unsigned features) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  // Allocated once before the loop, which keeps the allocation out of the measured time.
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  for (auto _ : state) {
    int len = 0;
    Base64EncodeUsing(features, &text[0], &len, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(text.data());
    // Makes the compiler treat the output as read, so it cannot drop the stores of a result that
    // nothing uses.
    benchmark::ClobberMemory();
  }
  Count(state, data.size());
}

void Decode(benchmark::State& state, unsigned features) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  const std::string text = Text(data);
  Bytes out(data.size() + 3);
  for (auto _ : state) {
    int n = 0;
    if (Base64DecodeUsing(features, out.data(), &n, text.data(),
                          static_cast<uint32_t>(text.size())) != 0)
      state.SkipWithError("decode refused its own encoding");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Count(state, data.size());
}

// The mask `~0u` leaves every vector unit open to the codec, while 0 in the Plain variants holds
// it to the plain path.
void BM_Base64Encode(benchmark::State& s) { Encode(s, ~0u); }
void BM_Base64EncodePlain(benchmark::State& s) { Encode(s, 0); }
void BM_Base64Decode(benchmark::State& s) { Decode(s, ~0u); }
void BM_Base64DecodePlain(benchmark::State& s) { Decode(s, 0); }

void BM_OpenSslEncodeBlock(benchmark::State& state) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  // One character more than the text, because EVP_EncodeBlock ends its output with a NUL.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data.data(),
                    static_cast<int>(data.size()));
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  Count(state, data.size());
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  const Bytes data = Random(static_cast<size_t>(state.range(0)));
  const std::string text = Text(data);
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included: 1024 data bytes come
  // back from 1368 characters as 1026 bytes, 2 more than the data.
  Bytes out(data.size() + 3);
  for (auto _ : state) {
    // The returned length counts the padding's zero bytes too, so only a negative value means
    // failure and the length is not compared with the data size.
    if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) < 0)
      state.SkipWithError("OpenSSL refused the text");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Count(state, data.size());
}

// The floor of both directions: a memory copy of the text (the encoder's output, the
// decoder's input) for `range(0)` data bytes.
void BM_MemcpyText(benchmark::State& state) {
  const size_t size = 4 * ((static_cast<size_t>(state.range(0)) + 2) / 3);
  const std::string from(size, 'Q');
  std::string to(size, '\0');
  for (auto _ : state) {
    std::memcpy(&to[0], from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  // Counts the data bytes the text stands for, not the copied characters: for 1024 bytes, 1368 are
  // copied but 1024 counted.
  Count(state, static_cast<size_t>(state.range(0)));
}

BENCHMARK(BM_Base64Encode)->Arg(1024)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Base64EncodePlain)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_Base64Decode)->Arg(1024)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_MemcpyText)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Base64DecodePlain)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(1024)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
