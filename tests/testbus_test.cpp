// The card model, its driver and the in-process test bus, driven with raw control requests the
// way the card layer drives them.
#include "sim/testbus/testbus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"
#include "sim/model/faults.h"
#include "tests/mailbox_helpers.h"

namespace {

// A refused read comes back from ReadWord as -1, in which every bit is set, so this answers true
// for a failed read as well as for a full mailbox.
bool OutFull(platform::Device device) {
  return ReadWord(device, REG_STATUS_OUT) & MAILBOX_FULL_BIT;
}
bool InFull(platform::Device device) { return ReadWord(device, REG_STATUS_IN) & MAILBOX_FULL_BIT; }

// The parameter is the latency given to TestBus: how many status polls still show the old state
// before the card model acts.
class BusTest : public ::testing::TestWithParam<int> {};

TEST_P(BusTest, BytesWrittenAreReadBackAndStatusBitsFollowTheMailbox) {
  // The bus must exist before DeviceOpen, because the open reaches the simulated card only while a
  // TestBus is alive.
  TestBus bus(GetParam());
  platform::Device device = platform::DeviceOpen();
  ASSERT_NE(device, platform::InvalidDevice);
  bus.Memory()[4095] = 0x5A;
  const uint16_t addresses[] = {0, 1, 403, 404, 807, 4094};
  // The values differ for each address (403 gives 2822, cut to 0x06; 404 gives 0x0D), and all
  // writes come before the first read, so a byte stored at a wrong address or over an earlier one
  // shows up.
  for (uint16_t a : addresses) ASSERT_TRUE(CardWrite(device, a, static_cast<uint8_t>(a * 7 + 1)));
  for (uint16_t a : addresses) {
    EXPECT_EQ(bus.Memory()[a], static_cast<uint8_t>(a * 7 + 1));
    EXPECT_EQ(CardRead(device, a), static_cast<uint8_t>(a * 7 + 1)) << a;
  }
  EXPECT_EQ(CardRead(device, 4095), 0x5A);

  // The reply word waits until the host reads it; reading takes it, and writes get no reply.
  // The word carries the command's high byte above the data byte, so a host that forgets to
  // keep only the low byte sees the difference.
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, CMD_READ));
  // PollsUntil gives the number of polls that passed before the flag took the wanted state, or -1
  // when it did not within the limit. The address may follow only once the command word has been
  // taken.
  ASSERT_GE(PollsUntil(device, REG_STATUS_OUT, false), 0);
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, 4095));
  ASSERT_GE(PollsUntil(device, REG_STATUS_IN, true), 0);
  EXPECT_TRUE(InFull(device));
  // The whole word is compared here, not just the data byte, to pin down the high byte that the
  // reply carries.
  EXPECT_EQ(ReadWord(device, REG_IN_MAILBOX), CMD_READ | 0x5A);
  EXPECT_FALSE(InFull(device));
  ASSERT_TRUE(CardWrite(device, 9, 1));
  // Fifty polls are far more than the largest latency used, 9, so -1 means that no reply is coming
  // rather than that it is late.
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true, 50), -1);
  platform::DeviceClose(device);
}

TEST_P(BusTest, CardTakesWordsAndPostsRepliesAfterLatencyPolls) {
  const int latency = GetParam();
  TestBus bus(latency);
  platform::Device device = platform::DeviceOpen();
  // Setting the byte directly in the card's memory causes no mailbox traffic, so the polls counted
  // below belong to this one read.
  bus.Memory()[77] = 0xC3;
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), latency);
  ASSERT_TRUE(WriteWord(device, REG_OUT_MAILBOX, 77));
  EXPECT_EQ(PollsUntil(device, REG_STATUS_OUT, false), latency);
  // The reply has a delay of its own, which starts after the address word is taken. With latency 4
  // the whole read costs 4 + 4 + 4 waiting polls.
  EXPECT_EQ(PollsUntil(device, REG_STATUS_IN, true), latency);
  EXPECT_EQ(ReadWord(device, REG_IN_MAILBOX) & 0xFF, 0xC3);
  platform::DeviceClose(device);
}

