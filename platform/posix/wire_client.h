// The client's end of the driver service's wire (device_wire.h), for the device, the card lock
// and the key cache, which keep connections of their own.
#pragma once
#include <chrono>
#include <cstdint>

namespace platform {

// One request on the connection `fd`, answered by `deadline`: 1 when the service carried it out,
// 0 when it refused it or the exchange failed. `*returned` receives the output bytes (0 on
// failure, never more than `outCap`, which is cut to ControlRequestMaxBytes). A connection that
// failed half-way is shut down, so every later request on it fails at once. A failure is
// recorded for DeviceFailureReason, except a wait that ends at `deadline` when that is the
// caller's own (`callersDeadline`), whose reason is the caller's to record. With `rights`, a
// descriptor that a carried-out answer brings (SCM_RIGHTS) goes to `*rights`, close-on-exec;
// -1 when none came or the request failed (a descriptor of a failed answer is closed). A
// connection that the service refuses for its user's share records "... too many connections
// from user N" and fails.
int KvtWireRequest(int fd, uint32_t code, const void* in, uint32_t inLen, void* out,
                   uint32_t outCap, uint32_t* returned,
                   std::chrono::steady_clock::time_point deadline, bool callersDeadline = false,
                   int* rights = nullptr);

}  // namespace platform
