// IDEA block cipher (64-bit blocks, 128-bit keys) with CBC and 64-bit CFB chaining.
// Keys, blocks and chaining values are read most significant byte first.
#pragma once
#include <cstdint>

// 52 subkeys, word k holding subkey k+1; every word is below 65536.
struct IdeaSchedule {
  uint32_t subkey[52];
};

// Standard key schedule of a 16-byte key.
void IdeaExpandKey(const uint8_t key[16], IdeaSchedule* schedule);

// Decryption schedule for `enc`; `dec` must be a different record.
void IdeaInvertSchedule(const IdeaSchedule* enc, IdeaSchedule* dec);

// One block in place: block[0] holds bytes 0..3, block[1] bytes 4..7, big-endian.
void IdeaCipherBlock(uint32_t block[2], const IdeaSchedule* schedule);

// CBC over `len` bytes. Enciphering writes len rounded up to a multiple of 8 (a partial last
// block is zero padded); deciphering reads len rounded up and writes exactly len bytes.
// `chain` is the IV on entry and the last ciphertext block on return.
void IdeaChainCbc(const uint8_t* in, uint8_t* out, int32_t len, const IdeaSchedule* schedule,
                  uint8_t chain[8], int encrypt);

// 64-bit cipher feedback, byte by byte; `position` (0..7) and `chain` carry the stream between
// calls. Both directions take the encryption schedule.
void IdeaChainCfb64(const uint8_t* in, uint8_t* out, int32_t len, const IdeaSchedule* enc,
                    uint8_t chain[8], int* position, int encrypt);

// Inverse of x modulo 65537, with 0 standing for 65536 (so 0 maps to 0).
int IdeaMulInverse(int x);
