// Sealing and opening whole messages on a simulated card reached through the in-process test bus.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "crypto/base64.h"
#include "crypto/idea.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/bus_card.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("message-test");

class MessageTest : public BusCardTest {
 protected:
  // Gives the call a buffer of the documented capacity and returns its code unchanged. The output
  // string is assigned only on success, so after a failure it keeps what the caller had in it.
  static int32_t Seal(const std::string& h, const Bytes& plain, std::string* sealed) {
    std::vector<char> out(QUOR_SEALED_CAPACITY(plain.size()));
    int32_t len = -7;
    int32_t rc = QuorEncryptMessageV21(h.c_str(), plain.data(), static_cast<int32_t>(plain.size()),
                                       out.data(), &len);
    if (rc == 0) sealed->assign(out.data(), static_cast<size_t>(len));
    return rc;
  }

  // Holds everything a call to open may write, so a test can check after a refusal what was
  // changed and what was left alone.
  struct Opened {
    int32_t rc;
    Bytes plain;
    int32_t plainLen;
    Bytes token;
    int32_t tokenLen;
  };
  static Opened OpenText(const std::string& h, const std::string& sealed, int32_t capacity) {
    // plainLen goes in as the capacity and comes back as the byte count. The buffer has at least
    // one byte, so data() is a real pointer even for capacity 0. The 0xEE bytes and the -7 are
    // marks that reveal any write; on failure the full buffer is kept for inspection.
    Opened r{0, Bytes(capacity > 0 ? capacity : 1, 0xEE), capacity, Bytes(16, 0xEE), -7};
    r.rc = QuorDecryptMessageV21(h.c_str(), sealed.data(), static_cast<int32_t>(sealed.size()),
                                 r.plain.data(), &r.plainLen, r.token.data(), &r.tokenLen);
    if (r.rc == 0) r.plain.resize(static_cast<size_t>(r.plainLen));
    return r;
  }
};

TEST_F(MessageTest, FixturesSealByteExactAndOpenBack) {
  const std::string h1 = Open(1), h2 = Open(2);
  // Counts the records used, because a fixture list without any "seal" entry would otherwise pass
  // without testing anything.
  int seen = 0;
  for (const auto& rec : vectors::Load("sealed/cases.txt")) {
    if (rec.Get("op") != "seal") continue;
    ++seen;
    SCOPED_TRACE(rec.Get("name"));
    const std::string& h = rec.Get("keyset") == "card.bin.set2" ? h2 : h1;
    Bytes plain = Fixture(rec.Get("plain"));
    std::string expected = Text(Fixture(rec.Get("sealed")));
    std::string sealed;
    ASSERT_EQ(Seal(h, plain, &sealed), 0);
    EXPECT_EQ(sealed, expected);
    // Opens the recorded text, not the one just sealed, so opening is checked independently of
    // sealing. The capacity is exactly the plaintext size.
    Opened o = OpenText(h, expected, static_cast<int32_t>(plain.size()));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.plain, plain);
    EXPECT_EQ(o.tokenLen, 16);
    EXPECT_EQ(vectors::ToHex(o.token), rec.Get("token"));
  }
  EXPECT_GT(seen, 0);
}

// The zero fill after the end marker follows the length of zlib's stream: the sealed text has
// 4 * ceil((17 + c + fill) / 3) characters, where the block is the fewest multiple of 8.
TEST_F(MessageTest, SealedLengthFollowsTheZlibStream) {
  const std::string h = Open(1);
  for (const auto& rec : vectors::Load("zlib.txt")) {
    SCOPED_TRACE(rec.Get("in").substr(0, 40));
    const Bytes in = vectors::Hex(rec.Get("in"));
    const Bytes stream = vectors::Hex(rec.Get("out"));
    Bytes z(compressBound(in.size()));
    uLongf zLen = z.size();
    ASSERT_EQ(compress(z.data(), &zLen, in.data(), in.size()), Z_OK);
    z.resize(zLen);
    EXPECT_EQ(z, stream) << "this zlib's stream differs from the recorded one";
    ASSERT_EQ(std::to_string(stream.size()), rec.Get("c"));
    // The 17 stands for the 16-byte token and the one-byte end marker. A 20-byte stream gives 37,
    // needs 3 bytes of fill to reach 40, and so becomes 4 * 14 = 56 characters.
    EXPECT_EQ((17 + stream.size() + std::stoul(rec.Get("fill"))) % 8, 0u);

    std::string sealed;
    ASSERT_EQ(Seal(h, in, &sealed), 0);
    EXPECT_EQ(std::to_string(sealed.size()), rec.Get("sealed_chars"));
    Opened o = OpenText(h, sealed, static_cast<int32_t>(in.size()));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.plain, in);
  }
}

