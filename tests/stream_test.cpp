// Sealing and opening in pieces on a simulated card reached through the in-process test bus.
// The expected ciphertext is built independently of the piece logic: the identity token of the
// fixtures, the message and the end pad, enciphered in one call of the toolkit's IDEA-CBC.

#include "cardapi/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "cardapi/context.h"
#include "crypto/base64.h"
#include "crypto/idea.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/bus_card.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

using Bytes = std::vector<uint8_t>;

// Defined at namespace scope, so it is constructed before the tests in this program run.
IsolatedIpcNames g_names("stream-test");

// Hex of the 16-byte token expected at the head of every stream sealed through a handle from
// Open(1). The token for Open(2) differs and is written out in the test that needs it.
const char kToken1[] = "7ac595d4f357c025e796e88a9d9e9dcd";
// Searched for as a substring of captured stdout. It stops before the line number, so edits that
// shift lines in stream.cpp leave the tests valid, but moving that file or changing the wording of
// the message breaks them.
const char kDiagnostic[] = "\nError in File:cardapi/stream.cpp,Line:";

// The standard fixes the output of mt19937, so the same length and seed give the same bytes on
// every platform and a failure can be reproduced. Each byte is the low 8 bits of one draw.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// token || message || 01 00.. to the next multiple of 8 (a whole block when already aligned),
// enciphered as one chain from a zero chaining value.
Bytes ExpectedStream(const Bytes& messageKey, const Bytes& token, const Bytes& message) {
  Bytes plain = token;
  plain.insert(plain.end(), message.begin(), message.end());
  // The mark goes in before the length is tested, which is what gives an aligned input a whole
  // extra block. 16 token bytes and 8 message bytes make 24, the mark makes 25 and the zeros bring
  // it to 32. A message of 100 goes 116, 117, 120.
  plain.push_back(0x01);
  while (plain.size() % 8 != 0) plain.push_back(0);
  IdeaSchedule schedule;
  IdeaExpandKey(messageKey.data(), &schedule);
  uint8_t chain[8] = {};
  Bytes out(plain.size());
  // The last argument selects the direction: 1 enciphers here, while Decipher passes 0 together
  // with an inverted schedule.
  IdeaChainCbc(plain.data(), out.data(), static_cast<int32_t>(plain.size()), &schedule, chain, 1);
  return out;
}

// Deciphers a whole raw stream with the toolkit, for looking at the pad.
Bytes Decipher(const Bytes& messageKey, const Bytes& cipher) {
  IdeaSchedule enc, dec;
  IdeaExpandKey(messageKey.data(), &enc);
  // CBC deciphering needs the inverted key schedule, which is derived from the enciphering one, so
  // the key has to be expanded first.
  IdeaInvertSchedule(&enc, &dec);
  uint8_t chain[8] = {};
  Bytes out(cipher.size());
  IdeaChainCbc(cipher.data(), out.data(), static_cast<int32_t>(cipher.size()), &dec, chain, 0);
  return out;
}

// Adds the piecewise helpers to the card fixture. SealCut and OpenRawCut split a stream in a
// chosen way and join the outputs, so a test can compare the whole with an expectation that knows
// nothing of pieces.
class StreamTest : public BusCardTest {
 protected:
  void SetUp() override {
    BusCardTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on to read a card image that may not be ready.
    if (HasFatalFailure()) return;
    // The message key is taken straight from the card image of key set 1, so the expected
    // ciphertext does not depend on the code under test. It fits only streams sealed through
    // Open(1).
    const auto key = card_.begin() + KeySetBase(1) + MessageKeyOffset;
    key1_.assign(key, key + MessageKeySize);
  }

