#include "sim/model/driver_model.h"

#include "crypto/byte_order.h"

namespace {

bool IsReadableRegister(uint32_t port) {
  return port == REG_OUT_MAILBOX || port == REG_IN_MAILBOX || port == REG_STATUS_OUT ||
         port == REG_STATUS_IN;
}

}  // namespace

bool IsPortWriteCode(uint32_t code) {
  return code == IOCTL_PORT_WRITE_BYTE || code == IOCTL_PORT_WRITE_WORD ||
         code == IOCTL_PORT_WRITE_DWORD;
}

int DriverModel::Control(uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                         uint32_t outCap, uint32_t* returned) {
  uint32_t count = 0;
  if (returned == nullptr) returned = &count;
  *returned = 0;
  if (in == nullptr) return 0;
  if (code == IOCTL_PORT_READ_WORD) {
    if (inLen != 4 || out == nullptr || outCap < 2) return 0;
    uint32_t port = LoadLe32(in);
    if (!IsReadableRegister(port)) return 0;
    uint16_t value = 0;
    if (!card_->ReadRegister(static_cast<uint16_t>(port), &value)) return 0;
    StoreLe16(out, value);
    *returned = 2;
    return 1;
  }
  if (code == IOCTL_PORT_WRITE_WORD) {
    if (inLen != 6) return 0;
    uint32_t port = LoadLe32(in);
    if (port != REG_OUT_MAILBOX) return 0;
    return card_->WriteRegister(REG_OUT_MAILBOX, LoadLe16(in + 4)) ? 1 : 0;
  }
  return 0;
}
