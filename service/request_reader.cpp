#include "service/request_reader.h"

#include <cstring>

#include "crypto/byte_order.h"
#include "platform/posix/device_wire.h"

size_t RequestReader::Wanted() const {
  if (state_ != State::NeedMore) return 0;
  if (have_ < HeaderSize) return HeaderSize - have_;
  return KvtWireRequestSize(inputLength()) - have_;
}

RequestReader::State RequestReader::Took(size_t n) {
  if (state_ != State::NeedMore || n > Wanted()) {
    state_ = State::Malformed;
    return state_;
  }
  have_ += n;
  if (have_ < HeaderSize) return state_;
  if (inputLength() > ControlRequestMaxBytes) {
    state_ = State::Malformed;
  } else if (have_ == KvtWireRequestSize(inputLength())) {
    state_ = outputRoom() > ControlRequestMaxBytes ? State::Malformed : State::Ready;
  }
  return state_;
}

uint32_t RequestReader::code() const { return LoadLe32(buffer_); }

uint32_t RequestReader::inputLength() const { return LoadLe32(buffer_ + KvtWireNumberSize); }

uint32_t RequestReader::outputRoom() const {
  return LoadLe32(buffer_ + HeaderSize + inputLength());
}

void RequestReader::Next() {
  have_ = 0;
  state_ = State::NeedMore;
}

size_t AnswerRequest(ServiceBackend* backend, const RequestReader& reader, uint8_t* response) {
  const uint32_t code = reader.code();
  const uint32_t inLen = reader.inputLength();
  const uint32_t outCap = reader.outputRoom();
  const uint8_t* in = reader.input();
  uint8_t out[ControlRequestMaxBytes] = {};
  uint32_t returned = 0;
  int ok = 0;
  if (code == KvtWirePortIn || code == KvtWirePortOut) {
    // The wire's own port requests; a port beyond 16 bits names no port.
    const bool read = code == KvtWirePortIn;
    const uint32_t port = inLen >= KvtWireNumberSize ? LoadLe32(in) : 0x10000;
    if (port <= 0xFFFF && inLen == (read ? KvtWirePortInInputSize : KvtWirePortOutInputSize) &&
        (!read || outCap >= 1)) {
      if (read) {
        out[0] = backend->PortIn(static_cast<uint16_t>(port));
        returned = 1;
        ok = 1;
      } else {
        ok = backend->PortOut(static_cast<uint16_t>(port), in[KvtWireNumberSize]) ? 1 : 0;
      }
    }
  } else if (code == KvtWireBackendReport) {
    if (inLen == 0 && outCap >= KvtBackendReportSize) {
      StoreBackendReport(backend->Report(), out);
      returned = KvtBackendReportSize;
      ok = 1;
    }
  } else {
    ok = backend->Control(code, in, inLen, out, outCap, &returned);
  }
  if (!ok || returned > outCap) returned = 0;
  return WriteAnswer(response, ok != 0, out, returned);
}

size_t WriteAnswer(uint8_t* response, bool ok, const uint8_t* out, uint32_t count) {
  StoreLe32(response, ok ? 1 : 0);
  StoreLe32(response + KvtWireNumberSize, count);
  if (count > 0) std::memcpy(response + KvtWireAnswerHeadSize, out, count);
  return KvtWireAnswerHeadSize + count;
}