  // One raw sealing call; appends its output to `*stream` and returns the code.
  static int32_t SealRaw(int kind, const std::string& h, const uint8_t* piece, int32_t len,
                         Bytes* stream, int32_t* outLen = nullptr) {
    Bytes out(StreamSealOutputMax + 8, 0xEE);
    // No successful call can give a length of -7, so a caller that finds it in outLen knows the
    // refused call left the length alone.
    int32_t n = -7;
    // 0 is the first piece, 1 a next piece, and any other value the last piece.
    auto fn = kind == 0 ? SealFirstPieceRaw : kind == 1 ? SealNextPieceRaw : SealLastPieceRaw;
    int32_t rc = fn(h.c_str(), piece, len, out.data(), &n);
    // Guarded by the return code because after a refusal n may still be -7, which would put the
    // end of the range before its beginning.
    if (rc == 0) stream->insert(stream->end(), out.begin(), out.begin() + n);
    if (outLen != nullptr) *outLen = n;
    return rc;
  }

  // Seals `message` in raw form: a first piece of sizes[0] bytes, next pieces cycling through
  // the other sizes (32768 when there are none) while more than the next size remains, and the
  // rest as the last piece. A cycle must hold a size above 0.
  static Bytes SealCut(const std::string& h, const Bytes& message,
                       const std::vector<size_t>& sizes) {
    // sizes must have at least one entry. Its first entry is used once, for the first piece, and
    // only the others are cycled.
    std::vector<size_t> next(sizes.begin() + 1, sizes.end());
    if (next.empty()) next.push_back(StreamSealPieceMax);
    Bytes stream;
    // A message shorter than the first size goes out whole in the first piece, which leaves an
    // empty last piece to carry the pad.
    size_t at = std::min(sizes[0], message.size());
    EXPECT_EQ(SealRaw(0, h, message.data(), static_cast<int32_t>(at), &stream), 0);
    // The comparison is strict, so a remainder equal to the next size becomes the last piece. With
    // 100 bytes and sizes {7, 8, 9}, the first piece takes 7, ten next pieces alternate 8 and 9 up
    // to 92, and the final 8 go to the last call. The remainder is also kept within the limit for
    // one piece this way.
    for (size_t i = 0; message.size() - at > next[i % next.size()]; ++i) {
      const size_t n = next[i % next.size()];
      EXPECT_EQ(SealRaw(1, h, message.data() + at, static_cast<int32_t>(n), &stream), 0);
      // Whole blocks must leave in the call that completes them, so at most 7 bytes may be carried
      // over to the following call.
      EXPECT_LE(Pending(h), 7);
      at += n;
    }
    EXPECT_EQ(
        SealRaw(2, h, message.data() + at, static_cast<int32_t>(message.size() - at), &stream), 0);
    return stream;
  }

  // Looks into the internal context to see how many bytes wait for a full block. The result of the
  // lookup is dereferenced directly, so the handle must be one that has a context.
  static int32_t Pending(const std::string& h) { return FindCardContext(h.c_str())->pendingCount; }

  // Opens a raw stream cut into pieces of `cut` bytes (a multiple of 8, at least 16).
  static int32_t OpenRawCut(const std::string& h, const Bytes& stream, size_t cut, Bytes* message,
                            Bytes* token) {
    Bytes plain(StreamOpenRawMax);
    int32_t n = -7, tokenLen = -7;
    token->assign(16, 0xEE);
    size_t first = std::min(cut, stream.size());
    // If the cut covers the whole stream, the first call would use it up and the last call would
    // get nothing, which is refused with 13 for want of a pad. Giving the first call just the 16
    // token bytes leaves the rest for the last one.
    if (first == stream.size() && stream.size() > 16) first = 16;  // keep a last piece
    int32_t rc = OpenFirstPieceRaw(h.c_str(), stream.data(), static_cast<int32_t>(first),
                                   plain.data(), &n, token->data(), &tokenLen);
    if (rc != 0) return rc;
    EXPECT_EQ(tokenLen, 16);
    message->assign(plain.begin(), plain.begin() + n);
    size_t at = first;
    // Strictly greater, so between 1 and cut bytes remain for the last call. A stream of 150024
    // bytes cut by 24 divides evenly, and its final 24 bytes are still held back.
    while (stream.size() - at > cut) {
      rc = OpenNextPieceRaw(h.c_str(), stream.data() + at, static_cast<int32_t>(cut), plain.data(),
                            &n);
      if (rc != 0) return rc;
      message->insert(message->end(), plain.begin(), plain.begin() + n);
      at += cut;
    }
    rc = OpenLastPieceRaw(h.c_str(), stream.data() + at, static_cast<int32_t>(stream.size() - at),
                          plain.data(), &n);
    // Here n is shorter than the piece, because the last call removes the end pad.
    if (rc == 0) message->insert(message->end(), plain.begin(), plain.begin() + n);
    return rc;
  }

