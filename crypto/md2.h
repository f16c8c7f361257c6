// MD2 (RFC 1319) with a caller-owned context.
#pragma once
#include <cstdint>

struct Md2Context {
  uint8_t state[16];
  uint8_t checksum[16];
  uint32_t count;  // bytes waiting in buffer, 0..15
  uint8_t buffer[16];
};

void Md2Start(Md2Context* ctx);
void Md2Feed(Md2Context* ctx, const uint8_t* data, uint32_t len);
// Writes the digest and wipes the whole context.
void Md2Finish(uint8_t digest[16], Md2Context* ctx);