INSTANTIATE_TEST_SUITE_P(Latency, BusTest, ::testing::Values(0, 1, 4, 9));

TEST(DriverModel, AcceptsWordAccessesToTheMailboxRegistersOnly) {
  // A read request is the 4-byte port alone; a write adds the 2-byte word, making 6. The input
  // length must match exactly, while the output buffer may be larger than the 2 bytes returned.
  struct Case {
    uint32_t code;
    uint32_t port;
    uint32_t inLen;
    uint32_t outCap;
    int ok;
  };
  // The port 0x10000 + REG_STATUS_OUT is there to catch a driver that cuts the port to 16 bits,
  // since it would then look like a good register.
  const Case cases[] = {
      {IOCTL_PORT_READ_WORD, REG_OUT_MAILBOX, 4, 2, 1},
      {IOCTL_PORT_READ_WORD, REG_IN_MAILBOX, 4, 2, 1},
      {IOCTL_PORT_READ_WORD, REG_STATUS_OUT, 4, 4, 1},
      {IOCTL_PORT_READ_WORD, REG_STATUS_IN, 4, 2, 1},
      {IOCTL_PORT_WRITE_WORD, REG_OUT_MAILBOX, 6, 0, 1},
      // Other widths at good offsets.
      {IOCTL_PORT_READ_BYTE, REG_STATUS_OUT, 4, 4, 0},
      {IOCTL_PORT_READ_DWORD, REG_STATUS_OUT, 4, 4, 0},
      {IOCTL_PORT_WRITE_BYTE, REG_OUT_MAILBOX, 5, 0, 0},
      {IOCTL_PORT_WRITE_DWORD, REG_OUT_MAILBOX, 8, 0, 0},
      // Other offsets, and writes to the registers the host only reads.
      {IOCTL_PORT_READ_WORD, 0, 4, 2, 0},
      {IOCTL_PORT_READ_WORD, 13, 4, 2, 0},
      {IOCTL_PORT_READ_WORD, 53, 4, 2, 0},
      {IOCTL_PORT_READ_WORD, 0x10000 + REG_STATUS_OUT, 4, 2, 0},
      {IOCTL_PORT_WRITE_WORD, REG_IN_MAILBOX, 6, 0, 0},
      {IOCTL_PORT_WRITE_WORD, REG_STATUS_OUT, 6, 0, 0},
      {IOCTL_PORT_WRITE_WORD, 14, 6, 0, 0},
      // Malformed requests.
      {IOCTL_PORT_READ_WORD, REG_STATUS_OUT, 3, 2, 0},
      {IOCTL_PORT_READ_WORD, REG_STATUS_OUT, 6, 2, 0},
      {IOCTL_PORT_READ_WORD, REG_STATUS_OUT, 4, 1, 0},
      {IOCTL_PORT_WRITE_WORD, REG_OUT_MAILBOX, 5, 0, 0},
      {IOCTL_PORT_WRITE_WORD, REG_OUT_MAILBOX, 8, 0, 0},
      {0x9C406410, REG_STATUS_OUT, 4, 2, 0},
      {0x9C40E410, REG_OUT_MAILBOX, 6, 0, 0},
  };
  for (const Case& c : cases) {
    // A latency keeps a written word in the mailbox, so a refused write that reached the card
    // would show in REG_STATUS_OUT.
    CardModel card(5);
    DriverModel driver(&card);
    // Eight bytes cover the longest input length in the table, so even the refused oversized
    // requests stay inside the buffer.
    uint8_t in[8] = {};
    std::memcpy(in, &c.port, 4);
    // The word follows the port with its low byte first, so these two bytes are 0x5101.
    in[4] = 0x01;
    in[5] = 0x51;
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Starting from 77 shows that the driver sets the count itself, also to 0 when it refuses a
    // request.
    uint32_t returned = 77;
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " port " << std::dec << c.port
                                      << " in " << c.inLen << " cap " << c.outCap);
    EXPECT_EQ(driver.Control(c.code, in, c.inLen, out, c.outCap, &returned), c.ok);
    bool read = !IsPortWriteCode(c.code);
    EXPECT_EQ(returned, c.ok && read ? 2u : 0u);
    if (!c.ok) {
      EXPECT_EQ(out[0], 0xEE);
    }
    uint16_t status = 0;
    // The card is asked directly, past the driver, so this check doesn't depend on the code under
    // test. An accepted write must still be waiting on this first look.
    card.ReadRegister(REG_STATUS_OUT, &status);
    EXPECT_EQ((status & MAILBOX_FULL_BIT) != 0, c.ok && !read);
  }
}

