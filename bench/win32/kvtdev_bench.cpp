// The cost of reaching the card through the port-access driver under Wine (or Windows): one
// control request to "\\.\KvtDev", and the release DLL's opens from the card and from the key
// cache (marked by the card layer linked in here, since no export marks it). Run with KvtDev
// installed on a card:
//   kvtdev_bench.exe [REQUESTS [OPENS]]
// Every figure is wall-clock time; the driver runs in another process (Wine's driver host).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/win32/clock.h"
#include "cardapi/card_protocol.h"
#include "cardapi/keycache.h"
#include "platform/port_requests.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/win32/dll_calls.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// An export of the DLL as the function it is (through the one pointer type every function
// pointer may pass through).
template <typename Function>
Function Export(HMODULE dll, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(dll, name)));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int opens = argc > 2 ? std::atoi(argv[2]) : 5;

  HANDLE device = ::CreateFileA("\\\\.\\KvtDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kvtdev_bench: no \\\\.\\KvtDev (error %lu)\n", ::GetLastError());
    return 1;
  }
  uint8_t in[4] = {REG_STATUS_OUT, 0, 0, 0}, out[2];
  DWORD returned = 0;
  double start = Now();
  for (int i = 0; i < requests; ++i) {
    if (!::DeviceIoControl(device, IOCTL_PORT_READ_WORD, in, 4, out, 2, &returned, nullptr)) {
      std::fprintf(stderr, "kvtdev_bench: request failed (error %lu)\n", ::GetLastError());
      return 1;
    }
  }
  double perRequest = (Now() - start) / requests;
  ::CloseHandle(device);
  std::printf("driver request (16-bit status read): %.1f us, %.0f requests/s\n", perRequest * 1e6,
              1.0 / perRequest);

  if (opens <= 0) return 0;
  HMODULE dll = LoadDllBesideProgram();
  if (dll == nullptr) {
    std::fprintf(stderr, "kvtdev_bench: cannot load the DLL (error %lu)\n", ::GetLastError());
    return 1;
  }
  auto open = Export<decltype(&QuorOpenCardV21)>(dll, "QuorOpenCardV21");
  auto close = Export<decltype(&QuorCloseCardV21)>(dll, "QuorCloseCardV21");
  // Each card-path open gets key-cache names no process has used, so it finds no cache.
  const std::string base = "kvtdev-bench-" + std::to_string(::GetCurrentProcessId()) + "-";
  double cardTotal = 0, cacheTotal = 0;
  for (int i = 0; i < opens; ++i) {
    std::string setting = "QUOR_IPC_SUFFIX=" + base + std::to_string(i);
    _putenv(setting.c_str());
    char handle[QUOR_HANDLE_SIZE];
    start = Now();
    int32_t rc = open(handle);
    cardTotal += Now() - start;
    close(handle);
    // No export marks the cache; the card layer linked in here does, as another program would.
    if (MarkKeyCacheFilled() != 0) {
      std::fprintf(stderr, "kvtdev_bench: cannot mark the key cache\n");
      return 1;
    }
    start = Now();
    int32_t rc2 = open(handle);
    cacheTotal += Now() - start;
    close(handle);
    if (rc != 0 || rc2 != 0) {
      std::fprintf(stderr, "kvtdev_bench: open returned %d, %d\n", rc, rc2);
      return 1;
    }
  }
  std::printf("open from the card (808 bytes over the mailbox): %.0f ms\n",
              cardTotal / opens * 1e3);
  std::printf("open from the key cache: %.0f us\n", cacheTotal / opens * 1e6);
  return 0;
}
