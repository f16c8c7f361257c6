// A test fixture with the sealed fixtures' card image in the in-process test bus: handles it
// opens are closed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/fixtures.h"

class BusCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = Fixture("card.bin");
    ASSERT_EQ(card_.size(), CardMemorySize);
    std::memcpy(bus_.Memory(), card_.data(), card_.size());
  }
  void TearDown() override {
    for (auto& h : open_) QuorCloseCardV21(h.c_str());
  }

  // Opens with key set 1 or 2 and keeps the handle for closing.
  std::string Open(int set) {
    char handle[QUOR_HANDLE_SIZE];
    int32_t rc = set == 2 ? N_QuorOpenCardV21(handle) : QuorOpenCardV21(handle);
    EXPECT_EQ(rc, 0);
    open_.push_back(handle);
    return handle;
  }

  TestBus bus_;
  std::vector<uint8_t> card_;  // the image as loaded, before any test changes the bus's memory
  std::vector<std::string> open_;
};
