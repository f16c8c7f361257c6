// Result codes of the cryptographic toolkit. They never leave the library: the message and card
// layers turn them into codes of their own.
#pragma once

enum CryptoCode : int {
  CryptoOk = 0,
  CryptoErrData = 1025,           // value not below the modulus, malformed block, range exhausted
  CryptoErrLength = 1030,         // data too long for the block, or not a whole number of blocks
  CryptoErrModulusLength = 1031,  // modulus size outside what the toolkit supports
  CryptoErrNeedRandom = 1032,     // random pool not yet seeded with enough bytes
};