TEST(CardModel, InterleavedTransfersOfTwoHostsLoseNoReply) {
  CardModel card;
  card.Memory()[10] = 0x10;
  card.Memory()[20] = 0x20;
  uint16_t word = 0;
  // Host A and host B each send CMD_READ and an address, their words crossing on the mailbox.
  for (uint16_t w : {CMD_READ, CMD_READ, uint16_t{10}, uint16_t{20}})
    ASSERT_TRUE(card.WriteRegister(REG_OUT_MAILBOX, w));
  for (uint8_t expected : {0x10, 0x20}) {
    // Both replies are already due by now. Taking the first must raise the full flag again for the
    // second, so the later reply can't overwrite the earlier one.
    card.ReadRegister(REG_STATUS_IN, &word);
    ASSERT_TRUE(word & MAILBOX_FULL_BIT);
    card.ReadRegister(REG_IN_MAILBOX, &word);
    EXPECT_EQ(word & 0xFF, expected);
  }
  card.ReadRegister(REG_STATUS_IN, &word);
  EXPECT_FALSE(word & MAILBOX_FULL_BIT);
  // An empty mailbox still shows the last reply; a stray address word is ignored.
  card.ReadRegister(REG_IN_MAILBOX, &word);
  EXPECT_EQ(word & 0xFF, 0x20);
  // The word itself is accepted, so the result is true. With no command waiting for an address it
  // must cause no reply, although address 10 holds a byte.
  ASSERT_TRUE(card.WriteRegister(REG_OUT_MAILBOX, 10));
  card.ReadRegister(REG_STATUS_IN, &word);
  EXPECT_FALSE(word & MAILBOX_FULL_BIT);
}

TEST(CardModel, RefusedStoreLeavesMemoryAndFailsTheAccess) {
  CardModel card;
  DriverModel driver(&card);
  std::vector<std::pair<uint16_t, uint8_t>> stored;
  bool accept = true;
  // The hook is asked before memory changes, and its answer decides whether the byte is stored. It
  // captures `accept` by reference, so changing the flag later affects the next store.
  card.SetStoreHook([&](uint16_t address, uint8_t value) {
    if (accept) stored.emplace_back(address, value);
    return accept;
  });
  ASSERT_TRUE(card.WriteRegister(REG_OUT_MAILBOX, CMD_WRITE | 0xAB));
  ASSERT_TRUE(card.WriteRegister(REG_OUT_MAILBOX, 300));
  accept = false;
  // The command only carries the data byte, and the store happens when the address word arrives.
  // That is why this write succeeds even though stores are now refused.
  ASSERT_TRUE(card.WriteRegister(REG_OUT_MAILBOX, CMD_WRITE | 0xCD));
  uint8_t in[6] = {REG_OUT_MAILBOX, 0, 0, 0, 0x2D, 0x01};  // address 301
  uint32_t returned = 0;
  // The address goes through the driver to show that a refused store reaches the caller as a
  // failed request.
  EXPECT_EQ(driver.Control(IOCTL_PORT_WRITE_WORD, in, 6, nullptr, 0, &returned), 0);
  EXPECT_EQ(card.Memory()[300], 0xAB);
  EXPECT_EQ(card.Memory()[301], 0x00);
  EXPECT_EQ(stored, (std::vector<std::pair<uint16_t, uint8_t>>{{300, 0xAB}}));
}