TEST_F(MessageTest, EmptyPlaintextIs44CharactersAndOpensToNothing) {
  const std::string h = Open(1);
  std::string sealed;
  // zlib turns empty input into an 8-byte stream. With token and marker that is 25 bytes, filled
  // up to 32, and 32 bytes make 11 groups of three, hence 44 characters.
  ASSERT_EQ(Seal(h, {}, &sealed), 0);
  EXPECT_EQ(sealed.size(), 44u);
  Opened o = OpenText(h, sealed, 0);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.plainLen, 0);
}

TEST_F(MessageTest, KeySetsDifferAndRefuseEachOther) {
  const std::string h1 = Open(1), h2 = Open(2);
  const Bytes plain(300, 'q');
  std::string s1, s2, again;
  ASSERT_EQ(Seal(h1, plain, &s1), 0);
  ASSERT_EQ(Seal(h2, plain, &s2), 0);
  ASSERT_EQ(Seal(h1, plain, &again), 0);
  EXPECT_EQ(s1, again) << "sealing is deterministic";
  EXPECT_NE(s1, s2);
  // Deciphering under the wrong key still produces 16 bytes to hand out as a token; the mismatch
  // shows only in the data after it. A caller must therefore not rely on the token unless the
  // return code is 0.
  for (auto [h, text] : {std::pair{h2, s1}, std::pair{h1, s2}}) {
    Opened o = OpenText(h, text, 1000);
    EXPECT_EQ(o.rc, 11);
    EXPECT_EQ(o.plainLen, 1000);
    EXPECT_EQ(o.tokenLen, 16) << "the token is handed out before the checks";
  }
  // The N_ forms are the same operations; the key set comes from the open.
  std::vector<char> out(QUOR_SEALED_CAPACITY(plain.size()));
  int32_t len = 0;
  ASSERT_EQ(N_QuorEncryptMessageV21(h1.c_str(), plain.data(), 300, out.data(), &len), 0);
  EXPECT_EQ(std::string(out.data(), len), s1);
  Bytes back(300);
  Bytes token(16);
  int32_t backLen = 300, tokenLen = 0;
  ASSERT_EQ(N_QuorDecryptMessageV21(h2.c_str(), s2.data(), static_cast<int32_t>(s2.size()),
                                    back.data(), &backLen, token.data(), &tokenLen),
            0);
  EXPECT_EQ(back, plain);
}

TEST_F(MessageTest, CapacityTooSmallKeepsTheCount) {
  const std::string h = Open(1);
  // One byte short; for a one-byte message that is no room at all.
  for (const Bytes& plain : {Bytes(5000, 'z'), Bytes{'x'}}) {
    SCOPED_TRACE(plain.size());
    const int32_t size = static_cast<int32_t>(plain.size());
    std::string sealed;
    ASSERT_EQ(Seal(h, plain, &sealed), 0);
    // The capacities tried here are 4999 and 0. The refusal leaves the capacity in plainLen and
    // does not report the size that would have been needed.
    Opened small = OpenText(h, sealed, size - 1);
    EXPECT_EQ(small.rc, 11);
    EXPECT_EQ(small.plainLen, size - 1);
    Opened exact = OpenText(h, sealed, size);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.plain, plain);
  }
}

