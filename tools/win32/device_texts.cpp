// The device texts on Windows: the port-access device is the driver's "\\.\KvtDev".
#include "tools/device_texts.h"

#include <windows.h>

#include <string>

#include "tools/win32/files.h"

std::string DeviceFailureReason() {
  // The DLL keeps its own record to itself: what opening the device now says is the nearest.
  HANDLE h = CreateFileA("\\\\.\\KvtDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "";
  }
  const DWORD code = GetLastError();
  const std::string head = "cannot open the driver's device \\\\.\\KvtDev: ";
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return head + "no driver installed (" + SystemErrorText(code) + ")";
  if (code == ERROR_ACCESS_DENIED) return head + "access denied";
  return head + SystemErrorText(code);
}

std::string DeviceFailureReasonAndRemedy() {
  std::string reason = DeviceFailureReason();
  if (reason.empty()) {
    reason =
        "the driver's device \\\\.\\KvtDev opens now, but a request to it failed when the "
        "card was opened";
  }
  return reason + ". Is the port-access driver installed and started?";
}

// The kernel-mode driver has no request that reports its backend.
std::string DescribeCardBackend() { return std::string(); }
