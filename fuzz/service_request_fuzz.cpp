// The driver service's request reader and its answers on arbitrary byte streams, fed in pieces of
// arbitrary size as recv() would hand them over: nothing may crash, read or write outside the
// reader's fixed buffer, or answer beyond what the request allowed.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/emulated.h"
#include "service/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the card's latency, the second the largest piece one recv() hands over.
  CardModel card(data[0] % 4);
  DriverModel driver(&card);
  EmulatedBackend backend(&card, &driver);
  const size_t piece = 1 + data[1] % 32;
  data += 2;
  size -= 2;

  RequestReader reader;
  size_t at = 0;
  while (at < size) {
    const size_t wanted = reader.Wanted();
    if (wanted == 0 || wanted > RequestReader::MaxRequest) std::abort();
    size_t n = size - at;
    if (n > wanted) n = wanted;
    if (n > piece) n = piece;
    std::memcpy(reader.Space(), data + at, n);
    at += n;
    RequestReader::State state = reader.Took(n);
    if (state == RequestReader::State::Malformed) {
      // Only a request beyond the wire bounds ends the stream.
      if (reader.inputLength() <= ControlRequestMaxBytes &&
          reader.outputRoom() <= ControlRequestMaxBytes) {
        std::abort();
      }
      return 0;
    }
    if (state != RequestReader::State::Ready) continue;
    if (reader.inputLength() > ControlRequestMaxBytes ||
        reader.outputRoom() > ControlRequestMaxBytes) {
      std::abort();
    }
    uint8_t response[MaxResponse + 1];
    response[MaxResponse] = 0xA5;
    const size_t length = AnswerRequest(&backend, reader, response);
    uint32_t ok = response[0] | response[1] << 8 | response[2] << 16 |
                  static_cast<uint32_t>(response[3]) << 24;
    uint32_t count = response[4] | response[5] << 8 | response[6] << 16 |
                     static_cast<uint32_t>(response[7]) << 24;
    if (length > MaxResponse || response[MaxResponse] != 0xA5 || ok > 1 ||
        count > reader.outputRoom() || length != 8 + count || (ok == 0 && count != 0)) {
      std::abort();
    }
    reader.Next();
  }
  return 0;
}
