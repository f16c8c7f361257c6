// Replays one fixed trace of control requests against the installed driver "\\.\KvtDev" and
// prints one line per request: what was asked, and what came back (the Win32 error, the byte
// count the driver returned and the output bytes). The library chooses its result by that count,
// so the 32-bit driver, the x86-64 driver and a 32-bit client under WoW64 must print the same
// lines for one card memory: the test compares their transcripts byte for byte.
//
// The trace: every code of the request table with its exact sizes and one byte less and more on
// either side, no buffers at all, a code outside the table; word requests at the card's registers
// and at the offsets around them up to past the ends of a port number; a mailbox read of card
// memory (whose bytes come from the card's memory file); byte requests at, inside and just past
// the card's direct port (KVTDEV_TEST_PORT_BASE, as the driver was installed with). It stores
// nothing in the card's memory, so it can run on the card of any test.
//   kvtdev_trace [PORT_BASE]    exit status 0 when every request was answered in some way
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "platform/port_requests.h"

namespace {

// The output buffer is filled with this before each request, so bytes the driver did not write
// show as such.
constexpr uint8_t Untouched = 0xA5;

void Replay(HANDLE device, const char* what, uint32_t code, const std::vector<uint8_t>& in,
            int outLen, bool noBuffers = false) {
  std::vector<uint8_t> out(outLen > 0 ? outLen : 1, Untouched);
  DWORD returned = 0xFFFFFFFF;
  ::SetLastError(0);
  BOOL ok = ::DeviceIoControl(device, code, noBuffers ? nullptr : const_cast<uint8_t*>(in.data()),
                              static_cast<DWORD>(in.size()), noBuffers ? nullptr : out.data(),
                              static_cast<DWORD>(outLen), &returned, nullptr);
  DWORD error = ok ? 0 : ::GetLastError();
  std::printf("%-28s code 0x%08x in %2u out %2d: %s error %lu returned %lu bytes", what,
              static_cast<unsigned>(code), static_cast<unsigned>(in.size()), outLen,
              ok ? "ok" : "failed", static_cast<unsigned long>(error),
              static_cast<unsigned long>(returned));
  for (int i = 0; i < outLen; ++i) std::printf(" %02x", out[i]);
  std::printf("\n");
}

std::vector<uint8_t> Input(uint32_t port, uint32_t valueBytes = 0, uint32_t value = 0) {
  std::vector<uint8_t> in;
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(port >> (8 * i)));
  for (uint32_t i = 0; i < valueBytes; ++i) in.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  const char* baseText = argc > 1 ? argv[1] : std::getenv("KVTDEV_TEST_PORT_BASE");
  const uint32_t portBase = baseText != nullptr ? std::strtoul(baseText, nullptr, 0) : 0x240;
  HANDLE device = ::CreateFileA("\\\\.\\KvtDev", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kvtdev_trace: cannot open \\\\.\\KvtDev: error %lu\n",
                 static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

  // Sizes: each code at the card's status register (reads) or its outgoing mailbox (writes).
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (!request.byDriver()) continue;
    const uint32_t port = request.width == 1 ? portBase
                          : request.writes() ? REG_OUT_MAILBOX
                                             : REG_STATUS_OUT;
    std::vector<uint8_t> in = Input(port, request.writes() ? request.width : 0, 0);
    const int out = static_cast<int>(request.outLen);
    Replay(device, "exact sizes", request.code, in, out);
    std::vector<uint8_t> shorter(in.begin(), in.end() - 1), longer = in;
    longer.push_back(0);
    Replay(device, "input one short", request.code, shorter, out);
    Replay(device, "input one long", request.code, longer, out);
    if (out > 0) Replay(device, "output one short", request.code, in, out - 1);
    Replay(device, "output one long", request.code, in, out + 1);
    Replay(device, "no buffers", request.code, in, 0, true);
  }
  Replay(device, "code outside the table",
         (KVT_DEVICE_TYPE << 16) | (KVT_READS << 14) | (0x906u << 2), Input(REG_STATUS_OUT), 2);
  Replay(device, "another device type", (0x9C41u << 16) | (0x901u << 2) | (1u << 14),
         Input(REG_STATUS_OUT), 2);

