// The release DLL, unmodified, on a card behind the real driver: N_QUORCRYPTAPIV21.DLL loaded
// with LoadLibraryA from this program's directory, and quorcrypt.exe beside it run as other
// processes, with KvtDev installed on the emulated backend. The environment names the card:
//   KVTDEV_TEST_IMAGE  Windows path of the card's memory file, which the driver serves
//   KVTDEV_TEST_BLANK  Windows path of a blank card's memory file
//   KVTDEV_TEST_TOKEN  the card's identity token in hex, as kvtcard show prints it
//   KVTDEV_TEST_OTHER_TOOL  for the test of the two widths only: the quorcrypt.exe of the other
//                      width (32-bit beside an x86-64 test, or the other way), beside its DLL
//
// No export marks the key cache filled, so every open through the DLL reads the card; a test
// that needs the cache path marks it with the card layer's own call, linked in here, as another
// program on the machine would. The DLL's names are the system's own, so this process and its
// children share one cache (the prefix is the machine): each test starts from a cleared one
// (no marker, both key sets zero) and leaves it so.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "cardapi/keycache.h"
#include "gtest/gtest.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/win32/dll_calls.h"
#include "tests/win32/kvtdev_service.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string ProgramDir() {
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1);
}

std::string Hex(const uint8_t* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < len; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string ReadFileText(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A sealed text the tool wrote, without the line feed that ends it ("" without one).
std::string ToolSealedText(const std::string& path) {
  std::string text = ReadFileText(path);
  if (text.empty() || text.back() != '\n') return "";
  text.pop_back();
  return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
}

// A quorcrypt.exe run: started at once, waited for later, so several can run together.
class Tool {
 public:
  // `program`: another quorcrypt.exe than the one beside this program.
  Tool(const std::string& args, const std::string& errPath, const std::string& program = "") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    err_ = ::CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = err_;
    startup.hStdError = err_;
    std::string command =
        "\"" + (program.empty() ? ProgramDir() + "quorcrypt.exe" : program) + "\" " + args;
    started_ = ::CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &process_) != 0;
  }
  ~Tool() {
    Wait();
    if (err_ != INVALID_HANDLE_VALUE) ::CloseHandle(err_);
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The exit status; -1 when it could not be started or did not end within a minute.
  int Wait() {
    if (!started_) return -1;
    if (!waited_) {
      waited_ = true;
      DWORD code = static_cast<DWORD>(-1);
      if (::WaitForSingleObject(process_.hProcess, 60000) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(process_.hProcess, &code);
      }
      status_ = static_cast<int>(code);
      ::CloseHandle(process_.hProcess);
      ::CloseHandle(process_.hThread);
    }
    return status_;
  }

 private:
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
  bool waited_ = false;
  int status_ = -1;
};

using OpenFn = decltype(&QuorOpenCardV21);
using CloseFn = decltype(&QuorCloseCardV21);
using SealFn = decltype(&QuorEncryptMessageV21);
using UnsealFn = decltype(&QuorDecryptMessageV21);

struct KeySetFunctions {
  OpenFn open;
  CloseFn close;
  SealFn seal;
  UnsealFn unseal;
};

class DriverDllTest : public ::testing::Test {
 protected:
  // An export of the DLL as the function it is (through the one pointer type every function
  // pointer may pass through).
  template <typename Function>
  static Function Export(const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(::GetProcAddress(library_, name)));
  }
  static void SetUpTestSuite() {
    library_ = LoadDllBesideProgram();
    if (library_ == nullptr) return;
    sets_[0] = {Export<OpenFn>("QuorOpenCardV21"), Export<CloseFn>("QuorCloseCardV21"),
                Export<SealFn>("QuorEncryptMessageV21"), Export<UnsealFn>("QuorDecryptMessageV21")};
    sets_[1] = {Export<OpenFn>("N_QuorOpenCardV21"), Export<CloseFn>("N_QuorCloseCardV21"),
                Export<SealFn>("N_QuorEncryptMessageV21"),
                Export<UnsealFn>("N_QuorDecryptMessageV21")};
  }
  void SetUp() override {
    ASSERT_NE(library_, nullptr) << "LoadLibraryA: " << ::GetLastError();
    ASSERT_FALSE(Env("KVTDEV_TEST_TOKEN").empty());
    ASSERT_EQ(ClearKeyCache(), 0);
    char dir[MAX_PATH];
    ::GetTempPathA(sizeof dir, dir);
    work_ = std::string(dir) + "kvtdev-dll-" + std::to_string(::GetCurrentProcessId()) + "-";
  }
  void TearDown() override {
    for (const std::string& path : made_) ::DeleteFileA(path.c_str());
    EXPECT_EQ(ClearKeyCache(), 0);
  }
  // A file of this test in the temporary directory, removed when the test ends.
  std::string Path(const std::string& name) {
    made_.push_back(work_ + name);
    return work_ + name;
  }
  std::string Quoted(const std::string& name) { return "\"" + Path(name) + "\""; }

  static std::string Seal(const KeySetFunctions& f, const char* handle, const std::string& plain) {
    std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
    int32_t sealedLen = 0;
    int32_t rc = f.seal(handle, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int32_t>(plain.size()), sealed.data(), &sealedLen);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? std::string(sealed.data(), sealedLen) : std::string();
  }

  // The plaintext, and the sender's token in hex.
  static std::pair<std::string, std::string> Unseal(const KeySetFunctions& f, const char* handle,
                                                    const std::string& sealed) {
    std::vector<uint8_t> plain(sealed.size() + 64);
    int32_t plainLen = static_cast<int32_t>(plain.size());
    uint8_t token[QUOR_TOKEN_SIZE] = {};
    int32_t tokenLen = 0;
    int32_t rc = f.unseal(handle, sealed.data(), static_cast<int32_t>(sealed.size()), plain.data(),
                          &plainLen, token, &tokenLen);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return {};
    return {std::string(reinterpret_cast<char*>(plain.data()), plainLen), Hex(token, tokenLen)};
  }

  static HMODULE library_;
  static KeySetFunctions sets_[2];
  std::string work_;
  std::vector<std::string> made_;
};

