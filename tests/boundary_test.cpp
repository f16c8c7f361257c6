// Every length and address that the card layer and the message layer take, through one table of
// boundary values: 0, 1, the limit, limit + 1, INT32_MAX, INT32_MIN and -1, each with the other
// arguments at a harmless base. A refusal touches nothing (no request, no byte past what the
// call may write); an accepted call writes only inside its buffer, which guard bytes show in a
// normal build and the sanitizer build shows by itself.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "cardapi/stream.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

IsolatedIpcNames g_names("boundary-test");

constexpr size_t Guard = 64;
constexpr uint8_t GuardByte = 0xA5;

// A buffer of `size` usable bytes between guard bytes.
struct Guarded {
  explicit Guarded(size_t size, uint8_t fill = 0xEE)
      : bytes(Guard + size + Guard, GuardByte), size(size) {
    std::memset(data(), fill, size);
  }
  uint8_t* data() { return bytes.data() + Guard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < Guard; ++i) {
      if (bytes[i] != GuardByte || bytes[Guard + size + i] != GuardByte) return false;
    }
    return true;
  }
  Bytes bytes;
  size_t size;
};

struct Row {
  const char* call;  // the function and which argument takes the value
  int64_t value;
  int32_t expected;
};

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes card = vectors::ReadFile(vectors::Path("sealed/card.bin"));
    ASSERT_EQ(card.size(), 4096u);
    std::memcpy(bus_.Memory(), card.data(), card.size());
    ASSERT_EQ(QuorOpenCardV21(handle_), 0);
  }
  void TearDown() override { QuorCloseCardV21(handle_); }

  // Runs each row; `call` gets the value and a guarded buffer it may write to.
  void Run(const std::vector<Row>& rows, size_t room,
           const std::function<int32_t(int64_t, Guarded*)>& call, bool refusalSendsNothing) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.call) + " = " + std::to_string(row.value));
      Guarded buffer(room);
      const uint64_t requests = bus_.Requests();
      testing::internal::CaptureStdout();
      EXPECT_EQ(call(row.value, &buffer), row.expected);
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(buffer.GuardsIntact());
      if (refusalSendsNothing && row.expected != 0) {
        EXPECT_EQ(bus_.Requests(), requests);
      }
    }
  }

  TestBus bus_;
  char handle_[QUOR_HANDLE_SIZE];
};

TEST_F(BoundaryTest, CardMemoryTransfers) {
  // The read's address is a 16-bit word: its own range stands in for INT32_MAX and -1.
  Run(
      {{"ReadCardMemory address, count 16", 0, 0},
       {"ReadCardMemory address, count 16", 1, 0},
       {"ReadCardMemory address, count 16", 4080, 0},
       {"ReadCardMemory address, count 16", 4081, 4},
       {"ReadCardMemory address, count 16", 65535, 4}},
      16,
      [&](int64_t v, Guarded* b) {
        return ReadCardMemory(handle_, b->data(), static_cast<uint16_t>(v), 16);
      },
      true);
  // From address 4000: 96 bytes are left. INT32_MAX once wrapped the sum in 32 bits and wrote
  // far past the buffer.
  Run(
      {{"ReadCardMemory count, address 4000", 0, 0},
       {"ReadCardMemory count, address 4000", 1, 0},
       {"ReadCardMemory count, address 4000", 96, 0},
       {"ReadCardMemory count, address 4000", 97, 4},
       {"ReadCardMemory count, address 4000", INT32_MAX, 4},
       {"ReadCardMemory count, address 4000", INT32_MIN, 0},
       {"ReadCardMemory count, address 4000", -1, 0}},
      96,
      [&](int64_t v, Guarded* b) {
        return ReadCardMemory(handle_, b->data(), 4000, static_cast<int32_t>(v));
      },
      true);
  // Writes cost 10 ms a byte: one byte at the top address, and counts from there.
  Run(
      {{"WriteCardMemory address, count 1", 0, 0},
       {"WriteCardMemory address, count 1", 1, 0},
       {"WriteCardMemory address, count 1", 4095, 0},
       {"WriteCardMemory address, count 1", 4096, 4},
       {"WriteCardMemory address, count 1", INT32_MAX, 4},
       {"WriteCardMemory address, count 1", INT32_MIN, 4},
       {"WriteCardMemory address, count 1", -1, 4}},
      1,
      [&](int64_t v, Guarded* b) {
        return WriteCardMemory(handle_, b->data(), 1, static_cast<int32_t>(v));
      },
      true);
  Run(
      {{"WriteCardMemory count, address 4095", 0, 0},
       {"WriteCardMemory count, address 4095", 1, 0},
       {"WriteCardMemory count, address 4095", 2, 4},
       {"WriteCardMemory count, address 4095", INT32_MAX, 4},
       {"WriteCardMemory count, address 4095", INT32_MIN, 0},
       {"WriteCardMemory count, address 4095", -1, 0}},
      1,
      [&](int64_t v, Guarded* b) {
        return WriteCardMemory(handle_, b->data(), static_cast<int32_t>(v), 4095);
      },
      true);
}