// A card address is 0 to 4095. A read or write command followed by a larger address word gets
// no reply and stores nothing; the last address of the memory is the control case.
TEST(CardModel, AddressWordsBeyondTheMemoryAreIgnored) {
  // 0xFFFF cut to 12 bits is 4095, so a card that masked the address instead of checking it would
  // answer 0x77 or overwrite the last byte.
  for (uint16_t address : {uint16_t{4095}, uint16_t{4096}, uint16_t{4097}, uint16_t{0x50FF},
                           uint16_t{0x5300}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(address);
    const bool inside = address < CardMemorySize;
    CardModel reader;
    reader.Memory()[4095] = 0x77;
    ASSERT_TRUE(reader.WriteRegister(REG_OUT_MAILBOX, CMD_READ));
    ASSERT_TRUE(reader.WriteRegister(REG_OUT_MAILBOX, address));
    uint16_t word = 0;
    reader.ReadRegister(REG_STATUS_IN, &word);
    EXPECT_EQ((word & MAILBOX_FULL_BIT) != 0, inside);
    if (inside) {
      reader.ReadRegister(REG_IN_MAILBOX, &word);
      EXPECT_EQ(word & 0xFF, 0x77);
    }

    // A second card keeps a reply left over from the reader out of the status check below.
    CardModel writer;
    std::vector<uint16_t> stores;
    writer.SetStoreHook([&](uint16_t at, uint8_t) {
      stores.push_back(at);
      return true;
    });
    ASSERT_TRUE(writer.WriteRegister(REG_OUT_MAILBOX, CMD_WRITE | 0xAB));
    // A word beyond the memory is ignored, not refused: the access still succeeds, unlike a store
    // that the hook turns down.
    ASSERT_TRUE(writer.WriteRegister(REG_OUT_MAILBOX, address));
    EXPECT_EQ(stores, inside ? std::vector<uint16_t>{address} : std::vector<uint16_t>{});
    EXPECT_EQ(writer.Memory()[4095], inside ? 0xAB : 0x00);
    writer.ReadRegister(REG_STATUS_IN, &word);
    EXPECT_FALSE(word & MAILBOX_FULL_BIT) << "a write is never answered";
  }
}

// The bus member is built before SetUp opens the device and is destroyed after TearDown closes it,
// so the handle is used only while the bus exists. Address 5 holds 0x55 for the tests to read
// back.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = platform::DeviceOpen();
    ASSERT_NE(device_, platform::InvalidDevice);
    bus_.Memory()[5] = 0x55;
  }
  void TearDown() override { platform::DeviceClose(device_); }
  TestBus bus_;
  platform::Device device_ = platform::InvalidDevice;
};

TEST_F(FaultTest, RefusedOpenSendsNothing) {
  bus_.faults.refuseOpen = true;
  EXPECT_EQ(platform::DeviceOpen(), platform::InvalidDevice);
  // Neither the open in SetUp nor the refused one counts as a request; only control requests do.
  EXPECT_EQ(bus_.Requests(), 0u);
  bus_.faults.refuseOpen = false;
  platform::Device second = platform::DeviceOpen();
  EXPECT_NE(second, platform::InvalidDevice);
  EXPECT_NE(second, device_);
  platform::DeviceClose(second);
  EXPECT_EQ(ReadWord(second, REG_STATUS_OUT), -1);  // a closed handle is refused
  // The read on the closed handle was refused but is counted all the same.
  EXPECT_EQ(bus_.Requests(), 1u);
}

TEST_F(FaultTest, RefusedWritesLeaveTheCardAlone) {
  bus_.faults.refuseWrites = true;
  EXPECT_FALSE(WriteWord(device_, REG_OUT_MAILBOX, CMD_WRITE | 0x77));
  EXPECT_FALSE(WriteWord(device_, REG_OUT_MAILBOX, 5));
  EXPECT_EQ(bus_.Memory()[5], 0x55);
  EXPECT_EQ(ReadWord(device_, REG_STATUS_OUT), 0);  // reads still work
  // Two refused writes and one status read make three: requests are counted when they are made,
  // whether or not they succeed.
  EXPECT_EQ(bus_.Requests(), 3u);
  EXPECT_EQ(bus_.WriteRequests(), 2u);
  bus_.faults.refuseWrites = false;
  EXPECT_EQ(CardRead(device_, 5), 0x55);
}

