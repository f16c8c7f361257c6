// The DLL as an application sees it: loaded with LoadLibraryA from the program's directory, each
// export taken by ordinal and by name, and called through the stdcall convention by a caller
// that checks the callee removed its arguments. Run without a card driver, so the opens take the
// no-card path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/win32/dll_calls.h"

namespace {

int32_t __cdecl CdeclPair(int32_t a, int32_t b) { return a - b; }
int32_t __stdcall StdcallPair(int32_t a, int32_t b) { return a - b; }

// The caller's check itself: it sees a callee that leaves its arguments behind.
TEST(StdcallCaller, MeasuresWhatTheCalleeLeavesOnTheStack) {
#if defined(__x86_64__)
  GTEST_SKIP() << "x86-64 has one calling convention: the caller removes the arguments";
#endif
  const ArgSlot args[] = {9, 2};
  int32_t result = 0;
  EXPECT_EQ(QuorCallStdcall(reinterpret_cast<const void*>(StdcallPair), args, 2, &result), 0);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(QuorCallStdcall(reinterpret_cast<const void*>(CdeclPair), args, 2, &result), 8);
  EXPECT_EQ(result, 7);
}

class DllAbi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = LoadDllBesideProgram(); }
  static void TearDownTestSuite() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  void SetUp() override { ASSERT_NE(library_, nullptr) << "LoadLibraryA: " << GetLastError(); }

  static const void* ByOrdinal(int ordinal) { return DllByOrdinal(library_, ordinal); }
  static int32_t Call(int ordinal, const std::vector<ArgSlot>& args) {
    return CallExport(library_, ordinal, args);
  }

  static HMODULE library_;
};

HMODULE DllAbi::library_ = nullptr;

TEST_F(DllAbi, EachOrdinalAndItsNameGiveTheSameFunctionAndThereAreNoOthers) {
  for (const DllExport& e : DllExports) {
    const void* byOrdinal = ByOrdinal(e.ordinal);
    const void* byName = reinterpret_cast<const void*>(GetProcAddress(library_, e.name));
    EXPECT_NE(byOrdinal, nullptr) << e.name;
    EXPECT_EQ(byOrdinal, byName) << e.name;
  }
  EXPECT_EQ(ByOrdinal(9), nullptr);
  // Undecorated names only: the compiler's stdcall names are not exported.
  EXPECT_EQ(GetProcAddress(library_, "QuorOpenCardV21@4"), nullptr);
  EXPECT_EQ(GetProcAddress(library_, "_QuorOpenCardV21@4"), nullptr);
}

TEST_F(DllAbi, WithoutACardBothOpensReturnOneSilentlyWithAHandleThatCloses) {
  for (int open : {1, 5}) {
    SCOPED_TRACE(DllExports[open - 1].name);
    char handle[12];
    std::memset(handle, 'X', sizeof handle);
    int32_t rc = -1;
    std::string printed = CaptureStdout([&] { rc = Call(open, {Arg(handle)}); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(handle[8], '\0');
    EXPECT_EQ(handle[9], 'X');
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(handle[i])) &&
                  !std::isupper(static_cast<unsigned char>(handle[i])))
          << handle;
    }
    EXPECT_NE(std::string(handle), "00000000");

    // The failed open's context exists but was never opened.
    uint8_t plain[16];
    int32_t plainLen = sizeof plain, tokenLen = -7;
    uint8_t token[16];
    printed = CaptureStdout([&] {
      rc = Call(4, {Arg(handle), Arg("AAAA"), Arg(4), Arg(plain), Arg(&plainLen), Arg(token),
                    Arg(&tokenLen)});
    });
    EXPECT_EQ(rc, 15);
    EXPECT_EQ(plainLen, 16);
    EXPECT_EQ(tokenLen, -7);
    EXPECT_EQ(printed.rfind("\nError in File:quorcryptapiv21/quorcryptapi.cpp,Line:", 0), 0u)
        << printed;

    for (int close : {2, 6}) EXPECT_EQ(Call(close, {Arg(handle)}), 0);
  }
}

TEST_F(DllAbi, DecryptWithTheZeroHandlePrintsOneLineNamingTheSourceInTheTree) {
  uint8_t plain[16], token[16];
  int32_t plainLen = sizeof plain, tokenLen = -7;
  for (int decrypt : {4, 8}) {
    int32_t rc = -1;
    std::string printed = CaptureStdout([&] {
      rc = Call(decrypt, {Arg("00000000"), Arg("AAAA"), Arg(4), Arg(plain), Arg(&plainLen),
                          Arg(token), Arg(&tokenLen)});
    });
    EXPECT_EQ(rc, 14);
    // One line, with the path relative to the source tree: no drive, no build directory.
    const std::string head = "\nError in File:quorcryptapiv21/quorcryptapi.cpp,Line:";
    ASSERT_EQ(printed.rfind(head, 0), 0u) << printed;
    std::string line = printed.substr(head.size());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_FALSE(line.empty());
    for (char c : line) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << printed;
  }
  EXPECT_EQ(plainLen, 16);
  EXPECT_EQ(tokenLen, -7);
}

// Whatever a caller passes, every export returns a code and the process lives on.
TEST_F(DllAbi, ArbitraryHandlesAndLengthsReturnCodes) {
  const char* handles[] = {"00000000",     "zzzzzzzz", "",   "ffffffff",
                           "7fffffff1234", " 1",       "-1", nullptr};
  const int32_t lengths[] = {0, -1, INT32_MIN, INT32_MAX, 5};
  std::vector<char> sealed(64, 'A');
  uint8_t plain[64], token[16];
  for (const char* h : handles) {
    for (int32_t len : lengths) {
      SCOPED_TRACE(std::string(h ? h : "(null)") + " length " + std::to_string(len));
      // Both forms of each: 3 and 7 seal, 4 and 8 open.
      for (int form = 0; form < 2; ++form) {
        int32_t sealedLen = -7, plainLen = len, tokenLen = -7, rc = -1;
        const int32_t expected = 14;  // none of these handles names a live card
        CaptureStdout([&] {
          rc = Call(3 + 4 * form,
                    {Arg(h), Arg(plain), Arg(len), Arg(sealed.data()), Arg(&sealedLen)});
        });
        EXPECT_EQ(rc, expected);
        EXPECT_EQ(sealedLen, -7);
        CaptureStdout([&] {
          rc = Call(4 + 4 * form, {Arg(h), Arg(sealed.data()), Arg(len), Arg(plain), Arg(&plainLen),
                                   Arg(token), Arg(&tokenLen)});
        });
        EXPECT_EQ(rc, expected);
        EXPECT_EQ(plainLen, len);
        EXPECT_EQ(tokenLen, -7);
      }
      EXPECT_EQ(Call(2, {Arg(h)}), 0);
      EXPECT_EQ(Call(6, {Arg(h)}), 0);
    }
  }
}

}  // namespace