TEST_F(BoundaryTest, KeyCacheAccesses) {
  for (bool write : {false, true}) {
    const char* name = write ? "WriteKeyCache" : "ReadKeyCache";
    auto access = [write](uint8_t* bytes, int32_t offset, int32_t count) {
      return write ? WriteKeyCache(bytes, offset, count) : ReadKeyCache(bytes, offset, count);
    };
    Run(
        {{name, 0, 0},
         {name, 1, 0},
         {name, 7920, 0},  // offset; 16 bytes end at 7936
         {name, 7921, -1},
         {name, INT32_MAX, -1},
         {name, INT32_MIN, -1},
         {name, -1, -1}},
        16, [&](int64_t v, Guarded* b) { return access(b->data(), static_cast<int32_t>(v), 16); },
        false);
    Run(
        {{name, 0, 0},
         {name, 1, 0},
         {name, 7935, 0},  // count from offset 1
         {name, 7936, -1},
         {name, INT32_MAX, -1},
         {name, INT32_MIN, -1},
         {name, -1, -1}},
        7935, [&](int64_t v, Guarded* b) { return access(b->data(), 1, static_cast<int32_t>(v)); },
        false);
  }
}

// The largest plaintext length whose sealed text always fits a signed 32-bit count.
int32_t SealLimit() {
  int64_t low = 0, high = INT32_MAX;
  while (low < high) {
    int64_t mid = (low + high + 1) / 2;
    if (QUOR_SEALED_CAPACITY(mid) <= static_cast<uint32_t>(INT32_MAX)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return static_cast<int32_t>(low);
}

TEST_F(BoundaryTest, MessageLengths) {
  // Sealing the limit itself would need 1.6 GB of plaintext; what lies beyond it is refused
  // before the small buffer given here is read.
  const int32_t limit = SealLimit();
  Guarded plain(16, 'p');
  std::vector<char> sealed(QUOR_SEALED_CAPACITY(16));
  int32_t sealedLen = 0;
  Run(
      {{"QuorEncryptMessageV21 plainLen", 0, 0},
       {"QuorEncryptMessageV21 plainLen", 1, 0},
       {"QuorEncryptMessageV21 plainLen", 16, 0},
       {"QuorEncryptMessageV21 plainLen", int64_t{limit} + 1, QUOR_ERR_ALLOC},
       {"QuorEncryptMessageV21 plainLen", INT32_MAX, QUOR_ERR_ALLOC},
       {"QuorEncryptMessageV21 plainLen", INT32_MIN, QUOR_ERR_ALLOC},
       {"QuorEncryptMessageV21 plainLen", -1, QUOR_ERR_ALLOC}},
      0,
      [&](int64_t v, Guarded*) {
        return QuorEncryptMessageV21(handle_, plain.data(), static_cast<int32_t>(v), sealed.data(),
                                     &sealedLen);
      },
      false);
  EXPECT_TRUE(plain.GuardsIntact());

  const std::string text(1000, 't');
  ASSERT_EQ(QuorEncryptMessageV21(handle_, reinterpret_cast<const uint8_t*>(text.data()), 1000,
                                  sealed.data(), &sealedLen),
            0);
  sealed.resize(static_cast<size_t>(sealedLen));
  std::string padded(sealed.begin(), sealed.end());
  padded += "A";  // one character more than the text, for sealedLen + 1
  uint8_t token[QUOR_TOKEN_SIZE];
  int32_t tokenLen = 0;
  auto open = [&](int32_t length, int32_t capacity, Guarded* b) {
    int32_t plainLen = capacity;
    int32_t rc = QuorDecryptMessageV21(handle_, padded.data(), length, b->data(), &plainLen, token,
                                       &tokenLen);
    if (rc == 0 && plainLen != 1000) return -100;
    if (rc != 0 && plainLen != capacity) return -101;  // the count changes only on success
    return rc;
  };
  Run(
      {{"QuorDecryptMessageV21 sealedLen", 0, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 sealedLen", 1, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 sealedLen", sealedLen, 0},
       {"QuorDecryptMessageV21 sealedLen", sealedLen + 1, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 sealedLen", INT32_MIN, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 sealedLen", -1, QUOR_ERR_SEALED_TEXT}},
      1000, [&](int64_t v, Guarded* b) { return open(static_cast<int32_t>(v), 1000, b); }, false);
  // The capacity is what the caller says its buffer holds: a larger one than the buffer is safe
  // as long as the plaintext fits the buffer, and costs no memory of its own.
  Run(
      {{"QuorDecryptMessageV21 capacity", 0, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 capacity", 1, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 capacity", 999, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 capacity", 1000, 0},
       {"QuorDecryptMessageV21 capacity", 1001, 0},
       {"QuorDecryptMessageV21 capacity", INT32_MAX, 0},
       {"QuorDecryptMessageV21 capacity", INT32_MIN, QUOR_ERR_SEALED_TEXT},
       {"QuorDecryptMessageV21 capacity", -1, QUOR_ERR_SEALED_TEXT}},
      1000, [&](int64_t v, Guarded* b) { return open(sealedLen, static_cast<int32_t>(v), b); },
      false);
}

// The first pieces of a streamed seal and opening: each of the next and last forms checks its
// length the same way before anything else.
TEST_F(BoundaryTest, StreamPieceLengths) {
  std::vector<uint8_t> cipher(StreamSealOutputMax);
  std::vector<char> text(StreamSealTextMax);
  int32_t outLen = 0;
  for (bool raw : {true, false}) {
    const char* name = raw ? "SealFirstPieceRaw pieceLen" : "SealFirstPiece pieceLen";
    Run(
        {{name, 0, 0},
         {name, 1, 0},
         {name, StreamSealPieceMax, 0},
         {name, StreamSealPieceMax + 1, QuorErrTooLong},
         {name, INT32_MAX, QuorErrTooLong},
         {name, INT32_MIN, QuorErrTooLong},
         {name, -1, QuorErrTooLong}},
        StreamSealPieceMax,
        [&](int64_t v, Guarded* b) {
          const int32_t n = static_cast<int32_t>(v);
          return raw ? SealFirstPieceRaw(handle_, b->data(), n, cipher.data(), &outLen)
                     : SealFirstPiece(handle_, b->data(), n, text.data(), &outLen);
        },
        false);
  }
  uint8_t token[MessageTokenSize];
  int32_t tokenLen = 0;
  // Arbitrary whole blocks decipher to something: only the length decides here.
  Guarded plain(StreamOpenTextMax);
  Run(
      {{"OpenFirstPieceRaw cipherLen", 0, QuorErrCipherLength},
       {"OpenFirstPieceRaw cipherLen", 1, QuorErrCipherLength},
       {"OpenFirstPieceRaw cipherLen", StreamOpenRawMax, 0},
       {"OpenFirstPieceRaw cipherLen", StreamOpenRawMax + 1, QuorErrTooLong},
       {"OpenFirstPieceRaw cipherLen", INT32_MAX, QuorErrTooLong},
       {"OpenFirstPieceRaw cipherLen", INT32_MIN, QuorErrTooLong},
       {"OpenFirstPieceRaw cipherLen", -1, QuorErrTooLong}},
      StreamOpenRawMax,
      [&](int64_t v, Guarded* b) {
        int32_t plainLen = 0;
        return OpenFirstPieceRaw(handle_, b->data(), static_cast<int32_t>(v), plain.data(),
                                 &plainLen, token, &tokenLen);
      },
      false);
  Run(
      {{"OpenFirstPiece textLen", 0, QuorErrCipherLength},
       {"OpenFirstPiece textLen", 1, QuorErrSealedText},
       {"OpenFirstPiece textLen", StreamOpenTextMax, 0},
       {"OpenFirstPiece textLen", StreamOpenTextMax + 1, QuorErrTooLong},
       {"OpenFirstPiece textLen", INT32_MAX, QuorErrTooLong},
       {"OpenFirstPiece textLen", INT32_MIN, QuorErrTooLong},
       {"OpenFirstPiece textLen", -1, QuorErrTooLong}},
      StreamOpenTextMax,
      [&](int64_t v, Guarded* b) {
        std::memset(b->data(), 'A', b->size);  // Base64 of zero bytes, in whole groups
        int32_t plainLen = 0;
        return OpenFirstPiece(handle_, reinterpret_cast<const char*>(b->data()),
                              static_cast<int32_t>(v), plain.data(), &plainLen, token, &tokenLen);
      },
      false);
  EXPECT_TRUE(plain.GuardsIntact());
}

}  // namespace