TEST_F(FaultTest, FailedReadsReportNothing) {
  bus_.faults.failReads = true;
  for (uint32_t reg : {REG_STATUS_OUT, REG_STATUS_IN, REG_IN_MAILBOX}) {
    EXPECT_EQ(ReadWord(device_, reg), -1);
  }
  // The two words are sent without polling in between, because each status read would fail. The
  // result is then checked in the card's memory.
  EXPECT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, CMD_WRITE | 0x66));
  EXPECT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, 6));
  EXPECT_EQ(bus_.Memory()[6], 0x66);
  bus_.faults.failReads = false;
  EXPECT_EQ(CardRead(device_, 6), 0x66);
}

TEST_F(FaultTest, CardThatNeverTakesAWordKeepsTheMailboxFull) {
  bus_.faults.neverTakeWord = true;
  EXPECT_FALSE(OutFull(device_));
  ASSERT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_EQ(PollsUntil(device_, REG_STATUS_OUT, false, 500), -1);
  bus_.faults.neverTakeWord = false;
  // The word left in the mailbox is not lost: once the fault is cleared, the very first poll finds
  // it taken.
  EXPECT_EQ(PollsUntil(device_, REG_STATUS_OUT, false), 0);
  EXPECT_EQ(CardRead(device_, 5), 0x55);
}

TEST_F(FaultTest, CardThatNeverAnswersTakesWordsButPostsNoReply) {
  bus_.faults.neverAnswer = true;
  ASSERT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, CMD_READ));
  ASSERT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, 5));
  // The empty outgoing mailbox sets this fault apart from neverTakeWord: here the words are taken
  // and only the reply is missing.
  EXPECT_FALSE(OutFull(device_));
  EXPECT_EQ(PollsUntil(device_, REG_STATUS_IN, true, 500), -1);
  ASSERT_TRUE(CardWrite(device_, 7, 0x99));  // writes still land
  EXPECT_EQ(bus_.Memory()[7], 0x99);
  bus_.faults.neverAnswer = false;
  EXPECT_EQ(CardRead(device_, 5), 0x55);
}

TEST_F(FaultTest, WritesFailAfterTheGivenCount) {
  // The three that succeed are the write command, its address 8 and CMD_READ. The write to port 14
  // uses up none of them, so the address 5 is the first to fail, and later writes keep failing.
  bus_.faults.failWriteAfter = 3;
  EXPECT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, CMD_WRITE | 1));
  EXPECT_FALSE(WriteWord(device_, 14, 0));  // refused by the driver: not counted as succeeded
  EXPECT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, 8));
  EXPECT_TRUE(WriteWord(device_, REG_OUT_MAILBOX, CMD_READ));
  EXPECT_FALSE(WriteWord(device_, REG_OUT_MAILBOX, 5));
  EXPECT_FALSE(WriteWord(device_, REG_OUT_MAILBOX, 5));
  EXPECT_EQ(bus_.Memory()[8], 1);
  // The read command got through but its address did not, so no reply may appear.
  EXPECT_EQ(PollsUntil(device_, REG_STATUS_IN, true, 50), -1);
  EXPECT_EQ(bus_.WriteRequests(), 6u);
}

