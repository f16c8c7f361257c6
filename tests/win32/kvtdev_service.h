// The driver's service KvtDev, through the service manager as sc reaches it, for the Windows
// tests that stop, start and reconfigure the installed driver.
#pragma once
#include <windows.h>

#include <string>

class KvtDevService {
 public:
  KvtDevService(const KvtDevService&) = delete;
  KvtDevService& operator=(const KvtDevService&) = delete;
  KvtDevService() {
    manager_ = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ != nullptr) service_ = ::OpenServiceA(manager_, "KvtDev", SERVICE_ALL_ACCESS);
  }
  ~KvtDevService() {
    if (service_ != nullptr) ::CloseServiceHandle(service_);
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  bool Installed() const { return service_ != nullptr; }

  DWORD State() {
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service_, &status) ? status.dwCurrentState : 0;
  }
  bool WaitFor(DWORD state) {
    for (int i = 0; i < 100; ++i) {
      if (State() == state) return true;
      ::Sleep(100);
    }
    return false;
  }
  bool Stop() {
    SERVICE_STATUS status{};
    ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
    return WaitFor(SERVICE_STOPPED);
  }
  // The start's Win32 error, 0 when the service runs.
  DWORD Start() {
    if (!::StartServiceA(service_, 0, nullptr)) return ::GetLastError();
    return WaitFor(SERVICE_RUNNING) ? 0 : ERROR_SERVICE_REQUEST_TIMEOUT;
  }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

// Sets the Parameters key's MemoryFile; returns the previous value.
inline std::string SwapMemoryFile(const std::string& value) {
  HKEY key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\KvtDev\\Parameters",
                      0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return "";
  }
  char old[1024] = {};
  DWORD size = sizeof old - 1, type = 0;
  ::RegQueryValueExA(key, "MemoryFile", nullptr, &type, reinterpret_cast<BYTE*>(old), &size);
  ::RegSetValueExA(key, "MemoryFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  ::RegCloseKey(key);
  return old;
}