TEST_F(MessageTest, LargeIncompressibleDataRoundTrips) {
  const std::string h = Open(2);
  std::mt19937 rng(0x5EA1);
  // Random bytes do not compress, so zlib's stream is slightly longer than the input. This tests
  // that QUOR_SEALED_CAPACITY leaves room for the growth as well as for token, marker, fill and
  // Base64.
  Bytes plain(1 << 20);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  std::string sealed;
  ASSERT_EQ(Seal(h, plain, &sealed), 0);
  EXPECT_LE(sealed.size(), QUOR_SEALED_CAPACITY(plain.size()));
  Opened o = OpenText(h, sealed, static_cast<int32_t>(plain.size()));
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.plain, plain);
  // A text much longer than the capacity plus the margin still stays inside the buffers.
  Opened tiny = OpenText(h, sealed, 10);
  // About 1.4 million characters meet a capacity of 10 here, so the text length alone must not
  // decide how much is written to buffers sized from the capacity.
  EXPECT_EQ(tiny.rc, 11);
  EXPECT_EQ(tiny.plainLen, 10);
}

std::string Encoded(const Bytes& data) {
  // Base64 needs 4 characters for each started group of 3 bytes, and 4 more are kept spare: 17
  // bytes reserve 24 + 4. The string is then cut to the length the encoder reports.
  std::string text(4 * ((data.size() + 2) / 3) + 4, '\0');
  int len = 0;
  Base64Encode(text.data(), &len, data.data(), static_cast<uint32_t>(data.size()));
  text.resize(static_cast<size_t>(len));
  return text;
}

// Seals a hand-made block so that malformed but decipherable messages can be tried.
std::string SealBlock(const Bytes& messageKey, Bytes block) {
  // Enciphers with IDEA in CBC mode from an all-zero chaining value that is fresh for each call,
  // so equal keys and blocks give equal text. Callers supply a 16-byte key and a block whose
  // length is a multiple of 8.
  IdeaSchedule schedule;
  IdeaExpandKey(messageKey.data(), &schedule);
  uint8_t chain[8] = {};
  Bytes cipher(block.size());
  IdeaChainCbc(block.data(), cipher.data(), static_cast<int32_t>(block.size()), &schedule, chain,
               1);
  return Encoded(cipher);
}

