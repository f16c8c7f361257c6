// The direct-port nibble protocol: on the in-process test bus, whose card plays its side of the
// handshake at the port base it is given, and on the simulator service, where port accesses
// travel as requests over its socket and written bytes are as durable as mailbox writes.

#include "cardapi/direct_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "cardapi/port_base.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/diagnostic_lines.h"
#include "tests/ipc_names.h"
#include "tests/sim_machine.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// Every diagnostic line of these calls comes from the direct port's own sites.
const char kSites[] = "cardapi/direct_port.cpp";

IsolatedIpcNames g_names("direct-port-test");

// Every port access with the card's line as the host saw it at its last read before the access.
struct PortEvent {
  bool write;
  uint16_t port;
  uint8_t value;
  bool lineAtLastRead;
};

class RecordingBus : public TestBus {
 public:
  uint8_t PortIn(uint16_t port) override {
    uint8_t v = TestBus::PortIn(port);
    lastLine_ = (v & DIRECT_LINE) != 0;
    events.push_back({false, port, v, lastLine_});
    return v;
  }
  void PortOut(uint16_t port, uint8_t value) override {
    events.push_back({true, port, value, lastLine_});
    TestBus::PortOut(port, value);
  }
  std::vector<PortEvent> Writes() const {
    std::vector<PortEvent> w;
    for (const PortEvent& e : events)
      if (e.write) w.push_back(e);
    return w;
  }
  std::vector<PortEvent> events;

 private:
  bool lastLine_ = false;
};

class DirectPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes card = vectors::ReadFile(vectors::Path("sealed/card.bin"));
    std::memcpy(bus_.Memory(), card.data(), card.size());
    bus_.Port().SetBase(0x240);
    bus_.Port().keepLog = true;
    ASSERT_EQ(QuorOpenCardV21(handle_), 0);
    ASSERT_EQ(SetCardPortBase(handle_, 0x240), 0);
    bus_.events.clear();
  }
  void TearDown() override { QuorCloseCardV21(handle_); }

  RecordingBus bus_;
  char handle_[QUOR_HANDLE_SIZE] = {};
};

TEST_F(DirectPortTest, PortBaseTable) {
  EXPECT_EQ(DefaultPortBase(), 0x240);
  for (uint16_t base : {0x240, 0x260, 0x340, 0x360}) EXPECT_EQ(IsKnownPortBase(base), 1) << base;
  for (uint16_t base : {0, 0x241, 0x23F, 0x300, 0x378, 0xFFFF})
    EXPECT_EQ(IsKnownPortBase(base), 0) << base;
}

TEST(PortBaseText, ParserTakesTheTableInCNotationOnly) {
  struct Case {
    const char* text;
    uint16_t base;  // 0: refused
  };
  const Case cases[] = {{"0x240", 0x240},
                        {"0X360", 0x360},
                        {"576", 0x240},
                        {"01100", 0x240},
                        {"0x340", 0x340},
                        {"0x241", 0},
                        {"0", 0},
                        {"", 0},
                        {"0x240 ", 0},
                        {"0x240x", 0},
                        {"0x10240", 0},
                        {"-0x240", 0},
                        {"99999999999999999999999", 0}};
  for (const Case& c : cases) {
    uint16_t base = 7;
    EXPECT_EQ(cardapi::ParsePortBase(c.text, &base), c.base != 0) << "'" << c.text << "'";
    EXPECT_EQ(base, c.base != 0 ? c.base : 7) << "'" << c.text << "'";
  }
  EXPECT_FALSE(cardapi::ParsePortBase(nullptr, nullptr));
  // The texts list the table in its order.
  EXPECT_STREQ(cardapi::PortBasesAnd.text, "0x260, 0x340, 0x360 and 0x240");
  EXPECT_STREQ(cardapi::PortBasesCommas.text, "0x260, 0x340, 0x360, 0x240");
}

TEST_F(DirectPortTest, SendingAByteIsFourHandshakedNibbleWrites) {
  ASSERT_EQ(DirectSendByte(handle_, 0xA5), 0);
  const std::vector<PortEvent> writes = bus_.Writes();
  ASSERT_EQ(writes.size(), 4u);
  const uint8_t values[4] = {0x15, 0x05, 0x1A, 0x0A};
  const bool awaited[4] = {false, true, false, true};  // line low before a strobe, high before
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].port, 0x240);
    EXPECT_EQ(writes[i].value, values[i]) << i;
    EXPECT_EQ(writes[i].lineAtLastRead, awaited[i]) << i;
  }
  // The last step waits for the line to fall again.
  ASSERT_FALSE(bus_.events.back().write);
  EXPECT_FALSE(bus_.events.back().lineAtLastRead);
  EXPECT_EQ(bus_.Port().Received(), std::vector<uint8_t>{0xA5});
}