  // Message key of key set 1, filled by SetUp and used to build expected streams and to craft or
  // decipher blocks.
  Bytes key1_;
};

TEST_F(StreamTest, FixtureStreamsSealAndOpenByteExact) {
  const std::string h1 = Open(1), h2 = Open(2);
  int seen = 0;
  for (const auto& rec : vectors::Load("sealed/cases.txt")) {
    if (rec.Get("op") != "stream") continue;
    ++seen;
    SCOPED_TRACE(rec.Get("name"));
    // Each record names the card image it was made with, and that decides which of the two handles
    // must reproduce it.
    const std::string& h = rec.Get("keyset") == "card.bin.set2" ? h2 : h1;
    const Bytes plain = Fixture(rec.Get("plain"));
    const Bytes expected = Fixture(rec.Get("stream"));
    // Whole message as the last piece, and byte by byte.
    EXPECT_EQ(SealCut(h, plain, {0}), expected);
    // Single bytes make a block complete only on every eighth byte, so the carrying of pending
    // bytes is exercised at each fill level.
    EXPECT_EQ(SealCut(h, plain, {1, 1}), expected);
    Bytes message, token;
    ASSERT_EQ(OpenRawCut(h, expected, 16, &message, &token), 0);
    EXPECT_EQ(message, plain);
    EXPECT_EQ(vectors::ToHex(token), rec.Get("token"));
  }
  // Without this count the test would pass without checking anything if the file held no stream
  // records.
  EXPECT_EQ(seen, 3);
}

TEST_F(StreamTest, CiphertextDoesNotDependOnTheCut) {
  const std::string h = Open(1);
  const Bytes token = vectors::Hex(kToken1);
  // In each row the first number is the first piece and the rest are the cycle of next pieces. The
  // rows mix empty pieces, sizes around one block and sizes at the 32768 limit, so that pending
  // bytes meet both tiny and full-size pieces.
  const std::vector<std::vector<size_t>> cuts = {
      {0},
      {1},
      {7},
      {8},
      {9},
      {32768},
      {0, 1},
      {1, 7},
      {7, 8, 9},
      {9, 1, 7},
      {8, 8},
      {0, 9},
      {32768, 9},
      {5, 32768, 0, 3},
      {32767, 32767, 1},
  };
  // The lengths surround one block, and 70001 exceeds two full pieces: with the cut {0} it goes
  // out as an empty first piece, two next pieces of 32768 and a last piece of 4465.
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{100}, size_t{70001}}) {
    const Bytes message = Random(length, static_cast<uint32_t>(length));
    // Computed once per length, since every cut has to give these same bytes.
    const Bytes expected = ExpectedStream(key1_, token, message);
    for (const auto& cut : cuts) {
      SCOPED_TRACE("length " + std::to_string(length) + " first " + std::to_string(cut[0]) +
                   " pieces " + std::to_string(cut.size()));
      EXPECT_EQ(SealCut(h, message, cut), expected);
    }
  }
}

