/*
 * Computes a 16-byte MD2 digest over data fed in pieces of any length. Bytes gather in the
 * context's buffer until 16 are there, and each full block then updates both the state and a
 * running checksum. Finishing pads the data, feeds the checksum in as one last block and copies
 * the state out. A context must be started before its first feed and again after finishing, which
 * wipes it.
 */
#include "crypto/md2.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

// The substitution table of RFC 1319, a permutation of 0..255 built from the digits of pi.
const uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,
    243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212,
    224, 22,  103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160,
    251, 245, 142, 187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137,
    11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151,
    3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184,
    56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100,
    113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246,
    28,  70,  97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249,
    206, 186, 197, 234, 38,  44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129,
    77,  82,  106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120,
    136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,  242, 239, 183, 14,
    102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,  80,  180, 143, 237, 31,
    26,  219, 153, 141, 51,  159, 17,  131, 20,
};

void Compress(uint8_t state[16], uint8_t checksum[16], const uint8_t block[16]) {
  uint8_t x[48];
  for (int i = 0; i < 16; ++i) {
    x[i] = state[i];
    x[16 + i] = block[i];
    x[32 + i] = static_cast<uint8_t>(state[i] ^ block[i]);
  }

  unsigned t = 0;
  for (unsigned pass = 0; pass < 18; ++pass) {
    // Each new byte picks the table entry for the next one, so a change spreads through the rest
    // of the pass and, by way of t, into the following pass.
    for (int k = 0; k < 48; ++k) t = x[k] ^= kPiSubst[t];
    t = (t + pass) & 0xff;
  }
  std::memcpy(state, x, 16);

  // Starting from the previous block's last checksum byte makes the checksum depend on block
  // order.
  uint8_t last = checksum[15];
  for (int i = 0; i < 16; ++i) last = checksum[i] ^= kPiSubst[block[i] ^ last];

  // The work block holds message bytes and intermediate state.
  SecureWipe(x, sizeof x);
}

}  // namespace

void Md2Start(Md2Context* ctx) {
  std::memset(ctx->state, 0, sizeof ctx->state);
  std::memset(ctx->checksum, 0, sizeof ctx->checksum);
  ctx->count = 0;
}

// With 5 bytes waiting and 30 fed, 11 complete the buffer, 16 are compressed straight from data
// and 3 stay waiting. As count is below 16, room is at least 1, so a zero len copies nothing.
void Md2Feed(Md2Context* ctx, const uint8_t* data, uint32_t len) {
  uint32_t index = ctx->count;
  uint32_t room = 16 - index;
  uint32_t i = 0;
  if (len >= room) {
    std::memcpy(ctx->buffer + index, data, room);
    Compress(ctx->state, ctx->checksum, ctx->buffer);
    for (i = room; len - i >= 16; i += 16) Compress(ctx->state, ctx->checksum, data + i);
    index = 0;
  }
  if (len > i) std::memcpy(ctx->buffer + index, data + i, len - i);
  ctx->count = index + (len - i);
}

void Md2Finish(uint8_t digest[16], Md2Context* ctx) {
  uint8_t padding[16];
  // Padding is added even on a block boundary: count 0 gives 16 bytes of value 16, count 13 gives
  // 3 bytes of value 3.
  uint32_t padLen = 16 - ctx->count;
  std::memset(padding, static_cast<int>(padLen), padLen);
  Md2Feed(ctx, padding, padLen);

  // Feeding the checksum updates it, so a copy goes in.
  uint8_t checksum[16];
  std::memcpy(checksum, ctx->checksum, 16);
  Md2Feed(ctx, checksum, 16);

  std::memcpy(digest, ctx->state, 16);
  SecureWipe(checksum, sizeof checksum);
  SecureWipe(ctx, sizeof *ctx);
}
