// The PKCS #1 v1.5 block operations on arbitrary blocks and keys: the first byte picks one.
//   0  opening an arbitrary block with the fixed public key (as a seal opens a signed token)
//   1  opening an arbitrary block with the fixed private key
//   2  a type-1 block made with the private key opens with the public key to the same data
//   3  a type-2 block made with the public key opens with the private key to the same data
//      (empty data excepted: a type-2 block with an empty data part is refused by design)
//   4  opening an arbitrary block with an arbitrary public key record (the first 260 bytes)
// Nothing may crash or write past the 128-byte output; what opens is at most 117 bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto_codes.h"
#include "crypto/keygen.h"
#include "crypto/random_pool.h"
#include "crypto/rsa.h"

namespace {

constexpr uint32_t Block = 128;
constexpr uint32_t MaxData = Block - 11;

struct Keys {
  RsaPublicKey pub;
  RsaPrivateKey priv;
  RandomPool pool;
  Keys() {
    // A fixed seed: every run fuzzes the same key pair.
    uint8_t seed[256];
    for (int i = 0; i < 256; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    RandomPoolStart(&pool);
    RandomPoolMix(&pool, seed, sizeof seed);
    RsaKeyRequest request{1024, 1};
    if (RsaGenerateKeyPair(&pub, &priv, &request, &pool) != 0) std::abort();
    // The private-key operations print a line of their own on every call.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  }
};

// The output buffer is exactly one block on the heap, so a write past it is seen.
struct Output {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[Block]};
  uint32_t length = 0;
};

void CheckOpened(int rc, const Output& out) {
  if (rc == 0 && out.length > MaxData) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Keys* keys = new Keys;
  if (size < 1) return 0;
  const uint8_t op = data[0] % 5;
  data += 1;
  size -= 1;
  const uint32_t length = static_cast<uint32_t>(size);
  Output out, back;
  switch (op) {
    case 0:
      CheckOpened(RsaPublicKeyDecrypt(out.bytes.get(), &out.length, data, length, &keys->pub), out);
      break;
    case 1:
      CheckOpened(RsaPrivateKeyDecrypt(out.bytes.get(), &out.length, data, length, &keys->priv),
                  out);
      break;
    case 2:
    case 3: {
      const uint32_t n = length < MaxData ? length : MaxData;
      int rc = op == 2 ? RsaPrivateKeyEncrypt(out.bytes.get(), &out.length, data, n, &keys->priv)
                       : RsaPublicKeyEncrypt(out.bytes.get(), &out.length, data, n, &keys->pub,
                                             &keys->pool);
      if (rc != 0 || out.length != Block) std::abort();
      rc = op == 2 ? RsaPublicKeyDecrypt(back.bytes.get(), &back.length, out.bytes.get(),
                                         out.length, &keys->pub)
                   : RsaPrivateKeyDecrypt(back.bytes.get(), &back.length, out.bytes.get(),
                                          out.length, &keys->priv);
      if (op == 3 && n == 0) {
        if (rc != CryptoErrData) std::abort();
      } else if (rc != 0 || back.length != n || std::memcmp(back.bytes.get(), data, n) != 0) {
        std::abort();
      }
      break;
    }
    default: {
      if (size < sizeof(RsaPublicKey)) return 0;
      RsaPublicKey key;
      std::memcpy(&key, data, sizeof key);
      CheckOpened(RsaPublicKeyDecrypt(out.bytes.get(), &out.length, data + sizeof key,
                                      length - static_cast<uint32_t>(sizeof key), &key),
                  out);
      break;
    }
  }
  return 0;
}
