// Control requests and card memory transfers of the card layer, against the in-process test bus
// (card model and driver) and, for the request encoding, a recording fake driver.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "platform/platform.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/mailbox_helpers.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

constexpr int32_t Untouched = 77;  // LastError before each case; failures that record change it

// A context with an open device on the installed bus, closed at the end of the test.
class CardFixture : public ::testing::Test {
 protected:
  explicit CardFixture(int latency = 0) : bus_(latency) {}
  void SetUp() override {
    CardContext* context = CreateCardContext(handle_);
    ASSERT_NE(context, nullptr);
    context->device = platform::DeviceOpen();
    ASSERT_NE(context->device, platform::InvalidDevice);
    for (int i = 0; i < 4096; ++i) bus_.Memory()[i] = static_cast<uint8_t>(i * 13 + 5);
    LastError.store(Untouched);
  }
  void TearDown() override { EXPECT_EQ(QuorCloseCardV21(handle_), 0); }

  TestBus bus_;
  char handle_[QUOR_HANDLE_SIZE];
};

// ---- Bounds -------------------------------------------------------------------------------

struct BoundsCase {
  int32_t address;
  int32_t count;
  int32_t expected;  // 0 or 4
};

class TransferBounds : public CardFixture, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(TransferBounds, OutOfRangeFailsWithFourBeforeAnyRequestAndEmptyTransfersSendNothing) {
  const BoundsCase c = GetParam();
  const uint8_t before4095 = bus_.Memory()[4095];
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    LastError.store(Untouched);
    std::vector<uint8_t> bytes(16, 0xEE);
    uint64_t requests = bus_.Requests();
    testing::internal::CaptureStdout();
    int32_t rc =
        write ? WriteCardMemory(handle_, bytes.data(), c.count, c.address)
              : ReadCardMemory(handle_, bytes.data(), static_cast<uint16_t>(c.address), c.count);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.expected);
    if (c.expected == QuorErrBounds) {
      EXPECT_EQ(LastError.load(), QuorErrBounds);
      EXPECT_NE(out.find("\nError in File:cardapi/transfers.cpp,Line:"), std::string::npos) << out;
    } else {
      EXPECT_EQ(LastError.load(), Untouched);
      EXPECT_EQ(out, "");
    }
    if (c.expected != 0 || c.count <= 0) {
      EXPECT_EQ(bus_.Requests(), requests);
      EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0xEE));
    } else {
      EXPECT_GT(bus_.Requests(), requests);
    }
  }
  // Only the in-range write of one 0xEE byte at 4095 may have changed the card.
  EXPECT_EQ(bus_.Memory()[4095], c.expected == 0 && c.count == 1 ? 0xEE : before4095);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferBounds,
                         ::testing::Values(BoundsCase{4095, 1, 0}, BoundsCase{4095, 2, 4},
                                           BoundsCase{4096, 0, 0}, BoundsCase{4096, 1, 4},
                                           BoundsCase{4097, 0, 4}, BoundsCase{0, -5, 0},
                                           BoundsCase{0, 4097, 4}));

TEST_F(CardFixture, NegativeWriteAddressIsOutOfBounds) {
  const uint8_t byte = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteCardMemory(handle_, &byte, 1, -1), QuorErrBounds);
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(bus_.Requests(), 0u);
}

// ---- Transfers on a working card ----------------------------------------------------------

class SlowCard : public CardFixture {
 protected:
  // The card takes words and posts replies only after a few polls, so a transfer that does not
  // wait for the mailbox loses words.
  SlowCard() : CardFixture(5) {}
};

TEST_F(SlowCard, WrittenBytesReachTheCardAndReadBackInOrder) {
  const uint8_t written[] = {0x00, 0xFF, 0x52, 0x51};
  ASSERT_EQ(WriteCardMemory(handle_, written, 4, 4092), 0);
  uint8_t read[6] = {};
  ASSERT_EQ(ReadCardMemory(handle_, read, 4090, 6), 0);
  EXPECT_EQ(read[0], static_cast<uint8_t>(4090 * 13 + 5));
  EXPECT_EQ(read[1], static_cast<uint8_t>(4091 * 13 + 5));
  EXPECT_EQ(std::memcmp(read + 2, written, 4), 0);
  // The model card works only while the host polls, so the last written byte has surely been
  // stored once the read is done.
  EXPECT_EQ(std::memcmp(bus_.Memory() + 4092, written, 4), 0);
  EXPECT_EQ(LastError.load(), Untouched);
}