TEST_F(DirectPortTest, MemoryWriteSendsCommandAddressAndDataAndStores) {
  LastError.store(0);
  ASSERT_EQ(DirectWriteMemory(handle_, std::vector<uint8_t>{0x3C}.data(), 1, 0x0123), 0);
  EXPECT_EQ(bus_.Port().Received(), (std::vector<uint8_t>{0x83, 0x23, 0x01, 0x3C}));
  EXPECT_EQ(bus_.Memory()[0x123], 0x3C);
  EXPECT_EQ(bus_.Writes().size(), 16u);

  // Several bytes: the address counts up, and the mailbox reads them back.
  const std::vector<uint8_t> data = {1, 2, 3, 0xFE, 0xFF};
  ASSERT_EQ(DirectWriteMemory(handle_, data.data(), 5, 0x0FF0), 0);
  std::vector<uint8_t> back(5);
  ASSERT_EQ(ReadCardMemory(handle_, back.data(), 0x0FF0, 5), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(LastError.load(), 0);
}

TEST_F(DirectPortTest, BoundsAreCheckedBeforeAnythingIsSent) {
  const uint8_t two[2] = {7, 8};
  struct Case {
    int32_t count, address, rc;
    size_t writes;
  };
  const Case cases[] = {
      {2, 4095, 4, 0},  {1, 4096, 4, 0}, {1, -1, 4, 0},   {0x7FFFFFFF, 1, 4, 0},
      {1, 4095, 0, 16}, {0, 4096, 0, 0}, {-3, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " at " + std::to_string(c.address));
    bus_.events.clear();
    LastError.store(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DirectWriteMemory(handle_, two, c.count, c.address), c.rc);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bus_.Writes().size(), c.writes);
    EXPECT_EQ(LastError.load(), c.rc == 4 ? 4 : 0);
    EXPECT_EQ(DiagnosticLines(out, kSites), c.rc == 4 ? 1 : 0) << out;
  }
  EXPECT_EQ(bus_.Memory()[4095], 7);
}

TEST_F(DirectPortTest, HandshakeTimeOutGives3BeforeAnythingIsWritten) {
  bus_.faults.lineStuckHigh = true;  // the card never lowers its line
  LastError.store(0);
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_EQ(DirectSendByte(handle_, 0x11), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(LastError.load(), 3);
  EXPECT_EQ(DiagnosticLines(out, kSites), 1) << out;
  EXPECT_TRUE(bus_.Writes().empty());
  // At most a million reads; exactly that many unless the time bound came first.
  EXPECT_LE(bus_.Port().Reads(), 1000000u);
  if (took < std::chrono::milliseconds(DirectHandshakeTimeoutMs / 2)) {
    EXPECT_EQ(bus_.Port().Reads(), 1000000u);
  }

  // Through the memory write: the send's line and one of the write's own, nothing stored.
  const uint8_t byte = 0x42;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DirectWriteMemory(handle_, &byte, 1, 900), 3);
  EXPECT_EQ(DiagnosticLines(testing::internal::GetCapturedStdout(), kSites), 2);
  EXPECT_TRUE(bus_.Writes().empty());

  // A card that never raises its line: the host has put out its first strobe, and no more.
  bus_.faults.lineStuckHigh = false;
  bus_.faults.lineStuckLow = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DirectSendByte(handle_, 0x11), 3);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(bus_.Writes().size(), 1u);
  EXPECT_EQ(bus_.Writes()[0].value, 0x11);
}

TEST_F(DirectPortTest, ContextsWithoutABaseAndUnknownBasesAreRefused) {
  char other[QUOR_HANDLE_SIZE];
  ASSERT_EQ(QuorOpenCardV21(other), 0);  // base 0 after open
  char failed[QUOR_HANDLE_SIZE];
  bus_.faults.refuseOpen = true;
  ASSERT_EQ(QuorOpenCardV21(failed), 1);
  bus_.faults.refuseOpen = false;
  uint8_t byte = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(SetCardPortBase(other, 0), 4);
  EXPECT_EQ(SetCardPortBase(other, 0x300), 4);
  EXPECT_EQ(SetCardPortBase(failed, 0x240), 15);
  EXPECT_EQ(SetCardPortBase("00000000", 0x240), 14);
  EXPECT_EQ(DirectSendByte(other, 0x83), 15);
  EXPECT_EQ(DirectReceiveByte(other, &byte), 15);
  EXPECT_EQ(DirectWriteMemory(other, &byte, 1, 10), 15);
  EXPECT_EQ(DirectSendByte("00000000", 0x83), 14);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bus_.events.empty()) << "no port was touched, port 0 included";
  EXPECT_EQ(FindCardContext(other)->portBase, 0);
  QuorCloseCardV21(other);
  QuorCloseCardV21(failed);
}

