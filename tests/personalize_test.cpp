// Card personalization on the in-process test bus, whose card takes direct-port writes at its
// port base. The derived key is checked against OpenSSL's MD5 of the 256-byte key input.

#include "cardapi/personalize.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardapi/context.h"
#include "cardapi/direct_port.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/diagnostic_lines.h"
#include "tests/ipc_names.h"
#include "tests/vectors.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("personalize-test");

using Bytes = std::vector<uint8_t>;

Bytes OracleKey(const std::string& together) {
  Bytes input(256, 0);
  std::memcpy(input.data(), together.data(), together.size());
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_md5(), nullptr), 1);
  digest.resize(len);
  return digest;
}

class PersonalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(bus_.Memory(), 0xA7, CardMemorySize);  // every byte differs from what is written
    bus_.Port().SetBase(0x340);
    bus_.Port().keepLog = true;
    ASSERT_EQ(QuorOpenCardV21(handle_), 0);
    ASSERT_EQ(SetCardPortBase(handle_, 0x340), 0);
  }
  void TearDown() override { QuorCloseCardV21(handle_); }

  Bytes Memory(size_t at, size_t n) { return Bytes(bus_.Memory() + at, bus_.Memory() + at + n); }

  // Runs `call` with standard output captured; the code and the diagnostic lines printed.
  template <typename F>
  std::pair<int32_t, int> Quiet(F call) {
    testing::internal::CaptureStdout();
    int32_t rc = call();
    return {rc, DiagnosticLines(testing::internal::GetCapturedStdout())};
  }

  TestBus bus_;
  char handle_[QUOR_HANDLE_SIZE] = {};
};

TEST_F(PersonalizeTest, IdentityLengthsAtTheBoundary) {
  struct Case {
    std::string text;
    int32_t rc;
  };
  const Case cases[] = {{"sixteen chars!!!", 0}, {"", 0}, {"card 7", 0}, {"seventeen chars!!", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    std::memset(bus_.Memory(), 0xA7, 128);
    bus_.Port().ClearLog();
    LastError.store(0);
    auto [rc, lines] = Quiet([&] { return WriteCardIdentity(handle_, c.text.c_str()); });
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      Bytes expected(128, 0);
      std::memcpy(expected.data(), c.text.data(), c.text.size());
      EXPECT_EQ(Memory(0, 128), expected) << "the text, then zeros to address 127";
      EXPECT_EQ(Memory(128, 1), Bytes{0xA7});
      EXPECT_EQ(lines, 0);
    } else {
      EXPECT_EQ(LastError.load(), 8);
      EXPECT_EQ(lines, 1);
      EXPECT_TRUE(bus_.Port().Written().empty()) << "nothing written before the refusal";
      EXPECT_EQ(Memory(0, 128), Bytes(128, 0xA7));
    }
  }
}

TEST_F(PersonalizeTest, DerivedKeyDependsOnlyOnTheTextsTogether) {
  const std::string all = "correct horse battery staple";
  const Bytes expected = OracleKey(all);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, all.size() - 1, all.size()}) {
    SCOPED_TRACE(cut);
    std::memset(bus_.Memory() + 128, 0, 16);
    ASSERT_EQ(WriteCardDerivedKey(handle_, all.substr(0, cut).c_str(), all.substr(cut).c_str()), 0);
    EXPECT_EQ(Memory(128, 16), expected);
  }
  EXPECT_EQ(Memory(112, 16), Bytes(16, 0xA7)) << "nothing before the message key";
  EXPECT_EQ(Memory(144, 16), Bytes(16, 0xA7)) << "nothing after it";
  EXPECT_NE(OracleKey("ab"), OracleKey("ba"));
}

