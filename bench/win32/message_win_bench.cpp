// The Windows side of the speed figures, run under Wine (or Windows): a 100-byte seal and opens
// of 100 bytes and 16 MiB of text through the test variant of the DLL (loaded beside this program,
// the simulator's card behind it: run with QUOR_TESTBUS_CARD naming a card image), zlib's compress
// of the same bytes, and the toolkit's RSA public transform at this build's width (32-bit or
// x86-64) on the key of the Linux benchmark, with and without its kept Montgomery constants. Each
// figure is the median of QUOR_BENCH_REPS repetitions (default 7), printed as the Linux
// benchmarks print their medians:
//   NAME_median  TIME ns
// so that scripts/bench-ratios reads both alike. QUOR_BENCH_FILTER, when set, runs only the
// figures whose names contain it (one operation alone, for a profile).
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "bench/text_like.h"
#include "bench/win32/clock.h"
#include "crypto/rsa.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/vectors.h"
#include "tests/win32/dll_calls.h"

namespace {

// Whether the figure `name` is to be measured: QUOR_BENCH_FILTER unset, or part of the name.
bool Wanted(const char* name) {
  const char* filter = std::getenv("QUOR_BENCH_FILTER");
  return filter == nullptr || std::strstr(name, filter) != nullptr;
}

// Runs `body` in repetitions of at least 50 ms each and prints the median time of one call;
// nothing for a figure not wanted.
void Measure(const char* name, int reps, const std::function<bool()>& body) {
  if (!Wanted(name)) return;
  long iterations = 1;
  for (;;) {  // calibrate
    double start = Now();
    for (long i = 0; i < iterations; ++i)
      if (!body()) {
        std::fprintf(stderr, "%s failed\n", name);
        std::exit(1);
      }
    if (Now() - start >= 0.05) break;
    iterations *= 2;
  }
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    double start = Now();
    for (long i = 0; i < iterations; ++i) body();
    times.push_back((Now() - start) / static_cast<double>(iterations) * 1e9);
  }
  std::sort(times.begin(), times.end());
  std::printf("%s_median %12.1f ns %12.1f ns %8d\n", name, times[times.size() / 2],
              times[times.size() / 2], reps);
  std::fflush(stdout);
}

using SealFn = int32_t(__stdcall*)(const char*, const uint8_t*, int32_t, char*, int32_t*);
using OpenFn = int32_t(__stdcall*)(char*);
using DecryptFn = int32_t(__stdcall*)(const char*, const char*, int32_t, uint8_t*, int32_t*,
                                      uint8_t*, int32_t*);

}  // namespace

int main() {
  const char* repsText = std::getenv("QUOR_BENCH_REPS");
  const int reps = repsText != nullptr && std::atoi(repsText) > 0 ? std::atoi(repsText) : 7;

  HMODULE dll = LoadDllBesideProgram();
  if (dll == nullptr) {
    std::fprintf(stderr, "message_win_bench: cannot load the DLL (error %lu)\n", GetLastError());
    return 1;
  }
  auto open = reinterpret_cast<OpenFn>(reinterpret_cast<void (*)()>(DllByOrdinal(dll, 1)));
  auto seal = reinterpret_cast<SealFn>(reinterpret_cast<void (*)()>(DllByOrdinal(dll, 3)));
  char handle[9] = {};
  if (open(handle) != 0) {
    std::fprintf(stderr, "message_win_bench: no card (set QUOR_TESTBUS_CARD to a card image)\n");
    return 1;
  }

  const std::vector<uint8_t> plain = TextLike(100);
  char sealed[512];
  Measure("BM_SealShortMessage", reps, [&] {
    int32_t len = 0;
    return seal(handle, plain.data(), 100, sealed, &len) == 0;
  });
  auto decrypt = reinterpret_cast<DecryptFn>(reinterpret_cast<void (*)()>(DllByOrdinal(dll, 4)));
  // Opens of 100 bytes and of 16 MiB of text, as the Linux benchmark opens them.
  for (const size_t size : {size_t{100}, size_t{16} << 20}) {
    const char* name = size == 100 ? "BM_OpenShortMessage" : "BM_Open/0/16777216";
    if (!Wanted(name)) continue;  // nor its text sealed
    const std::vector<uint8_t> text = TextLike(size);
    std::vector<char> box(QUOR_SEALED_CAPACITY(size));
    int32_t boxLen = 0;
    if (seal(handle, text.data(), static_cast<int32_t>(size), box.data(), &boxLen) != 0) {
      std::fprintf(stderr, "message_win_bench: the seal of %lu bytes failed\n",
                   static_cast<unsigned long>(size));
      return 1;
    }
    std::vector<uint8_t> out(size);
    uint8_t token[16];
    Measure(name, reps, [&] {
      int32_t cap = static_cast<int32_t>(size), tokenLen = 0;
      return decrypt(handle, box.data(), boxLen, out.data(), &cap, token, &tokenLen) == 0;
    });
  }
  std::vector<uint8_t> z(compressBound(100));
  Measure("BM_Compress100", reps, [&] {
    uLongf len = static_cast<uLongf>(z.size());
    return compress(z.data(), &len, plain.data(), 100) == Z_OK;
  });

  RsaPublicKey key{};
  for (const auto& r : vectors::Load("rsa.txt")) {
    if (r.GetOr("kind", "") != "key" || r.Get("name") != "k1") continue;
    std::vector<uint8_t> pub = vectors::Hex(r.Get("public"));
    std::memcpy(&key, pub.data(), sizeof key);
  }
  // The input of the Linux benchmark: a 128-byte value just below n.
  uint8_t input[128];
  std::memcpy(input, key.modulus, 128);
  input[0] = static_cast<uint8_t>(input[0] - 1);
  for (size_t i = 1; i < 128; ++i) input[i] = static_cast<uint8_t>(i * 37);
  uint8_t out[128];
  Measure("BM_RsaPublicTransform", reps, [&] {
    uint32_t outLen = 0;
    return RsaPublicTransform(out, &outLen, input, 128, &key) == 0;
  });
  RsaPublicPrepared prepared;
  RsaPreparePublicKey(&prepared, &key);
  Measure("BM_RsaPublicKept", reps, [&] {
    uint32_t outLen = 0;
    return RsaPublicTransformPrepared(out, &outLen, input, 128, &key, &prepared) == 0;
  });
  return 0;
}
