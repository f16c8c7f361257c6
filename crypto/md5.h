// MD5 (RFC 1321) with a caller-owned context.
#pragma once
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits absorbed modulo 2^64, low word first
  uint8_t buffer[64];
};

constexpr uint32_t Md5DigestSize = 16;

void Md5Start(Md5Context* ctx);
void Md5Feed(Md5Context* ctx, const uint8_t* data, uint32_t len);
// Writes the digest and wipes the whole context.
void Md5Finish(uint8_t digest[Md5DigestSize], Md5Context* ctx);
