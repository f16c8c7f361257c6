// What the tools say about the card's device: why it failed and which card the driver answers
// for. tools/posix/device_texts.cpp asks the driver service on its socket,
// tools/win32/device_texts.cpp the port-access driver's device.
#pragma once
#include <string>

// Why the card's device failed in this thread's last open or what followed it, in the system's
// words, or "" when nothing says so. POSIX: the card layer's record ("the driver service at
// /run/KvtDev did not answer within 5000 ms"); Windows: what opening \\.\KvtDev again says,
// since the DLL keeps its record to itself.
std::string DeviceFailureReason();

// Why the port-access device could not be opened: the reason, the driver service's socket (or
// device) that was tried, and how to name another.
std::string DeviceFailureReasonAndRemedy();

// Which card the driver answers for (the simulator's, or one on the PCI bus and where), as the
// driver service reports it; empty when the driver reports nothing.
std::string DescribeCardBackend();
