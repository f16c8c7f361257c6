// What held secrets is wiped before it is let go: the card context at close, the work buffers of
// sealing and opening on every path, zlib's blocks, and the scratch copy of the other key set's
// items during an open. This program replaces the global operator new and delete, so every block
// the library frees is looked at the moment it is freed (blocks start zero-filled, so a byte that
// is not zero at release was written and left behind), and it is linked with the library's
// SecureWipe and free wrapped (see cmake/Tests.cmake), so every wipe is looked at just before it
// happens and so is every block given back with free (zlib's, through the library's allocation
// functions); madvise is wrapped too, so every large-page hint is seen with its range.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/stream.h"
#include "platform/platform.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "quorcryptapiv21/wiping_zlib.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

extern "C" void __real_free(void* p);

namespace {

// ---- The watch: what the freed blocks and wiped regions held ---------------------------------
// Plain constant-initialised state, since operator new and delete run before main and after it.

constexpr size_t Window = 16;  // a block holds a secret when it holds 16 bytes of it in a row
constexpr size_t MaxSecrets = 4;
constexpr size_t MaxSeen = 1024;

struct Seen {
  uintptr_t at;
  size_t size;
  bool allZero;
  bool holdsSecret;
};

struct SeenList {
  Seen items[MaxSeen];
  size_t count;
  bool overflow;
  void Add(const void* data, size_t size);
};

std::atomic<bool> g_armed{false};
const uint8_t* g_secret[MaxSecrets];
size_t g_secretLen[MaxSecrets];
size_t g_secrets;
SeenList g_freed;
SeenList g_wiped;

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Windows of one repeated byte (the zero high bytes of a public exponent, say) are no evidence:
// they also turn up in memory that never held the secret.
bool Telling(const uint8_t* w) {
  for (size_t i = 1; i < Window; ++i) {
    if (w[i] != w[0]) return true;
  }
  return false;
}

bool HoldsSecret(const uint8_t* p, size_t n) {
  for (size_t s = 0; s < g_secrets; ++s) {
    for (size_t at = 0; at + Window <= g_secretLen[s]; at += Window) {
      const uint8_t* w = g_secret[s] + at;
      if (Telling(w) && memmem(p, n, w, Window) != nullptr) return true;
    }
  }
  return false;
}

void SeenList::Add(const void* data, size_t size) {
  if (count == MaxSeen) {
    overflow = true;
    return;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  items[count++] =
      Seen{reinterpret_cast<uintptr_t>(p), size, AllZero(p, size), HoldsSecret(p, size)};
}

// The large-page hints given while armed.
struct Hint {
  uintptr_t at;
  size_t len;
};
constexpr size_t MaxHints = 16;
Hint g_hints[MaxHints];
size_t g_hintCount;

// Blocks carry their size in a header of the fundamental alignment, and start zero-filled. Kept
// out of line so that the compiler, which knows what operator new and delete promise, does not
// take the header arithmetic for an access outside the caller's object.
constexpr size_t Header = alignof(std::max_align_t);

[[gnu::noinline]] void* Allocate(size_t size) {
  void* raw = std::calloc(1, size + Header);
  if (raw == nullptr) return nullptr;
  *static_cast<size_t*>(raw) = size;
  return static_cast<char*>(raw) + Header;
}

[[gnu::noinline]] void Release(void* p) {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - Header;
  if (g_armed.load()) g_freed.Add(p, *reinterpret_cast<size_t*>(raw));
  __real_free(raw);
}

}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

// The linker sends the calls of free() made by the library (and this program) here.
extern "C" void __wrap_free(void* p) {
  if (g_armed.load() && p != nullptr) g_freed.Add(p, malloc_usable_size(p));
  __real_free(p);
}

// The linker sends every call of SecureWipe(void*, size_t) here (--wrap of its mangled name).
extern "C" void __real__Z10SecureWipePvm(void* data, size_t len);
extern "C" void __wrap__Z10SecureWipePvm(void* data, size_t len) {
  if (g_armed.load() && data != nullptr) g_wiped.Add(data, len);
  __real__Z10SecureWipePvm(data, len);
}

// The linker sends the calls of madvise() made by the library here.
extern "C" int __real_madvise(void* start, size_t len, int advice);
extern "C" int __wrap_madvise(void* start, size_t len, int advice) {
  if (g_armed.load() && advice == MADV_HUGEPAGE && g_hintCount < MaxHints)
    g_hints[g_hintCount++] = Hint{reinterpret_cast<uintptr_t>(start), len};
  return __real_madvise(start, len, advice);
}

namespace {

using Bytes = std::vector<uint8_t>;

IsolatedIpcNames g_names("wipe-test");

// Watches the library while `call` runs, looking for the given secrets; the lists are read
// afterwards, disarmed.
template <typename Call>
void Watching(const std::vector<const Bytes*>& secrets, Call call) {
  ASSERT_LE(secrets.size(), MaxSecrets);
  g_secrets = secrets.size();
  for (size_t i = 0; i < secrets.size(); ++i) {
    g_secret[i] = secrets[i]->data();
    g_secretLen[i] = secrets[i]->size();
  }
  g_freed = SeenList{};
  g_wiped = SeenList{};
  g_hintCount = 0;
  testing::internal::CaptureStdout();  // the diagnostic lines of the refusals
  g_armed.store(true);
  call();
  g_armed.store(false);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(g_freed.overflow || g_wiped.overflow);
}

struct KeySet {
  Bytes signedToken, messageKey, tokenKey;
};

bool AnyHoldsSecret(const SeenList& list) {
  for (size_t i = 0; i < list.count; ++i) {
    if (list.items[i].holdsSecret) return true;
  }
  return false;
}

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = vectors::ReadFile(vectors::Path("sealed/card.bin"));
    ASSERT_EQ(card_.size(), CardMemorySize);
    std::memcpy(bus_.Memory(), card_.data(), card_.size());
    for (int set = 1; set <= 2; ++set) {
      const uint8_t* base = card_.data() + KeySetBase(set);
      KeySet& k = sets_[set - 1];
      k.signedToken.assign(base + SignedTokenOffset, base + SignedTokenOffset + SignedTokenSize);
      k.messageKey.assign(base + MessageKeyOffset, base + MessageKeyOffset + MessageKeySize);
      k.tokenKey.assign(base + TokenKeyOffset, base + TokenKeyOffset + TokenKeySize);
    }
  }
  void TearDown() override {
    for (const std::string& h : handles_) QuorCloseCardV21(h.c_str());
  }

