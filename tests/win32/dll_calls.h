// Calling the DLL the way an application does: loaded from the program's own directory, its
// exports taken by ordinal, called with the stdcall convention by a caller that checks the
// stack (on x86-64, with its one calling convention), and what the DLL prints on standard output
// captured.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One argument of an export as the caller passes it: a 32-bit stack word on x86, a 64-bit
// register or stack slot on x86-64 (an int32_t argument in its low half).
using ArgSlot = uintptr_t;

// Calls `fn` with `count` arguments, stores its result in `*result` and returns how far the stack
// pointer moved across the call. On x86 the arguments are pushed right to left, as a stdcall
// caller pushes them: 0 when the callee removed exactly its arguments (a cdecl callee leaves
// 4 * count), and the callee's duty to keep EBX and EBP is checked as well: -1 when one of them
// changed. x86-64 has one calling convention, in which the caller removes the arguments: the
// call is an ordinary one and returns 0 (counts of 1, 2, 5 and 7 arguments, those of the exports
// and of the caller's own test; -1 for another count).
extern "C" int32_t QuorCallStdcall(const void* fn, const ArgSlot* args, uint32_t count,
                                   int32_t* result);

struct DllExport {
  int ordinal;
  const char* name;
  uint32_t argWords;
};

// The eight exports, indexed by ordinal - 1.
extern const DllExport DllExports[8];

inline ArgSlot Arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline ArgSlot Arg(int32_t v) { return static_cast<uint32_t>(v); }

// N_QUORCRYPTAPIV21.DLL from the directory of the running program; nullptr when it cannot be
// loaded.
HMODULE LoadDllBesideProgram();

// The export at `ordinal`, by ordinal.
const void* DllByOrdinal(HMODULE dll, int ordinal);

// Calls the export at `ordinal` with `args` and returns its result. A test failure is recorded
// when the argument count is not the export's or the stack does not come back balanced.
int32_t CallExport(HMODULE dll, int ordinal, const std::vector<ArgSlot>& args);

// What the process's standard output received while `body` ran, with the runtime's text-mode
// line ends ("\r\n") turned back into "\n".
std::string CaptureStdout(const std::function<void()>& body);