TEST_F(MessageTest, HandMadeBlocks) {
  const std::string h = Open(1);
  const Bytes set1 = Fixture("card.bin.set1");
  // In the card image of set 1 the signed token fills the first 128 bytes, and the 16 bytes after
  // it are the key that messages are enciphered with.
  const Bytes key(set1.begin() + 128, set1.begin() + 144);
  const Bytes token(16, 0x42);

  Bytes z(64);
  uLongf zLen = z.size();
  ASSERT_EQ(compress(z.data(), &zLen, reinterpret_cast<const Bytef*>("xyz"), 3), Z_OK);
  z.resize(zLen);
  // Builds token, compressed "xyz" and a chosen tail in the order the opening side expects, so the
  // cases below differ only in how the message ends.
  auto block = [&](Bytes tail) {
    Bytes b = token;
    b.insert(b.end(), z.begin(), z.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };

  struct Case {
    const char* what;
    Bytes block;
    int32_t rc;
    bool tokenOut;
  };
  // Fill needed after token, stream and one marker byte. An 11-byte stream makes 28, so 4 are
  // added to reach 32; the outer % 8 turns 8 into 0 when the length is already whole.
  const size_t fill = (8 - (16 + zLen + 1) % 8) % 8;
  Bytes junkAfterMarker{0x01};
  // resize keeps the leading 0x01 and sets the added bytes to 0xA7, which puts the marker first
  // and the junk behind it.
  junkAfterMarker.resize(1 + fill, 0xA7);
  Bytes noMarker(1 + fill, 0x00);
  const Case cases[] = {
      {"non-zero bytes after the marker are accepted", block(junkAfterMarker), 0, true},
      {"no marker in the last 8 bytes", block(noMarker), 11, true},
      {"16 bytes: a token but no room for a marker", Bytes(16, 0x01), 11, true},
      {"8 bytes: no token at all", Bytes(8, 0x01), 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the cases themselves: a block of any other length would be refused for its size
    // before reaching the condition it is meant to try.
    ASSERT_EQ(c.block.size() % 8, 0u);
    Opened o = OpenText(h, SealBlock(key, c.block), 100);
    EXPECT_EQ(o.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Text(o.plain), "xyz");
    }
    // The token comes out whenever 16 bytes were deciphered, even if the message is then refused.
    // With only 8 bytes there is none, and the count keeps its starting value.
    if (c.tokenOut) {
      EXPECT_EQ(o.tokenLen, 16);
      EXPECT_EQ(o.token, Bytes(c.block.begin(), c.block.begin() + 16));
    } else {
      EXPECT_EQ(o.tokenLen, -7);
    }
  }
}

// Messages whose working buffers lie around one and one and a half large pages (2 MiB where the
// system has them), where a buffer starts being placed on a large-page boundary inside a larger
// block, and well past them: sealing gives the bytes the format fixes, opening gives back the
// plaintext, and the refusals of a too small capacity and of a block without an end marker come
// as at any size (the sanitizer build sees any access outside the blocks).
TEST_F(MessageTest, MessagesAroundTheLargePageSizeSealByteExactAndOpenBack) {
  const std::string h = Open(1);
  const Bytes set1 = Fixture("card.bin.set1");
  const Bytes key(set1.begin() + 128, set1.begin() + 144);
  std::mt19937 rng(0x2A6E);
  constexpr size_t MiB = size_t{1} << 20;
  // Random bytes are stored, not compressed: the buffers are a little longer than the plaintext.
  for (size_t size : {2 * MiB - 4096, 2 * MiB - 64, 2 * MiB, 2 * MiB + 4096, 3 * MiB - 4096,
                      3 * MiB + 4096, 5 * MiB + 12345}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes");
    Bytes plain(size);
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    std::string sealed;
    ASSERT_EQ(Seal(h, plain, &sealed), 0);
    Opened o = OpenText(h, sealed, static_cast<int32_t>(size));
    ASSERT_EQ(o.rc, 0);
    EXPECT_TRUE(o.plain == plain) << "the plaintext did not come back";

    Bytes block = o.token;
    Bytes z(compressBound(size));
    uLongf zLen = z.size();
    ASSERT_EQ(compress(z.data(), &zLen, plain.data(), size), Z_OK);
    block.insert(block.end(), z.begin(), z.begin() + static_cast<ptrdiff_t>(zLen));
    block.push_back(0x01);
    block.resize((block.size() + 7) / 8 * 8, 0);
    EXPECT_TRUE(sealed == SealBlock(key, block)) << "the sealed text is not the format's";

    testing::internal::CaptureStdout();
    Opened shortOne = OpenText(h, sealed, static_cast<int32_t>(size - 1));
    block[16 + zLen] = 0x00;  // the end marker gone
    Opened noMarker = OpenText(h, SealBlock(key, block), static_cast<int32_t>(size));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shortOne.rc, 11);
    EXPECT_EQ(shortOne.plainLen, static_cast<int32_t>(size - 1));
    EXPECT_EQ(noMarker.rc, 11);
    EXPECT_EQ(noMarker.tokenLen, 16);
  }
}

