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

namespace {

// A request of the service's own that its backend answers, whose sizes the caller has checked
// against the table: 1 with `*returned` output bytes, 0 when refused.
int AnswerBackendRequest(ServiceBackend* backend, uint32_t code, const uint8_t* in, uint8_t* out,
                         uint32_t* returned) {
  switch (code) {
    case KvtWirePortIn:
    case KvtWirePortOut: {
      // A port beyond 16 bits names no port.
      const uint32_t port = LoadLe32(in);
      if (port > 0xFFFF) return 0;
      if (code == KvtWirePortOut) {
        return backend->PortOut(static_cast<uint16_t>(port), in[KvtWireNumberSize]) ? 1 : 0;
      }
      out[0] = backend->PortIn(static_cast<uint16_t>(port));
      *returned = 1;
      return 1;
    }
    case KvtWireBackendReport:
      StoreBackendReport(backend->Report(), out);
      *returned = KvtBackendReportSize;
      return 1;
    default:
      return 0;
  }
}

}  // namespace

size_t AnswerRequest(ServiceBackend* backend, const RequestReader& reader, uint8_t* response) {
  const uint32_t code = reader.code();
  const uint32_t inLen = reader.inputLength();
  const uint32_t outCap = reader.outputRoom();
  const uint8_t* in = reader.input();
  uint8_t out[ControlRequestMaxBytes] = {};
  uint32_t returned = 0;
  int ok = 0;
  // Unknown codes, and the service's own requests that reach no backend, are refused here.
  const DeviceRequest* request = FindDeviceRequest(code);
  if (request == nullptr || !RequestShapeFits(*request, in, inLen, out, outCap)) {
    ok = 0;
  } else if (request->answerer == KVT_BY_DRIVER) {
    ok = backend->Control(code, in, inLen, out, outCap, &returned);
  } else if (request->answerer == KVT_BY_BACKEND) {
    ok = AnswerBackendRequest(backend, code, in, out, &returned);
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
