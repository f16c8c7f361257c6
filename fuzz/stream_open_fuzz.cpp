// Opens arbitrary pieces, text and raw, on a simulated card: nothing may crash, leak, touch
// memory outside the buffers, return a code the operations do not have, or hand out more bytes
// than its piece held.
//
// Input: one byte of mode (bit 0: text form), then pieces, each a 2-byte little-endian length
// (cut to what is left) and its bytes. The first piece goes to the first-piece call, the last to
// the last-piece call, the others to the next-piece call; a refused call does not end the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cardapi/stream.h"
#include "fuzz/fuzz_card.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("stream-open-fuzz");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCard* card = new FuzzCard;
  if (size == 0) return 0;
  const bool text = (data[0] & 1) != 0;
  ++data;
  --size;
  std::vector<std::pair<const uint8_t*, int32_t>> pieces;
  while (size > 0 && pieces.size() < 64) {
    size_t len = size >= 2 ? (data[0] | (data[1] << 8)) : 0;
    size_t head = size >= 2 ? 2 : size;
    data += head;
    size -= head;
    if (len > size) len = size;
    pieces.push_back({data, static_cast<int32_t>(len)});
    data += len;
    size -= len;
  }
  if (pieces.empty()) pieces.push_back({data, 0});

  std::vector<uint8_t> plain(StreamWorkBufferSize);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const uint8_t* in = pieces[i].first;
    const int32_t len = pieces[i].second;
    const char* chars = reinterpret_cast<const char*>(in);
    int32_t plainLen = -1, tokenLen = -1;
    uint8_t token[MessageTokenSize];
    const bool first = i == 0, last = i + 1 == pieces.size() && i > 0;
    int32_t rc;
    if (first) {
      rc =
          text
              ? OpenFirstPiece(card->handle, chars, len, plain.data(), &plainLen, token, &tokenLen)
              : OpenFirstPieceRaw(card->handle, in, len, plain.data(), &plainLen, token, &tokenLen);
    } else if (last) {
      rc = text ? OpenLastPiece(card->handle, chars, len, plain.data(), &plainLen)
                : OpenLastPieceRaw(card->handle, in, len, plain.data(), &plainLen);
    } else {
      rc = text ? OpenNextPiece(card->handle, chars, len, plain.data(), &plainLen)
                : OpenNextPieceRaw(card->handle, in, len, plain.data(), &plainLen);
    }
    const bool known = rc == 0 || rc == 7 || rc == 12 || (text && rc == 11) || (last && rc == 13);
    if (!known) std::abort();
    if (rc != 0) {
      if (plainLen != -1 || tokenLen != -1) std::abort();  // refusals write nothing
      continue;
    }
    const int32_t most = text ? len / 4 * 3 : len;
    if (plainLen < 0 || plainLen > most) std::abort();
    if (first && (tokenLen != MessageTokenSize || plainLen > most - MessageTokenSize)) std::abort();
  }
  return 0;
}