// A stream that decompresses but fails its check value, or ends early, has written unverified
// plaintext into the caller's buffer before the failure shows: none of it may stay there.
TEST_F(MessageTest, FailedDecompressionLeavesNoPlaintextBehind) {
  const std::string h = Open(1);
  const Bytes set1 = Fixture("card.bin.set1");
  const Bytes key(set1.begin() + 128, set1.begin() + 144);
  // The text is 4690 bytes long and repetitive. It fits the capacity of 8000 used below, so
  // neither refusal can be blamed on lack of room.
  std::string secret;
  for (int i = 0; i < 300; ++i) secret += "secret line " + std::to_string(i) + "\n";
  Bytes z(compressBound(secret.size()));
  uLongf zLen = z.size();
  ASSERT_EQ(compress(z.data(), &zLen, reinterpret_cast<const Bytef*>(secret.data()), secret.size()),
            Z_OK);
  z.resize(zLen);
  Bytes badCheck = z;
  badCheck.back() ^= 0x01;  // the Adler-32 value ends the stream
  // Dropping 12 bytes removes the 4-byte check value and the last 8 bytes of compressed data, so
  // the stream stops before its own end.
  Bytes cut(z.begin(), z.end() - 12);
  const Bytes token(16, 0x42);
  // Wraps a stream as sealing would: token, stream, marker 0x01, then zeros up to a multiple of 8.
  // A length of 33 becomes (33 + 7) / 8 * 8 = 40.
  auto sealedBlock = [&](const Bytes& stream) {
    Bytes block = token;
    block.insert(block.end(), stream.begin(), stream.end());
    block.push_back(0x01);
    block.resize((block.size() + 7) / 8 * 8, 0);
    return SealBlock(key, block);
  };
  for (const Bytes* stream : {&badCheck, &cut}) {
    SCOPED_TRACE(stream == &cut ? "stream cut short" : "wrong check value");
    testing::internal::CaptureStdout();
    Opened o = OpenText(h, sealedBlock(*stream), 8000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.rc, 11);
    EXPECT_EQ(o.plainLen, 8000);
    size_t kept = 0;
    // Bytes still 0xEE were never written and zeros may come from wiping, so both are allowed.
    // Anything else is counted as plaintext left behind.
    for (uint8_t b : o.plain) kept += b != 0xEE && b != 0x00;
    EXPECT_EQ(kept, 0u) << "bytes of unverified plaintext left in the buffer";
  }
  // The same stream intact opens, so the failures above came after decompression began.
  Opened o = OpenText(h, sealedBlock(z), 8000);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(Text(o.plain), secret);
}

// Texts that decode to more than the capacity plus the 10240-byte margin, up to twice the margin
// and a little beyond: the one band where a slip in sizing the work buffers from the capacity
// would run past them (the sanitizer build sees that). Both a message sealed for a longer
// plaintext and a hand-made block of exactly the decoded length get as far as the token, are
// refused, and leave the count and everything after the capacity alone.
TEST_F(MessageTest, TextsAroundTheMarginPastTheCapacityAreRefusedWithoutOverrun) {
  const std::string h = Open(1);
  const Bytes set1 = Fixture("card.bin.set1");
  const Bytes key(set1.begin() + 128, set1.begin() + 144);
  std::mt19937 rng(0xBA4D);
  auto random = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
  };
  constexpr size_t Margin = 10240, Guard = 64;
  for (int32_t capacity : {0, 1, 100, 4096}) {
    const size_t c = static_cast<size_t>(capacity);
    for (size_t n : {c + Margin - 8, c + Margin, c + Margin + 8, c + Margin + 4096,
                     c + 2 * Margin - 8, c + 2 * Margin, c + 2 * Margin + 8}) {
      // Rounds down to whole cipher blocks, since other lengths would be refused before
      // deciphering: capacity 1 with the margin less 8 gives 10233, which becomes 10232.
      n = n / 8 * 8;
      Bytes block = random(n - 1);
      block.push_back(0x01);  // an end marker, so the refusal comes from zlib
      std::string sealed;
      // Taking 40 bytes off leaves space for zlib's overhead, token, marker and fill, so the
      // sealed text decodes to about n bytes. The plaintext is still longer than the capacity, so
      // it has to be refused.
      ASSERT_EQ(Seal(h, random(n - 40), &sealed), 0);
      for (const std::string& text : {SealBlock(key, block), sealed}) {
        SCOPED_TRACE(::testing::Message() << "capacity " << capacity << ", " << text.size()
                                          << " characters for about " << n << " bytes");
        // The call is told only the capacity, while the buffer has 64 guard bytes behind it.
        // OpenText has no such bytes after the capacity, so this test makes the call directly.
        Bytes plain(c + Guard, 0xEE), token(16, 0xEE);
        int32_t plainLen = capacity, tokenLen = -7;
        testing::internal::CaptureStdout();
        const int32_t rc =
            QuorDecryptMessageV21(h.c_str(), text.data(), static_cast<int32_t>(text.size()),
                                  plain.data(), &plainLen, token.data(), &tokenLen);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 11);
        EXPECT_EQ(plainLen, capacity);
        EXPECT_EQ(tokenLen, 16) << "the whole text was deciphered";
        EXPECT_EQ(Bytes(plain.begin() + c, plain.end()), Bytes(Guard, 0xEE));
      }
    }
  }
}

