#include "service/pci_card.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Resource flags of the kernel's `resource` lines.
constexpr uint64_t ResourceIo = 0x100;
constexpr uint64_t ResourceMem = 0x200;
// Bit 0 of the command register in configuration space: the device decodes its I/O BARs.
constexpr uint32_t CommandRegisterOffset = 4;
constexpr uint16_t CommandIoSpace = 0x0001;

std::string Hex(uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*" PRIx64, digits, value);
  return text;
}

// A small text file whole; false with errno set.
bool ReadText(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  text->assign(buffer, have);
  return true;
}

// A sysfs number file such as `vendor` ("0x10e8\n"); false when unreadable or not a number.
bool ReadId(const std::string& path, uint16_t* id) {
  std::string text;
  if (!ReadText(path, &text)) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text.c_str(), &end, 16);
  if (errno != 0 || end == text.c_str() || value > 0xFFFF) return false;
  while (*end == '\n' || *end == ' ') ++end;
  if (*end != '\0') return false;
  *id = static_cast<uint16_t>(value);
  return true;
}

bool IsCard(const std::string& dir) {
  uint16_t vendor = 0, device = 0;
  return ReadId(dir + "/vendor", &vendor) && ReadId(dir + "/device", &device) &&
         vendor == CardPciVendor && device == CardPciDevice;
}

// One hexadecimal field of exactly `digits` digits at `*p`, advancing past it.
bool HexField(const char** p, int digits, unsigned* value) {
  unsigned v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = (*p)[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *p += digits;
  *value = v;
  return true;
}

bool SplitAddress(const std::string& text, unsigned* domain, unsigned* bus, unsigned* dev,
                  unsigned* fn) {
  const char* p = text.c_str();
  *domain = 0;
  // DOMAIN: is there when the text has two colons.
  if (std::count(text.begin(), text.end(), ':') == 2) {
    if (!HexField(&p, 4, domain) || *p++ != ':') return false;
  }
  if (!HexField(&p, 2, bus) || *p++ != ':' || !HexField(&p, 2, dev) || *p++ != '.' ||
      !HexField(&p, 1, fn) || *p != '\0') {
    return false;
  }
  return *dev < 32 && *fn < 8;
}

}  // namespace

bool ParsePciAddress(const std::string& text, std::string* address) {
  unsigned domain, bus, dev, fn;
  if (!SplitAddress(text, &domain, &bus, &dev, &fn)) return false;
  char normal[16];
  std::snprintf(normal, sizeof normal, "%04x:%02x:%02x.%x", domain, bus, dev, fn);
  *address = normal;
  return true;
}

bool FindPciCard(const std::string& devices, const std::string& address, PciCard* card,
                 std::string* why) {
  const std::string identity =
      "vendor " + Hex(CardPciVendor, 4) + " and device " + Hex(CardPciDevice, 4);
  std::string chosen = address;
  if (chosen.empty()) {
    DIR* dir = ::opendir(devices.c_str());
    if (dir == nullptr) {
      *why = "cannot list the PCI devices in " + devices + ": " + std::strerror(errno);
      return false;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name, normal;
      if (ParsePciAddress(name, &normal) && normal == name && IsCard(devices + "/" + name)) {
        found.push_back(name);
      }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    if (found.empty()) {
      *why = "no card: no PCI device in " + devices + " has " + identity;
      return false;
    }
    if (found.size() > 1) {
      std::string list;
      for (const std::string& name : found) list += (list.empty() ? "" : ", ") + name;
      *why = std::to_string(found.size()) + " cards (" + list + "): name one with --pci";
      return false;
    }
    chosen = found[0];
  }
  const std::string dir = devices + "/" + chosen;
  PciCard result;
  result.address = chosen;
  if (!ReadId(dir + "/vendor", &result.vendorId) || !ReadId(dir + "/device", &result.deviceId)) {
    *why = "no PCI device " + chosen + " in " + devices;
    return false;
  }
  unsigned domain, bus, dev, fn;
  SplitAddress(chosen, &domain, &bus, &dev, &fn);
  result.domain = static_cast<uint16_t>(domain);
  result.bus = static_cast<uint8_t>(bus);
  result.devFn = static_cast<uint8_t>(dev << 3 | fn);

  // `resource` has one line per resource, BAR 0 first: start, end and flags, in hexadecimal.
  std::string lines;
  if (!ReadText(dir + "/resource", &lines)) {
    *why = "cannot read " + dir + "/resource: " + std::strerror(errno);
    return false;
  }
  const char* line = lines.c_str();
  for (int i = 0; i < CardRegisterBar && line != nullptr; ++i) {
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  unsigned long long start = 0, end = 0, flags = 0;
  const std::string bar = "BAR " + std::to_string(CardRegisterBar) + " of " + chosen;
  if (line == nullptr || std::sscanf(line, "%llx %llx %llx", &start, &end, &flags) != 3) {
    *why = "cannot read " + bar + " in " + dir + "/resource";
    return false;
  }
  if ((flags & ResourceMem) != 0) {
    *why = bar +
           " is memory, not I/O ports; the service reaches the card's registers through "
           "I/O ports only";
    return false;
  }
  if ((flags & ResourceIo) == 0 || end < start || (start == 0 && end == 0)) {
    *why = bar + " is not assigned I/O ports";
    return false;
  }
  if (end - start + 1 < CardRegisterSpan || end - start >= 0x10000) {
    *why = bar + " spans " + std::to_string(end - start + 1) +
           " ports; the card's registers need " + std::to_string(CardRegisterSpan) + " to 65536";
    return false;
  }
  result.ioBase = static_cast<uint32_t>(start);
  result.ioLength = static_cast<uint32_t>(end - start + 1);

  // Nothing answers on the ports while the device does not decode them (no driver enabled it).
  // Configuration space may be unreadable here; then the card's answers will tell.
  int config = ::open((dir + "/config").c_str(), O_RDONLY | O_CLOEXEC);
  if (config >= 0) {
    uint8_t command[2];
    bool off = ::pread(config, command, 2, CommandRegisterOffset) == 2 &&
               ((command[0] | command[1] << 8) & CommandIoSpace) == 0;
    ::close(config);
    if (off) {
      *why = chosen + " does not decode its I/O ports (bit 0 of its command register is clear): " +
             "enable it with 'echo 1 > " + dir + "/enable' (the udev rule does so)";
      return false;
    }
  }

  result.resourcePath = dir + "/resource" + std::to_string(CardRegisterBar);
  result.fd = ::open(result.resourcePath.c_str(), O_RDWR | O_CLOEXEC);
  if (result.fd < 0) {
    const int error = errno;
    *why =
        "cannot open " + result.resourcePath + " for reading and writing: " + std::strerror(error);
    if (error == EACCES || error == EPERM) {
      *why += " (the udev rule gives the group kvtdev access to it)";
    }
    return false;
  }
  *card = result;
  return true;
}