  std::string Open(int32_t (*open)(char*), int32_t expected = 0) {
    char handle[QUOR_HANDLE_SIZE];
    EXPECT_EQ(open(handle), expected);
    handles_.push_back(handle);
    return handle;
  }

  TestBus bus_;
  Bytes card_;
  KeySet sets_[2];
  std::vector<std::string> handles_;
};

TEST_F(WipeTest, CloseWipesTheWholeContextBeforeFreeingIt) {
  for (auto [open, set] : {std::pair{QuorOpenCardV21, 1}, std::pair{N_QuorOpenCardV21, 2}}) {
    SCOPED_TRACE(set);
    const std::string h = Open(open);
    // A seal and an opening leave schedules and a chaining block behind in the context too.
    char sealed[QUOR_SEALED_CAPACITY(3)];
    int32_t sealedLen = 0, plainLen = 3, tokenLen = 0;
    uint8_t plain[3], token[16];
    ASSERT_EQ(QuorEncryptMessageV21(h.c_str(), reinterpret_cast<const uint8_t*>("abc"), 3, sealed,
                                    &sealedLen),
              0);
    ASSERT_EQ(
        QuorDecryptMessageV21(h.c_str(), sealed, sealedLen, plain, &plainLen, token, &tokenLen), 0);
    const KeySet& k = sets_[set - 1];
    int32_t rc = -7;
    Watching({&k.signedToken, &k.messageKey, &k.tokenKey},
             [&] { rc = QuorCloseCardV21(h.c_str()); });
    EXPECT_EQ(rc, 0);
    size_t contexts = 0;
    for (size_t i = 0; i < g_freed.count; ++i) {
      const Seen& f = g_freed.items[i];
      if (f.size == sizeof(CardContext)) {
        ++contexts;
        EXPECT_TRUE(f.allZero) << "the context was freed with bytes left in it";
      }
    }
    EXPECT_EQ(contexts, 1u) << "close freed no context";
    EXPECT_FALSE(AnyHoldsSecret(g_freed)) << "key material was freed unwiped";
  }
}

