// Finding the card on the PCI bus through sysfs: the device with the card's vendor and device
// (or the one the user names), the I/O BAR that holds its registers, and that BAR's resource
// file, through which the service reaches the registers without ioperm.
#pragma once
#include <cstdint>
#include <string>

#include "cardapi/card_protocol.h"

// Where the devices are listed, one directory (or link to one) per device named by its
// address, each with `vendor`, `device`, `resource` and `resourceN` files.
constexpr const char* PciDevicesDirectory = "/sys/bus/pci/devices";

// The card's registers are in BAR 0, its operation registers, which must reach past the highest
// register the card layer uses.
constexpr int CardRegisterBar = 0;
constexpr uint32_t CardRegisterSpan = REG_STATUS_IN + 2;

struct PciCard {
  std::string address;       // DOMAIN:BUS:DEV.FN, as sysfs names it
  std::string resourcePath;  // the BAR's resource file
  uint16_t domain = 0;
  uint8_t bus = 0;
  uint8_t devFn = 0;  // device << 3 | function
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t ioBase = 0;    // the BAR's first processor port
  uint32_t ioLength = 0;  // its ports
  int fd = -1;            // the resource file, open for reading and writing; the caller's
};

// Parses DOMAIN:BUS:DEV.FN (hexadecimal, as lspci -D writes it) or BUS:DEV.FN (domain 0) into the
// form sysfs names the device by. False for anything else.
bool ParsePciAddress(const std::string& text, std::string* address);

// Finds the card under `devices`: with `address` empty, the one device there with the card's
// vendor and device; else the device at `address` (normal form, ParsePciAddress), whatever its
// identity. Opens the resource file of its register BAR. False with the reason in `*why`: no
// card, more than one, no such device, a BAR that is memory, unassigned or too short, I/O
// decoding switched off, or a resource file that cannot be opened.
bool FindPciCard(const std::string& devices, const std::string& address, PciCard* card,
                 std::string* why);
