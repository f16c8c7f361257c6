// The whole road through the DLL's boundary, on a card: the test variant of the DLL (testbus/),
// which reaches the simulator's card in-process, loaded and called like the shipped one. Opens
// with either key set, seals the fixtures' plaintexts to exactly the fixtures' texts (the texts
// the Linux build seals too), opens the fixtures, and takes bad input of every kind without
// harm: each call returns a code and leaves the caller's outputs alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/vectors.h"
#include "tests/win32/dll_calls.h"

namespace {

enum Ordinal {
  OpenSet1 = 1,
  Close = 2,
  Encrypt = 3,
  Decrypt = 4,
  OpenSet2 = 5,
  N_Close = 6,
  N_Encrypt = 7,
  N_Decrypt = 8
};

class DllRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dll_ = LoadDllBesideProgram(); }
  void SetUp() override { ASSERT_NE(dll_, nullptr) << "LoadLibraryA: " << GetLastError(); }
  void TearDown() override {
    for (const std::string& h : handles_) EXPECT_EQ(CallExport(dll_, Close, {Arg(h.c_str())}), 0);
  }

  std::string Open(int set) {
    char handle[9];
    int32_t rc = CallExport(dll_, set == 2 ? OpenSet2 : OpenSet1, {Arg(handle)});
    EXPECT_EQ(rc, 0) << "open of key set " << set;
    handles_.push_back(handle);
    return handle;
  }

  int32_t Seal(const std::string& h, const Bytes& plain, std::string* sealed,
               int ordinal = Encrypt) {
    std::vector<char> out(4 * (plain.size() + plain.size() / 1000 + 64) / 3 + 64);
    int32_t len = -7;
    int32_t rc = CallExport(dll_, ordinal,
                            {Arg(h.c_str()), Arg(plain.data()),
                             Arg(static_cast<int32_t>(plain.size())), Arg(out.data()), Arg(&len)});
    if (rc == 0) sealed->assign(out.data(), static_cast<size_t>(len));
    return rc;
  }

  struct Opened {
    int32_t rc;
    Bytes plain;
    int32_t plainLen;
    Bytes token;
    int32_t tokenLen;
  };
  Opened OpenText(const std::string& h, const char* sealed, int32_t sealedLen, int32_t capacity,
                  int ordinal = Decrypt) {
    Opened r{0, Bytes(capacity > 0 && capacity < (1 << 20) ? capacity : 64, 0xEE), capacity,
             Bytes(16, 0xEE), -7};
    r.rc = CallExport(dll_, ordinal,
                      {Arg(h.c_str()), Arg(sealed), Arg(sealedLen), Arg(r.plain.data()),
                       Arg(&r.plainLen), Arg(r.token.data()), Arg(&r.tokenLen)});
    if (r.rc == 0) r.plain.resize(static_cast<size_t>(r.plainLen));
    return r;
  }

  static HMODULE dll_;
  std::vector<std::string> handles_;
};

HMODULE DllRoad::dll_ = nullptr;

TEST_F(DllRoad, FixturesSealToTheirTextsAndOpenBackWithTheirTokens) {
  int cases = 0;
  for (const vectors::Record& r : vectors::Load("sealed/cases.txt")) {
    if (r.Get("op") != "seal") continue;
    SCOPED_TRACE(r.Get("name"));
    ++cases;
    const int set = r.Get("keyset") == "card.bin.set2" ? 2 : 1;
    const std::string h = Open(set);
    const Bytes plain = Fixture(r.Get("plain"));
    const std::string expected = Text(Fixture(r.Get("sealed")));
    for (int encrypt : {Encrypt, N_Encrypt}) {
      std::string sealed;
      ASSERT_EQ(Seal(h, plain, &sealed, encrypt), 0);
      EXPECT_EQ(sealed, expected);
    }
    for (int decrypt : {Decrypt, N_Decrypt}) {
      Opened o = OpenText(h, expected.data(), static_cast<int32_t>(expected.size()),
                          static_cast<int32_t>(plain.size()) + 1, decrypt);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.plain, plain);
      EXPECT_EQ(vectors::ToHex(o.token), r.Get("token"));
      EXPECT_EQ(o.tokenLen, 16);
    }
  }
  EXPECT_GE(cases, 5);
}

TEST_F(DllRoad, EachKeySetRefusesTheOthersTexts) {
  const std::string set1 = Open(1), set2 = Open(2);
  const std::string hello1 = Text(Fixture("hello-set1.sealed"));
  const std::string hello2 = Text(Fixture("hello-set2.sealed"));
  std::string printed;
  Opened o{};
  printed = CaptureStdout(
      [&] { o = OpenText(set2, hello1.data(), static_cast<int32_t>(hello1.size()), 64); });
  EXPECT_EQ(o.rc, 11);
  EXPECT_EQ(o.plainLen, 64);
  EXPECT_NE(printed.find("Error in File:quorcryptapiv21/quorcryptapi.cpp"), std::string::npos);
  CaptureStdout(
      [&] { o = OpenText(set1, hello2.data(), static_cast<int32_t>(hello2.size()), 64); });
  EXPECT_EQ(o.rc, 11);
}