// The work buffers hold the token and the plaintext in the clear: compressed in a whole message,
// which for incompressible data is the plaintext itself, and as it is in the pieces of a
// streamed one. Whatever the outcome of the call, none of it is left in them when they are
// released.
TEST_F(WipeTest, WorkBuffersOfSealingAndOpeningAreWipedOnEveryPath) {
  const std::string h = Open(QuorOpenCardV21);
  std::mt19937 rng(0x3A5E);
  Bytes plain(6000);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  // Random bytes do not compress: zlib stores them, so the sealed block holds them in the clear.
  Bytes z(compressBound(plain.size()));
  uLongf zLen = z.size();
  ASSERT_EQ(compress(z.data(), &zLen, plain.data(), plain.size()), Z_OK);
  ASSERT_NE(memmem(z.data(), zLen, plain.data() + 1000, Window), nullptr);
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t sealedLen = 0;
  ASSERT_EQ(QuorEncryptMessageV21(h.c_str(), plain.data(), static_cast<int32_t>(plain.size()),
                                  sealed.data(), &sealedLen),
            0);
  Bytes back(plain.size()), token(16);
  int32_t backLen = static_cast<int32_t>(back.size()), tokenLen = 0;
  ASSERT_EQ(QuorDecryptMessageV21(h.c_str(), sealed.data(), sealedLen, back.data(), &backLen,
                                  token.data(), &tokenLen),
            0);
  // A card whose signed token of set 1 does not open: sealing gets as far as the compressed
  // plaintext and is then refused.
  std::memset(bus_.Memory(), 0xFF, SignedTokenSize);
  const std::string broken = Open(QuorOpenCardV21);
  std::memcpy(bus_.Memory(), card_.data(), SignedTokenSize);

  std::vector<char> out(sealed.size());
  int32_t outLen = 0;
  auto seal = [&](const std::string& handle) {
    return QuorEncryptMessageV21(handle.c_str(), plain.data(), static_cast<int32_t>(plain.size()),
                                 out.data(), &outLen);
  };
  auto open = [&](int32_t capacity) {
    backLen = capacity;
    return QuorDecryptMessageV21(h.c_str(), sealed.data(), sealedLen, back.data(), &backLen,
                                 token.data(), &tokenLen);
  };
  const int32_t size = static_cast<int32_t>(plain.size()), half = size / 2;
  // A streamed message in two pieces on a handle of its own, sealed and then opened by the cases.
  const std::string streamed = Open(QuorOpenCardV21);
  std::vector<char> first(StreamSealTextMax), last(StreamSealTextMax);
  int32_t firstLen = 0, lastLen = 0;
  Bytes piece(StreamOpenRawMax);
  int32_t pieceLen = 0;
  Bytes room(compressBound(plain.size()));
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t rc;
    // Blocks at least the message's size given back during the call: an open has its one work
    // buffer (the decoder allocates nothing); the rest have two.
    size_t buffers = 2;
  };
  const Case cases[] = {
      {"seal", [&] { return seal(h); }, 0},
      {"seal refused at the identity token", [&] { return seal(broken); }, 17},
      {"open", [&] { return open(size); }, 0, 1},
      {"open refused: capacity one byte short", [&] { return open(size - 1); }, 11, 1},
      // A seal that finds the process's kept deflate state in use compresses with one of its
      // own, which zlib gives back block by block.
      {"compression with a deflate state of its own",
       [&] {
         uLongf roomLen = room.size();
         return WipingCompress(room.data(), &roomLen, plain.data(), plain.size());
       },
       Z_OK},
      {"streamed seal, first piece",
       [&] {
         return SealFirstPiece(streamed.c_str(), plain.data(), half, first.data(), &firstLen);
       },
       0},
      {"streamed seal, last piece",
       [&] {
         return SealLastPiece(streamed.c_str(), plain.data() + half, size - half, last.data(),
                              &lastLen);
       },
       0},
      {"streamed open, first piece",
       [&] {
         return OpenFirstPiece(streamed.c_str(), first.data(), firstLen, piece.data(), &pieceLen,
                               token.data(), &tokenLen);
       },
       0},
      {"streamed open, last piece",
       [&] {
         return OpenLastPiece(streamed.c_str(), last.data(), lastLen, piece.data(), &pieceLen);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t rc = -7;
    Watching({&plain, &token}, [&] { rc = c.call(); });
    EXPECT_EQ(rc, c.rc);
    size_t buffers = 0;
    for (size_t i = 0; i < g_freed.count; ++i) buffers += g_freed.items[i].size >= plain.size();
    EXPECT_GE(buffers, c.buffers) << "the work buffers were not released during the call";
    EXPECT_FALSE(AnyHoldsSecret(g_freed)) << "plaintext or token was freed unwiped";
  }
}

// Working buffers of a large page and more start on a large-page boundary inside a larger block
// and are hinted for large pages. The hint stays inside the block the call gives back, covers the
// buffer's whole large pages and no more than half a large page beyond what the call used, and
// smaller buffers get none; the wipe still covers the buffer where it lies, which ends near the
// block's end, so the plaintext's last bytes are what a wipe from the wrong start would leave.
TEST_F(WipeTest, LargeWorkBuffersAreHintedInsideTheirBlocksAndStillWiped) {
  const size_t page = platform::LargePageSize();
  if (page == 0) GTEST_SKIP() << "no large pages on this system";
  const std::string h = Open(QuorOpenCardV21);
  std::mt19937 rng(0x1A4E);
  for (size_t size : {page - 16384, page + 8192, page + page / 2 + 8192}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes");
    Bytes plain(size);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    // Random bytes are stored by zlib: its first and last bytes stand in the blocks in the clear.
    const Bytes head(plain.begin(), plain.begin() + 256), tail(plain.end() - 256, plain.end());
    std::vector<char> sealed(QUOR_SEALED_CAPACITY(size));
    int32_t sealedLen = 0;
    ASSERT_EQ(QuorEncryptMessageV21(h.c_str(), plain.data(), static_cast<int32_t>(size),
                                    sealed.data(), &sealedLen),
              0);
    Bytes back(size), token(16);
    int32_t backLen = 0, tokenLen = 0, outLen = 0;
    std::vector<char> out(sealed.size());
    struct Case {
      const char* what;
      std::function<int32_t()> call;
      int32_t rc;
      size_t buffers;  // working buffers of the call
    };
    const Case cases[] = {
        {"seal",
         [&] {
           return QuorEncryptMessageV21(h.c_str(), plain.data(), static_cast<int32_t>(size),
                                        out.data(), &outLen);
         },
         0, 2},
        {"open refused: capacity one byte short",
         [&] {
           backLen = static_cast<int32_t>(size - 1);
           return QuorDecryptMessageV21(h.c_str(), sealed.data(), sealedLen, back.data(), &backLen,
                                        token.data(), &tokenLen);
         },
         11, 1},
        {"open",
         [&] {
           backLen = static_cast<int32_t>(size);
           return QuorDecryptMessageV21(h.c_str(), sealed.data(), sealedLen, back.data(), &backLen,
                                        token.data(), &tokenLen);
         },
         0, 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int32_t rc = -7;
      Watching({&head, &tail}, [&] { rc = c.call(); });
      EXPECT_EQ(rc, c.rc);
      EXPECT_FALSE(AnyHoldsSecret(g_freed)) << "plaintext was freed unwiped";
      EXPECT_EQ(g_hintCount, size < page ? 0 : c.buffers) << "one hint per large buffer";
      size_t atWipedBuffer = 0;
      for (size_t i = 0; i < g_hintCount; ++i) {
        const Hint& hint = g_hints[i];
        EXPECT_EQ(hint.at % page, 0u);
        EXPECT_EQ(hint.len % page, 0u);
        EXPECT_GE(hint.len, size / page * page) << "whole large pages of the buffer left out";
        bool inBlock = false;
        for (size_t f = 0; f < g_freed.count; ++f) {
          const Seen& block = g_freed.items[f];
          inBlock |= block.at <= hint.at && hint.at + hint.len <= block.at + block.size;
        }
        EXPECT_TRUE(inBlock) << "the hint reaches outside the blocks the call gave back";
        // A buffer that held plaintext (sealing's second one holds only ciphertext and wipes
        // none): hinted no more than half a large page beyond what was wiped from the hint's
        // start, which is a little less than the buffer's size.
        for (size_t w = 0; w < g_wiped.count; ++w) {
          const Seen& wiped = g_wiped.items[w];
          if (wiped.at != hint.at || wiped.size == 0) continue;
          ++atWipedBuffer;
          EXPECT_LE(hint.len, wiped.size + page / 2 + 65536) << "hinted far past the buffer";
        }
      }
      EXPECT_TRUE(g_hintCount == 0 || atWipedBuffer == 1)
          << "the buffer that held plaintext was not wiped from where it was hinted";
    }
    EXPECT_TRUE(back == plain);
  }
}

// An open reads the other key set through a scratch buffer on its way into the key cache (or to
// nowhere); what it last held, the other set's token key, is wiped however the open ends.
TEST_F(WipeTest, OpenWipesItsScratchCopyOfTheOtherSet) {
  struct Case {
    const char* what;
    int32_t (*open)(char*);
    int32_t otherSet;
    int failWriteAfter;  // register writes before the driver refuses; -1: never
    int32_t rc;
  };
  // Two register writes per byte read, counted from the writes the bus has let through so far
  // (none has been refused): this fails 40 bytes into the other token key.
  const int inOtherTokenKey = 2 * static_cast<int>(KeySetBase(2) + TokenKeyOffset + 40);
  const Case cases[] = {
      {"QuorOpenCardV21", QuorOpenCardV21, 2, -1, 0},
      {"N_QuorOpenCardV21", N_QuorOpenCardV21, 1, -1, 0},
      {"OpenCardWithoutFill", OpenCardWithoutFill, 2, -1, 0},
      {"QuorOpenCardV21 failing in the other token key", QuorOpenCardV21, 2, inOtherTokenKey, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bus_.faults.failWriteAfter =
        c.failWriteAfter < 0 ? -1 : static_cast<int>(bus_.WriteRequests()) + c.failWriteAfter;
    const Bytes& other = sets_[c.otherSet - 1].tokenKey;
    char handle[QUOR_HANDLE_SIZE];
    int32_t rc = -7;
    Watching({&other}, [&] { rc = c.open(handle); });
    handles_.push_back(handle);
    bus_.faults.failWriteAfter = -1;
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(AnyHoldsSecret(g_wiped)) << "nothing that held the other set's token key was wiped";
  }
}

}  // namespace
