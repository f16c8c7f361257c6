// Nothing secret on the dead stack after the calls return: a deeper frame opens the card with
// both key sets, seals and opens a message with each and closes; a shallower frame then scans
// the stack those calls used for the expanded subkeys (as the schedules hold them, and as the
// vector paths broadcast them into every lane) and for the plaintext. None may remain. (A signal
// frame would hold the vector registers of the moment; no call here is interrupted.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cardapi/card_protocol.h"
#include "crypto/cpu_features.h"
#include "crypto/idea.h"
#include "crypto/idea_simd.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/bus_card.h"
#include "tests/dead_stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the deeper frame does; `failed` says whether any call failed.
struct Round {
  const Bytes* plain;
  bool failed = false;
};

QUOR_DEAD_STACK_FN void SealAndOpenWithBothSets(void* context) {
  Round* round = static_cast<Round*>(context);
  const Bytes& plain = *round->plain;
  for (int set = 1; set <= 2; ++set) {
    char handle[QUOR_HANDLE_SIZE];
    if ((set == 1 ? QuorOpenCardV21 : N_QuorOpenCardV21)(handle) != 0) {
      round->failed = true;
      continue;
    }
    std::vector<char> sealed(QUOR_SEALED_CAPACITY(plain.size()));
    int32_t sealedLen = 0;
    Bytes opened(plain.size() + 64);
    int32_t openedLen = static_cast<int32_t>(opened.size()), tokenLen = 0;
    uint8_t token[QUOR_TOKEN_SIZE];
    const bool ok =
        (set == 1 ? QuorEncryptMessageV21 : N_QuorEncryptMessageV21)(
            handle, plain.data(), static_cast<int32_t>(plain.size()), sealed.data(), &sealedLen) ==
            0 &&
        (set == 1 ? QuorDecryptMessageV21 : N_QuorDecryptMessageV21)(
            handle, sealed.data(), sealedLen, opened.data(), &openedLen, token, &tokenLen) == 0 &&
        openedLen == static_cast<int32_t>(plain.size()) &&
        std::memcmp(opened.data(), plain.data(), plain.size()) == 0;
    if (!ok) round->failed = true;
    // The heap buffers are the caller's business: wiped here so that the scan sees the stack.
    std::memset(opened.data(), 0, opened.size());
    (set == 1 ? QuorCloseCardV21 : N_QuorCloseCardV21)(handle);
  }
}

class DeadStackMessageTest : public BusCardTest {};

TEST_F(DeadStackMessageTest, NoSubkeyAndNoPlaintextRemainAfterSealingOpeningAndClosing) {
  ASSERT_TRUE(dead_stack::ScanFindsLeftovers()) << "the scan finds nothing at all";
  // Plaintext that does not compress, so that its bytes pass the cipher as they are, and long
  // enough for every vector path's groups.
  Bytes plain(4096);
  std::mt19937 random(29);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
  // The schedules of both sets, computed here, in the scanning frame.
  std::vector<IdeaSchedule> schedules;
  for (int set = 1; set <= 2; ++set) {
    const uint8_t* key = card_.data() + KeySetBase(set) + MessageKeyOffset;
    IdeaSchedule enc, dec;
    IdeaExpandKey(key, &enc);
    IdeaInvertSchedule(&enc, &dec);
    schedules.push_back(enc);
    schedules.push_back(dec);
  }

  Round round{&plain};
  dead_stack::RunBelowGap(SealAndOpenWithBothSets, &round);

  // Scanned before anything else runs: the subkeys as the schedules hold them (four at a time),
  // broadcast into eight 16-bit lanes, and every 32 bytes of the plaintext.
  int found = 0;
  std::string what;
  for (size_t s = 0; s < schedules.size(); ++s) {
    const uint32_t* subkey = schedules[s].subkey;
    for (int i = 0; i + 4 <= 52; i += 4) {
      if (dead_stack::DeadStackHolds(subkey + i, 4 * sizeof(uint32_t))) {
        ++found;
        what += " schedule " + std::to_string(s) + " subkeys " + std::to_string(i);
      }
    }
    for (int i = 0; i < 52; ++i) {
      const uint16_t value = static_cast<uint16_t>(subkey[i]);
      if ((value & 0xFF) == (value >> 8)) continue;  // a fill byte would match, not a subkey
      uint16_t lanes[8];
      for (uint16_t& lane : lanes) lane = value;
      if (dead_stack::DeadStackHolds(lanes, sizeof lanes)) {
        ++found;
        what += " broadcast subkey " + std::to_string(s) + "/" + std::to_string(i);
      }
    }
  }
  for (size_t at = 0; at + 32 <= plain.size(); at += 32) {
    if (dead_stack::DeadStackHolds(plain.data() + at, 32)) {
      ++found;
      what += " plaintext at " + std::to_string(at);
    }
  }
  EXPECT_FALSE(round.failed) << "a call failed";
  EXPECT_EQ(found, 0) << "left on the dead stack:" << what;
}

// One deciphering of the first `len` bytes through the path of `features` alone, in the deeper
// frame.
struct Deciphering {
  unsigned features;
  int32_t len;
  const Bytes* cipher;
  Bytes* out;
  const IdeaSchedule* dec;
};

