// Routes the device and port calls to the installed backend, or to the system's own device.
#include <atomic>
#include <cstdio>

#include "platform/device_native.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Atomic so a backend installed by one thread is seen by calls from others; installing and
// removing while calls run is the installer's business.
std::atomic<DeviceBackend*> g_backend{nullptr};
std::atomic<uint64_t> g_generation{0};

}  // namespace

void SetDeviceBackend(DeviceBackend* backend) {
  g_generation.fetch_add(1);
  g_backend.store(backend);
}

uint64_t DeviceBackendGeneration() { return g_generation.load(); }

namespace {

// One reason per thread: a tool's message is about the call its own thread made. The first
// failure since the last clear is kept: the requests that follow a failed one (on a connection
// it abandoned, say) fail for its reason, not for one of their own.
thread_local char t_failure[256];

}  // namespace

void RecordDeviceFailureReason(const char* text) {
  if (t_failure[0] == '\0') std::snprintf(t_failure, sizeof t_failure, "%s", text);
}

const char* DeviceFailureReason() { return t_failure; }

void ClearDeviceFailureReason() { t_failure[0] = '\0'; }

bool DeviceBackendInstalled() { return g_backend.load() != nullptr; }

Device DeviceOpen() {
  DeviceBackend* backend = g_backend.load();
  return backend != nullptr ? backend->Open() : NativeDeviceOpen();
}

int DeviceControl(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                  uint32_t outCap, uint32_t* returned) {
  DeviceBackend* backend = g_backend.load();
  uint32_t count = 0;
  int ok = backend != nullptr ? backend->Control(device, code, in, inLen, out, outCap, &count)
                              : NativeDeviceControl(device, code, in, inLen, out, outCap, &count);
  // The contract holds whatever the backend does: nothing reported on failure, never more
  // than the caller's room.
  if (!ok || count > outCap) {
    ok = 0;
    count = 0;
  }
  if (returned != nullptr) *returned = count;
  return ok;
}

void DeviceClose(Device device) {
  if (device == InvalidDevice) return;
  DeviceBackend* backend = g_backend.load();
  if (backend != nullptr) {
    backend->Close(device);
  } else {
    NativeDeviceClose(device);
  }
}

uint8_t PortIn(uint16_t port) {
  DeviceBackend* backend = g_backend.load();
  return backend != nullptr ? backend->PortIn(port) : NativePortIn(port);
}

void PortOut(uint16_t port, uint8_t value) {
  DeviceBackend* backend = g_backend.load();
  if (backend != nullptr) {
    backend->PortOut(port, value);
  } else {
    NativePortOut(port, value);
  }
}

}  // namespace platform