  // Word reads at the registers and around them, up to past the largest port number.
  const uint32_t wordPorts[] = {0,       1,
                                11,      REG_OUT_MAILBOX,
                                13,      14,
                                27,      REG_IN_MAILBOX,
                                29,      50,
                                51,      REG_STATUS_OUT,
                                53,      REG_STATUS_IN,
                                55,      56,
                                64,      0xFFFE,
                                0xFFFF,  0x10000,
                                0x1000C, 0xFFFFFFFF};
  for (uint32_t port : wordPorts) {
    char what[40];
    std::snprintf(what, sizeof what, "word read of port 0x%x", static_cast<unsigned>(port));
    Replay(device, what, IOCTL_PORT_READ_WORD, Input(port), 2);
    std::snprintf(what, sizeof what, "dword read of port 0x%x", static_cast<unsigned>(port));
    Replay(device, what, IOCTL_PORT_READ_DWORD, Input(port), 4);
  }
  // Word writes of no command (0) where the card takes none, and a write past the ports' end.
  const uint32_t writePorts[] = {REG_IN_MAILBOX, REG_STATUS_OUT, REG_STATUS_IN, 13, 0x1000C};
  for (uint32_t port : writePorts) {
    char what[40];
    std::snprintf(what, sizeof what, "word write of port 0x%x", static_cast<unsigned>(port));
    Replay(device, what, IOCTL_PORT_WRITE_WORD, Input(port, 2, 0), 0);
  }

  // A mailbox read of the first bytes of key set 1 and of the last byte of the memory.
  for (uint32_t address : {0u, 1u, 2u, CardMemorySize - 1}) {
    Replay(device, "status before a read", IOCTL_PORT_READ_WORD, Input(REG_STATUS_OUT), 2);
    Replay(device, "read command", IOCTL_PORT_WRITE_WORD, Input(REG_OUT_MAILBOX, 2, CMD_READ), 0);
    Replay(device, "address word", IOCTL_PORT_WRITE_WORD, Input(REG_OUT_MAILBOX, 2, address), 0);
    Replay(device, "status of the reply", IOCTL_PORT_READ_WORD, Input(REG_STATUS_IN), 2);
    Replay(device, "reply word", IOCTL_PORT_READ_WORD, Input(REG_IN_MAILBOX), 2);
    Replay(device, "status after the reply", IOCTL_PORT_READ_WORD, Input(REG_STATUS_IN), 2);
  }
  // A reply asked for when none waits.
  Replay(device, "reply word without a read", IOCTL_PORT_READ_WORD, Input(REG_IN_MAILBOX), 2);

  // Byte requests at the direct port, inside its 16 ports, past its end and before it; and a
  // byte read and write far from it.
  const uint32_t bytePorts[] = {portBase - 1,  portBase + 0, portBase + 1, portBase + 15,
                                portBase + 16, 0x80,         0xFFFF,       0x10000};
  for (uint32_t port : bytePorts) {
    char what[40];
    std::snprintf(what, sizeof what, "byte read of port 0x%x", static_cast<unsigned>(port));
    Replay(device, what, IOCTL_PORT_READ_BYTE, Input(port), 1);
  }
  // DIRECT_RESET alone resets the card's side of the direct port: it stores nothing.
  Replay(device, "byte write of the reset", IOCTL_PORT_WRITE_BYTE, Input(portBase, 1, DIRECT_RESET),
         0);
  Replay(device, "byte write past the port", IOCTL_PORT_WRITE_BYTE,
         Input(portBase + 16, 1, DIRECT_RESET), 0);
  Replay(device, "byte read after the reset", IOCTL_PORT_READ_BYTE, Input(portBase), 1);
  std::fflush(stdout);
  ::CloseHandle(device);
  return 0;
}
