/* Every request the port-access device answers, in one table: the driver's control codes, which
 * every system's driver answers (kvtdev.sys on Windows, the driver service's backend on Linux,
 * the in-process test bus), and the requests of the driver service's own, which only the Linux
 * service answers. The library, the simulated driver, the test bus, both hardware backends, the
 * kernel driver and the service take their codes, sizes, widths and dispatch from it: they must
 * agree on them byte for byte, and docs/formats.md shows the same table (a test holds the two
 * together).
 *
 * Every control code is METHOD_BUFFERED. A request that moves a port value has as input the
 * port as a 32-bit little-endian value, then for a write the value in the request's width; a
 * read answers with as many output bytes as its width, a write with none.
 *
 * Plain C where the kernel driver needs it (the table, the device type, the buffer types), C++
 * for the rest. */
#ifndef PLATFORM_PORT_REQUESTS_H
#define PLATFORM_PORT_REQUESTS_H

#include <stdint.h>

/* The device type of the port-access device, the upper half of each of its control codes. */
#define KVT_DEVICE_TYPE 0x9C40u

/* A control code is the device type, then the access it requires (KVT_READS or KVT_WRITES, as
 * the table's direction), the function (0x900 up) and METHOD_BUFFERED (0) in bits 0 and 1. */
#define KVT_CONTROL_ACCESS(code) (((uint32_t)(code) >> 14) & 3u)
#define KVT_CONTROL_METHOD(code) (3u & (uint32_t)(code))

/* The upper half of the codes of the driver service's own ("KV"): never the device type, so no
 * request of the service can be taken for a control code, nor the other way round. */
#define KVT_SERVICE_TYPE 0x4B56u

/* What a request does with a port. */
#define KVT_NO_PORT 0 /* moves no port value */
#define KVT_READS 1   /* reads a port and answers with the value */
#define KVT_WRITES 2  /* writes the value to a port */

/* Who answers a request. */
#define KVT_BY_DRIVER 1  /* the driver, on every system: a control code */
#define KVT_BY_BACKEND 2 /* the Linux driver service's backend, from the card it serves */
#define KVT_BY_SERVICE 3 /* the Linux driver service itself, for its connections */

/* The table: X(name, code, input bytes, output bytes, width, direction, who answers).
 *   input bytes   the exact input a request carries
 *   output bytes  what it answers with; the room a caller must give for the answer
 *   width         bytes of the port value it moves (0 when it moves none)
 * The payloads of the service's own requests are laid out in platform/posix/device_wire.h.
 *
 * A request of the service's own is added end to end in four files: its row here; its answer,
 * in service/service.cpp when the service answers it (a case of Service::AnswerOwnRequest) or in
 * service/request_reader.cpp when the backend does (AnswerBackendRequest); the client that
 * sends it (platform/posix/); and its row in docs/formats.md, which a test holds to this table.
 * The sizes are checked against the row before the answer is called. */