TEST_F(MessageTest, MalformedTextsAreRefusedUntouched) {
  const std::string h = Open(1);
  std::vector<std::string> bad = {
      "",                  // decodes to nothing
      "QUJD",              // 3 bytes: not whole blocks
      "QUJDREVGR0hJSktM",  // 12 bytes: not whole blocks
      "QUJDREVGR0g",       // length not a multiple of 4
      "QUJDREVG*0g=",      // outside the alphabet
  };
  // Long enough for a token, but not whole blocks: refused before the token is handed out.
  for (size_t n : {17, 20, 23, 31, 33, 1001}) bad.push_back(Encoded(Bytes(n, 0x01)));
  // Each text either fails to decode or does not come to whole 8-byte blocks. Such input is turned
  // down before deciphering, so here, unlike in the wrong-key case, even the token and its count
  // must stay as they were.
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Cleared for each text because the value persists between calls; an 11 left by the previous
    // text would hide a failure that was not recorded.
    LastError.store(0);
    testing::internal::CaptureStdout();
    Opened o = OpenText(h, text, 50);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.rc, 11);
    EXPECT_EQ(o.plainLen, 50);
    EXPECT_EQ(o.tokenLen, -7);
    EXPECT_EQ(o.token, Bytes(16, 0xEE));
    EXPECT_EQ(LastError.load(), 11);
    EXPECT_NE(printed.find("\nError in File:quorcryptapiv21/quorcryptapi.cpp,Line:"),
              std::string::npos)
        << printed;
  }
}

