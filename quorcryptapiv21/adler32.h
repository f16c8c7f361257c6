// Adler-32, the check value at the end of a zlib stream, computed as zlib's adler32() does, with
// a vector form for processors that have AVX2.
#pragma once
#include <cstddef>
#include <cstdint>

// The check value of len bytes, continued from `adler` (1 to start afresh).
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t len);

// Adler32 with only the extensions in `features` (CpuFeature bits) allowed, for tests that run
// every path.
uint32_t Adler32Using(unsigned features, uint32_t adler, const uint8_t* data, size_t len);

// The vector form (in adler32_avx2.cpp): whole 32-byte blocks only, a multiple of 32 in len.
// Callers reach it only when the processor has AVX2.
uint32_t Adler32Avx2(uint32_t adler, const uint8_t* data, size_t len);

// The plain form (zlib's adler32), for the bytes the vector form leaves and for processors without
// it.
uint32_t Adler32Plain(uint32_t adler, const uint8_t* data, size_t len);
