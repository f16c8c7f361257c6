// DES-CBC and triple-DES-CBC encryption throughput beside OpenSSL and nettle on the same
// 64 KiB message, DESX beside them for scale, and the cost of a key start.

// Single DES lives in OpenSSL's legacy provider, which may be absent; its low-level DES API works
// without providers but is marked deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/des.h"

namespace {

// Times DES, DESX and triple-DES in CBC mode beside OpenSSL and nettle, all on one shared fixture
// of random input, key and IV. Each CBC benchmark sets up its key before the loop, and each
// iteration begins with a Rewind call or a fresh IV and then processes the whole buffer, so key
// setup stays out of those figures. BM_DesCbcStart times that setup by itself and reports no byte
// rate. The output buffer is shared too, so the benchmarks must run one after another, not on
// several threads. The size is 65536 bytes, or 8192 whole blocks, so no padding is needed.
constexpr size_t kSize = 1 << 16;

// The key holds 24 bytes for triple DES; the single-DES calls of OpenSSL and nettle read just its
// first 8. The bytes come from one generator in the order input, key, IV, so changing that order
// or the buffer size changes the key.
struct Fixture {
  std::vector<uint8_t> in, out;
  uint8_t key[24], iv[8];
  Fixture() : in(kSize), out(kSize) {
    std::mt19937 rng(11);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : iv) b = static_cast<uint8_t>(rng());
  }
};

// Built on the first call and kept for the whole run. Benchmarks call it before their loop, so
// filling the buffers isn't timed.
Fixture& Data() {
  static Fixture f;
  return f;
}

void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_DesCbc(benchmark::State& state) {
  Fixture& f = Data();
  DesCbcContext ctx;
  DesCbcStart(&ctx, f.key, f.iv, 1);
  for (auto _ : state) {
    DesCbcRewind(&ctx);
    DesCbcProcess(&ctx, f.out.data(), f.in.data(), kSize);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_DesCbcDecrypt(benchmark::State& state) {
  Fixture& f = Data();
  DesCbcContext ctx;
  // The last argument 0 selects decryption. The input is the same random data, not real
  // ciphertext: without padding, any whole number of blocks can be decrypted.
  DesCbcStart(&ctx, f.key, f.iv, 0);
  for (auto _ : state) {
    DesCbcRewind(&ctx);
    DesCbcProcess(&ctx, f.out.data(), f.in.data(), kSize);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_DesxCbc(benchmark::State& state) {
  Fixture& f = Data();
  DesxCbcContext ctx;
  DesxCbcStart(&ctx, f.key, f.iv, 1);
  for (auto _ : state) {
    DesxCbcRewind(&ctx);
    DesxCbcProcess(&ctx, f.out.data(), f.in.data(), kSize);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_Des3Cbc(benchmark::State& state) {
  Fixture& f = Data();
  Des3CbcContext ctx;
  Des3CbcStart(&ctx, f.key, f.iv, 1);
  for (auto _ : state) {
    Des3CbcRewind(&ctx);
    Des3CbcProcess(&ctx, f.out.data(), f.in.data(), kSize);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

// Triple DES through EVP (default provider).
void BM_OpensslDes3Cbc(benchmark::State& state) {
  Fixture& f = Data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // This call also expands the key, once for the whole benchmark. It fails when no loaded provider
  // offers the cipher, and the context is then freed before the early return.
  if (EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, f.key, f.iv) != 1) {
    state.SkipWithError("EVP DES-EDE3-CBC unavailable");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int outLen = 0;
  for (auto _ : state) {
    // Null cipher and key keep the ones already set, so only the IV is reset and the key isn't
    // expanded again.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, f.iv);
    // A whole number of blocks goes in, so the update writes all 65536 bytes itself and no final
    // call is needed.
    EVP_EncryptUpdate(ctx, f.out.data(), &outLen, f.in.data(), static_cast<int>(kSize));
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  Bytes(state);
}

// Single DES through the low-level API.
void OpensslDesCbc(benchmark::State& state, int enc) {
  Fixture& f = Data();
  DES_key_schedule ks;
  // The unchecked form takes the random key as it is, where a checked one would refuse wrong
  // parity bits. One schedule serves both directions; enc decides the order in which the round
  // keys are used.
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(f.key), &ks);
  DES_cblock iv;
  for (auto _ : state) {
    // DES_ncbc_encrypt writes the last chaining block back into iv. Working on a copy keeps the
    // fixture's IV intact and gives every pass the same start.
    std::copy(f.iv, f.iv + 8, iv);
    DES_ncbc_encrypt(f.in.data(), f.out.data(), static_cast<long>(kSize), &ks, &iv, enc);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_OpensslDesCbc(benchmark::State& state) { OpensslDesCbc(state, DES_ENCRYPT); }
void BM_OpensslDesCbcDecrypt(benchmark::State& state) { OpensslDesCbc(state, DES_DECRYPT); }

// Nettle's cbc_encrypt calls its cipher with an untyped context pointer. This wrapper has exactly
// that signature, which avoids calling des_encrypt through a cast function pointer of another
// type.
void NettleDesEncrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des_encrypt(static_cast<const des_ctx*>(c), n, d, s);
}
void NettleDes3Encrypt(const void* c, size_t n, uint8_t* d, const uint8_t* s) {
  des3_encrypt(static_cast<const des3_ctx*>(c), n, d, s);
}

void BM_NettleDesCbc(benchmark::State& state) {
  Fixture& f = Data();
  des_ctx ctx;
  des_set_key(&ctx, f.key);
  uint8_t iv[8];
  for (auto _ : state) {
    std::copy(f.iv, f.iv + 8, iv);
    // The 8 is the block size, and the destination comes before the source. Nettle also leaves the
    // last ciphertext block in iv, hence the copy above.
    cbc_encrypt(&ctx, NettleDesEncrypt, 8, iv, kSize, f.out.data(), f.in.data());
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_NettleDes3Cbc(benchmark::State& state) {
  Fixture& f = Data();
  des3_ctx ctx;
  des3_set_key(&ctx, f.key);
  uint8_t iv[8];
  for (auto _ : state) {
    std::copy(f.iv, f.iv + 8, iv);
    cbc_encrypt(&ctx, NettleDes3Encrypt, 8, iv, kSize, f.out.data(), f.in.data());
    benchmark::ClobberMemory();
  }
  Bytes(state);
}

void BM_DesCbcStart(benchmark::State& state) {
  Fixture& f = Data();
  DesCbcContext ctx;
  for (auto _ : state) {
    DesCbcStart(&ctx, f.key, f.iv, 1);
    benchmark::ClobberMemory();
  }
}

}  // namespace

// No Arg is given, so these functions must not read state.range(). Rival implementations are
// registered side by side and are reported in that order.
BENCHMARK(BM_DesCbc);
BENCHMARK(BM_OpensslDesCbc);
BENCHMARK(BM_NettleDesCbc);
BENCHMARK(BM_DesCbcDecrypt);
BENCHMARK(BM_OpensslDesCbcDecrypt);
BENCHMARK(BM_Des3Cbc);
BENCHMARK(BM_OpensslDes3Cbc);
BENCHMARK(BM_NettleDes3Cbc);
BENCHMARK(BM_DesxCbc);
BENCHMARK(BM_DesCbcStart);

BENCHMARK_MAIN();
