// The driver service's answer to each request of the request table (platform/port_requests.h),
// on a backend that records what reaches it: a request of exactly its row's shape reaches the
// part of the backend its row names, any other shape and any unknown code is refused before the
// backend sees it, and the service's own requests never reach the backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/byte_order.h"
#include "platform/port_requests.h"
#include "platform/posix/device_wire.h"
#include "service/backend.h"
#include "service/request_reader.h"

namespace {

// Accepts everything and says what reached it.
class RecordingBackend : public ServiceBackend {
 public:
  int Control(uint32_t code, const uint8_t*, uint32_t, uint8_t* out, uint32_t outCap,
              uint32_t* returned) override {
    calls.push_back("Control " + Hex(code));
    std::memset(out, 0x5A, outCap);
    *returned = outCap;
    return 1;
  }
  uint8_t PortIn(uint16_t port) override {
    calls.push_back("PortIn " + Hex(port));
    return 0x5A;
  }
  bool PortOut(uint16_t port, uint8_t value) override {
    calls.push_back("PortOut " + Hex(port) + " " + Hex(value));
    return true;
  }
  KvtBackendReport Report() const override {
    calls.push_back("Report");
    return KvtBackendReport{};
  }

  static std::string Hex(uint32_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
  }

  mutable std::vector<std::string> calls;
};

struct Answer {
  uint32_t ok;
  uint32_t count;
};

// Frames one request (`port` and the value 0x37 in the input where it has room for them) and has
// the service answer it on `backend`.
Answer Ask(RecordingBackend* backend, uint32_t code, uint32_t inLen, uint32_t outCap,
           uint32_t port = 0x240) {
  std::vector<uint8_t> frame(KvtWireRequestSize(inLen), 0);
  StoreLe32(frame.data(), code);
  StoreLe32(frame.data() + KvtWireNumberSize, inLen);
  if (inLen >= KvtWireNumberSize) StoreLe32(frame.data() + KvtWireRequestHeadSize, port);
  if (inLen > KvtWireNumberSize) frame[KvtWireRequestHeadSize + KvtWireNumberSize] = 0x37;
  StoreLe32(frame.data() + KvtWireRequestHeadSize + inLen, outCap);
  RequestReader reader;
  size_t at = 0;
  while (reader.state() == RequestReader::State::NeedMore && at < frame.size()) {
    const size_t n = reader.Wanted();
    std::memcpy(reader.Space(), frame.data() + at, n);
    reader.Took(n);
    at += n;
  }
  EXPECT_EQ(reader.state(), RequestReader::State::Ready);
  uint8_t response[MaxResponse];
  const size_t length = AnswerRequest(backend, reader, response);
  const Answer answer{LoadLe32(response), LoadLe32(response + KvtWireNumberSize)};
  EXPECT_EQ(length, KvtWireAnswerHeadSize + answer.count);
  return answer;
}

// What a request of its row's exact shape makes reach the backend; empty for a request the
// service answers itself.
std::string Reaches(const DeviceRequest& request) {
  switch (request.answerer) {
    case KVT_BY_DRIVER:
      return "Control " + RecordingBackend::Hex(request.code);
    case KVT_BY_BACKEND:
      if (request.code == KvtWirePortIn) return "PortIn 240";
      if (request.code == KvtWirePortOut) return "PortOut 240 37";
      if (request.code == KvtWireBackendReport) return "Report";
      ADD_FAILURE() << "no part of the backend named for " << RecordingBackend::Hex(request.code);
      return "";
    default:
      return "";
  }
}

TEST(ServiceAnswer, EachRequestOfItsShapeReachesThePartOfTheBackendItsRowNames) {
  for (const DeviceRequest& request : DeviceRequestTable) {
    SCOPED_TRACE("code " + RecordingBackend::Hex(request.code));
    RecordingBackend backend;
    const Answer answer = Ask(&backend, request.code, request.inLen, request.outLen);
    const std::string reached = Reaches(request);
    if (reached.empty()) {
      EXPECT_EQ(answer.ok, 0u) << "the service's own requests are not the backend's";
      EXPECT_TRUE(backend.calls.empty());
      continue;
    }
    EXPECT_EQ(answer.ok, 1u);
    EXPECT_EQ(answer.count, request.outLen);
    EXPECT_EQ(backend.calls, std::vector<std::string>{reached});
  }
}

TEST(ServiceAnswer, OtherShapesAndUnknownCodesAreRefusedBeforeTheBackend) {
  struct Shape {
    const char* what;
    uint32_t code;
    uint32_t inLen;
    uint32_t outCap;
  };
  std::vector<Shape> shapes = {{"code 0", 0, 4, 4},
                               {"a function past the driver's", 0x9C406410, 4, 4},
                               {"a code of the service's that is none", KvtWirePortIn + 2, 4, 4},
                               {"every bit", 0xFFFFFFFF, 0, 0}};
  for (const DeviceRequest& request : DeviceRequestTable) {
    if (request.answerer == KVT_BY_SERVICE) continue;
    shapes.push_back({"one input byte more", request.code, request.inLen + 1, request.outLen});
    if (request.inLen > 0) {
      shapes.push_back({"one input byte less", request.code, request.inLen - 1, request.outLen});
    }
    if (request.outLen > 0) {
      shapes.push_back({"one output byte less", request.code, request.inLen, request.outLen - 1});
    }
  }
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.what) + ", code " + RecordingBackend::Hex(shape.code));
    RecordingBackend backend;
    const Answer answer = Ask(&backend, shape.code, shape.inLen, shape.outCap);
    EXPECT_EQ(answer.ok, 0u);
    EXPECT_EQ(answer.count, 0u);
    EXPECT_TRUE(backend.calls.empty());
  }
}

// A port request naming a port beyond 16 bits names no port.
TEST(ServiceAnswer, PortRequestsBeyondSixteenBitsAreRefused) {
  for (uint32_t code : {KvtWirePortIn, KvtWirePortOut}) {
    SCOPED_TRACE("code " + RecordingBackend::Hex(code));
    const DeviceRequest& request = *FindDeviceRequest(code);
    for (uint32_t port : {0x10000u, 0x10240u, 0xFFFFFFFFu}) {
      RecordingBackend backend;
      const Answer answer = Ask(&backend, code, request.inLen, request.outLen, port);
      EXPECT_EQ(answer.ok, 0u) << port;
      EXPECT_TRUE(backend.calls.empty());
    }
  }
}

}  // namespace
