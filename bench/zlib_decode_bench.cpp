// The zlib decoder of opening alone, beside libdeflate's zlib_decompress and zlib's uncompress,
// on the streams sealing makes (zlib's compress) of text-like data from 100 bytes to 16 MiB, and
// on the shortest stream of all: one empty fixed-code block.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "bench/text_like.h"
#include "quorcryptapiv21/zlib_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stream {
  Bytes z;
  size_t plainSize;
};

// range(0) bytes of text compressed as a seal compresses them; 0 is the empty fixed block.
Stream Make(int64_t size) {
  if (size == 0) return {{0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, 0};
  const Bytes plain = TextLike(static_cast<size_t>(size));
  Bytes z(compressBound(plain.size()));
  uLongf zLen = z.size();
  if (compress(z.data(), &zLen, plain.data(), plain.size()) != Z_OK) std::abort();
  z.resize(zLen);
  return {z, plain.size()};
}

void Count(benchmark::State& state, const Stream& s) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s.plainSize));
}

void BM_ZlibDecode(benchmark::State& state) {
  const Stream s = Make(state.range(0));
  Bytes out(s.plainSize + 1);
  for (auto _ : state) {
    size_t produced = 0;
    if (ZlibDecode(out.data(), s.plainSize, &produced, s.z.data(), s.z.size()) !=
        ZlibDecodeResult::Ok)
      state.SkipWithError("the decoder refused the stream");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, s);
}

// The plain symbol loop alone, on processors where ZlibDecode takes a vector form.
void BM_ZlibDecodePlain(benchmark::State& state) {
  const Stream s = Make(state.range(0));
  Bytes out(s.plainSize + 1);
  for (auto _ : state) {
    size_t produced = 0;
    if (ZlibDecodeUsing(0, out.data(), s.plainSize, &produced, s.z.data(), s.z.size()) !=
        ZlibDecodeResult::Ok)
      state.SkipWithError("the decoder refused the stream");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, s);
}

void BM_LibdeflateZlibDecompress(benchmark::State& state) {
  const Stream s = Make(state.range(0));
  Bytes out(s.plainSize + 1);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t produced = 0;
    if (libdeflate_zlib_decompress(d, s.z.data(), s.z.size(), out.data(), s.plainSize, &produced) !=
        LIBDEFLATE_SUCCESS)
      state.SkipWithError("libdeflate refused the stream");
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  Count(state, s);
}

void BM_UncompressStream(benchmark::State& state) {
  const Stream s = Make(state.range(0));
  Bytes out(s.plainSize + 1);
  for (auto _ : state) {
    uLongf len = static_cast<uLongf>(out.size());
    if (uncompress(out.data(), &len, s.z.data(), s.z.size()) != Z_OK)
      state.SkipWithError("zlib refused the stream");
    benchmark::DoNotOptimize(out.data());
  }
  Count(state, s);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {int64_t{0}, int64_t{100}, int64_t{1} << 10, int64_t{64} << 10,
                       int64_t{1} << 20, int64_t{16} << 20})
    b->Arg(size);
}

BENCHMARK(BM_ZlibDecode)->Apply(Sizes);
BENCHMARK(BM_ZlibDecodePlain)->Apply(Sizes);
BENCHMARK(BM_LibdeflateZlibDecompress)->Apply(Sizes);
BENCHMARK(BM_UncompressStream)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
