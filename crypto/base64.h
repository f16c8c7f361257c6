// Base64 with the standard alphabet and '=' padding: one unbroken run of characters, no line
// breaks, no terminating zero. Callers size the output.
#pragma once
#include <cstdint>

enum { Base64ErrText = 10 };

// Characters of the text of `dataLen` bytes: four for every three bytes begun.
constexpr uint64_t Base64TextLength(uint64_t dataLen) { return 4 * ((dataLen + 2) / 3); }

// Bytes that always hold what `textLen` characters decode to: three for every group begun.
constexpr uint64_t Base64DataRoom(uint64_t textLen) { return 3 * ((textLen + 3) / 4); }

// Writes Base64TextLength(dataLen) characters to `text`; always returns 0.
int Base64Encode(char* text, int* textLen, const uint8_t* data, uint32_t dataLen);

// Strict decoding: only alphabet characters, '=' only as third or fourth character of the last
// group. Returns 0, or Base64ErrText leaving *dataLen untouched. Needs Base64DataRoom(textLen)
// bytes of room.
int Base64Decode(uint8_t* data, int* dataLen, const char* text, uint32_t textLen);
