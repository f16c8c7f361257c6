// The port-access driver as a Win32 program sees it: "\\.\KvtDev" reached with CreateFileA and
// DeviceIoControl, the driver installed as the service KvtDev on the emulated backend, on the
// card memory file named by KVTDEV_TEST_IMAGE (a Windows path). Requests go straight to the
// device, bypassing the library, so every refusal the driver makes can be asked for; the
// service tests stop and start the driver through the service manager as sc does.
//
// The tests leave the card as they found it: every byte they store is put back.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "driver/backend.h"
#include "gtest/gtest.h"
#include "platform/port_requests.h"
#include "tests/win32/kvtdev_service.h"

namespace {

// Addresses past the key sets, which the library never reads.
constexpr uint16_t ScratchAddress = 4000;

const char* ImagePath() {
  const char* path = std::getenv("KVTDEV_TEST_IMAGE");
  return path != nullptr ? path : "";
}

HANDLE OpenDevice(DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return ::CreateFileA("\\\\.\\KvtDev", access, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// One request; the Win32 error (0 on success) and the output bytes reported.
struct Answer {
  DWORD error;
  DWORD returned;
};

Answer Request(HANDLE device, DWORD code, const void* in, DWORD inLen, void* out, DWORD outLen) {
  DWORD returned = 0;
  ::SetLastError(0);
  BOOL ok = ::DeviceIoControl(device, code, const_cast<void*>(in), inLen, out, outLen, &returned,
                              nullptr);
  return {ok ? 0 : ::GetLastError(), returned};
}

void PutPort(uint8_t* in, uint32_t port) {
  for (int i = 0; i < 4; ++i) in[i] = static_cast<uint8_t>(port >> (8 * i));
}

// A 16-bit register read; -1 when the request fails.
int32_t ReadWord(HANDLE device, uint32_t port) {
  uint8_t in[4], out[2] = {};
  PutPort(in, port);
  Answer answer = Request(device, IOCTL_PORT_READ_WORD, in, 4, out, 2);
  if (answer.error != 0 || answer.returned != 2) return -1;
  return out[0] | out[1] << 8;
}

bool WriteWord(HANDLE device, uint32_t port, uint16_t value) {
  uint8_t in[6];
  PutPort(in, port);
  in[4] = static_cast<uint8_t>(value);
  in[5] = static_cast<uint8_t>(value >> 8);
  return Request(device, IOCTL_PORT_WRITE_WORD, in, 6, nullptr, 0).error == 0;
}

// Polls a status half until MAILBOX_FULL_BIT shows `full`; the emulated card answers at once.
bool WaitStatus(HANDLE device, uint16_t reg, bool full) {
  for (int i = 0; i < 1000; ++i) {
    int32_t status = ReadWord(device, reg);
    if (status < 0) return false;
    if (((status & MAILBOX_FULL_BIT) != 0) == full) return true;
  }
  return false;
}

// The card's mailbox protocol for one byte, as the library speaks it.
int CardRead(HANDLE device, uint16_t address) {
  if (!WaitStatus(device, REG_STATUS_OUT, false) || !WriteWord(device, REG_OUT_MAILBOX, CMD_READ) ||
      !WaitStatus(device, REG_STATUS_OUT, false) || !WriteWord(device, REG_OUT_MAILBOX, address) ||
      !WaitStatus(device, REG_STATUS_IN, true)) {
    return -1;
  }
  int32_t reply = ReadWord(device, REG_IN_MAILBOX);
  return reply < 0 ? -1 : reply & 0xFF;
}

bool CardWrite(HANDLE device, uint16_t address, uint8_t value) {
  return WaitStatus(device, REG_STATUS_OUT, false) &&
         WriteWord(device, REG_OUT_MAILBOX, static_cast<uint16_t>(CMD_WRITE | value)) &&
         WaitStatus(device, REG_STATUS_OUT, false) && WriteWord(device, REG_OUT_MAILBOX, address) &&
         WaitStatus(device, REG_STATUS_OUT, false);
}

// Byte-wide port requests, for the card's direct port.
int ReadPort(HANDLE device, uint32_t port) {
  uint8_t in[4], out[1] = {};
  PutPort(in, port);
  Answer answer = Request(device, IOCTL_PORT_READ_BYTE, in, 4, out, 1);
  return answer.error == 0 && answer.returned == 1 ? out[0] : -1;
}

bool WritePort(HANDLE device, uint32_t port, uint8_t value) {
  uint8_t in[5];
  PutPort(in, port);
  in[4] = value;
  return Request(device, IOCTL_PORT_WRITE_BYTE, in, 5, nullptr, 0).error == 0;
}

bool WaitLine(HANDLE device, uint32_t port, bool high) {
  for (int i = 0; i < 1000; ++i) {
    int value = ReadPort(device, port);
    if (value < 0) return false;
    if (((value & DIRECT_LINE) != 0) == high) return true;
  }
  return false;
}

// One byte to the card, low nibble first, under the handshake the card layer uses.
bool SendPortByte(HANDLE device, uint32_t port, uint8_t byte) {
  for (uint8_t nibble : {static_cast<uint8_t>(byte & 15), static_cast<uint8_t>(byte >> 4)}) {
    if (!WaitLine(device, port, false) || !WritePort(device, port, nibble | DIRECT_STROBE) ||
        !WaitLine(device, port, true) || !WritePort(device, port, nibble)) {
      return false;
    }
  }
  return WaitLine(device, port, false);
}

// The memory file as it is on disk now, read beside the driver (which lets others read it).
std::vector<uint8_t> ImageOnDisk() {
  std::vector<uint8_t> bytes;
  HANDLE file = ::CreateFileA(ImagePath(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  bytes.resize(CardMemorySize);
  DWORD got = 0;
  if (!::ReadFile(file, bytes.data(), CardMemorySize, &got, nullptr) || got != CardMemorySize) {
    bytes.clear();
  }
  ::CloseHandle(file);
  return bytes;
}

class KvtDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(*ImagePath(), '\0') << "KVTDEV_TEST_IMAGE names no card memory file";
    ASSERT_EQ(ImageOnDisk().size(), CardMemorySize) << ImagePath();
    device_ = OpenDevice();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE) << "no \\\\.\\KvtDev: error " << ::GetLastError();
  }
  void TearDown() override {
    if (device_ != INVALID_HANDLE_VALUE) ::CloseHandle(device_);
  }
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

// ---- requests --------------------------------------------------------------------------

TEST_F(KvtDevTest, RefusesMalformedRequestsAndKeepsServing) {
  struct Case {
    const char* what;
    DWORD code;
    DWORD inLen;
    DWORD outLen;
    bool nullIn;
    bool nullOut;
    DWORD error;  // 0: any failure (the system's probe of a null buffer answers first)
  };
  const Case cases[] = {
      {"code 0", 0, 4, 2, false, false, ERROR_INVALID_FUNCTION},
      {"function 0x906", 0x9C406418, 4, 2, false, false, ERROR_INVALID_FUNCTION},
      {"read word, METHOD_IN_DIRECT", 0x9C406405, 4, 2, false, false, ERROR_INVALID_FUNCTION},
      {"read word, any access", 0x9C402404, 4, 2, false, false, ERROR_INVALID_FUNCTION},
      {"read word, other device type", 0x00226404, 4, 2, false, false, 0},
      {"all bits", 0xFFFFFFFF, 4, 4, false, false, 0},
      {"read byte, input 3", IOCTL_PORT_READ_BYTE, 3, 1, false, false, ERROR_INVALID_USER_BUFFER},
      {"read byte, output 2", IOCTL_PORT_READ_BYTE, 4, 2, false, false, ERROR_INVALID_USER_BUFFER},
      {"read word, input 0", IOCTL_PORT_READ_WORD, 0, 2, false, false, ERROR_INVALID_USER_BUFFER},
      {"read word, input 5", IOCTL_PORT_READ_WORD, 5, 2, false, false, ERROR_INVALID_USER_BUFFER},
      {"read word, output 1", IOCTL_PORT_READ_WORD, 4, 1, false, false, ERROR_INVALID_USER_BUFFER},
      {"read word, output 4", IOCTL_PORT_READ_WORD, 4, 4, false, false, ERROR_INVALID_USER_BUFFER},
      {"read word, output 0", IOCTL_PORT_READ_WORD, 4, 0, false, false, ERROR_INVALID_USER_BUFFER},
      {"read dword, output 3", IOCTL_PORT_READ_DWORD, 4, 3, false, false,
       ERROR_INVALID_USER_BUFFER},
      {"write byte, input 4", IOCTL_PORT_WRITE_BYTE, 4, 0, false, false, ERROR_INVALID_USER_BUFFER},
      {"write word, input 5", IOCTL_PORT_WRITE_WORD, 5, 0, false, false, ERROR_INVALID_USER_BUFFER},
      {"write word, input 7", IOCTL_PORT_WRITE_WORD, 7, 0, false, false, ERROR_INVALID_USER_BUFFER},
      {"write word, output 2", IOCTL_PORT_WRITE_WORD, 6, 2, false, false,
       ERROR_INVALID_USER_BUFFER},
      {"write dword, input 6", IOCTL_PORT_WRITE_DWORD, 6, 0, false, false,
       ERROR_INVALID_USER_BUFFER},
      {"read word, null input", IOCTL_PORT_READ_WORD, 4, 2, true, false, 0},
      {"read word, null output", IOCTL_PORT_READ_WORD, 4, 2, false, true, 0},
      {"read word, nothing at all", IOCTL_PORT_READ_WORD, 0, 0, true, true, 0},
      {"write word, null input", IOCTL_PORT_WRITE_WORD, 6, 0, true, true, 0},
  };
  int first = CardRead(device_, 0);
  ASSERT_GE(first, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid port in every input, so only the malformation can be the reason for a refusal.
    uint8_t in[16] = {REG_STATUS_OUT, 0, 0, 0};
    uint8_t out[16];
    std::memset(out, 0xA5, sizeof out);
    Answer answer = Request(device_, c.code, c.nullIn ? nullptr : in, c.inLen,
                            c.nullOut ? nullptr : out, c.outLen);
    EXPECT_NE(answer.error, 0u);
    if (c.error != 0) {
      EXPECT_EQ(answer.error, c.error);
    }
    EXPECT_EQ(out[0], 0xA5) << "a refused request wrote output";
    // Still serving, and the mailbox was not disturbed.
    EXPECT_EQ(CardRead(device_, 0), first);
  }
  std::vector<uint8_t> image = ImageOnDisk();
  for (uint16_t address : {1, 127, 128, 404, 4095}) {
    EXPECT_EQ(CardRead(device_, address), image[address]) << "address " << address;
  }
}

// The emulated card answers what the card's controller has: 16-bit accesses to its four
// mailbox registers, writes to the outgoing mailbox only.
TEST_F(KvtDevTest, RefusesWhatTheCardDoesNotHave) {
  struct Case {
    const char* what;
    DWORD code;
    uint32_t port;
  };
  const Case cases[] = {
      {"read word at 0", IOCTL_PORT_READ_WORD, 0},
      {"read word at 13", IOCTL_PORT_READ_WORD, 13},
      {"read word at 4096", IOCTL_PORT_READ_WORD, 4096},
      {"read word at 12 + 65536", IOCTL_PORT_READ_WORD, 65536 + 12},
      {"write word to the incoming mailbox", IOCTL_PORT_WRITE_WORD, REG_IN_MAILBOX},
      {"write word to the status", IOCTL_PORT_WRITE_WORD, REG_STATUS_OUT},
      {"read byte", IOCTL_PORT_READ_BYTE, REG_STATUS_OUT},
      {"read dword", IOCTL_PORT_READ_DWORD, REG_STATUS_OUT},
      {"write byte", IOCTL_PORT_WRITE_BYTE, REG_OUT_MAILBOX},
      {"write dword", IOCTL_PORT_WRITE_DWORD, REG_OUT_MAILBOX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t inLen = 0, outLen = 0;
    ASSERT_TRUE(PortRequestSizes(c.code, &inLen, &outLen));
    uint8_t in[8] = {};
    PutPort(in, c.port);
    uint8_t out[4] = {};
    Answer answer = Request(device_, c.code, in, inLen, outLen ? out : nullptr, outLen);
    EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(answer.returned, 0u);
  }
  EXPECT_EQ(ReadWord(device_, REG_STATUS_OUT) & MAILBOX_FULL_BIT, 0);
}

// Read codes need read access to the handle and write codes write access; the system checks
// this before the driver sees the request.
TEST_F(KvtDevTest, AReadOnlyHandleReadsButCannotWrite) {
  HANDLE reader = OpenDevice(GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_GE(ReadWord(reader, REG_STATUS_IN), 0);
  uint8_t in[6] = {REG_OUT_MAILBOX, 0, 0, 0, 0x00, 0x51};
  EXPECT_EQ(Request(reader, IOCTL_PORT_WRITE_WORD, in, 6, nullptr, 0).error,
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ::CloseHandle(reader);
  // The refused command word never reached the card: a read through the writer still pairs.
  EXPECT_EQ(CardRead(device_, 0), ImageOnDisk()[0]);
}

// Wine refuses such a name before the driver sees it, so the driver's own check, which a
// system that passes the name on relies on, is asked as well: any name after the device's.
TEST_F(KvtDevTest, NoNamesBelowTheDevice) {
  HANDLE below = ::CreateFileA("\\\\.\\KvtDev\\card", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(below, INVALID_HANDLE_VALUE);
  if (below != INVALID_HANDLE_VALUE) ::CloseHandle(below);
  EXPECT_EQ(KvtOpenNameAccepted(0), 1);
  for (uint32_t bytes : {2u, 10u})
    EXPECT_EQ(KvtOpenNameAccepted(bytes), 0) << bytes;  // "\\", "\\card"
}

// Every stored byte is in the memory file when the request that stored it completes.
TEST_F(KvtDevTest, StoredBytesAreWrittenThrough) {
  std::vector<uint8_t> before = ImageOnDisk();
  uint8_t old = before[ScratchAddress];
  for (uint8_t value : {static_cast<uint8_t>(old ^ 0x5A), static_cast<uint8_t>(old ^ 0xFF), old}) {
    ASSERT_TRUE(CardWrite(device_, ScratchAddress, value));
    std::vector<uint8_t> now = ImageOnDisk();
    EXPECT_EQ(now[ScratchAddress], value);
    EXPECT_EQ(CardRead(device_, ScratchAddress), value);
    now[ScratchAddress] = old;
    EXPECT_EQ(now, before) << "a byte other than the one stored changed";
  }
}

TEST_F(KvtDevTest, ClientsShareTheOneCard) {
  HANDLE other = OpenDevice();
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  uint8_t old = ImageOnDisk()[ScratchAddress + 1];
  uint8_t value = static_cast<uint8_t>(old ^ 0x3C);
  ASSERT_TRUE(CardWrite(device_, ScratchAddress + 1, value));
  EXPECT_EQ(CardRead(other, ScratchAddress + 1), value);
  ASSERT_TRUE(CardWrite(other, ScratchAddress + 1, old));
  ::CloseHandle(other);
  EXPECT_EQ(CardRead(device_, ScratchAddress + 1), old);
}

// A client that ends between a command word and its address leaves the command behind; when it
// was the last client, the driver forgets it, so the next client's address word is not paired
// with it (a stale write command would store its byte there, and the read get no reply).
TEST_F(KvtDevTest, TheLastClientsCloseForgetsAHalfSentTransfer) {
  ::CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  const uint8_t old = ImageOnDisk()[ScratchAddress + 2];
  HANDLE dying = OpenDevice();
  ASSERT_NE(dying, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WaitStatus(dying, REG_STATUS_OUT, false));
  ASSERT_TRUE(WriteWord(dying, REG_OUT_MAILBOX, static_cast<uint16_t>(CMD_WRITE | (old ^ 0xA5))));
  ::CloseHandle(dying);
  device_ = OpenDevice();
  ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CardRead(device_, ScratchAddress + 2), old);
  EXPECT_EQ(ImageOnDisk()[ScratchAddress + 2], old);
}

// The emulated card answers the direct-port protocol at the port base it was installed with
// (KVTDEV_TEST_PORT_BASE): a byte written with CMD_DIRECT_WRITE is stored, written through like
// any other. Byte requests to any other port are refused.
TEST_F(KvtDevTest, TheDirectPortStoresBytesThroughTheDriver) {
  const char* text = std::getenv("KVTDEV_TEST_PORT_BASE");
  ASSERT_NE(text, nullptr) << "KVTDEV_TEST_PORT_BASE names no port base";
  const uint32_t base = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
  const uint16_t address = ScratchAddress + 3;
  const uint8_t old = ImageOnDisk()[address];
  for (uint8_t value : {static_cast<uint8_t>(old ^ 0x96), old}) {
    for (uint8_t byte : {CMD_DIRECT_WRITE, static_cast<uint8_t>(address & 0xFF),
                         static_cast<uint8_t>(address >> 8), value}) {
      ASSERT_TRUE(SendPortByte(device_, base, byte)) << "byte " << int(byte);
    }
    EXPECT_EQ(ImageOnDisk()[address], value);
    EXPECT_EQ(CardRead(device_, address), value);
  }
  for (uint32_t port : {base + 1, base - 1, base == 0x240 ? 0x260u : 0x240u, 0u}) {
    uint8_t in[5] = {};
    PutPort(in, port);
    uint8_t out[1] = {0xA5};
    EXPECT_EQ(Request(device_, IOCTL_PORT_READ_BYTE, in, 4, out, 1).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "port " << port;
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(Request(device_, IOCTL_PORT_WRITE_BYTE, in, 5, nullptr, 0).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "port " << port;
  }
}

// ---- the service -----------------------------------------------------------------------

class KvtDevServiceTest : public KvtDevTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Installed()) << "the service KvtDev is not installed";
    ASSERT_EQ(service_.State(), static_cast<DWORD>(SERVICE_RUNNING));
    KvtDevTest::SetUp();
  }
  void TearDown() override {
    KvtDevTest::TearDown();
    // Whatever a test did, the next one finds the driver running.
    if (service_.State() != SERVICE_RUNNING) service_.Start();
  }
  KvtDevService service_;
};

TEST_F(KvtDevServiceTest, StopAndStartKeepCardMemory) {
  uint8_t old = ImageOnDisk()[ScratchAddress + 2];
  uint8_t value = static_cast<uint8_t>(old ^ 0xC3);
  ASSERT_TRUE(CardWrite(device_, ScratchAddress + 2, value));
  ::CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;

  ASSERT_TRUE(service_.Stop());
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE) << "the device outlived its driver";
  EXPECT_EQ(ImageOnDisk()[ScratchAddress + 2], value);
  ASSERT_EQ(service_.Start(), 0u);

  device_ = OpenDevice();
  ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CardRead(device_, ScratchAddress + 2), value);
  std::vector<uint8_t> image = ImageOnDisk();
  for (uint16_t address : {0, 200, 807}) EXPECT_EQ(CardRead(device_, address), image[address]);
  ASSERT_TRUE(CardWrite(device_, ScratchAddress + 2, old));
}

TEST_F(KvtDevServiceTest, StoppingWhileAClientHoldsTheDevice) {
  ASSERT_GE(CardRead(device_, 0), 0);
  ASSERT_TRUE(service_.Stop());
  // The holder's requests now fail, and closing its handle is still fine.
  EXPECT_EQ(ReadWord(device_, REG_STATUS_OUT), -1);
  EXPECT_FALSE(WriteWord(device_, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_TRUE(::CloseHandle(device_));
  device_ = INVALID_HANDLE_VALUE;

  ASSERT_EQ(service_.Start(), 0u);
  device_ = OpenDevice();
  ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CardRead(device_, 1), ImageOnDisk()[1]);
}

TEST_F(KvtDevServiceTest, StartingTwiceIsRefused) {
  EXPECT_EQ(service_.Start(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_GE(CardRead(device_, 0), 0);
}

// A driver whose memory file is missing does not start, so no program mistakes a blank card for
// the real one; with the file back it serves the card as before.
TEST_F(KvtDevServiceTest, AMissingMemoryFileKeepsTheDriverStopped) {
  ::CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
  ASSERT_TRUE(service_.Stop());
  std::string real = SwapMemoryFile(std::string(ImagePath()) + ".missing");
  ASSERT_FALSE(real.empty());
  EXPECT_NE(service_.Start(), 0u);
  EXPECT_NE(service_.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  SwapMemoryFile(real);
  ASSERT_EQ(service_.Start(), 0u);
  device_ = OpenDevice();
  ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CardRead(device_, 2), ImageOnDisk()[2]);
}

// ---- the hardware backend --------------------------------------------------------------

// Installed on a window of KVTDEV_TEST_WINDOW ports: every request that would reach a port
// outside it is refused, before any port is touched. (Under Wine, which runs drivers in user
// mode, a port instruction inside the window would fault; these cases never get that far.)
TEST(KvtDevHardware, RefusesEveryPortOutsideTheWindow) {
  const char* window = std::getenv("KVTDEV_TEST_WINDOW");
  ASSERT_NE(window, nullptr) << "KVTDEV_TEST_WINDOW names no window length";
  const uint32_t length = static_cast<uint32_t>(std::strtoul(window, nullptr, 0));
  ASSERT_GE(length, 4u);
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << ::GetLastError();
  const DWORD codes[] = {IOCTL_PORT_READ_BYTE,  IOCTL_PORT_READ_WORD,  IOCTL_PORT_READ_DWORD,
                         IOCTL_PORT_WRITE_BYTE, IOCTL_PORT_WRITE_WORD, IOCTL_PORT_WRITE_DWORD};
  for (DWORD code : codes) {
    uint32_t inLen = 0, outLen = 0;
    ASSERT_TRUE(PortRequestSizes(code, &inLen, &outLen));
    const uint32_t width = outLen != 0 ? outLen : inLen - 4;
    // The first offset whose access would end past the window, the window's end, and offsets
    // whose sum with the width or the base would wrap.
    for (uint32_t offset : {length - width + 1, length, 0x10000u, 0xFFFFFFFFu - 1, 0xFFFFFFFFu}) {
      SCOPED_TRACE("code " + std::to_string(code) + " offset " + std::to_string(offset));
      uint8_t in[8] = {0, 0, 0, 0, 0x5A, 0x5A, 0x5A, 0x5A};
      PutPort(in, offset);
      uint8_t out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
      Answer answer = Request(device, code, in, inLen, outLen ? out : nullptr, outLen);
      EXPECT_EQ(answer.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
      EXPECT_EQ(answer.returned, 0u);
      EXPECT_EQ(out[0], 0xA5);
    }
  }
  ::CloseHandle(device);
  // Still there for the next client.
  device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  if (device != INVALID_HANDLE_VALUE) ::CloseHandle(device);
}

}  // namespace
