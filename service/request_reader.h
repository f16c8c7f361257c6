// The driver service's side of the wire (platform/posix/device_wire.h): a reader that frames one
// client's byte stream into requests, and the answer to a framed request from the service's
// backend.
// It owns no socket, so the service feeds it what recv() gives and a fuzz target what it likes.
//
// Invariants: the reader never asks for bytes beyond the end of the current request, so one
// request is answered before the next is looked at, and its buffer has a fixed size that no
// input can exceed. A request beyond the wire bounds is malformed and ends the stream.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/port_requests.h"
#include "platform/posix/device_wire.h"
#include "service/backend.h"

class RequestReader {
 public:
  enum class State { NeedMore, Ready, Malformed };

  // Where the next bytes go, and how many may go there (at least 1 while NeedMore).
  uint8_t* Space() { return buffer_ + have_; }
  size_t Wanted() const;

  // Records that `n` (at most Wanted()) bytes were placed at Space().
  State Took(size_t n);
  State state() const { return state_; }

  // The request, while Ready.
  uint32_t code() const;
  const uint8_t* input() const { return buffer_ + HeaderSize; }
  uint32_t inputLength() const;
  uint32_t outputRoom() const;

  // Forgets the answered request and waits for the next.
  void Next();

  static constexpr size_t HeaderSize = KvtWireRequestHeadSize;  // code, inLen
  static constexpr size_t MaxRequest = KvtWireRequestMaxSize;

 private:
  uint8_t buffer_[MaxRequest] = {};
  size_t have_ = 0;
  State state_ = State::NeedMore;
};

// Carries out the Ready request of `reader` on `backend` (a control request, or one of the wire's
// own port and report requests) and writes the answer (ok, outCount, output) to `response`; returns
// its length, at most MaxResponse.
constexpr size_t MaxResponse = KvtWireAnswerMaxSize;
size_t AnswerRequest(ServiceBackend* backend, const RequestReader& reader, uint8_t* response);

// Writes an answer (ok, `count`, `count` bytes of `out`) to `response`; returns its length.
// `count` is at most ControlRequestMaxBytes.
size_t WriteAnswer(uint8_t* response, bool ok, const uint8_t* out, uint32_t count);
