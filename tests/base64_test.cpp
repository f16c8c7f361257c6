// Base64: the known-answer file, exact output extents, every refused character in every
// position, and round trips against OpenSSL's encoder.
#include "crypto/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kGuard = '\x7e';
constexpr uint8_t kGuardByte = 0xa7;
constexpr int kUntouched = -7;

// Encodes into a buffer with guard bytes behind the exact room the caller must provide.
std::string Encode(const Bytes& data) {
  std::string buf(4 * ((data.size() + 2) / 3) + 8, kGuard);
  int len = kUntouched;
  EXPECT_EQ(Base64Encode(&buf[0], &len, data.data(), static_cast<uint32_t>(data.size())), 0);
  EXPECT_EQ(len, static_cast<int>(4 * ((data.size() + 2) / 3)));
  if (len < 0 || static_cast<size_t>(len) > buf.size()) return "<bad length>";
  for (size_t i = static_cast<size_t>(len); i < buf.size(); ++i)
    EXPECT_EQ(buf[i], kGuard) << "written past the text at " << i;
  return buf.substr(0, static_cast<size_t>(len));
}

struct Decoded {
  int result;
  int len;      // kUntouched unless written
  Bytes bytes;  // the whole output buffer, guard bytes included
};

Decoded Decode(const std::string& text) {
  Decoded d;
  d.bytes.assign(3 * (text.size() / 4) + 8, kGuardByte);
  d.len = kUntouched;
  d.result = Base64Decode(d.bytes.data(), &d.len, text.data(), static_cast<uint32_t>(text.size()));
  return d;
}

// Decodes an acceptable text and checks that exactly the reported bytes were written.
Bytes DecodeOk(const std::string& text) {
  Decoded d = Decode(text);
  EXPECT_EQ(d.result, 0) << "text " << text;
  if (d.result != 0 || d.len < 0) return {};
  for (size_t i = static_cast<size_t>(d.len); i < d.bytes.size(); ++i)
    EXPECT_EQ(d.bytes[i], kGuardByte) << "written past the data at " << i << " of " << text;
  return Bytes(d.bytes.begin(), d.bytes.begin() + d.len);
}

TEST(Base64KnownAnswers, AllRecords) {
  int both = 0, accepted = 0, refused = 0;
  for (const auto& r : vectors::Load("base64.txt")) {
    SCOPED_TRACE("base64.txt record at line " + std::to_string(r.line));
    std::string text;
    if (r.Has("text_hex")) {
      Bytes raw = vectors::Hex(r.Get("text_hex"));
      text.assign(raw.begin(), raw.end());
    } else {
      text = r.Get("text");
    }
    const std::string op = r.Get("op");
    if (op == "both") {
      ++both;
      Bytes data = vectors::Hex(r.Get("data"));
      EXPECT_EQ(Encode(data), text);
      EXPECT_EQ(vectors::ToHex(DecodeOk(text)), r.Get("data"));
    } else if (op == "decode" && r.Get("result") == "0") {
      ++accepted;
      EXPECT_EQ(vectors::ToHex(DecodeOk(text)), r.Get("data"));
    } else if (op == "decode") {
      ++refused;
      ASSERT_EQ(r.Get("result"), "10");
      Decoded d = Decode(text);
      EXPECT_EQ(d.result, Base64ErrText);
      EXPECT_EQ(d.len, kUntouched);
    } else {
      ADD_FAILURE() << "unknown op " << op;
    }
  }
  EXPECT_GT(both, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

TEST(Base64Encode, ShortInputsAndPadding) {
  struct Case {
    Bytes data;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0xfc}, "/A=="},
      {{0xfb, 0xf0}, "+/A="},
      {{0x00, 0x10, 0x83}, "ABCD"},
      {{0x00, 0x10, 0x83, 0x10}, "ABCDEA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.data), c.text) << vectors::ToHex(c.data);
}

// Every byte value that is neither an alphabet character nor '=' is refused in every position
// of a middle group and of the last group; '=' is refused anywhere but the last group's third
// and fourth places. Each time the length output stays as it was.
TEST(Base64Decode, RefusesEveryForeignByteInEveryPosition) {
  const std::string base = "Zm9vYmFy";  // two full groups, the second one last
  for (int v = 0; v < 256; ++v) {
    const char c = static_cast<char>(v);
    const bool alphabet = kAlphabet.find(c) != std::string::npos;
    if (alphabet) continue;
    for (size_t pos = 0; pos < base.size(); ++pos) {
      std::string text = base;
      text[pos] = c;
      // '=' is fine as the third or fourth character of the last group.
      const bool allowed = c == '=' && pos >= 6;
      Decoded d = Decode(text);
      if (allowed) {
        EXPECT_EQ(d.result, 0) << "byte " << v << " at " << pos;
      } else {
        EXPECT_EQ(d.result, Base64ErrText) << "byte " << v << " at " << pos;
        EXPECT_EQ(d.len, kUntouched) << "byte " << v << " at " << pos;
      }
    }
  }
}

TEST(Base64Decode, LengthsThatAreNotMultiplesOfFourWriteNothing) {
  const std::string text = "Zm9vYmFyZm9v";
  for (size_t len = 1; len < text.size(); ++len) {
    if (len % 4 == 0) continue;
    Decoded d = Decode(text.substr(0, len));
    EXPECT_EQ(d.result, Base64ErrText) << len;
    EXPECT_EQ(d.len, kUntouched) << len;
    EXPECT_EQ(d.bytes, Bytes(d.bytes.size(), kGuardByte)) << "decoded before refusing, " << len;
  }
}

// The pad forms of the last group, with dropped low bits set, after a full group.
TEST(Base64Decode, LastGroupForms) {
  struct Case {
    const char* text;
    const char* data;
  } cases[] = {
      {"", ""},
      {"AAAA////", "000000ffffff"},
      {"AAAA//==", "000000ff"},    // low 4 bits of the second '/' dropped
      {"AAAA///=", "000000ffff"},  // low 2 bits of the third '/' dropped
      {"AAAA//=/", "000000ff"},    // the fourth character after a third '=' is ignored
      {"AAAA//=A", "000000ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(vectors::ToHex(DecodeOk(c.text)), c.data) << c.text;
}

// Every length from 0 to 300 with random contents: the text equals OpenSSL's block encoding
// (no line breaks), and decoding it returns the bytes and their count.
TEST(Base64RoundTrip, EveryLengthMatchesOpenssl) {
  std::mt19937 rng(64);
  for (size_t len = 0; len <= 300; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string want(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&want[0]), data.data(),
                            static_cast<int>(len));
    want.resize(static_cast<size_t>(n));
    std::string text = Encode(data);
    ASSERT_EQ(text, want) << "data " << vectors::ToHex(data);
    ASSERT_EQ(vectors::ToHex(DecodeOk(text)), vectors::ToHex(data)) << "length " << len;
  }
}

}  // namespace
