// MD5-based pseudo-random generator. The caller seeds it; it gathers nothing by itself.
#pragma once
#include <cstdint>

struct RandomPool {
  uint32_t seedShortfall;  // seed bytes still needed before a draw; 256 after start
  uint8_t mixState[16];    // 128-bit big-endian counter
  uint32_t unreadCount;    // bytes at the end of outputBlock not yet handed out
  uint8_t outputBlock[16];
};

int RandomPoolStart(RandomPool* pool);
int RandomPoolMix(RandomPool* pool, const uint8_t* seed, uint32_t len);
int RandomPoolShortfall(uint32_t* count, const RandomPool* pool);
// 0, or CryptoErrNeedRandom (nothing written) while the pool is short of seed.
int RandomPoolDraw(uint8_t* out, uint32_t len, RandomPool* pool);
void RandomPoolWipe(RandomPool* pool);
