// The system's own port-access device and ports, which the public Plat* device functions use
// when no backend is installed. Each system directory (posix/, win32/) supplies these.
#pragma once
#include <cstdint>

#include "platform/platform.h"

PlatDevice PlatNativeDeviceOpen();
int PlatNativeDeviceControl(PlatDevice device, uint32_t code, const void* in, uint32_t inLen,
                            void* out, uint32_t outCap, uint32_t* returned);
void PlatNativeDeviceClose(PlatDevice device);
uint8_t PlatNativePortIn(uint16_t port);
void PlatNativePortOut(uint16_t port, uint8_t value);

// Records `text` as this thread's reason for PlatDeviceFailure.
void PlatRecordDeviceFailure(const char* text);

// True while a device backend is installed (the device then lives in this process).
bool PlatDeviceBackendInstalled();