// A client that sent a read command and its address and ended at once, before the slow card
// took the address: the card answers it later, and that reply must not pass for the first byte
// of the next client's read.
TEST_F(SlowCard, ReadAfterAClientThatDiedBeforeItsReplyGetsItsOwnBytes) {
  platform::Device dying = platform::DeviceOpen();
  ASSERT_TRUE(WriteWord(dying, REG_OUT_MAILBOX, CMD_READ));
  ASSERT_GE(PollsUntil(dying, REG_STATUS_OUT, false), 0);
  ASSERT_TRUE(WriteWord(dying, REG_OUT_MAILBOX, 4000));
  platform::DeviceClose(dying);
  uint8_t read[16];
  ASSERT_EQ(ReadCardMemory(handle_, read, 0, 16), 0);
  EXPECT_EQ(std::vector<uint8_t>(read, read + 16),
            std::vector<uint8_t>(bus_.Memory(), bus_.Memory() + 16));
}

// ---- Driver refusals and failed reads -----------------------------------------------------

// How a transfer of three bytes at 100 ends when the driver or card misbehaves.
struct FaultCase {
  const char* name;
  CardFaults faults;
  int32_t read;               // result of the read
  int32_t write;              // result of the write
  int bytesDone;              // bytes fully transferred before the failure
  uint64_t maxWriteRequests;  // register writes sent, the refused one included
};

class TransferFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransferFaults, FailureEndsTheTransferAtOnceWithoutLineOrRecord) {
  const FaultCase& c = GetParam();
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    // A fresh bus per direction: failWriteAfter counts from the bus's first write.
    TestBus bus;
    for (int i = 0; i < 4096; ++i) bus.Memory()[i] = static_cast<uint8_t>(i * 13 + 5);
    char handle[QUOR_HANDLE_SIZE];
    CardContext* context = CreateCardContext(handle);
    context->device = platform::DeviceOpen();
    bus.faults = c.faults;
    LastError.store(Untouched);
    uint8_t bytes[3] = {0xEE, 0xEE, 0xEE};
    const uint8_t source[3] = {0xA1, 0xA2, 0xA3};
    testing::internal::CaptureStdout();
    int32_t rc =
        write ? WriteCardMemory(handle, source, 3, 100) : ReadCardMemory(handle, bytes, 100, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(rc, write ? c.write : c.read);
    EXPECT_EQ(LastError.load(), Untouched);
    EXPECT_LE(bus.WriteRequests(), c.maxWriteRequests);
    for (int i = 0; i < 3; ++i) {
      if (write) {
        EXPECT_EQ(bus.Memory()[100 + i],
                  i < c.bytesDone ? source[i] : static_cast<uint8_t>((100 + i) * 13 + 5))
            << i;
      } else {
        // Never the all-ones of a failed data read: bytes not read stay as they were.
        EXPECT_EQ(bytes[i], i < c.bytesDone ? static_cast<uint8_t>((100 + i) * 13 + 5) : 0xEE) << i;
      }
    }
    QuorCloseCardV21(handle);
  }
}

