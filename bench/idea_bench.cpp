// IDEA-CBC enciphering and deciphering beside Botan's and libgcrypt's IDEA-CBC on the same
// buffer, deciphering on the plain path too (no vector unit), and CFB-64. Compare the Idea*,
// Botan* and Gcrypt* benchmarks of one size.
#include <benchmark/benchmark.h>
#include <botan/cipher_mode.h>
#include <gcrypt.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu_features.h"
#include "crypto/idea.h"
#include "crypto/idea_simd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The seed names the data set: the CBC benchmarks all use 1 and so start from the same input, CFB
// uses 2, and the key has its own.
Bytes Random(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One 128-bit key for all three libraries, made on first use. Later calls return the same bytes.
const Bytes& Key() {
  static const Bytes key = Random(16, 0x1dea);
  return key;
}

// Libgcrypt wants its version check before other calls and the finished mark before normal use.
// The static initializer runs this sequence once, however many benchmarks call the function.
void InitGcrypt() {
  static const bool ok = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  // A library that can't be initialized ends the whole program, whereas a missing cipher merely
  // skips its benchmark.
  if (!ok) std::abort();
}

// features: the vector units the code may use (~0u: all this processor has, 0: none).
void IdeaCbc(benchmark::State& state, int encrypt, unsigned features = ~0u) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes in = Random(size, 1);
  Bytes out(size);
  IdeaSchedule enc, dec;
  // The order matters, since the inverted schedule is derived from the expanded one. Both are
  // built before the loop, so key setup isn't part of the CBC figures.
  IdeaExpandKey(Key().data(), &enc);
  IdeaInvertSchedule(&enc, &dec);
  // Set to zero once and not again between iterations. The libgcrypt and Botan runs likewise set a
  // zero IV once before their loops.
  uint8_t chain[8] = {};
  for (auto _ : state) {
    IdeaChainCbcUsing(features, in.data(), out.data(), static_cast<int32_t>(size),
                      encrypt ? &enc : &dec, chain, encrypt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void GcryptCbc(benchmark::State& state, int encrypt) {
  InitGcrypt();
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes in = Random(size, 1);
  Bytes out(size);
  gcry_cipher_hd_t h;
  // The key is set only if the open succeeded, because || stops at the first failure and h is not
  // valid before that.
  if (gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) != 0 ||
      gcry_cipher_setkey(h, Key().data(), 16) != 0) {
    state.SkipWithError("libgcrypt has no IDEA");
    return;
  }
  const uint8_t iv[8] = {};
  gcry_cipher_setiv(h, iv, 8);
  for (auto _ : state) {
    gcry_error_t e = encrypt ? gcry_cipher_encrypt(h, out.data(), size, in.data(), size)
                             : gcry_cipher_decrypt(h, out.data(), size, in.data(), size);
    if (e != 0) state.SkipWithError("libgcrypt failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Botan's IDEA-CBC, which deciphers with SSE2 where the processor has it; in place, as its
// interface works.
void BotanCbc(benchmark::State& state, int encrypt) {
  const size_t size = static_cast<size_t>(state.range(0));
  Bytes buf = Random(size, 1);
  // Returns null when the Botan build lacks the cipher. With NoPadding the length must be a whole
  // number of 8-byte blocks: 1024 bytes are 128.
  auto mode = Botan::Cipher_Mode::create("IDEA/CBC/NoPadding",
                                         encrypt ? Botan::ENCRYPTION : Botan::DECRYPTION);
  if (!mode) {
    state.SkipWithError("Botan has no IDEA-CBC");
    return;
  }
  // The key must be set before start, and start must supply the IV before process may run.
  mode->set_key(Key().data(), Key().size());
  const uint8_t iv[8] = {};
  mode->start(iv, sizeof iv);
  for (auto _ : state) {
    // Each iteration's output is the next one's input, so only the first pass sees the original
    // data. Without padding the size stays the same, so every pass handles equally many bytes.
    mode->process(buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void IdeaCfb(benchmark::State& state, int encrypt) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes in = Random(size, 2);
  Bytes out(size);
  // One schedule is enough for both directions: CFB runs the block cipher forwards to make its key
  // stream even when deciphering, so nothing is inverted here.
  IdeaSchedule enc;
  IdeaExpandKey(Key().data(), &enc);
  // Chain and position live outside the loop and are handed to every call, so the iterations are
  // not restarted from a zero chain.
  uint8_t chain[8] = {};
  int position = 0;
  for (auto _ : state) {
    IdeaChainCfb64(in.data(), out.data(), static_cast<int32_t>(size), &enc, chain, &position,
                   encrypt);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// BENCHMARK needs functions that take nothing but the state, so these wrappers fix the direction,
// 1 to encipher and 0 to decipher, and where needed the vector units.
void BM_IdeaCbcEncipher(benchmark::State& s) { IdeaCbc(s, 1); }
void BM_GcryptCbcEncipher(benchmark::State& s) { GcryptCbc(s, 1); }
void BM_IdeaCbcDecipher(benchmark::State& s) { IdeaCbc(s, 0); }
void BM_GcryptCbcDecipher(benchmark::State& s) { GcryptCbc(s, 0); }
void BM_IdeaCbcDecipherPlain(benchmark::State& s) { IdeaCbc(s, 0, 0); }
// Deciphering with the vector units up to AVX2: the widest form before AVX-512BW.
void BM_IdeaCbcDecipherAvx2(benchmark::State& s) { IdeaCbc(s, 0, CpuAvx2 | CpuSse2); }
void BM_BotanCbcEncipher(benchmark::State& s) { BotanCbc(s, 1); }
void BM_BotanCbcDecipher(benchmark::State& s) { BotanCbc(s, 0); }
void BM_IdeaCfb64Encipher(benchmark::State& s) { IdeaCfb(s, 1); }
void BM_IdeaCfb64Decipher(benchmark::State& s) { IdeaCfb(s, 0); }

// Times the key setup that the CBC benchmarks leave out. Key() is called inside the loop, but
// after its first call it only returns the stored key.
void BM_IdeaExpandAndInvert(benchmark::State& state) {
  IdeaSchedule enc, dec;
  for (auto _ : state) {
    IdeaExpandKey(Key().data(), &enc);
    IdeaInvertSchedule(&enc, &dec);
    benchmark::DoNotOptimize(&dec);
  }
}

// The IDEA work of a short open: the key expanded and inverted, then `range(0)` bytes deciphered
// (96: the 12 blocks of a 100-byte text-like message). Each message's key takes a byte of the
// plaintext before it, so that the figure is the time one message waits for its schedules and
// blocks, not the throughput of messages that overlap in the processor.
void BM_IdeaShortOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Bytes in = Random(size, 4);
  Bytes out(size), key = Key();
  for (auto _ : state) {
    IdeaSchedule enc, dec;
    uint8_t chain[8] = {};
    IdeaExpandKey(key.data(), &enc);
    IdeaInvertSchedule(&enc, &dec);
    IdeaChainCbc(in.data(), out.data(), static_cast<int32_t>(size), &dec, chain, 0);
    key[0] ^= out[size - 1];
    benchmark::DoNotOptimize(key.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_IdeaShortOpen)->Arg(96)->Arg(136);
BENCHMARK(BM_IdeaCbcEncipher)->Arg(1024)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_GcryptCbcEncipher)->Arg(1024)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_IdeaCbcDecipher)->Arg(1024)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_IdeaCbcDecipherAvx2)->Arg(4 << 20);
BENCHMARK(BM_GcryptCbcDecipher)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_IdeaCbcDecipherPlain)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_BotanCbcEncipher)->Arg(1024)->Arg(64 << 10);
BENCHMARK(BM_BotanCbcDecipher)->Arg(1024)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_IdeaCfb64Encipher)->Arg(64 << 10);
BENCHMARK(BM_IdeaCfb64Decipher)->Arg(64 << 10);
BENCHMARK(BM_IdeaExpandAndInvert);

}  // namespace

BENCHMARK_MAIN();
