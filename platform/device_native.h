// The system's own port-access device and ports, which the public device functions use when no
// backend is installed. Each system directory (posix/, win32/) supplies these.
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace platform {

Device NativeDeviceOpen();
int NativeDeviceControl(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                        uint32_t outCap, uint32_t* returned);
void NativeDeviceClose(Device device);
uint8_t NativePortIn(uint16_t port);
void NativePortOut(uint16_t port, uint8_t value);

// Records `text` as this thread's reason for DeviceFailureReason.
void RecordDeviceFailureReason(const char* text);

// True while a device backend is installed (the device then lives in this process).
bool DeviceBackendInstalled();
// Counts the backends installed and removed so far: a new value means a card of its own, whose
// in-process key cache region starts afresh.
uint64_t DeviceBackendGeneration();

}  // namespace platform
