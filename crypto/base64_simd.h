// Vector forms of the Base64 codec (SSSE3: 12 bytes to 16 characters per step; AVX2: 24 to
// 32; AVX-512 VBMI: 48 to 64). The codec calls them for the bulk of the full groups and does the
// rest, and every check, itself, so that what it accepts, refuses and writes is the plain code's.
#pragma once
#include <cstdint>

// Encodes whole steps of bytes from data, consuming at most `limit` bytes (a multiple of 3)
// and reading no byte at or past `readable`. Returns the bytes consumed; 4 characters are
// written for every 3.
uint32_t Base64EncodeSsse3(char* text, const uint8_t* data, uint32_t limit, uint32_t readable);
uint32_t Base64EncodeAvx2(char* text, const uint8_t* data, uint32_t limit, uint32_t readable);
uint32_t Base64EncodeAvx512Vbmi(char* text, const uint8_t* data, uint32_t limit, uint32_t readable);

// Decodes whole steps of characters, at most `limit` (a multiple of 4), stopping before the
// first step holding a character outside the alphabet ('=' included). Returns the characters
// consumed; 3 bytes are written for every 4.
uint32_t Base64DecodeSsse3(uint8_t* data, const char* text, uint32_t limit);
uint32_t Base64DecodeAvx2(uint8_t* data, const char* text, uint32_t limit);
uint32_t Base64DecodeAvx512Vbmi(uint8_t* data, const char* text, uint32_t limit);

// Base64Encode and Base64Decode with only the extensions in `features` (CpuFeature bits)
// allowed, for tests and benchmarks that run every path.
int Base64EncodeUsing(unsigned features, char* text, int* textLen, const uint8_t* data,
                      uint32_t dataLen);
int Base64DecodeUsing(unsigned features, uint8_t* data, int* dataLen, const char* text,
                      uint32_t textLen);