TEST_F(MessageTest, HandlesAndNegativeLengths) {
  const std::string h = Open(1);
  std::string sealed;
  ASSERT_EQ(Seal(h, Bytes(10, 1), &sealed), 0);
  char failed[QUOR_HANDLE_SIZE];
  // A refused open returns 1 but still fills in a handle. Using that handle later gives 15, while
  // one that was closed or never issued gives 14. The switch must be turned off again before the
  // next open, which has to succeed.
  bus_.faults.refuseOpen = true;
  ASSERT_EQ(QuorOpenCardV21(failed), 1);
  bus_.faults.refuseOpen = false;
  char stale[QUOR_HANDLE_SIZE];
  ASSERT_EQ(QuorOpenCardV21(stale), 0);
  ASSERT_EQ(QuorCloseCardV21(stale), 0);

  Bytes plain(64), token(16);
  char out[256];
  int32_t outLen = 0, tokenLen = 0;
  struct Case {
    const char* what;
    int32_t rc;
    std::function<int32_t()> call;
  };
  // Captured by reference and set again inside each opening call, since it serves as both capacity
  // and result and a former call may have changed it.
  int32_t cap = 64;
  const Case cases[] = {
      {"seal, zero handle", 14,
       [&] { return QuorEncryptMessageV21("00000000", plain.data(), 1, out, &outLen); }},
      {"open, zero handle", 14,
       [&] {
         cap = 64;
         return QuorDecryptMessageV21("00000000", sealed.data(), 44, plain.data(), &cap,
                                      token.data(), &tokenLen);
       }},
      {"seal, failed open", 15,
       [&] { return QuorEncryptMessageV21(failed, plain.data(), 1, out, &outLen); }},
      {"open, failed open", 15,
       [&] {
         cap = 64;
         return QuorDecryptMessageV21(failed, sealed.data(), 44, plain.data(), &cap, token.data(),
                                      &tokenLen);
       }},
      {"open, closed handle", 14,
       [&] {
         cap = 64;
         return QuorDecryptMessageV21(stale, sealed.data(), 44, plain.data(), &cap, token.data(),
                                      &tokenLen);
       }},
      {"seal, never-opened handle", 14,
       [&] { return QuorEncryptMessageV21("7fffff00", plain.data(), 1, out, &outLen); }},
      {"seal, negative length", 16,
       [&] { return QuorEncryptMessageV21(h.c_str(), plain.data(), -1, out, &outLen); }},
      {"open, negative text length", 11,
       [&] {
         cap = 64;
         return QuorDecryptMessageV21(h.c_str(), sealed.data(), -4, plain.data(), &cap,
                                      token.data(), &tokenLen);
       }},
      {"open, negative capacity", 11,
       [&] {
         cap = -1;
         return QuorDecryptMessageV21(h.c_str(), sealed.data(), 44, plain.data(), &cap,
                                      token.data(), &tokenLen);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LastError.store(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.rc);
    std::string printed = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = printed.find("Error in File:"); at != std::string::npos;
         at = printed.find("Error in File:", at + 1))
      ++lines;
    // Each failure must print exactly one line, so an error passed up through several levels may
    // not be reported again on the way.
    EXPECT_EQ(lines, 1u) << printed;
    // LastError records code 11 alone; handle errors and a negative sealing length are returned
    // and printed but leave it at 0.
    EXPECT_EQ(LastError.load(), c.rc == 11 ? 11 : 0);
  }
  // The handle from the refused open is closed too, after the cases that needed it to exist.
  QuorCloseCardV21(failed);
  // Characters after the eighth digit are not part of the handle.
  const std::string longer = h + "zz-trailing";
  std::string again;
  ASSERT_EQ(Seal(longer, Bytes(10, 1), &again), 0);
  EXPECT_EQ(again, sealed);
}

TEST_F(MessageTest, TokenFailureIs17AndLastErrorSurvivesSuccesses) {
  // A card whose signed token of set 1 is not a valid block.
  std::memset(bus_.Memory(), 0xFF, 128);
  // Opening still succeeds with the spoiled token; the damage shows only when sealing needs the
  // token. Read as a number, 128 bytes of 0xFF are 2^1024 - 1, which is not below any 1024-bit
  // modulus.
  const std::string h = Open(1);
  std::string sealed;
  LastError.store(0);
  EXPECT_EQ(Seal(h, Bytes(3, 'a'), &sealed), 17);
  EXPECT_EQ(LastError.load(), 0);

  // Set 2 does not depend on the overwritten bytes, so it still seals and opens. It supplies the
  // successes around one failure that must leave 11 in place.
  const std::string h2 = Open(2);
  ASSERT_EQ(Seal(h2, Bytes(3, 'a'), &sealed), 0);
  EXPECT_EQ(OpenText(h2, "!!!!", 10).rc, 11);
  ASSERT_EQ(Seal(h2, Bytes(3, 'a'), &sealed), 0);
  EXPECT_EQ(OpenText(h2, sealed, 10).rc, 0);
  EXPECT_EQ(LastError.load(), 11) << "a success does not clear the last failure";
}

TEST_F(MessageTest, ExportedFunctionsNeverReturnTwoOrMinusOne) {
  // A seeded mix of calls with good and bad arguments.
  const std::string h = Open(1);
  std::mt19937 rng(77);
  // Two of the five handles are valid: h itself, and h with a character after its eighth digit.
  const std::string handles[] = {h, "00000000", "ffffffff", "not-hex", h + "x"};
  std::string good;
  ASSERT_EQ(Seal(h, Bytes(20, 'g'), &good), 0);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) {
    const std::string& handle = handles[rng() % 5];
    std::string text = good;
    // Half the texts get one character replaced: three of the choices belong to the Base64
    // alphabet, "=" is its padding and "*" lies outside it. A third of the texts are then cut
    // shorter, possibly to nothing, so damage of both kinds can combine.
    if (rng() % 2) text[rng() % text.size()] = "A+/=*"[rng() % 5];
    if (rng() % 3 == 0) text.resize(rng() % text.size());
    Bytes plain(64), token(16);
    int32_t cap = static_cast<int32_t>(rng() % 80), tokenLen = 0;
    int32_t rc =
        QuorDecryptMessageV21(handle.c_str(), text.data(), static_cast<int32_t>(text.size()),
                              plain.data(), &cap, token.data(), &tokenLen);
    EXPECT_TRUE(rc == 0 || rc == 11 || rc == 14) << rc;
    char out[256];
    int32_t outLen;
    rc = QuorEncryptMessageV21(handle.c_str(), plain.data(), static_cast<int32_t>(rng() % 64), out,
                               &outLen);
    // The length is between 0 and 63, never negative, and the card is intact, so a bad handle is
    // the only reason left for sealing to fail.
    EXPECT_TRUE(rc == 0 || rc == 14) << rc;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