CardFaults Refuse() {
  CardFaults f;
  f.refuseWrites = true;
  return f;
}
CardFaults FailReads() {
  CardFaults f;
  f.failReads = true;
  return f;
}
CardFaults StuckReply() {
  CardFaults f;
  f.replyStuck = true;
  return f;
}
CardFaults WritesThenRefuse(int n) {
  CardFaults f;
  f.failWriteAfter = n;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransferFaults,
    ::testing::Values(
        // The first command word is refused.
        FaultCase{"refused", Refuse(), 15, 18, 0, 1},
        // The first status read fails: nothing is written at all.
        FaultCase{"failedReads", FailReads(), 15, 18, 0, 0},
        // The address word of the first byte is refused.
        FaultCase{"addressRefused", WritesThenRefuse(1), 15, 18, 0, 2},
        // The second byte's command word is refused: the first byte stays transferred.
        FaultCase{"secondByteRefused", WritesThenRefuse(2), 15, 18, 1, 3},
        // A reply that never goes however often it is fetched: no reply could be trusted, so
        // nothing is sent.
        FaultCase{"replyStuck", StuckReply(), 15, 18, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(CardFixture, HandleNamingNoContextFailsWithoutRequest) {
  uint8_t byte = 0xEE;
  EXPECT_EQ(ReadCardMemory("00000000", &byte, 0, 1), QuorErrNotOpened);
  EXPECT_EQ(WriteCardMemory("fffffff0", &byte, 1, 0), QuorErrCardWrite);
  EXPECT_EQ(WaitMailboxFree("00000000"), 1);
  EXPECT_EQ(WaitReplyReady("00000000"), 1);
  EXPECT_EQ(bus_.Requests(), 0u);
  EXPECT_EQ(byte, 0xEE);
}

TEST_F(CardFixture, WaitsReportTheMailboxState) {
  EXPECT_EQ(WaitMailboxFree(handle_), 0);
  bus_.faults.failReads = true;
  EXPECT_EQ(WaitMailboxFree(handle_), 1);
  EXPECT_EQ(WaitReplyReady(handle_), 1);  // a failed status read is no reply
  EXPECT_EQ(bus_.Requests(), 3u);         // and ends the wait at its first poll
}

// Each of these polls a status register until the wait's 2 s (or its 89,999,999 polls) run out.
TEST_F(CardFixture, CardThatNeverAnswersFailsTheReadAfterTheWait) {
  bus_.faults.neverAnswer = true;
  uint8_t byte = 0xEE;
  EXPECT_EQ(ReadCardMemory(handle_, &byte, 7, 1), QuorErrNotOpened);
  EXPECT_EQ(byte, 0xEE);
  EXPECT_EQ(bus_.WriteRequests(), 2u);
  EXPECT_EQ(LastError.load(), Untouched);
}

TEST_F(CardFixture, CardThatNeverTakesAWordFailsTheWriteAfterTheWait) {
  bus_.faults.neverTakeWord = true;
  const uint8_t source[2] = {1, 2};
  EXPECT_EQ(WriteCardMemory(handle_, source, 2, 7), QuorErrCardWrite);
  EXPECT_EQ(bus_.WriteRequests(), 1u);  // the address word never goes out
  EXPECT_EQ(LastError.load(), Untouched);
}

// ---- Request encoding ---------------------------------------------------------------------

// Answers every request with the configured output and byte count and records the request.
class RecordingDriver : public platform::DeviceBackend {
 public:
  RecordingDriver() { platform::SetDeviceBackend(this); }
  ~RecordingDriver() override { platform::SetDeviceBackend(nullptr); }

  platform::Device Open() override { return 5; }
  int Control(platform::Device, uint32_t code, const void* in, uint32_t inLen, void* out,
              uint32_t outCap, uint32_t* returned) override {
    ++calls;
    lastCode = code;
    lastIn.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
    lastOutCap = outCap;
    if (out != nullptr) std::memcpy(out, output, outCap < 4 ? outCap : 4);
    *returned = outCap == 0 ? 0 : report;
    return succeed ? 1 : 0;
  }
  void Close(platform::Device) override {}
  uint8_t PortIn(uint16_t) override { return 0; }
  void PortOut(uint16_t, uint8_t) override {}

  uint8_t output[4] = {0xF1, 0xE2, 0xD3, 0xC4};
  uint32_t report = 0;
  bool succeed = true;
  int calls = 0;
  uint32_t lastCode = 0;
  std::vector<uint8_t> lastIn;
  uint32_t lastOutCap = 0;
};

TEST(PortDevice, RequestsCarryTheWidthsCodeAndLittleEndianOperands) {
  RecordingDriver driver;
  struct Width {
    char width;
    uint32_t readCode, writeCode, bytes;
  };
  const Width widths[] = {{'b', 0x9C406400, 0x9C40A40C, 1},
                          {'w', 0x9C406404, 0x9C40A410, 2},
                          {'d', 0x9C406408, 0x9C40A414, 4}};
  for (const Width& w : widths) {
    SCOPED_TRACE(w.width);
    driver.report = w.bytes;
    PortDeviceRead(5, w.width, 0x01020334);
    EXPECT_EQ(driver.lastCode, w.readCode);
    EXPECT_EQ(driver.lastIn, (std::vector<uint8_t>{0x34, 0x03, 0x02, 0x01}));
    EXPECT_EQ(driver.lastOutCap, w.bytes);

    EXPECT_EQ(PortDeviceWrite(5, w.width, 12, 0xA4B3C2D1), 1);
    EXPECT_EQ(driver.lastCode, w.writeCode);
    std::vector<uint8_t> in = {12, 0, 0, 0, 0xD1, 0xC2, 0xB3, 0xA4};
    in.resize(4 + w.bytes);
    EXPECT_EQ(driver.lastIn, in);
  }
  driver.calls = 0;
  EXPECT_EQ(PortDeviceRead(5, 'q', 12), -1);
  EXPECT_EQ(PortDeviceWrite(5, 'W', 12, 1), 0);
  EXPECT_EQ(driver.calls, 0);
  driver.succeed = false;
  EXPECT_EQ(PortDeviceWrite(5, 'w', 12, 1), 0);
}

TEST(PortDevice, ReadResultFollowsTheReportedByteCount) {
  RecordingDriver driver;
  struct Case {
    char width;
    uint32_t report;
    bool succeed;
    int32_t expected;
  };
  const Case cases[] = {
      {'d', 1, true, 0xF1},
      {'d', 2, true, 0xE2F1},
      {'d', 4, true, static_cast<int32_t>(0xC4D3E2F1u)},
      {'w', 1, true, 0xF1},
      {'w', 2, true, 0xE2F1},
      {'b', 1, true, 0xF1},
      {'d', 3, true, -1},
      {'w', 0, true, -1},
      {'w', 4, true, -1},  // more than the request's room is no answer at all
      {'w', 2, false, -1},
  };
  for (const Case& c : cases) {
    driver.report = c.report;
    driver.succeed = c.succeed;
    EXPECT_EQ(PortDeviceRead(5, c.width, 52), c.expected)
        << c.width << " reported " << c.report << (c.succeed ? "" : " failed");
  }
}

}  // namespace