HMODULE DriverDllTest::library_ = nullptr;
KeySetFunctions DriverDllTest::sets_[2];

const char Plaintext[] = "A message sealed on Windows through the port-access driver.\n";

// For each key set: a card-path open in a child and here give the same sealed text; each side
// opens what the other sealed and names the card's token; both closes return 0.
TEST_F(DriverDllTest, SealAndOpenAcrossProcessesOnBothKeySets) {
  WriteFileText(Path("plain"), Plaintext);
  for (int set = 1; set <= 2; ++set) {
    SCOPED_TRACE("key set " + std::to_string(set));
    const KeySetFunctions& f = sets_[set - 1];
    const std::string setArg = " --set " + std::to_string(set) + " ";
    const std::string n = std::to_string(set);
    // No marker: the child reads the card itself, and so does this process after it.
    {
      Tool seal("seal" + setArg + Quoted("plain") + " " + Quoted("tool.sealed" + n),
                Path("seal.err" + n));
      ASSERT_EQ(seal.Wait(), 0) << ReadFileText(Path("seal.err" + n));
    }
    char handle[QUOR_HANDLE_SIZE];
    ASSERT_EQ(f.open(handle), 0);
    std::string sealed = Seal(f, handle, Plaintext);
    EXPECT_EQ(sealed, ToolSealedText(Path("tool.sealed" + n)))
        << "this process and the child read different keys from the card";
    WriteFileText(Path("dll.sealed" + n), sealed);

    {
      Tool open("open" + setArg + Quoted("dll.sealed" + n) + " " + Quoted("opened" + n),
                Path("open.err" + n));
      ASSERT_EQ(open.Wait(), 0) << ReadFileText(Path("open.err" + n));
    }
    EXPECT_EQ(ReadFileText(Path("opened" + n)), Plaintext);
    EXPECT_NE(ReadFileText(Path("open.err" + n))
                  .find("sender identity token: " + Env("KVTDEV_TEST_TOKEN")),
              std::string::npos)
        << ReadFileText(Path("open.err" + n));

    auto opened = Unseal(f, handle, ToolSealedText(Path("tool.sealed" + n)));
    EXPECT_EQ(opened.first, Plaintext);
    EXPECT_EQ(opened.second, Env("KVTDEV_TEST_TOKEN"));
    EXPECT_EQ(f.close(handle), 0);
  }
}