// Without a backend the system's own device is used: here there is none to reach (no driver
// service on the socket; under Wine, no driver behind "\\.\KvtDev"). No port reaches a card
// either: input reads as a floating bus, and on Windows the denied port instructions do not end
// the process.
TEST(DeviceBackend, WithoutABackendTheSystemsDeviceAndNoPortsAreUsed) {
  {
    // The inner scope ends the bus's life before the checks below, which need no backend in place.
    // Ports read 0xFF even while the bus is there.
    TestBus bus;
    EXPECT_EQ(platform::PortIn(0x240), 0xFF);
    platform::Device device = platform::DeviceOpen();
    EXPECT_NE(device, platform::InvalidDevice);
    platform::DeviceClose(device);
  }
#ifndef _WIN32
  const char* saved = std::getenv("KVTDEV_SOCKET");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards `saved`
  // only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  // A socket path in a directory that doesn't exist makes the open fail even on a machine where a
  // driver service is running.
  setenv("KVTDEV_SOCKET", "no-such-dir/KvtDev", 1);
#endif
  EXPECT_EQ(platform::DeviceOpen(), platform::InvalidDevice);
  uint8_t out[2];
  uint32_t returned = 5;
  uint32_t port = REG_STATUS_OUT;
  EXPECT_EQ(platform::DeviceControl(platform::InvalidDevice, IOCTL_PORT_READ_WORD, &port, 4, out, 2,
                                    &returned),
            0);
  EXPECT_EQ(returned, 0u);
  for (uint16_t base : {0x240, 0x260, 0x340, 0x360})
    EXPECT_EQ(platform::PortIn(base), 0xFF) << base;
  platform::PortOut(0x240, 1);
  platform::PortOut(0x240, 0);
#ifndef _WIN32
  // Restoring the variable, or removing it if it was unset, keeps later tests in this process
  // unaffected.
  if (saved) {
    setenv("KVTDEV_SOCKET", keep.c_str(), 1);
  } else {
    unsetenv("KVTDEV_SOCKET");
  }
#endif
}

TEST(CardFaultNames, EachNameSwitchesItsFaultAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    CardFaults want;
  };
  // Builds the expected faults from the defaults plus the given changes, so each case names only
  // the fields that differ.
  auto with = [](auto set) {
    CardFaults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"never-answer", true, with([](CardFaults& f) { f.neverAnswer = true; })},
      {"line-stuck-low,fail-reads", true, with([](CardFaults& f) {
         f.lineStuckLow = true;
         f.failReads = true;
       })},
      {"fail-write-after=0", true, with([](CardFaults& f) { f.failWriteAfter = 0; })},
      {"corrupt-address=4095", true, with([](CardFaults& f) { f.corruptAddress = 4095; })},
      {"corrupt-address=4096", false, {}},
      {"fail-write-after=-1", false, {}},
      {"fail-write-after=", false, {}},
      {"never-answer,", false, {}},
      {"refuse-open", false, {}},  // the service cannot refuse a connection it has not seen
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CardFaults got;
    EXPECT_EQ(ParseCardFaults(c.text, &got), c.ok);
    // The fields are listed by hand, so a new member of CardFaults must be added here or a change
    // to it goes unnoticed.
    const auto fields = [](const CardFaults& f) {
      return std::vector<int>{f.refuseOpen,   f.refuseWrites,  f.failReads,   f.failWriteAfter,
                              f.replyStuck,   f.neverTakeWord, f.neverAnswer, f.lineStuckHigh,
                              f.lineStuckLow, f.corruptAddress};
    };
    // This also runs for refused texts, whose expected value is the defaults. For "never-answer,"
    // the valid first name must therefore leave no trace: a list is taken whole or not at all.
    EXPECT_EQ(fields(got), fields(c.want));
  }
  // Every name the help lists is taken.
  const std::string names = CardFaultNames();
  for (size_t from = 0; from < names.size();) {
    size_t end = names.find(", ", from);
    // The last name has no separator after it. Its end becomes the length of the list, and adding
    // 2 then ends the loop.
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(from, end - from);
    // A name ending in "=N" takes a number, so the N is replaced by 1 before parsing. The length
    // test comes first because size() - 2 would wrap around for a shorter name.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "=N") == 0) {
      name.replace(name.size() - 1, 1, "1");
    }
    CardFaults f;
    EXPECT_TRUE(ParseCardFault(name.c_str(), &f)) << name;
    from = end + 2;
  }
}

}  // namespace
