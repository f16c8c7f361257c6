// Base64 with the standard alphabet and '=' padding: one unbroken run of characters, no line
// breaks, no terminating zero. Callers size the output.
#pragma once
#include <cstdint>

enum { Base64ErrText = 10 };

// Writes 4 * ceil(dataLen / 3) characters to `text`; always returns 0.
int Base64Encode(char* text, int* textLen, const uint8_t* data, uint32_t dataLen);

// Strict decoding: only alphabet characters, '=' only as third or fourth character of the last
// group. Returns 0, or Base64ErrText leaving *dataLen untouched. Needs 3 bytes of room per group.
int Base64Decode(uint8_t* data, int* dataLen, const char* text, uint32_t textLen);