// Writes go through the port whatever the key set came from: a context whose open took its key
// set from the key cache writes the card as any other.
TEST_F(DirectPortTest, WritesReallyHappenWhenTheKeySetCameFromTheCache) {
  ASSERT_EQ(MarkKeyCacheFilled(), 0);  // the fixture's open filled the cache
  char cached[QUOR_HANDLE_SIZE];
  ASSERT_EQ(QuorOpenCardV21(cached), 0);
  ASSERT_EQ(OpenedFromCache.load(), 1);
  ASSERT_EQ(SetCardPortBase(cached, 0x240), 0);
  const uint8_t data[3] = {0xDE, 0xAD, 0x01};
  ASSERT_EQ(DirectWriteMemory(cached, data, 3, 2000), 0);
  EXPECT_EQ(std::vector<uint8_t>(bus_.Memory() + 2000, bus_.Memory() + 2003),
            std::vector<uint8_t>(data, data + 3));
  QuorCloseCardV21(cached);
}

TEST_F(DirectPortTest, ReceivingAByteAcknowledgesEachNibble) {
  bus_.Port().QueueSend(0x5A);
  uint8_t byte = 0;
  ASSERT_EQ(DirectReceiveByte(handle_, &byte), 0);
  EXPECT_EQ(byte, 0x5A);
  std::vector<uint8_t> values;
  for (const PortEvent& w : bus_.Writes()) values.push_back(w.value);
  EXPECT_EQ(values, (std::vector<uint8_t>{0x20, 0x00, 0x20, 0x00}));
  // Nothing more to receive: the wait fails with 3 and the byte is left alone.
  byte = 0x77;
  testing::internal::CaptureStdout();
  EXPECT_EQ(DirectReceiveByte(handle_, &byte), 3);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(byte, 0x77);
}

TEST_F(DirectPortTest, SetBit6AndClearAllWriteOneByteEach) {
  DirectPortSetBit6(0x360);
  DirectPortClearAll(0x260);
  const std::vector<PortEvent> writes = bus_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(std::make_pair(writes[0].port, writes[0].value),
            std::make_pair(uint16_t{0x360}, uint8_t{0x40}));
  EXPECT_EQ(std::make_pair(writes[1].port, writes[1].value),
            std::make_pair(uint16_t{0x260}, uint8_t{0x00}));
}

// On the simulator service: port accesses are requests over its socket; a byte written through
// the port reads back through the mailbox and survives a restart of the service.
TEST(DirectPortService, WrittenBytesReadBackAndSurviveARestart) {
  SimMachine machine;
  machine.daemon().SetExtraArgs({"--port-base", "0x240"});
  ASSERT_TRUE(machine.Start());
  char h[QUOR_HANDLE_SIZE];
  ASSERT_EQ(OpenCardWithoutFill(h), 0);
  ASSERT_EQ(SetCardPortBase(h, DefaultPortBase()), 0);
  const uint8_t data[4] = {0xC0, 0xFF, 0xEE, 0x00};
  ASSERT_EQ(DirectWriteMemory(h, data, 4, 3000), 0);
  uint8_t back[4] = {};
  ASSERT_EQ(ReadCardMemory(h, back, 3000, 4), 0);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  QuorCloseCardV21(h);

  ASSERT_EQ(machine.daemon().Stop(SIGTERM), 0);
  ASSERT_TRUE(machine.Start());
  ASSERT_EQ(OpenCardWithoutFill(h), 0);
  std::memset(back, 0, sizeof back);
  ASSERT_EQ(ReadCardMemory(h, back, 3000, 4), 0);
  EXPECT_EQ(std::memcmp(back, data, 4), 0);
  // The port connection of this process was cut by the restart and comes back by itself.
  ASSERT_EQ(SetCardPortBase(h, 0x240), 0);
  const uint8_t more = 0x5C;
  ASSERT_EQ(DirectWriteMemory(h, &more, 1, 3004), 0);
  ASSERT_EQ(ReadCardMemory(h, back, 3004, 1), 0);
  EXPECT_EQ(back[0], 0x5C);
  QuorCloseCardV21(h);
}

// A service without a port base has no card on any port: the handshake fails with 3, in bounded
// time, and a base of the table that the service does not serve fails the same way.
TEST(DirectPortService, NoCardOnThePortTimesOut) {
  SimMachine machine;
  machine.daemon().SetExtraArgs({"--port-base", "0x360"});
  ASSERT_TRUE(machine.Start());
  char h[QUOR_HANDLE_SIZE];
  ASSERT_EQ(OpenCardWithoutFill(h), 0);
  ASSERT_EQ(SetCardPortBase(h, 0x240), 0);
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  EXPECT_EQ(DirectSendByte(h, 0x83), 3);
  testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  QuorCloseCardV21(h);
}

TEST(DirectPortService, RefusesAPortBaseOutsideTheTable) {
  TempDir dir;
  for (const char* base : {"0x300", "0", "zz", "0x10240"}) {
    CommandRun run = RunKvtcard({"serve", "--image", dir.path() + "/card.img", "--socket",
                                 dir.path() + "/s.sock", "--port-base", base});
    EXPECT_EQ(run.status, 2) << base << ": " << run.output;
    EXPECT_NE(run.output.find("--port-base"), std::string::npos) << run.output;
  }
}

}  // namespace