TEST_F(StreamTest, OpeningAnyBlockCutReturnsTokenAndMessage) {
  const std::string h = Open(2);
  const Bytes message = Random(150000, 9);
  // The 13-byte pieces push the stream off the block boundary, leaving 5, 2, 7 and 4 bytes pending
  // in turn. 150000 is a multiple of 8, so a whole pad block is added and the stream is 150024
  // bytes long.
  const Bytes stream = SealCut(h, message, {4000, 32768, 13});
  for (size_t cut : {size_t{16}, size_t{24}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(cut);
    Bytes opened, token;
    ASSERT_EQ(OpenRawCut(h, stream, cut, &opened, &token), 0);
    EXPECT_EQ(opened, message);
    EXPECT_EQ(vectors::ToHex(token), "87ea4cc178be7ad93ccdcf1bba210cf1");
  }
}

// The text form hands out the Base64 of exactly the raw form's output, call by call, and opens
// the texts as they were produced, empty ones included.
TEST_F(StreamTest, TextFormRoundTripsCallByCall) {
  const std::string h = Open(1);
  const Bytes message = Random(40000, 3);
  // The last call gets what these leave, 40000 - 36774 = 3226 bytes. The pending count runs 0, 3,
  // 5, 5, 6, 6, so the texts at indexes 1, 2 and 4 are empty and the opening loop below is given
  // all three.
  const std::vector<size_t> sizes = {0, 3, 2, 32768, 1, 4000};  // 3 then 2 makes an empty text
  std::vector<std::string> texts;
  Bytes raw;
  size_t at = 0;
  std::vector<char> out(StreamSealTextMax);
  // Runs one step past the sizes; that extra step is the last piece.
  for (size_t i = 0; i <= sizes.size(); ++i) {
    const bool last = i == sizes.size();
    const size_t n = last ? message.size() - at : sizes[i];
    int32_t len = -7;
    auto fn = i == 0 ? SealFirstPiece : last ? SealLastPiece : SealNextPiece;
    ASSERT_EQ(fn(h.c_str(), message.data() + at, static_cast<int32_t>(n), out.data(), &len), 0);
    texts.emplace_back(out.data(), static_cast<size_t>(len));
    at += n;
  }
  EXPECT_EQ(texts[0].size(), 24u) << "a first piece of 0 bytes gives the enciphered token";
  EXPECT_EQ(texts[2], "") << "3 + 2 pending bytes make no block";
  std::string joined;
  for (const auto& t : texts) {
    // Three quarters of the text length bounds the decoded size, and the 3 extra bytes give even
    // an empty text a real buffer.
    Bytes decoded(t.size() * 3 / 4 + 3);
    int n = 0;
    // Each text is decoded by itself because each carries its own Base64 padding. 32768 bytes, for
    // instance, are not a multiple of 3, so that text ends in '=' and could not be followed by
    // more characters in one decode.
    ASSERT_EQ(Base64Decode(decoded.data(), &n, t.data(), static_cast<uint32_t>(t.size())), 0);
    raw.insert(raw.end(), decoded.begin(), decoded.begin() + n);
  }
  EXPECT_EQ(raw, ExpectedStream(key1_, vectors::Hex(kToken1), message));

  Bytes plain(StreamOpenRawMax), token(16), opened;
  int32_t n = -7, tokenLen = -7;
  ASSERT_EQ(OpenFirstPiece(h.c_str(), texts[0].data(), static_cast<int32_t>(texts[0].size()),
                           plain.data(), &n, token.data(), &tokenLen),
            0);
  // The first text holds only the token, so no message bytes come out of it.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vectors::ToHex(token), kToken1);
  for (size_t i = 1; i < texts.size(); ++i) {
    auto fn = i + 1 == texts.size() ? OpenLastPiece : OpenNextPiece;
    ASSERT_EQ(
        fn(h.c_str(), texts[i].data(), static_cast<int32_t>(texts[i].size()), plain.data(), &n), 0)
        << i;
    opened.insert(opened.end(), plain.begin(), plain.begin() + n);
  }
  EXPECT_EQ(opened, message);
}

TEST_F(StreamTest, ShortNextPiecesWaitAndTheLastCallPads) {
  const std::string h = Open(1);
  Bytes stream;
  int32_t n = -1;
  // A null pointer is accepted when the length is 0, and the token alone gives the 16 bytes.
  ASSERT_EQ(SealRaw(0, h, nullptr, 0, &stream, &n), 0);
  EXPECT_EQ(n, 16);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(SealRaw(1, h, five, 5, &stream, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Pending(h), 5);
  ASSERT_EQ(SealRaw(1, h, five, 2, &stream, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Pending(h), 7);
  // The eighth byte completes the block made of 5 + 2 + 1, so this call releases all of it.
  ASSERT_EQ(SealRaw(1, h, five, 1, &stream, &n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(Pending(h), 0);
  // For every length of the stream's tail the pad is 01 and zeros to the next multiple of 8,
  // a whole block when the tail is already aligned.
  for (int32_t tail = 0; tail <= 8; ++tail) {
    SCOPED_TRACE(tail);
    Bytes s;
    const Bytes message(static_cast<size_t>(tail), 0xAB);
    // A first piece starts a new stream on the same handle, even though the stream above was left
    // without a last piece. The token fills exactly two blocks, so the tail alone decides the pad.
    ASSERT_EQ(SealRaw(0, h, nullptr, 0, &s), 0);
    ASSERT_EQ(SealRaw(2, h, message.data(), tail, &s, &n), 0);
    EXPECT_EQ(Pending(h), 0);
    // A tail of 3 gets 5 pad bytes, 7 gets 1, and both 0 and 8 get 8.
    const int32_t pad = 8 - tail % 8;
    EXPECT_EQ(n, tail + pad);
    Bytes plain = Decipher(key1_, s);
    Bytes expectedPad(static_cast<size_t>(pad), 0);
    expectedPad[0] = 0x01;
    EXPECT_EQ(Bytes(plain.end() - pad, plain.end()), expectedPad);
  }
}

// Crafted streams: token, then a last block whose plaintext is given; the last piece is that
// block alone.
TEST_F(StreamTest, EndPadIsFoundOrRefusedWith13) {
  const std::string h = Open(1);
  IdeaSchedule enc;
  IdeaExpandKey(key1_.data(), &enc);
  struct Case {
    Bytes lastBlock;
    int32_t rc;
    int32_t plainLen;
  };
  // The pad is looked for from the end: zeros are skipped and the first other byte must be 01.
  // {1,1,1,1,1,1,1,0} therefore loses only its final 01 and zero and keeps 6 bytes, while
  // {9,9,9,1,2,0,0,0} is refused because the 2 is met before the 01. A block of zeros has no mark
  // at all.
  const Case cases[] = {
      {{9, 9, 9, 9, 9, 9, 9, 1}, 0, 7},  {{9, 9, 9, 9, 9, 9, 1, 0}, 0, 6},
      {{9, 1, 0, 0, 0, 0, 0, 0}, 0, 1},  {{1, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 13, 0}, {{9, 9, 9, 9, 9, 9, 9, 2}, 13, 0},
      {{9, 9, 9, 1, 2, 0, 0, 0}, 13, 0}, {{1, 1, 1, 1, 1, 1, 1, 0}, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vectors::ToHex(c.lastBlock));
    // Any 16 bytes serve as the token here; the first opening call deciphers them and hands them
    // back.
    Bytes plain(16, 0x77);
    plain.insert(plain.end(), c.lastBlock.begin(), c.lastBlock.end());
    Bytes cipher(plain.size());
    uint8_t chain[8] = {};
    IdeaChainCbc(plain.data(), cipher.data(), 24, &enc, chain, 1);
    Bytes out(64), token(16);
    int32_t n = -7, tokenLen = 0;
    ASSERT_EQ(
        OpenFirstPieceRaw(h.c_str(), cipher.data(), 16, out.data(), &n, token.data(), &tokenLen),
        0);
    EXPECT_EQ(token, Bytes(16, 0x77));
    LastError.store(0);
    // Reset because the first call has just stored 0 in n, which would hide a write made by a
    // refused last call.
    n = -7;
    testing::internal::CaptureStdout();
    // The last block was enciphered chained to the token blocks, so it opens correctly only after
    // the first call has run on the same handle.
    EXPECT_EQ(OpenLastPieceRaw(h.c_str(), cipher.data() + 16, 8, out.data(), &n), c.rc);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.rc == 0) {
      EXPECT_EQ(n, c.plainLen);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
                Bytes(c.lastBlock.begin(), c.lastBlock.begin() + c.plainLen));
      EXPECT_EQ(printed, "");
    } else {
      // A refused last piece must leave the length untouched, record 13 in LastError and print the
      // diagnostic.
      EXPECT_EQ(n, -7);
      EXPECT_EQ(LastError.load(), 13);
      EXPECT_NE(printed.find(kDiagnostic), std::string::npos) << printed;
    }
  }
  // An empty last piece has no pad.
  Bytes out(8);
  int32_t n = -7;
  testing::internal::CaptureStdout();
  EXPECT_EQ(OpenLastPieceRaw(h.c_str(), out.data(), 0, out.data(), &n), 13);
  EXPECT_EQ(OpenLastPiece(h.c_str(), "", 0, out.data(), &n), 13);
  testing::internal::GetCapturedStdout();
}

// Limits at their boundaries, in every call that has them; a refused next call changes
// nothing, so a retry continues the stream as if it had not happened.
TEST_F(StreamTest, LimitsAtTheirBoundaries) {
  const std::string h = Open(1);
  const Bytes big = Random(StreamSealPieceMax + 1, 5);
  std::vector<char> text(StreamSealTextMax);
  Bytes raw(StreamSealOutputMax);
  int32_t n = 0;
  testing::internal::CaptureStdout();
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    auto t = kind == 0 ? SealFirstPiece : kind == 1 ? SealNextPiece : SealLastPiece;
    auto r = kind == 0 ? SealFirstPieceRaw : kind == 1 ? SealNextPieceRaw : SealLastPieceRaw;
    if (kind > 0) {
      // Next and last pieces continue a stream, so one is begun with 3 bytes before they are
      // tried.
      ASSERT_EQ(SealFirstPieceRaw(h.c_str(), big.data(), 3, raw.data(), &n), 0);
    }
    LastError.store(0);
    EXPECT_EQ(t(h.c_str(), big.data(), StreamSealPieceMax + 1, text.data(), &n), 7);
    EXPECT_EQ(LastError.load(), 7);
    EXPECT_EQ(r(h.c_str(), big.data(), StreamSealPieceMax + 1, raw.data(), &n), 7);
    EXPECT_EQ(r(h.c_str(), big.data(), -1, raw.data(), &n), 7);
    // Three refusals on the same handle must not stop a piece of exactly the limit. The first
    // piece gives the longest text of the three kinds: 16 + 32768 = 32784 bytes, or 43712
    // characters.
    EXPECT_EQ(t(h.c_str(), big.data(), StreamSealPieceMax, text.data(), &n), 0);
    EXPECT_LE(n, StreamSealTextMax);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(kDiagnostic), std::string::npos);

  // A refused next piece between two good ones leaves the stream as without it.
  const Bytes message = Random(100, 6);
  Bytes stream;
  // 13 bytes leave 5 pending, so a refused call that disturbed the pending bytes or the chaining
  // value would show in the final comparison.
  ASSERT_EQ(SealRaw(0, h, message.data(), 13, &stream), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SealRaw(1, h, big.data(), StreamSealPieceMax + 1, &stream), 7);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(SealRaw(2, h, message.data() + 13, 87, &stream), 0);
  EXPECT_EQ(stream, ExpectedStream(key1_, vectors::Hex(kToken1), message));

  // Opening: 98304 characters (73728 bytes) and 65536 raw bytes pass, one more does not.
  Bytes cipher = Random(StreamOpenRawMax + 8, 7);
  // A run of 'A' is valid Base64 for zero bytes. The full 98304 characters decode to 73728 bytes,
  // which is 9216 whole blocks, so the block check passes too.
  std::string longText(StreamOpenTextMax + 4, 'A');
  Bytes plain(StreamOpenTextMax), token(16);
  int32_t tokenLen = 0;
  EXPECT_EQ(OpenFirstPiece(h.c_str(), longText.data(), StreamOpenTextMax, plain.data(), &n,
                           token.data(), &tokenLen),
            0);
  // The 16 token bytes are returned separately and do not count towards the plaintext length.
  EXPECT_EQ(n, 73728 - 16);
  EXPECT_EQ(OpenNextPiece(h.c_str(), longText.data(), StreamOpenTextMax, plain.data(), &n), 0);
  EXPECT_EQ(n, 73728);
  EXPECT_EQ(OpenFirstPieceRaw(h.c_str(), cipher.data(), StreamOpenRawMax, plain.data(), &n,
                              token.data(), &tokenLen),
            0);
  EXPECT_EQ(OpenNextPieceRaw(h.c_str(), cipher.data(), StreamOpenRawMax, plain.data(), &n), 0);
  testing::internal::CaptureStdout();
  LastError.store(0);
  // One character over the limit also breaks the groups of 4, which alone would give 11. Expecting
  // 7 fixes the order: length first, decoding after. In the same way 65537 raw bytes below must
  // give 7 and not 12.
  EXPECT_EQ(OpenFirstPiece(h.c_str(), longText.data(), StreamOpenTextMax + 1, plain.data(), &n,
                           token.data(), &tokenLen),
            7);
  EXPECT_EQ(LastError.load(), 7);
  EXPECT_EQ(OpenNextPiece(h.c_str(), longText.data(), StreamOpenTextMax + 4, plain.data(), &n), 7);
  EXPECT_EQ(OpenLastPiece(h.c_str(), longText.data(), StreamOpenTextMax + 4, plain.data(), &n), 7);
  EXPECT_EQ(OpenFirstPieceRaw(h.c_str(), cipher.data(), StreamOpenRawMax + 1, plain.data(), &n,
                              token.data(), &tokenLen),
            7);
  EXPECT_EQ(OpenNextPieceRaw(h.c_str(), cipher.data(), StreamOpenRawMax + 8, plain.data(), &n), 7);
  // -8 is a multiple of 8, so only the range check can refuse it.
  EXPECT_EQ(OpenLastPieceRaw(h.c_str(), cipher.data(), -8, plain.data(), &n), 7);
  testing::internal::GetCapturedStdout();
}

TEST_F(StreamTest, MalformedOpeningPieces) {
  const std::string h = Open(1);
  Bytes cipher = Random(64, 8), plain(128), token(16, 0xEE);
  int32_t n = -7, tokenLen = -7;
  struct Case {
    const char* name;
    // The calls capture by reference and run later in the loop, so they all write to the same n
    // and tokenLen.
    std::function<int32_t()> call;
    int32_t rc;
  };
  // 12 stands for a decoded length that does not fit, either not a multiple of 8 or, in a first
  // piece, less than the 16 token bytes. 11 stands for text that cannot be decoded. The 8-byte
  // first pieces are whole blocks and fail only because the token needs two.
  const std::vector<Case> cases = {
      {"first raw of 8 bytes",
       [&] {
         return OpenFirstPieceRaw(h.c_str(), cipher.data(), 8, plain.data(), &n, token.data(),
                                  &tokenLen);
       },
       12},
      {"first raw of 20 bytes",
       [&] {
         return OpenFirstPieceRaw(h.c_str(), cipher.data(), 20, plain.data(), &n, token.data(),
                                  &tokenLen);
       },
       12},
      {"next raw of 12 bytes",
       [&] { return OpenNextPieceRaw(h.c_str(), cipher.data(), 12, plain.data(), &n); }, 12},
      {"first text of 8 bytes",
       [&] {
         return OpenFirstPiece(h.c_str(), "AAAAAAAAAAA=", 12, plain.data(), &n, token.data(),
                               &tokenLen);
       },
       12},
      {"next text of 3 bytes",
       [&] { return OpenNextPiece(h.c_str(), "QUJD", 4, plain.data(), &n); }, 12},
      {"text outside the alphabet",
       [&] { return OpenNextPiece(h.c_str(), "QUJDREVG*0g=", 12, plain.data(), &n); }, 11},
      {"text not in groups of 4",
       [&] { return OpenLastPiece(h.c_str(), "QUJDREVGR0g", 11, plain.data(), &n); }, 11},
      {"first text undecodable",
       [&] {
         return OpenFirstPiece(h.c_str(), "!!!!!!!!", 8, plain.data(), &n, token.data(), &tokenLen);
       },
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastError.store(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.rc);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(LastError.load(), c.rc);
    // n and tokenLen are not reset between cases, so a write by any refused call would show from
    // then on.
    EXPECT_EQ(n, -7);
    EXPECT_EQ(tokenLen, -7);
    EXPECT_NE(printed.find(kDiagnostic), std::string::npos) << printed;
  }
  // Exactly 16 bytes: the token and an empty plaintext.
  EXPECT_EQ(
      OpenFirstPieceRaw(h.c_str(), cipher.data(), 16, plain.data(), &n, token.data(), &tokenLen),
      0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tokenLen, 16);
}

TEST_F(StreamTest, HandlesAndTokenFailure) {
  const std::string h = Open(1);
  char failed[QUOR_HANDLE_SIZE];
  bus_.faults.refuseOpen = true;
  // Opening fails with 1 but still fills in a handle. That handle is known to the card layer,
  // which is why the calls below answer 15 for it and 14 for the two unknown ones.
  ASSERT_EQ(QuorOpenCardV21(failed), 1);
  bus_.faults.refuseOpen = false;
  open_.push_back(failed);
  Bytes out(StreamSealOutputMax), token(16);
  int32_t n = -7, tokenLen = -7;
  for (const char* handle : {"00000000", "ffffff00", static_cast<const char*>(failed)}) {
    SCOPED_TRACE(handle);
    // The comparison is by text, since the loop variable is a plain character pointer.
    const int32_t want = std::string(handle) == failed ? 15 : 14;
    LastError.store(0);
    testing::internal::CaptureStdout();
    // The lengths passed to these four calls are all acceptable, so the handle is the only ground
    // for refusal.
    EXPECT_EQ(SealFirstPieceRaw(handle, out.data(), 1, out.data(), &n), want);
    EXPECT_EQ(SealNextPiece(handle, out.data(), 1, reinterpret_cast<char*>(out.data()), &n), want);
    EXPECT_EQ(OpenFirstPiece(handle, "AAAAAAAAAAAAAAAAAAAAAA==", 24, out.data(), &n, token.data(),
                             &tokenLen),
              want);
    EXPECT_EQ(OpenLastPieceRaw(handle, out.data(), 8, out.data(), &n), want);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Handle errors are reported by the return value and the printed diagnostic but are not stored
    // in LastError, unlike 7, 11, 12 and 13.
    EXPECT_EQ(LastError.load(), 0);
    EXPECT_EQ(n, -7);
    EXPECT_NE(printed.find(kDiagnostic), std::string::npos) << printed;
  }

  // A card whose signed token does not open: the first sealing piece fails with 17, unrecorded.
  std::memset(bus_.Memory(), 0xFF, 128);
  // The card memory is overwritten before this open, which still yields a handle. The damage shows
  // only when the first sealing piece needs the token.
  const std::string bad = Open(1);
  LastError.store(0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SealFirstPieceRaw(bad.c_str(), out.data(), 1, out.data(), &n), 17);
  // The text form is tried on the same handle after the raw form has failed, so the failure has to
  // repeat and not be lost after the first attempt.
  EXPECT_EQ(SealFirstPiece(bad.c_str(), out.data(), 1, reinterpret_cast<char*>(out.data()), &n),
            17);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(LastError.load(), 0);
}

}  // namespace
