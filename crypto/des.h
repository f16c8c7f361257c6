// DES, DESX and three-key triple DES (EDE) in CBC mode, no padding.
#pragma once
#include <cstdint>

struct DesCbcContext {
  uint32_t roundKeys[32];
  uint32_t chainValue[2];
  uint32_t initialChainValue[2];
  int32_t encrypting;
};

struct DesxCbcContext {
  uint32_t roundKeys[32];
  uint32_t chainValue[2];
  uint32_t preWhitener[2];
  uint32_t postWhitener[2];
  uint32_t initialChainValue[2];
  int32_t encrypting;
};

struct Des3CbcContext {
  uint32_t roundKeys[3][32];  // in the order each block passes them
  uint32_t chainValue[2];
  uint32_t initialChainValue[2];
  int32_t encrypting;
};

void DesCbcStart(DesCbcContext* ctx, const uint8_t key[8], const uint8_t iv[8], int encrypt);
void DesxCbcStart(DesxCbcContext* ctx, const uint8_t key[24], const uint8_t iv[8], int encrypt);
void Des3CbcStart(Des3CbcContext* ctx, const uint8_t key[24], const uint8_t iv[8], int encrypt);
// 0, or CryptoErrLength (nothing processed) when len is not a multiple of 8. out may equal in.
int DesCbcProcess(DesCbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len);
int DesxCbcProcess(DesxCbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len);
int Des3CbcProcess(Des3CbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len);
void DesCbcRewind(DesCbcContext* ctx);
void DesxCbcRewind(DesxCbcContext* ctx);
void Des3CbcRewind(Des3CbcContext* ctx);
