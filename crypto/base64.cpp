#include "crypto/base64.h"

#include "crypto/base64_simd.h"
#include "crypto/cpu_features.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each byte, or kNotAlphabet ('=' included: it is handled apart where it is
// allowed). Indexed by the byte as unsigned, so bytes above 0x7f land in the table.
constexpr uint8_t kNotAlphabet = 0xff;

struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotAlphabet;
    for (int i = 0; i < 64; ++i)
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

inline uint32_t Value(char c) { return kDecode.value[static_cast<uint8_t>(c)]; }

// The vector forms in `features`, widest first: each takes the bulk of what the wider ones leave.
// Room for every form; null after the last.
struct Base64Path {
  uint32_t (*encode[3])(char* text, const uint8_t* data, uint32_t limit, uint32_t readable);
  uint32_t (*decode[3])(uint8_t* data, const char* text, uint32_t limit);
};

Base64Path PickBase64Path(unsigned features) {
  Base64Path path = {};
  unsigned n = 0;
  if (features & CpuAvx512Vbmi) {
    path.encode[n] = Base64EncodeAvx512Vbmi, path.decode[n++] = Base64DecodeAvx512Vbmi;
  }
  if (features & CpuAvx2) path.encode[n] = Base64EncodeAvx2, path.decode[n++] = Base64DecodeAvx2;
  if (features & CpuSsse3) path.encode[n] = Base64EncodeSsse3, path.decode[n++] = Base64DecodeSsse3;
  return path;
}

int Encode(const Base64Path& path, char* text, int* textLen, const uint8_t* data,
           uint32_t dataLen) {
  if (dataLen == 0) {
    *textLen = 0;
    return 0;
  }
  // All groups but the last are full; the last holds 1 to 3 bytes.
  uint32_t full = (dataLen - 1) / 3;
  // The vector forms take the bulk of the full groups.
  uint32_t done = 0;
  for (auto* encode : path.encode) {
    if (encode == nullptr) break;
    done += encode(text + done / 3 * 4, data + done, 3 * full - done, dataLen - done);
  }

  char* t = text + done / 3 * 4;
  data += done;
  for (uint32_t g = done / 3; g < full; ++g, data += 3, t += 4) {
    uint32_t v =
        (static_cast<uint32_t>(data[0]) << 16) | (static_cast<uint32_t>(data[1]) << 8) | data[2];
    t[0] = kAlphabet[v >> 18];
    t[1] = kAlphabet[(v >> 12) & 63];
    t[2] = kAlphabet[(v >> 6) & 63];
    t[3] = kAlphabet[v & 63];
  }
  uint32_t rest = dataLen - 3 * full;
  uint32_t v = static_cast<uint32_t>(data[0]) << 16;
  if (rest > 1) v |= static_cast<uint32_t>(data[1]) << 8;
  if (rest > 2) v |= data[2];
  t[0] = kAlphabet[v >> 18];
  t[1] = kAlphabet[(v >> 12) & 63];
  t[2] = rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  t[3] = rest > 2 ? kAlphabet[v & 63] : '=';
  *textLen = static_cast<int>(4 * (full + 1));
  return 0;
}

int Decode(const Base64Path& path, uint8_t* data, int* dataLen, const char* text,
           uint32_t textLen) {
  if (textLen % 4 != 0) return Base64ErrText;
  if (textLen == 0) {
    *dataLen = 0;
    return 0;
  }
  uint32_t groups = textLen / 4;
  // The vector forms take the bulk of the groups before the last, up to the first step with a
  // character outside the alphabet; the loop below finds and refuses it as it would anyway.
  uint32_t done = 0;
  for (auto* decode : path.decode) {
    if (decode == nullptr) break;
    done += decode(data + done / 4 * 3, text + done, 4 * (groups - 1) - done);
  }
  uint8_t* d = data + done / 4 * 3;
  text += done;
  for (uint32_t g = done / 4; g + 1 < groups; ++g, text += 4, d += 3) {
    uint32_t a = Value(text[0]), b = Value(text[1]), c = Value(text[2]), e = Value(text[3]);
    // kNotAlphabet has bits above the low six, so one test covers all four characters.
    if ((a | b | c | e) > 63) return Base64ErrText;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | e;
    d[0] = static_cast<uint8_t>(v >> 16);
    d[1] = static_cast<uint8_t>(v >> 8);
    d[2] = static_cast<uint8_t>(v);
  }
  // Last group: two alphabet characters, then alphabet or '=' in each of the other two. A '='
  // in third place ends the group whatever the fourth character is.
  uint32_t a = Value(text[0]), b = Value(text[1]);
  if ((a | b) > 63) return Base64ErrText;
  uint32_t c = Value(text[2]), e = Value(text[3]);
  if (c > 63 && text[2] != '=') return Base64ErrText;
  if (e > 63 && text[3] != '=') return Base64ErrText;
  int last;
  if (text[2] == '=') {
    last = 1;
    c = e = 0;
  } else if (text[3] == '=') {
    last = 2;
    e = 0;
  } else {
    last = 3;
  }
  uint32_t v = (a << 18) | (b << 12) | (c << 6) | e;
  d[0] = static_cast<uint8_t>(v >> 16);
  if (last > 1) d[1] = static_cast<uint8_t>(v >> 8);
  if (last > 2) d[2] = static_cast<uint8_t>(v);
  *dataLen = static_cast<int>(3 * (groups - 1) + last);
  return 0;
}

}  // namespace

int Base64EncodeUsing(unsigned features, char* text, int* textLen, const uint8_t* data,
                      uint32_t dataLen) {
  return Encode(PickBase64Path(features & CpuFeaturesSupported()), text, textLen, data, dataLen);
}

int Base64Encode(char* text, int* textLen, const uint8_t* data, uint32_t dataLen) {
  return Encode(VectorPath<Base64Path, PickBase64Path>(), text, textLen, data, dataLen);
}

int Base64DecodeUsing(unsigned features, uint8_t* data, int* dataLen, const char* text,
                      uint32_t textLen) {
  return Decode(PickBase64Path(features & CpuFeaturesSupported()), data, dataLen, text, textLen);
}

int Base64Decode(uint8_t* data, int* dataLen, const char* text, uint32_t textLen) {
  return Decode(VectorPath<Base64Path, PickBase64Path>(), data, dataLen, text, textLen);
}
