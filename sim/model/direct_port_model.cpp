#include "sim/model/direct_port_model.h"

bool DirectPortModel::Line() const {
  if (card_->faults.lineStuckHigh) return true;
  if (card_->faults.lineStuckLow) return false;
  return line_;
}

uint8_t DirectPortModel::In(uint16_t port) {
  if (base_ == 0 || port != base_) return 0xFF;
  ++reads_;
  uint8_t value = Line() ? DIRECT_LINE : 0;
  if (sending_) value |= shown_;
  return value;
}

bool DirectPortModel::Out(uint16_t port, uint8_t value) {
  if (base_ == 0 || port != base_) return true;
#ifndef KVT_KERNEL
  if (keepLog) written_.push_back(value);
#endif
  if (value == DIRECT_RESET) {
    Reset();
    return true;
  }
  if (sending_) {
    const bool ack = (value & DIRECT_ACK) != 0;
    if (ack && line_ && !ackUp_) {
      ackUp_ = true;
      line_ = false;
      ++sentNibbles_;
    } else if (!ack && ackUp_) {
      ackUp_ = false;
      if (sentNibbles_ == 2) {
        sending_ = false;
        PresentNext();
      } else {
        shown_ = static_cast<uint8_t>(current_ >> 4);
        line_ = true;
      }
    }
    return true;
  }
  const bool strobe = (value & DIRECT_STROBE) != 0;
  if (strobe && !line_) {
    const uint8_t nibble = value & DIRECT_NIBBLE_MASK;
    if (nibbles_ == 0) {
      low_ = nibble;
    } else {
      current_ = static_cast<uint8_t>(low_ | nibble << 4);
    }
    ++nibbles_;
    line_ = true;
  } else if (!strobe && line_) {
    line_ = false;
    if (nibbles_ == 2) {
      nibbles_ = 0;
      const bool stored = TakeByte(current_);
      PresentNext();
      return stored;
    }
  }
  return true;
}

void DirectPortModel::QueueSend(uint8_t byte) {
  if (outgoing_.size() == SendLimit) outgoing_.pop_front();
  outgoing_.push_back(byte);
  if (!sending_ && nibbles_ == 0 && !line_) PresentNext();
}

#ifndef KVT_KERNEL
void DirectPortModel::ClearLog() {
  received_.clear();
  written_.clear();
  reads_ = 0;
}
#endif

void DirectPortModel::Reset() {
  line_ = false;
  nibbles_ = 0;
  sending_ = false;
  ackUp_ = false;
  commandBytes_ = 0;
  outgoing_.clear();
}

void DirectPortModel::PresentNext() {
  if (outgoing_.empty()) return;
  current_ = outgoing_.front();
  outgoing_.pop_front();
  sending_ = true;
  sentNibbles_ = 0;
  shown_ = current_ & DIRECT_NIBBLE_MASK;
  line_ = true;
}

bool DirectPortModel::TakeByte(uint8_t byte) {
#ifndef KVT_KERNEL
  if (keepLog) received_.push_back(byte);
#endif
  switch (commandBytes_) {
    case 0:
      // Anything but the write command is not a command of this card: ignored.
      if (byte == CMD_DIRECT_WRITE) commandBytes_ = 1;
      return true;
    case 1:
      address_ = byte;
      commandBytes_ = 2;
      return true;
    case 2:
      address_ = static_cast<uint16_t>(address_ | byte << 8);
      commandBytes_ = 3;
      return true;
    default:
      commandBytes_ = 0;
      if (address_ >= CardMemorySize) return true;  // no such byte: ignored
      const uint8_t stored = static_cast<int>(address_) == card_->faults.corruptAddress
                                 ? static_cast<uint8_t>(byte ^ 1)
                                 : byte;
      return card_->Store(address_, stored);
  }
}
