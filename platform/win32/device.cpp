// The port-access device on Windows: the driver's device "\\.\KvtDev", reached with synchronous
// control requests, and the processor's byte-wide port instructions for the direct port.
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/device_native.h"

namespace platform {

static_assert(sizeof(HANDLE) == sizeof(Device), "a device handle is kept as a Device");

namespace {

// The system's text for `code`, without its final line end and full stop.
void SystemText(DWORD code, char* text, DWORD size) {
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, size, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = 0;
  if (n == 0) std::snprintf(text, size, "system error %lu", static_cast<unsigned long>(code));
}

// The reason of a failed open or request, for DeviceFailureReason.
void RecordFailure(const char* what, DWORD code, uint32_t request) {
  char system[200];
  SystemText(code, system, sizeof system);
  char text[320];
  if (request == 0 && (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
    std::snprintf(text, sizeof text,
                  "cannot open the driver's device \\\\.\\KvtDev: no driver installed (%s)",
                  system);
  } else if (request == 0 && code == ERROR_ACCESS_DENIED) {
    std::snprintf(text, sizeof text,
                  "cannot open the driver's device \\\\.\\KvtDev: access denied");
  } else if (request == 0) {
    std::snprintf(text, sizeof text, "cannot open the driver's device \\\\.\\KvtDev: %s", system);
  } else {
    std::snprintf(text, sizeof text, "%s 0x%08x to the driver's device \\\\.\\KvtDev failed: %s",
                  what, request, system);
  }
  RecordDeviceFailureReason(text);
}

}  // namespace

Device NativeDeviceOpen() {
  HANDLE device = ::CreateFileA("\\\\.\\KvtDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  // INVALID_HANDLE_VALUE is the same bit pattern as InvalidDevice.
  if (device == INVALID_HANDLE_VALUE || device == nullptr) {
    RecordFailure("open", ::GetLastError(), 0);
    return InvalidDevice;
  }
  return reinterpret_cast<Device>(device);
}

int NativeDeviceControl(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outCap, uint32_t* returned) {
  *returned = 0;
  if (device == InvalidDevice || device == 0) return 0;
  DWORD count = 0;
  BOOL ok = ::DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<void*>(in), inLen,
                              out, outCap, &count, nullptr);
  if (!ok) {
    RecordFailure("request", ::GetLastError(), code);
    return 0;
  }
  if (count > outCap) return 0;
  *returned = count;
  return 1;
}

void NativeDeviceClose(Device device) {
  if (device != InvalidDevice && device != 0) ::CloseHandle(reinterpret_cast<HANDLE>(device));
}

#if defined(__x86_64__)
#define QUOR_PORT_CALL
#define QUOR_CONTEXT_PC(context) ((context)->Rip)
#define QUOR_CONTEXT_AX(context) ((context)->Rax)
#else
#define QUOR_PORT_CALL __attribute__((fastcall))
#define QUOR_CONTEXT_PC(context) ((context)->Eip)
#define QUOR_CONTEXT_AX(context) ((context)->Eax)
#endif

// ---- Direct port ----------------------------------------------------------------------------
//
// `in` and `out` work from user mode only where the system has opened the port to the process;
// elsewhere they raise a privileged-instruction exception, which would end the host process. A
// vectored handler turns that fault, at these two instructions only, into what a port without a
// card shows: input reads as a floating bus (0xFF) and output goes nowhere. Both instructions are
// the one-byte forms with the port in DX, so the handler skips exactly one byte.

extern "C" {
// Defined in the assembly below; labels of the two instructions the handler may skip.
extern const char quor_port_in_insn[];
extern const char quor_port_out_insn[];
uint8_t QUOR_PORT_CALL quor_port_in(uint32_t port);
void QUOR_PORT_CALL quor_port_out(uint32_t port, uint32_t value);
}

#if defined(__x86_64__)
// x86-64's one calling convention: the port arrives in ECX and the value in EDX.
__asm__(
    ".text\n"
    ".globl quor_port_in\n"
    "quor_port_in:\n"
    "  movl %ecx, %edx\n"
    "  movb $0xFF, %al\n"
    ".globl quor_port_in_insn\n"
    "quor_port_in_insn:\n"
    "  inb %dx, %al\n"
    "  ret\n"
    ".globl quor_port_out\n"
    "quor_port_out:\n"
    "  movl %edx, %eax\n"
    "  movl %ecx, %edx\n"
    ".globl quor_port_out_insn\n"
    "quor_port_out_insn:\n"
    "  outb %al, %dx\n"
    "  ret\n");
#else
// fastcall: the port arrives in ECX and the value in EDX.
__asm__(
    ".text\n"
    ".globl @quor_port_in@4\n"
    "@quor_port_in@4:\n"
    "  movl %ecx, %edx\n"
    "  movb $0xFF, %al\n"
    ".globl _quor_port_in_insn\n"
    "_quor_port_in_insn:\n"
    "  inb %dx, %al\n"
    "  ret\n"
    ".globl @quor_port_out@8\n"
    "@quor_port_out@8:\n"
    "  movl %edx, %eax\n"
    "  movl %ecx, %edx\n"
    ".globl _quor_port_out_insn\n"
    "_quor_port_out_insn:\n"
    "  outb %al, %dx\n"
    "  ret\n");
#endif

namespace {

LONG CALLBACK SkipDeniedPortInstruction(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_PRIV_INSTRUCTION &&
      record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  CONTEXT* context = info->ContextRecord;
  const char* at = reinterpret_cast<const char*>(static_cast<uintptr_t>(QUOR_CONTEXT_PC(context)));
  if (at == quor_port_in_insn) {
    QUOR_CONTEXT_AX(context) = (QUOR_CONTEXT_AX(context) & ~0xFFu) | 0xFFu;
  } else if (at != quor_port_out_insn) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  QUOR_CONTEXT_PC(context) += 1;
  return EXCEPTION_CONTINUE_EXECUTION;
}

BOOL CALLBACK InstallHandler(PINIT_ONCE, PVOID, PVOID*) {
  ::AddVectoredExceptionHandler(1, SkipDeniedPortInstruction);
  return TRUE;
}

// Installed at the first port access, never at load, and kept for the life of the process.
void InstallPortFaultHandler() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  ::InitOnceExecuteOnce(&once, InstallHandler, nullptr, nullptr);
}

}  // namespace

uint8_t NativePortIn(uint16_t port) {
  InstallPortFaultHandler();
  return quor_port_in(port);
}

void NativePortOut(uint16_t port, uint8_t value) {
  InstallPortFaultHandler();
  quor_port_out(port, value);
}

}  // namespace platform
