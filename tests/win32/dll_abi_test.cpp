// The DLL as an application sees it: loaded with LoadLibraryA from the program's directory, each
// export taken by ordinal and by name, and called through the stdcall convention by a caller
// that checks the callee removed its arguments. Run without a card driver, so the opens take the
// no-card path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls `fn` with `count` 32-bit arguments pushed right to left, as a stdcall caller pushes them,
// stores its result in `*result` and returns how far the stack pointer moved across the call:
// 0 when the callee removed exactly its arguments (a cdecl callee leaves 4 * count). The callee's
// duty to keep EBX, ESI, EDI and EBP is checked as well: -1 when one of them changed.
extern "C" int32_t QuorCallStdcall(const void* fn, const uint32_t* args, uint32_t count,
                                   int32_t* result);
__asm__(
    ".text\n"
    ".globl _QuorCallStdcall\n"
    "_QuorCallStdcall:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  movl 12(%ebp), %esi\n"  // args
    "  movl 16(%ebp), %ecx\n"  // count
    "  movl %esp, %edi\n"      // the stack pointer the caller expects back
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %ebp, %esi\n"
    "  movl $0x5A5A1234, %ebx\n"
    "  call *8(%ebp)\n"
    "  cmpl %esi, %ebp\n"
    "  jne 3f\n"
    "  cmpl $0x5A5A1234, %ebx\n"
    "  jne 3f\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %eax, (%edx)\n"
    "  movl %edi, %eax\n"
    "  subl %esp, %eax\n"
    "  jmp 4f\n"
    "3:\n"
    "  movl $-1, %eax\n"
    "4:\n"
    "  movl %edi, %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n");

int32_t __cdecl CdeclPair(int32_t a, int32_t b) { return a - b; }
int32_t __stdcall StdcallPair(int32_t a, int32_t b) { return a - b; }

// The caller's check itself: it sees a callee that leaves its arguments behind.
TEST(StdcallCaller, MeasuresWhatTheCalleeLeavesOnTheStack) {
  const uint32_t args[] = {9, 2};
  int32_t result = 0;
  EXPECT_EQ(QuorCallStdcall(reinterpret_cast<const void*>(StdcallPair), args, 2, &result), 0);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(QuorCallStdcall(reinterpret_cast<const void*>(CdeclPair), args, 2, &result), 8);
  EXPECT_EQ(result, 7);
}

struct Export {
  int ordinal;
  const char* name;
  uint32_t argWords;
};

const Export Exports[] = {
    {1, "QuorOpenCardV21", 1},         {2, "QuorCloseCardV21", 1},
    {3, "QuorEncryptMessageV21", 5},   {4, "QuorDecryptMessageV21", 7},
    {5, "N_QuorOpenCardV21", 1},       {6, "N_QuorCloseCardV21", 1},
    {7, "N_QuorEncryptMessageV21", 5}, {8, "N_QuorDecryptMessageV21", 7},
};

uint32_t Arg(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint32_t Arg(int32_t v) { return static_cast<uint32_t>(v); }

// What the process's standard output received while `body` ran. The DLL and this program share
// the C runtime's descriptor 1, which is pointed at a file for the time of the call.
template <typename Body>
std::string CaptureStdout(Body body) {
  std::fflush(stdout);
  char path[MAX_PATH], dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "qab", 0, path);
  int file = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC);
  int saved = _dup(1);
  _dup2(file, 1);
  body();
  std::fflush(stdout);
  _dup2(saved, 1);
  _close(saved);
  std::string out;
  _lseek(file, 0, SEEK_SET);
  char buffer[512];
  int n;
  while ((n = _read(file, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  _close(file);
  DeleteFileA(path);
  // The runtime writes text-mode line ends.
  std::string plain;
  for (char c : out) {
    if (c != '\r') plain += c;
  }
  return plain;
}

class DllAbi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string dir(path, n);
    dir.resize(dir.find_last_of("\\/") + 1);
    library_ = LoadLibraryA((dir + "N_QUORCRYPTAPIV21.DLL").c_str());
  }
  static void TearDownTestSuite() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  void SetUp() override { ASSERT_NE(library_, nullptr) << "LoadLibraryA: " << GetLastError(); }

  static const void* ByOrdinal(int ordinal) {
    return reinterpret_cast<const void*>(GetProcAddress(library_, MAKEINTRESOURCEA(ordinal)));
  }

  // Calls the export at `ordinal` with `args`; the stack must come back balanced.
  static int32_t Call(int ordinal, std::vector<uint32_t> args) {
    const Export& e = Exports[ordinal - 1];
    EXPECT_EQ(args.size(), e.argWords) << e.name;
    int32_t result = -12345;
    int32_t moved = QuorCallStdcall(ByOrdinal(ordinal), args.data(),
                                    static_cast<uint32_t>(args.size()), &result);
    EXPECT_EQ(moved, 0) << e.name << ": the stack moved by " << moved << " bytes";
    return result;
  }

  static HMODULE library_;
};

HMODULE DllAbi::library_ = nullptr;

TEST_F(DllAbi, EachOrdinalAndItsNameGiveTheSameFunctionAndThereAreNoOthers) {
  for (const Export& e : Exports) {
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
    SCOPED_TRACE(Exports[open - 1].name);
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
      int32_t sealedLen = -7, plainLen = len, tokenLen = -7, rc = -1;
      const int32_t expected = 14;  // no handle of these names a live card
      CaptureStdout([&] {
        rc = Call(3, {Arg(h), Arg(plain), Arg(len), Arg(sealed.data()), Arg(&sealedLen)});
      });
      EXPECT_EQ(rc, expected);
      EXPECT_EQ(sealedLen, -7);
      CaptureStdout([&] {
        rc = Call(8, {Arg(h), Arg(sealed.data()), Arg(len), Arg(plain), Arg(&plainLen), Arg(token),
                      Arg(&tokenLen)});
      });
      EXPECT_EQ(rc, expected);
      EXPECT_EQ(plainLen, len);
      EXPECT_EQ(Call(2, {Arg(h)}), 0);
    }
  }
}

}  // namespace