/* clang-format off */
#define KVT_DEVICE_REQUESTS(X)                                                                  \
  X(IOCTL_PORT_READ_BYTE,   0x9C406400u, 4, 1,  1, KVT_READS,   KVT_BY_DRIVER)                  \
  X(IOCTL_PORT_READ_WORD,   0x9C406404u, 4, 2,  2, KVT_READS,   KVT_BY_DRIVER)                  \
  X(IOCTL_PORT_READ_DWORD,  0x9C406408u, 4, 4,  4, KVT_READS,   KVT_BY_DRIVER)                  \
  X(IOCTL_PORT_WRITE_BYTE,  0x9C40A40Cu, 5, 0,  1, KVT_WRITES,  KVT_BY_DRIVER)                  \
  X(IOCTL_PORT_WRITE_WORD,  0x9C40A410u, 6, 0,  2, KVT_WRITES,  KVT_BY_DRIVER)                  \
  X(IOCTL_PORT_WRITE_DWORD, 0x9C40A414u, 8, 0,  4, KVT_WRITES,  KVT_BY_DRIVER)                  \
  /* The direct-port protocol's byte-wide processor ports (a port above 0xFFFF is refused). */  \
  X(KvtWirePortIn,          0x4B560001u, 4, 1,  1, KVT_READS,   KVT_BY_BACKEND)                 \
  X(KvtWirePortOut,         0x4B560002u, 5, 0,  1, KVT_WRITES,  KVT_BY_BACKEND)                 \
  /* The card lock, one per served card: take, give. */                                         \
  X(KvtWireLockTake,        0x4B560010u, 4, 5,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  X(KvtWireLockGive,        0x4B560011u, 0, 0,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  /* Which card answers (KvtBackendReport). */                                                  \
  X(KvtWireBackendReport,   0x4B560020u, 0, 16, 0, KVT_NO_PORT, KVT_BY_BACKEND)  \
  /* The key cache, one region per user: fetch (the region's descriptor comes with the answer), \
     take and give its write lock, mark the keeper, status (three counts). */                  \
  X(KvtWireCacheFetch,      0x4B560030u, 0, 0,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  X(KvtWireCacheLockTake,   0x4B560031u, 4, 5,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  X(KvtWireCacheLockGive,   0x4B560032u, 0, 0,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  X(KvtWireCacheKeep,       0x4B560033u, 0, 0,  0, KVT_NO_PORT, KVT_BY_SERVICE)                 \
  X(KvtWireCacheStatus,     0x4B560034u, 0, 12, 0, KVT_NO_PORT, KVT_BY_SERVICE)
/* clang-format on */

/* Largest input, and largest output, of one request that the device layer passes on and the
 * driver service accepts; the margin keeps the bound clear of every request of the table. */
#define KVT_CONTROL_REQUEST_MAX_BYTES 16u

/* Buffers that hold the input, and the output, of any request the driver answers: a union of
 * one member per request (a single byte for those it does not answer), so that a control code
 * added to the table sizes them, and the driver copies no request into a buffer too small for
 * it. */
#define KVT_REQUEST_INPUT_MEMBER(name, code, inLen, outLen, width, direction, answerer) \
  uint8_t name[(answerer) == KVT_BY_DRIVER && (inLen) > 0 ? (inLen) : 1];
#define KVT_REQUEST_OUTPUT_MEMBER(name, code, inLen, outLen, width, direction, answerer) \
  uint8_t name[(answerer) == KVT_BY_DRIVER && (outLen) > 0 ? (outLen) : 1];
typedef union KvtRequestInput {
  KVT_DEVICE_REQUESTS(KVT_REQUEST_INPUT_MEMBER)
} KvtRequestInput;
typedef union KvtRequestOutput {
  KVT_DEVICE_REQUESTS(KVT_REQUEST_OUTPUT_MEMBER)
} KvtRequestOutput;
#undef KVT_REQUEST_INPUT_MEMBER
#undef KVT_REQUEST_OUTPUT_MEMBER

#ifdef __cplusplus

#define KVT_REQUEST_CODE_CONSTANT(name, code, inLen, outLen, width, direction, answerer) \
  constexpr uint32_t name = code;
KVT_DEVICE_REQUESTS(KVT_REQUEST_CODE_CONSTANT)
#undef KVT_REQUEST_CODE_CONSTANT

constexpr uint32_t ControlRequestMaxBytes = KVT_CONTROL_REQUEST_MAX_BYTES;

// One row of the table.
struct DeviceRequest {
  uint32_t code;
  uint32_t inLen;   // exact input size
  uint32_t outLen;  // output size, and the least room a caller gives for it
  uint32_t width;   // bytes of the port value moved: 1, 2 or 4; 0 when none
  int direction;    // KVT_NO_PORT, KVT_READS or KVT_WRITES
  int answerer;     // KVT_BY_DRIVER, KVT_BY_BACKEND or KVT_BY_SERVICE
  constexpr bool writes() const { return direction == KVT_WRITES; }
  constexpr bool byDriver() const { return answerer == KVT_BY_DRIVER; }
};

#define KVT_REQUEST_ENTRY(name, code, inLen, outLen, width, direction, answerer) \
  {name, inLen, outLen, width, direction, answerer},
constexpr DeviceRequest DeviceRequestTable[] = {KVT_DEVICE_REQUESTS(KVT_REQUEST_ENTRY)};
#undef KVT_REQUEST_ENTRY

// The table's row for `code`, or nullptr for any other code. In a constant expression,
// `*FindDeviceRequest(code)` of a code not in the table does not compile.
constexpr const DeviceRequest* FindDeviceRequest(uint32_t code) {
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (request.code == code) return &request;
  }
  return nullptr;
}

// The row of a control code, which the driver answers; nullptr for any other code.
constexpr const DeviceRequest* FindControlRequest(uint32_t code) {
  const DeviceRequest* request = FindDeviceRequest(code);
  return request != nullptr && request->byDriver() ? request : nullptr;
}

// The control code that reads (or writes) a value of `width` bytes, or nullptr for another
// width.
constexpr const DeviceRequest* ControlRequestOfWidth(uint32_t width, bool write) {
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (request.byDriver() && request.width == width && request.writes() == write) {
      return &request;
    }
  }
  return nullptr;
}

// The exact input and output sizes of a control code; false for any other code.
inline bool PortRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  const DeviceRequest* request = FindControlRequest(code);
  if (request == nullptr) return false;
  *inLen = request->inLen;
  *outLen = request->outLen;
  return true;
}

// True when `code` is a control code that writes a port.
constexpr bool IsPortWriteCode(uint32_t code) {
  return FindControlRequest(code) != nullptr && FindControlRequest(code)->writes();
}

// True when a call gives `request` exactly its input and room for its output, with a buffer for
// each it needs.
constexpr bool RequestShapeFits(const DeviceRequest& request, const void* in, uint32_t inLen,
                                const void* out, uint32_t outCap) {
  return inLen == request.inLen && (inLen == 0 || in != nullptr) &&
         (request.outLen == 0 || (out != nullptr && outCap >= request.outLen));
}

// What the table promises: one row per code; a control code under the device type and a request
// of the service's own under its type; a port value of 1, 2 or 4 bytes in exactly the sizes
// that say so (the port, then a write's value; a read's value back); every request inside the
// wire's bound, and the driver's inside its buffers.
constexpr bool TableKeepsItsPromises() {
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (FindDeviceRequest(request.code) != &request) return false;
    if ((request.code >> 16) != (request.byDriver() ? KVT_DEVICE_TYPE : KVT_SERVICE_TYPE)) {
      return false;
    }
    if (request.byDriver() &&
        (request.direction == KVT_NO_PORT ||
         KVT_CONTROL_ACCESS(request.code) != static_cast<uint32_t>(request.direction) ||
         KVT_CONTROL_METHOD(request.code) != 0)) {
      return false;
    }
    if (request.direction != KVT_NO_PORT) {
      if (request.width != 1 && request.width != 2 && request.width != 4) return false;
      if (request.inLen != 4 + (request.writes() ? request.width : 0)) return false;
      if (request.outLen != (request.writes() ? 0 : request.width)) return false;
    } else if (request.width != 0) {
      return false;
    }
    if (request.inLen > ControlRequestMaxBytes || request.outLen > ControlRequestMaxBytes) {
      return false;
    }
    if (request.byDriver() &&
        (request.inLen > sizeof(KvtRequestInput) || request.outLen > sizeof(KvtRequestOutput))) {
      return false;
    }
  }
  return true;
}
static_assert(TableKeepsItsPromises(),
              "every request has one row, its type, sizes that fit its width, and fits the bounds");

#else

_Static_assert(sizeof(KvtRequestInput) <= KVT_CONTROL_REQUEST_MAX_BYTES &&
                   sizeof(KvtRequestOutput) <= KVT_CONTROL_REQUEST_MAX_BYTES,
               "every request fits the device layer's bound");

#endif

#endif /* PLATFORM_PORT_REQUESTS_H */