// Lengths, pointers and texts no caller should pass: each gives its code and a diagnostic line,
// the outputs stay as they were, and the process goes on.
TEST_F(DllRoad, BadInputReturnsCodesAndLeavesTheOutputsAlone) {
  const std::string h = Open(1);
  const std::string hello = Text(Fixture("hello-set1.sealed"));
  const Bytes plain(32, 'p');

  struct SealCase {
    const char* what;
    int32_t plainLen;
    bool nullSealedLen;
    int32_t expected;
  };
  const SealCase seals[] = {
      {"negative length", -1, false, 16},
      {"most negative length", INT_MIN, false, 16},
      {"length whose sealed text exceeds a 32-bit count", INT_MAX, false, 16},
      {"length whose work buffers a 32-bit process cannot hold", INT_MAX - 10240, false, 16},
      {"no place for the sealed length", 5, true, 16},
  };
  for (const SealCase& c : seals) {
    SCOPED_TRACE(c.what);
    char out[64];
    std::memset(out, 'X', sizeof out);
    int32_t len = -7;
    int32_t rc = -1;
    std::string printed = CaptureStdout([&] {
      rc = CallExport(dll_, Encrypt,
                      {Arg(h.c_str()), Arg(plain.data()), Arg(c.plainLen), Arg(out),
                       Arg(c.nullSealedLen ? nullptr : &len)});
    });
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'X'));
    EXPECT_NE(printed.find("\nError in File:quorcryptapiv21/quorcryptapi.cpp,Line:"),
              std::string::npos);
  }

  std::string corrupt = hello;
  corrupt[10] = corrupt[10] == 'A' ? 'B' : 'A';
  const std::string eightBytes = "AAAAAAAAAAA=";  // decodes to 8 bytes: no room for a token
  struct OpenCase {
    const char* what;
    std::string text;
    int32_t sealedLen;  // -100: the text's own length
    int32_t capacity;
    int32_t expected;
  };
  const OpenCase opens[] = {
      {"negative text length", hello, -1, 64, 11},
      {"most negative text length", hello, INT_MIN, 64, 11},
      {"negative capacity", hello, -100, -1, 11},
      {"capacity too small", hello, -100, 4, 11},
      {"empty text", "", 0, 64, 11},
      {"characters outside Base64", "!!!!~~~~", -100, 64, 11},
      {"length not a multiple of four", hello.substr(0, 43), -100, 64, 11},
      {"text cut short by a block", hello.substr(0, 32), -100, 64, 11},
      {"eight bytes only", eightBytes, -100, 64, 11},
      {"one character changed", corrupt, -100, 64, 11},
      {"a line end inside", hello.substr(0, 20) + "\r\n" + hello.substr(20), -100, 64, 11},
  };
  for (const OpenCase& c : opens) {
    SCOPED_TRACE(c.what);
    const int32_t len = c.sealedLen == -100 ? static_cast<int32_t>(c.text.size()) : c.sealedLen;
    Opened o{};
    std::string printed = CaptureStdout([&] { o = OpenText(h, c.text.data(), len, c.capacity); });
    EXPECT_EQ(o.rc, c.expected);
    EXPECT_EQ(o.plainLen, c.capacity);
    // A text that cannot be decoded writes no byte; one that decompresses past a small capacity
    // may have filled it (never beyond) before it failed.
    if (c.capacity == 64) {
      EXPECT_EQ(o.plain, Bytes(64, 0xEE));
    }
    EXPECT_NE(printed.find("\nError in File:quorcryptapiv21/quorcryptapi.cpp,Line:"),
              std::string::npos);
  }

  // The card still seals and opens after all of it.
  std::string sealed;
  ASSERT_EQ(Seal(h, Fixture("hello-set1.plain"), &sealed), 0);
  EXPECT_EQ(sealed, hello);
}

TEST_F(DllRoad, ClosedAndArbitraryHandlesAreRefusedWithFourteen) {
  const std::string live = Open(1);
  char closed[9];
  ASSERT_EQ(CallExport(dll_, OpenSet2, {Arg(closed)}), 0);
  ASSERT_EQ(CallExport(dll_, N_Close, {Arg(closed)}), 0);
  const std::string hello = Text(Fixture("hello-set1.sealed"));
  for (const std::string& h : {std::string(closed), std::string("00000000"),
                               std::string("zzzzzzzz"), std::string(), std::string("ffffffff")}) {
    SCOPED_TRACE(h);
    std::string sealed = "untouched";
    int32_t rc = -1;
    CaptureStdout([&] { rc = Seal(h, Bytes(5, 'x'), &sealed); });
    EXPECT_EQ(rc, 14);
    EXPECT_EQ(sealed, "untouched");
    Opened o{};
    CaptureStdout([&] { o = OpenText(h, hello.data(), 44, 64); });
    EXPECT_EQ(o.rc, 14);
    EXPECT_EQ(o.tokenLen, -7);
  }
  // The live card is untouched by all of it.
  Opened o = OpenText(live, hello.data(), static_cast<int32_t>(hello.size()), 64);
  EXPECT_EQ(o.rc, 0);
}

}  // namespace