TEST_F(PersonalizeTest, KeyTextLengthsAtTheBoundary) {
  const std::string a(200, 'a'), b(56, 'b');
  ASSERT_EQ(WriteCardDerivedKey(handle_, a.c_str(), b.c_str()), 0);
  EXPECT_EQ(Memory(128, 16), OracleKey(a + b)) << "256 characters fill the input exactly";
  const std::string memoryBefore(reinterpret_cast<char*>(bus_.Memory()), CardMemorySize);
  bus_.Port().ClearLog();
  LastError.store(0);
  for (const auto& texts : {std::make_pair(a, b + "c"), std::make_pair(a + b + "c", std::string()),
                            std::make_pair(std::string(), std::string(300, 'z'))}) {
    auto [rc, lines] = Quiet(
        [&] { return WriteCardDerivedKey(handle_, texts.first.c_str(), texts.second.c_str()); });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(lines, 1);
  }
  EXPECT_EQ(LastError.load(), 7);
  EXPECT_TRUE(bus_.Port().Written().empty());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bus_.Memory()), CardMemorySize), memoryBefore);
}

// A card that stores one byte wrongly: the read-back finds it.
TEST_F(PersonalizeTest, ReadBackMismatchIs9Or10) {
  bus_.faults.corruptAddress = 5;
  LastError.store(0);
  auto identity = Quiet([&] { return WriteCardIdentity(handle_, "card X"); });
  EXPECT_EQ(identity, std::make_pair(9, 1));
  EXPECT_EQ(LastError.load(), 9);

  bus_.faults.corruptAddress = 143;
  auto key = Quiet([&] { return WriteCardDerivedKey(handle_, "one", "two"); });
  EXPECT_EQ(key, std::make_pair(10, 1));
  EXPECT_EQ(LastError.load(), 10);

  // A byte beyond the 16 that are read back is not noticed: the check covers 0 to 15.
  bus_.faults.corruptAddress = 20;
  EXPECT_EQ(WriteCardIdentity(handle_, "card X"), 0);
}

TEST_F(PersonalizeTest, RefusedContextsSendNothing) {
  char failed[QUOR_HANDLE_SIZE];
  bus_.faults.refuseOpen = true;
  ASSERT_EQ(QuorOpenCardV21(failed), 1);
  bus_.faults.refuseOpen = false;
  bus_.Port().ClearLog();
  const uint64_t requests = bus_.Requests();
  LastError.store(0);
  EXPECT_EQ(Quiet([&] { return WriteCardIdentity(failed, "x"); }), std::make_pair(15, 1));
  EXPECT_EQ(Quiet([&] { return WriteCardDerivedKey(failed, "x", "y"); }), std::make_pair(15, 1));
  EXPECT_EQ(Quiet([&] { return WriteCardIdentity("00000000", "x"); }), std::make_pair(14, 1));
  EXPECT_EQ(Quiet([&] { return WriteCardDerivedKey("00000000", "x", "y"); }),
            std::make_pair(14, 1));
  EXPECT_EQ(LastError.load(), 0);
  EXPECT_TRUE(bus_.Port().Written().empty());
  EXPECT_EQ(bus_.Requests(), requests);
  QuorCloseCardV21(failed);

  // An open context without its card's port base: the write is refused and passed on.
  char nobase[QUOR_HANDLE_SIZE];
  ASSERT_EQ(QuorOpenCardV21(nobase), 0);
  bus_.Port().ClearLog();
  EXPECT_EQ(Quiet([&] { return WriteCardIdentity(nobase, "x"); }), std::make_pair(15, 3));
  EXPECT_TRUE(bus_.Port().Written().empty());
  QuorCloseCardV21(nobase);
}

// A handshake time-out inside personalization prints three lines: the send, the memory write
// and the personalization.
TEST_F(PersonalizeTest, TransferFailuresArePassedOn) {
  bus_.faults.lineStuckHigh = true;
  LastError.store(0);
  EXPECT_EQ(Quiet([&] { return WriteCardDerivedKey(handle_, "a", "b"); }), std::make_pair(3, 3));
  EXPECT_EQ(LastError.load(), 3);
  bus_.faults.lineStuckHigh = false;
  // The read-back goes through the mailbox: a card that never answers it gives 15.
  bus_.faults.neverAnswer = true;
  EXPECT_EQ(Quiet([&] { return WriteCardIdentity(handle_, "a"); }).first, 15);
}

}  // namespace