QUOR_DEAD_STACK_FN void DecipherThroughOnePath(void* context) {
  const Deciphering* d = static_cast<const Deciphering*>(context);
  uint8_t chain[8] = {};
  IdeaChainCbcUsing(d->features, d->cipher->data(), d->out->data(), d->len, d->dec, chain, 0);
}

// Each vector form of the deciphering alone (the plain code too): no broadcast subkey and no
// block of the plaintext stays in its frames once it returns. A short text (a 100-byte message's
// 12 blocks) and a long one, since a form may take them through code of different depths.
TEST(DeadStackVectorPaths, NoPathLeavesBroadcastSubkeysOrPlaintextBehind) {
  ASSERT_TRUE(dead_stack::ScanFindsLeftovers());
  const uint8_t key[16] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x44, 0xb8, 0x6d,
                           0x10, 0xf5, 0x29, 0xc3, 0x7e, 0x58, 0xa6, 0x0b};
  IdeaSchedule enc, dec;
  IdeaExpandKey(key, &enc);
  IdeaInvertSchedule(&enc, &dec);
  Bytes plain(2048);
  std::mt19937 random(7);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(random());
  Bytes cipher(plain.size());
  uint8_t chain[8] = {};
  IdeaChainCbcUsing(0, plain.data(), cipher.data(), static_cast<int32_t>(plain.size()), &enc, chain,
                    1);
  const unsigned have = CpuFeaturesSupported();
  for (unsigned features : {0u, unsigned{CpuSse2}, unsigned{CpuAvx2}, unsigned{CpuAvx512bw}}) {
    if ((features & have) != features) continue;
    for (int32_t len : {96, 2048}) {
      SCOPED_TRACE("features " + std::to_string(features) + " len " + std::to_string(len));
      Bytes out(plain.size());
      Deciphering d{features, len, &cipher, &out, &dec};
      dead_stack::RunBelowGap(DecipherThroughOnePath, &d);
      int found = 0;
      for (int i = 0; i < 52; ++i) {
        const uint16_t value = static_cast<uint16_t>(dec.subkey[i]);
        if ((value & 0xFF) == (value >> 8)) continue;
        uint16_t lanes[8];
        for (uint16_t& lane : lanes) lane = value;
        if (dead_stack::DeadStackHolds(lanes, sizeof lanes)) ++found;
      }
      for (size_t at = 0; at + 32 <= static_cast<size_t>(len); at += 32) {
        if (dead_stack::DeadStackHolds(plain.data() + at, 32)) ++found;
      }
      EXPECT_EQ(Bytes(out.begin(), out.begin() + len), Bytes(plain.begin(), plain.begin() + len));
      EXPECT_EQ(found, 0) << "broadcast subkeys or plaintext blocks left on the dead stack";
    }
  }
}

#if defined(__x86_64__)
// The AVX registers as the last vector entry left them: ymm0 to ymm15, 32 bytes each.
__attribute__((noinline)) void DecipherAvx2AndDumpRegisters(const Bytes& cipher, Bytes* out,
                                                            const IdeaSchedule* dec,
                                                            uint8_t registers[16 * 32]) {
  uint8_t chain[8] = {};
  IdeaCbcDecipherAvx2(cipher.data(), out->data(), static_cast<int32_t>(cipher.size()), dec->subkey,
                      chain);
  __asm__ volatile(
      "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
      "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
      "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)\n\tvmovdqu %%ymm8, 256(%0)\n\t"
      "vmovdqu %%ymm9, 288(%0)\n\tvmovdqu %%ymm10, 320(%0)\n\tvmovdqu %%ymm11, 352(%0)\n\t"
      "vmovdqu %%ymm12, 384(%0)\n\tvmovdqu %%ymm13, 416(%0)\n\tvmovdqu %%ymm14, 448(%0)\n\t"
      "vmovdqu %%ymm15, 480(%0)\n\t"
      :
      : "r"(registers)
      : "memory");
}

// The AVX2 deciphering leaves every vector register zero: no lane of a subkey or a block stays
// for a later spill (a lazily bound call's resolver, a signal frame) to write down.
TEST(DeadStackVectorPaths, Avx2DecipheringLeavesTheVectorRegistersZero) {
  if ((CpuFeaturesSupported() & CpuAvx2) == 0) GTEST_SKIP() << "no AVX2 here";
  const uint8_t key[16] = {0x5d, 0x12, 0xa8, 0x33, 0x9f, 0x40, 0xc6, 0x7b,
                           0x21, 0xee, 0x04, 0x97, 0x6a, 0xd3, 0x18, 0xbc};
  IdeaSchedule enc, dec;
  IdeaExpandKey(key, &enc);
  IdeaInvertSchedule(&enc, &dec);
  Bytes cipher(1024, 0x5a), out(1024);
  uint8_t registers[16 * 32];
  std::memset(registers, 0xEE, sizeof registers);
  DecipherAvx2AndDumpRegisters(cipher, &out, &dec, registers);
  EXPECT_EQ(Bytes(registers, registers + sizeof registers), Bytes(sizeof registers, 0));
}
#endif

}  // namespace
