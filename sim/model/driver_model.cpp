#include "sim/model/driver_model.h"

#include "crypto/byte_order.h"

namespace {

bool IsReadableRegister(uint32_t port) {
  return port == REG_OUT_MAILBOX || port == REG_IN_MAILBOX || port == REG_STATUS_OUT ||
         port == REG_STATUS_IN;
}

}  // namespace

int DriverModel::Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t outCap, uint32_t* returned) {
  uint32_t count = 0;
  if (returned == nullptr) returned = &count;
  *returned = 0;
  const CardFaults& faults = card_->faults;
  const bool write = IsPortWriteCode(code);
  if (write && faults.refuseWrites) return 0;
  if (write && faults.failWriteAfter >= 0 &&
      writesSucceeded_ >= static_cast<uint64_t>(faults.failWriteAfter)) {
    return 0;
  }
  if (!write && faults.failReads) return 0;
  const int ok = Carry(code, in, inLen, out, outCap, returned);
  if (write && ok) ++writesSucceeded_;
  if (ok && faults.replyStuck && code == IOCTL_PORT_READ_WORD && LoadLe32(in) == REG_STATUS_IN) {
    out[1] |= MAILBOX_FULL_BIT >> 8;
  }
  return ok;
}

int DriverModel::Carry(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t outCap, uint32_t* returned) {
  if (in == nullptr) return 0;
  // The sizes of the request table; the card's registers are all 16 bits wide.
  constexpr ControlRequest ReadWord = *FindControlRequest(IOCTL_PORT_READ_WORD);
  constexpr ControlRequest WriteWord = *FindControlRequest(IOCTL_PORT_WRITE_WORD);
  static_assert(ReadWord.outLen == 2 && WriteWord.inLen == 4 + 2, "word requests carry 16 bits");
  if (code == IOCTL_PORT_READ_WORD) {
    if (inLen != ReadWord.inLen || out == nullptr || outCap < ReadWord.outLen) return 0;
    uint32_t port = LoadLe32(in);
    if (!IsReadableRegister(port)) return 0;
    uint16_t value = 0;
    if (!card_->ReadRegister(static_cast<uint16_t>(port), &value)) return 0;
    StoreLe16(out, value);
    *returned = ReadWord.outLen;
    return 1;
  }
  if (code == IOCTL_PORT_WRITE_WORD) {
    if (inLen != WriteWord.inLen) return 0;
    uint32_t port = LoadLe32(in);
    if (port != REG_OUT_MAILBOX) return 0;
    return card_->WriteRegister(REG_OUT_MAILBOX, LoadLe16(in + 4)) ? 1 : 0;
  }
  return 0;
}
