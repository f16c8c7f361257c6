#include "tests/win32/dll_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>

#if defined(__x86_64__)
extern "C" int32_t QuorCallStdcall(const void* fn, const ArgSlot* a, uint32_t count,
                                   int32_t* result) {
  using A = ArgSlot;
  switch (count) {
    case 1:
      *result = reinterpret_cast<int32_t (*)(A)>(fn)(a[0]);
      return 0;
    case 2:
      *result = reinterpret_cast<int32_t (*)(A, A)>(fn)(a[0], a[1]);
      return 0;
    case 5:
      *result = reinterpret_cast<int32_t (*)(A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4]);
      return 0;
    case 7:
      *result = reinterpret_cast<int32_t (*)(A, A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4],
                                                                       a[5], a[6]);
      return 0;
    default:
      return -1;
  }
}
#else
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
#endif

// Keep the rows in ordinal order, because CallExport indexes them by ordinal - 1.
const DllExport DllExports[8] = {
    {1, "QuorOpenCardV21", 1},         {2, "QuorCloseCardV21", 1},
    {3, "QuorEncryptMessageV21", 5},   {4, "QuorDecryptMessageV21", 7},
    {5, "N_QuorOpenCardV21", 1},       {6, "N_QuorCloseCardV21", 1},
    {7, "N_QuorEncryptMessageV21", 5}, {8, "N_QuorDecryptMessageV21", 7},
};

HMODULE LoadDllBesideProgram() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  // Keeps the trailing separator, so the DLL's name can be appended directly.
  dir.resize(dir.find_last_of("\\/") + 1);
  return LoadLibraryA((dir + "N_QUORCRYPTAPIV21.DLL").c_str());
}

const void* DllByOrdinal(HMODULE dll, int ordinal) {
  return reinterpret_cast<const void*>(GetProcAddress(dll, MAKEINTRESOURCEA(ordinal)));
}

int32_t CallExport(HMODULE dll, int ordinal, const std::vector<ArgSlot>& args) {
  const DllExport& e = DllExports[ordinal - 1];
  EXPECT_EQ(args.size(), e.argWords) << e.name;
  const void* fn = DllByOrdinal(dll, ordinal);
  EXPECT_NE(fn, nullptr) << e.name;
  if (fn == nullptr) return -12345;
  int32_t result = -12345;
  int32_t moved = QuorCallStdcall(fn, args.data(), static_cast<uint32_t>(args.size()), &result);
  EXPECT_EQ(moved, 0) << e.name << ": the stack moved by " << moved << " bytes";
  return result;
}

// The DLL and the program share the C runtime's descriptor 1, which points at a file for the
// time of the call.
std::string CaptureStdout(const std::function<void()>& body) {
  // Flushes text buffered earlier to the real output, so it does not land in the capture.
  std::fflush(stdout);
  char path[MAX_PATH], dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "qab", 0, path);
  // GetTempFileNameA has already created the file, so no create flag is needed.
  int file = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC);
  int saved = _dup(1);
  _dup2(file, 1);
  body();
  // Must precede the restore, or output still buffered would miss the file.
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
  std::string plain;
  for (char c : out) {
    if (c != '\r') plain += c;
  }
  return plain;
}
