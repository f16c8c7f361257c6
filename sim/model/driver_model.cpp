#include "sim/model/driver_model.h"

#include "crypto/byte_order.h"

namespace {

constexpr uint32_t RegisterWidth = 2;
// Does not compile unless the table has a read and a write of the registers' width.
static_assert(ControlRequestOfWidth(RegisterWidth, false)->width == RegisterWidth &&
                  ControlRequestOfWidth(RegisterWidth, true)->width == RegisterWidth,
              "the table reads and writes the registers' width");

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
  const int ok = AccessRegister(code, in, inLen, out, outCap, returned);
  if (write && ok) ++writesSucceeded_;
  if (ok && faults.replyStuck && code == IOCTL_PORT_READ_WORD && LoadLe32(in) == REG_STATUS_IN) {
    out[1] |= MAILBOX_FULL_BIT >> 8;
  }
  return ok;
}

int DriverModel::AccessRegister(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                                uint32_t outCap, uint32_t* returned) {
  // The card's registers are all 16 bits wide: only the word requests reach them.
  const DeviceRequest* request = FindControlRequest(code);
  if (request == nullptr || request->width != RegisterWidth ||
      !RequestShapeFits(*request, in, inLen, out, outCap)) {
    return 0;
  }
  const uint32_t port = LoadLe32(in);
  if (request->writes()) {
    if (port != REG_OUT_MAILBOX) return 0;
    return card_->WriteRegister(REG_OUT_MAILBOX, LoadLe16(in + 4)) ? 1 : 0;
  }
  if (!IsReadableRegister(port)) return 0;
  uint16_t value = 0;
  if (!card_->ReadRegister(static_cast<uint16_t>(port), &value)) return 0;
  StoreLe16(out, value);
  *returned = RegisterWidth;
  return 1;
}
