#include "crypto/des.h"

#include "crypto/byte_order.h"
#include "crypto/crypto_codes.h"
#include "crypto/wipe.h"

// Bit numbers in the tables below count from 1 at the most significant bit, as the standard
// writes them. Inside the rounds both halves are kept rotated left by one bit: then the eight
// 6-bit expansion groups of a half fall on byte boundaries of the half and of the half rotated
// right by four, and each S-box lookup needs one shift and one mask.

namespace {

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotations of the two 28-bit key halves before each round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Combined S-box and permutation tables: sp[i][v] is P applied to the output of S-box i+1 for
// the 6-bit group v (most significant bit first), rotated left by one like the halves.
struct SpTables {
  uint32_t sp[8][64];
};

constexpr SpTables MakeSpTables() {
  SpTables t{};
  for (int box = 0; box < 8; ++box) {
    for (int v = 0; v < 64; ++v) {
      int row = ((v >> 4) & 2) | (v & 1);
      int col = (v >> 1) & 15;
      uint32_t sOut = static_cast<uint32_t>(kS[box][row * 16 + col]) << (28 - 4 * box);
      uint32_t p = 0;
      for (int k = 0; k < 32; ++k) {
        if ((sOut >> (32 - kP[k])) & 1) p |= 1u << (31 - k);
      }
      t.sp[box][v] = Rotl(p, 1);
    }
  }
  return t;
}

constexpr SpTables kSp = MakeSpTables();

// Swaps the bits of b selected by mask with the bits of a n places higher; a sequence of these
// realises the initial permutation on the two halves.
inline void SwapMove(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
  uint32_t t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// Initial permutation; leaves both halves rotated left by one for the rounds.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapMove(l, r, 4, 0x0f0f0f0fu);
  SwapMove(l, r, 16, 0x0000ffffu);
  SwapMove(r, l, 2, 0x33333333u);
  SwapMove(r, l, 8, 0x00ff00ffu);
  r = Rotl(r, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
}

// Inverse of InitialPermutation, on halves still rotated left by one.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  l = Rotr(l, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  r = Rotr(r, 1);
  SwapMove(r, l, 8, 0x00ff00ffu);
  SwapMove(r, l, 2, 0x33333333u);
  SwapMove(l, r, 16, 0x0000ffffu);
  SwapMove(l, r, 4, 0x0f0f0f0fu);
}

// The round function for half r (rotated) and the round's two key words.
inline uint32_t F(uint32_t r, const uint32_t* k) {
  uint32_t w = Rotr(r, 4) ^ k[0];
  uint32_t f = kSp.sp[6][w & 0x3f] | kSp.sp[4][(w >> 8) & 0x3f] | kSp.sp[2][(w >> 16) & 0x3f] |
               kSp.sp[0][(w >> 24) & 0x3f];
  w = r ^ k[1];
  f |= kSp.sp[7][w & 0x3f] | kSp.sp[5][(w >> 8) & 0x3f] | kSp.sp[3][(w >> 16) & 0x3f] |
       kSp.sp[1][(w >> 24) & 0x3f];
  return f;
}

// Sixteen rounds on permuted halves. On return l holds L16 and r holds R16; the block that
// enters the final permutation is R16 L16, so the caller exchanges the halves first.
inline void Rounds(uint32_t& l, uint32_t& r, const uint32_t* keys) {
  for (int i = 0; i < 8; ++i, keys += 4) {
    l ^= F(r, keys);
    r ^= F(l, keys + 2);
  }
}

// Applies `stages` schedules of 32 words in turn to the block in b (two big-endian words).
inline void Cascade(uint32_t b[2], const uint32_t* keys, int stages) {
  uint32_t l = b[0], r = b[1];
  InitialPermutation(l, r);
  for (int s = 0; s < stages; ++s, keys += 32) {
    Rounds(l, r, keys);
    // Between stages the final permutation of one and the initial permutation of the next
    // cancel, leaving only the exchange of the halves.
    uint32_t t = l;
    l = r;
    r = t;
  }
  FinalPermutation(l, r);
  b[0] = l;
  b[1] = r;
}

// Prepares 32 round-key words in the order the rounds of the given direction use them. Each
// round's 48-bit subkey is split into two words: the groups of S-boxes 1, 3, 5, 7 and those of
// 2, 4, 6, 8, one 6-bit group per byte, matching the byte positions F reads them from.
void MakeSchedule(uint32_t out[32], const uint8_t key[8], bool encrypt) {
  uint8_t pc1m[56];  // key bits after PC1; the parity bits are never selected
  uint8_t pcr[56];   // the two halves rotated for the current round
  uint8_t kn[48];    // the current round's subkey bits
  for (int j = 0; j < 56; ++j) {
    int bit = kPc1[j] - 1;
    pc1m[j] = (key[bit >> 3] >> (7 - (bit & 7))) & 1;
  }
  int rotation = 0;
  for (int round = 0; round < 16; ++round) {
    rotation += kShifts[round];
    for (int j = 0; j < 28; ++j) {
      pcr[j] = pc1m[(j + rotation) % 28];
      pcr[28 + j] = pc1m[28 + (j + rotation) % 28];
    }
    for (int j = 0; j < 48; ++j) kn[j] = pcr[kPc2[j] - 1];

    uint32_t words[2] = {0, 0};
    for (int box = 0; box < 8; ++box) {
      uint32_t group = 0;
      for (int j = 0; j < 6; ++j) group = (group << 1) | kn[6 * box + j];
      // Boxes 1, 3, 5, 7 go to bytes 3, 2, 1, 0 of the first word, 2, 4, 6, 8 likewise of the
      // second.
      words[box & 1] |= group << (8 * (3 - box / 2));
    }
    int slot = encrypt ? round : 15 - round;
    out[2 * slot] = words[0];
    out[2 * slot + 1] = words[1];
    SecureWipe(words, sizeof words);
  }
  SecureWipe(pc1m, sizeof pc1m);
  SecureWipe(pcr, sizeof pcr);
  SecureWipe(kn, sizeof kn);
}

inline void LoadBlock(uint32_t b[2], const uint8_t* p) {
  b[0] = LoadBe32(p);
  b[1] = LoadBe32(p + 4);
}

inline void StoreBlock(uint8_t* p, const uint32_t b[2]) {
  StoreBe32(p, b[0]);
  StoreBe32(p + 4, b[1]);
}

// CBC over whole blocks with `stages` schedules; the whiteners are zero for plain DES and
// triple DES.
int CbcProcess(const uint32_t* keys, int stages, bool encrypting, uint32_t chain[2],
               const uint32_t pre[2], const uint32_t post[2], uint8_t* out, const uint8_t* in,
               uint32_t len) {
  if (len % 8 != 0) return CryptoErrLength;
  uint32_t x[2];  // the input block
  uint32_t y[2];  // the block being worked on, then the output block
  for (uint32_t at = 0; at < len; at += 8) {
    LoadBlock(x, in + at);
    if (encrypting) {
      y[0] = x[0] ^ chain[0] ^ pre[0];
      y[1] = x[1] ^ chain[1] ^ pre[1];
      Cascade(y, keys, stages);
      y[0] ^= post[0];
      y[1] ^= post[1];
      chain[0] = y[0];
      chain[1] = y[1];
    } else {
      y[0] = x[0] ^ post[0];
      y[1] = x[1] ^ post[1];
      Cascade(y, keys, stages);
      y[0] ^= chain[0] ^ pre[0];
      y[1] ^= chain[1] ^ pre[1];
      // x was loaded before the output is stored, so out may equal in.
      chain[0] = x[0];
      chain[1] = x[1];
    }
    StoreBlock(out + at, y);
  }
  SecureWipe(x, sizeof x);
  SecureWipe(y, sizeof y);
  return CryptoOk;
}

constexpr uint32_t kNoWhitener[2] = {0, 0};

}  // namespace

