#include "tools/terminal_text.h"

bool IsTerminalText(const uint8_t* data, size_t len, bool cutEnd) {
  size_t i = 0;
  while (i < len) {
    const uint8_t c = data[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t more;
    uint32_t code;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1;
      code = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2;
      code = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3;
      code = c & 0x07u;
    } else {
      return false;  // a continuation byte first, an overlong lead (0xc0, 0xc1) or beyond 0xf4
    }
    size_t have = 0;
    for (; have < more && i + 1 + have < len; ++have) {
      const uint8_t next = data[i + 1 + have];
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    if (have < more) {
      // Cut by the end: whether it could still be valid is left to what follows.
      return cutEnd;
    }
    const uint32_t smallest = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    if (code >= 0x80 && code <= 0x9f) return false;  // C1 controls
    i += 1 + more;
  }
  return true;
}