// Several processes open the one card at the same moment. The card lock keeps
// their mailbox transfers apart: every one of them seals with the card's true keys, and the key
// cache they all fill holds both key sets exactly as the card does.
TEST_F(DriverDllTest, ProcessesOpeningTheCardAtOnceAllGetItsKeys) {
  WriteFileText(Path("plain"), Plaintext);
  char handle[QUOR_HANDLE_SIZE];
  ASSERT_EQ(sets_[0].open(handle), 0);
  const std::string expected = Seal(sets_[0], handle, Plaintext);
  EXPECT_EQ(sets_[0].close(handle), 0);

  // Cleared after this process's open filled it; held here, so the region outlives the
  // children that fill it again.
  ASSERT_EQ(ClearKeyCache(), 0);
  uint8_t cached[2 * KeySetSize] = {};
  constexpr int Count = 4;
  std::vector<std::unique_ptr<Tool>> tools;
  for (int i = 0; i < Count; ++i) {
    std::string n = std::to_string(i);
    tools.push_back(std::make_unique<Tool>("seal " + Quoted("plain") + " " + Quoted("at-once" + n),
                                           Path("err" + n)));
  }
  for (int i = 0; i < Count; ++i) {
    std::string n = std::to_string(i);
    EXPECT_EQ(tools[i]->Wait(), 0) << ReadFileText(Path("err" + n));
    EXPECT_EQ(ToolSealedText(Path("at-once" + n)), expected) << "process " << i;
  }
  ASSERT_EQ(ReadKeyCache(cached, 0, sizeof cached), 0);
  const std::string card = ReadFileText(Env("KVTDEV_TEST_IMAGE"));
  ASSERT_EQ(card.size(), CardMemorySize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached), sizeof cached),
            card.substr(0, sizeof cached));
}

// This process opens the card, which fills the key cache, and marks it; the driver is then
// moved onto a blank card. A child still seals with the true keys, from the cache; once the
// cache is cleared, a child reads the blank card and cannot seal.
TEST_F(DriverDllTest, TheKeyCacheCarriesTheKeysToOtherProcesses) {
  ASSERT_FALSE(Env("KVTDEV_TEST_BLANK").empty());
  WriteFileText(Path("plain"), Plaintext);
  char handle[QUOR_HANDLE_SIZE];
  ASSERT_EQ(sets_[0].open(handle), 0);
  const std::string expected = Seal(sets_[0], handle, Plaintext);
  ASSERT_EQ(MarkKeyCacheFilled(), 0);

  KvtDevService service;
  ASSERT_TRUE(service.Installed());
  ASSERT_TRUE(service.Stop());
  std::string real = SwapMemoryFile(Env("KVTDEV_TEST_BLANK"));
  ASSERT_EQ(service.Start(), 0u);
  {
    Tool same("seal " + Quoted("plain") + " " + Quoted("cached"), Path("same.err"));
    EXPECT_EQ(same.Wait(), 0) << ReadFileText(Path("same.err"));
    EXPECT_EQ(ToolSealedText(Path("cached")), expected);
  }
  ASSERT_EQ(ClearKeyCache(), 0);
  {
    Tool other("seal " + Quoted("plain") + " " + Quoted("blank"), Path("other.err"));
    EXPECT_EQ(other.Wait(), 1) << "a blank card sealed: " << ReadFileText(Path("other.err"));
  }
  ASSERT_TRUE(service.Stop());
  SwapMemoryFile(real);
  ASSERT_EQ(service.Start(), 0u);
  EXPECT_EQ(sets_[0].close(handle), 0);
}