void DesCbcStart(DesCbcContext* ctx, const uint8_t key[8], const uint8_t iv[8], int encrypt) {
  ctx->encrypting = encrypt;
  MakeSchedule(ctx->roundKeys, key, encrypt != 0);
  LoadBlock(ctx->chainValue, iv);
  LoadBlock(ctx->initialChainValue, iv);
}

void DesxCbcStart(DesxCbcContext* ctx, const uint8_t key[24], const uint8_t iv[8], int encrypt) {
  ctx->encrypting = encrypt;
  MakeSchedule(ctx->roundKeys, key, encrypt != 0);
  LoadBlock(ctx->preWhitener, key + 8);
  LoadBlock(ctx->postWhitener, key + 16);
  LoadBlock(ctx->chainValue, iv);
  LoadBlock(ctx->initialChainValue, iv);
}

void Des3CbcStart(Des3CbcContext* ctx, const uint8_t key[24], const uint8_t iv[8], int encrypt) {
  ctx->encrypting = encrypt;
  if (encrypt) {
    MakeSchedule(ctx->roundKeys[0], key, true);
    MakeSchedule(ctx->roundKeys[1], key + 8, false);
    MakeSchedule(ctx->roundKeys[2], key + 16, true);
  } else {
    MakeSchedule(ctx->roundKeys[0], key + 16, false);
    MakeSchedule(ctx->roundKeys[1], key + 8, true);
    MakeSchedule(ctx->roundKeys[2], key, false);
  }
  LoadBlock(ctx->chainValue, iv);
  LoadBlock(ctx->initialChainValue, iv);
}

int DesCbcProcess(DesCbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len) {
  return CbcProcess(ctx->roundKeys, 1, ctx->encrypting != 0, ctx->chainValue, kNoWhitener,
                    kNoWhitener, out, in, len);
}

int DesxCbcProcess(DesxCbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len) {
  return CbcProcess(ctx->roundKeys, 1, ctx->encrypting != 0, ctx->chainValue, ctx->preWhitener,
                    ctx->postWhitener, out, in, len);
}

int Des3CbcProcess(Des3CbcContext* ctx, uint8_t* out, const uint8_t* in, uint32_t len) {
  return CbcProcess(ctx->roundKeys[0], 3, ctx->encrypting != 0, ctx->chainValue, kNoWhitener,
                    kNoWhitener, out, in, len);
}

void DesCbcRewind(DesCbcContext* ctx) {
  ctx->chainValue[0] = ctx->initialChainValue[0];
  ctx->chainValue[1] = ctx->initialChainValue[1];
}

void DesxCbcRewind(DesxCbcContext* ctx) {
  ctx->chainValue[0] = ctx->initialChainValue[0];
  ctx->chainValue[1] = ctx->initialChainValue[1];
}

void Des3CbcRewind(Des3CbcContext* ctx) {
  ctx->chainValue[0] = ctx->initialChainValue[0];
  ctx->chainValue[1] = ctx->initialChainValue[1];
}
