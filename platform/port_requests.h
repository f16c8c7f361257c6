/* The control requests of the port-access device, in one table that the library, the simulated
 * driver, the driver service and the kernel driver all take them from: they must agree on them
 * byte for byte. Every request is METHOD_BUFFERED. Input: the port as a 32-bit little-endian
 * value, then for a write the value in the request's width. Reads answer with as many output
 * bytes as their width, writes with none.
 *
 * Plain C where the kernel driver needs it (the table, the device type, the buffer types), C++
 * for the rest. */
#ifndef PLATFORM_PORT_REQUESTS_H
#define PLATFORM_PORT_REQUESTS_H

#include <stdint.h>

/* The device type of the port-access device, the upper half of each of its control codes. */
#define KVT_DEVICE_TYPE 0x9C40u

/* A control code of the device: function `function`, required access `access` (1 read, 2
 * write), METHOD_BUFFERED (0). */
#define KVT_CONTROL_CODE(function, access) \
  (((uint32_t)KVT_DEVICE_TYPE << 16) | ((uint32_t)(access) << 14) | ((uint32_t)(function) << 2))

/* The table: X(name, function, access, width in bytes, 1 for a write). */
#define KVT_PORT_REQUESTS(X)               \
  X(IOCTL_PORT_READ_BYTE, 0x900, 1, 1, 0)  \
  X(IOCTL_PORT_READ_WORD, 0x901, 1, 2, 0)  \
  X(IOCTL_PORT_READ_DWORD, 0x902, 1, 4, 0) \
  X(IOCTL_PORT_WRITE_BYTE, 0x903, 2, 1, 1) \
  X(IOCTL_PORT_WRITE_WORD, 0x904, 2, 2, 1) \
  X(IOCTL_PORT_WRITE_DWORD, 0x905, 2, 4, 1)

/* The exact input and output sizes of a request of `width` bytes. */
#define KVT_REQUEST_INPUT_SIZE(width, write) (4u + ((write) ? (uint32_t)(width) : 0u))
#define KVT_REQUEST_OUTPUT_SIZE(width, write) ((write) ? 0u : (uint32_t)(width))

/* Largest input, and largest output, of one control request that the device layer passes on and
 * the driver service accepts; the margin keeps the bound clear of every request of the table. */
#define KVT_CONTROL_REQUEST_MAX_BYTES 16u

/* Buffers that hold the input, and the output, of any request of the table: a union of one
 * member per request, so that a request added to the table sizes them, and the driver copies
 * no request into a buffer too small for it. */
#define KVT_REQUEST_INPUT_MEMBER(name, function, access, width, write) \
  uint8_t name[KVT_REQUEST_INPUT_SIZE(width, write)];
#define KVT_REQUEST_OUTPUT_MEMBER(name, function, access, width, write) \
  uint8_t name[(write) ? 1 : (width)];
typedef union KvtRequestInput {
  KVT_PORT_REQUESTS(KVT_REQUEST_INPUT_MEMBER)
} KvtRequestInput;
typedef union KvtRequestOutput {
  KVT_PORT_REQUESTS(KVT_REQUEST_OUTPUT_MEMBER)
} KvtRequestOutput;

#ifdef __cplusplus

#define KVT_REQUEST_CODE_CONSTANT(name, function, access, width, write) \
  constexpr uint32_t name = KVT_CONTROL_CODE(function, access);
KVT_PORT_REQUESTS(KVT_REQUEST_CODE_CONSTANT)
#undef KVT_REQUEST_CODE_CONSTANT

constexpr uint32_t ControlRequestMaxBytes = KVT_CONTROL_REQUEST_MAX_BYTES;

// One request of the table.
struct ControlRequest {
  uint32_t code;
  uint32_t width;  // bytes of the value: 1, 2 or 4
  bool write;
  uint32_t inLen;  // exact input and output sizes
  uint32_t outLen;
};

#define KVT_REQUEST_ENTRY(name, function, access, width, write)     \
  {name, width, (write) != 0, KVT_REQUEST_INPUT_SIZE(width, write), \
   KVT_REQUEST_OUTPUT_SIZE(width, write)},
constexpr ControlRequest ControlRequestTable[] = {KVT_PORT_REQUESTS(KVT_REQUEST_ENTRY)};
#undef KVT_REQUEST_ENTRY

// The table's entry for `code`, or nullptr for any other code.
constexpr const ControlRequest* FindControlRequest(uint32_t code) {
  for (const ControlRequest& request : ControlRequestTable) {
    if (request.code == code) return &request;
  }
  return nullptr;
}

// The request that reads (or writes) a value of `width` bytes, or nullptr for another width.
constexpr const ControlRequest* ControlRequestOfWidth(uint32_t width, bool write) {
  for (const ControlRequest& request : ControlRequestTable) {
    if (request.width == width && request.write == write) return &request;
  }
  return nullptr;
}

// The exact input and output sizes of a request; false for any code not in the table.
inline bool PortRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen) {
  const ControlRequest* request = FindControlRequest(code);
  if (request == nullptr) return false;
  *inLen = request->inLen;
  *outLen = request->outLen;
  return true;
}

// 1 when `code` is one of the table's writes.
constexpr bool IsPortWriteCode(uint32_t code) {
  return FindControlRequest(code) != nullptr && FindControlRequest(code)->write;
}

constexpr bool RequestsFitTheBounds() {
  for (const ControlRequest& request : ControlRequestTable) {
    if (request.inLen > ControlRequestMaxBytes || request.outLen > ControlRequestMaxBytes ||
        request.inLen > sizeof(KvtRequestInput) || request.outLen > sizeof(KvtRequestOutput) ||
        (request.code >> 16) != KVT_DEVICE_TYPE) {
      return false;
    }
  }
  return true;
}
static_assert(RequestsFitTheBounds(),
              "every request fits the driver's buffers and the device layer's bound");

#else

_Static_assert(sizeof(KvtRequestInput) <= KVT_CONTROL_REQUEST_MAX_BYTES &&
                   sizeof(KvtRequestOutput) <= KVT_CONTROL_REQUEST_MAX_BYTES,
               "every request fits the device layer's bound");

#endif

#endif /* PLATFORM_PORT_REQUESTS_H */