// The 32-bit and the x86-64 library of one machine share the key cache (its mapping's layout is
// bytes at fixed offsets) and the card lock (one named mutex). Processes of both widths opening
// the card at once all get its keys, and fill the cache as the card holds them; then each width
// opens from a cache that the other filled, while the driver serves a blank card.
TEST_F(DriverDllTest, BothWidthsShareTheKeyCacheAndTheCardLock) {
  const std::string other = Env("KVTDEV_TEST_OTHER_TOOL");
  ASSERT_FALSE(other.empty()) << "KVTDEV_TEST_OTHER_TOOL names no quorcrypt.exe of the other width";
  ASSERT_FALSE(Env("KVTDEV_TEST_BLANK").empty());
  WriteFileText(Path("plain"), Plaintext);
  char handle[QUOR_HANDLE_SIZE];
  ASSERT_EQ(sets_[0].open(handle), 0);
  const std::string expected = Seal(sets_[0], handle, Plaintext);
  EXPECT_EQ(sets_[0].close(handle), 0);
  const std::string card = ReadFileText(Env("KVTDEV_TEST_IMAGE"));
  ASSERT_EQ(card.size(), CardMemorySize);

  {
    ASSERT_EQ(ClearKeyCache(), 0);  // held here, the region outlives the children
    uint8_t cached[2 * KeySetSize] = {};
    constexpr int Count = 6;
    std::vector<std::unique_ptr<Tool>> tools;
    for (int i = 0; i < Count; ++i) {
      std::string n = std::to_string(i);
      tools.push_back(std::make_unique<Tool>("seal " + Quoted("plain") + " " + Quoted("both" + n),
                                             Path("both.err" + n), i % 2 ? other : ""));
    }
    for (int i = 0; i < Count; ++i) {
      std::string n = std::to_string(i);
      EXPECT_EQ(tools[i]->Wait(), 0) << ReadFileText(Path("both.err" + n));
      EXPECT_EQ(ToolSealedText(Path("both" + n)), expected)
          << "process " << i << (i % 2 ? " (other width)" : " (this width)");
    }
    ASSERT_EQ(ReadKeyCache(cached, 0, sizeof cached), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cached), sizeof cached),
              card.substr(0, sizeof cached));
  }

  KvtDevService service;
  ASSERT_TRUE(service.Installed());
  // Serves the blank card while it is held, the true card again after.
  struct BlankCard {
    KvtDevService& service;
    std::string real;
    explicit BlankCard(KvtDevService& s) : service(s) {
      EXPECT_TRUE(service.Stop());
      real = SwapMemoryFile(Env("KVTDEV_TEST_BLANK"));
      EXPECT_EQ(service.Start(), 0u);
    }
    ~BlankCard() {
      EXPECT_TRUE(service.Stop());
      SwapMemoryFile(real);
      EXPECT_EQ(service.Start(), 0u);
    }
  };

  {
    SCOPED_TRACE("the other width fills, this one opens from the cache");
    ASSERT_EQ(ClearKeyCache(), 0);
    {
      Tool fill("seal " + Quoted("plain") + " " + Quoted("filled"), Path("fill.err"), other);
      ASSERT_EQ(fill.Wait(), 0) << ReadFileText(Path("fill.err"));
    }
    ASSERT_EQ(MarkKeyCacheFilled(), 0);
    BlankCard blank(service);
    ASSERT_EQ(sets_[0].open(handle), 0);
    EXPECT_EQ(Seal(sets_[0], handle, Plaintext), expected);
    EXPECT_EQ(sets_[0].close(handle), 0);
  }
  {
    SCOPED_TRACE("this width fills, the other opens from the cache");
    ASSERT_EQ(ClearKeyCache(), 0);
    ASSERT_EQ(sets_[0].open(handle), 0);
    ASSERT_EQ(MarkKeyCacheFilled(), 0);
    BlankCard blank(service);
    {
      Tool open("seal " + Quoted("plain") + " " + Quoted("from-cache"), Path("cache.err"), other);
      EXPECT_EQ(open.Wait(), 0) << ReadFileText(Path("cache.err"));
    }
    EXPECT_EQ(ToolSealedText(Path("from-cache")), expected);
    // Once the cache is cleared, the other width reads the blank card and cannot seal.
    ASSERT_EQ(ClearKeyCache(), 0);
    Tool blankSeal("seal " + Quoted("plain") + " " + Quoted("blank"), Path("blank.err"), other);
    EXPECT_EQ(blankSeal.Wait(), 1) << ReadFileText(Path("blank.err"));
    EXPECT_EQ(sets_[0].close(handle), 0);
  }
}

}  // namespace
