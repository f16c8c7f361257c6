// The command-line names of the card's faults.
#include "sim/model/faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cardapi/card_protocol.h"

namespace {

// The number after "name=" in `text`, from 0 to `most`; false for anything else.
bool Number(const char* text, const char* name, long most, int* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(text, name, n) != 0 || text[n] != '=') return false;
  const char* digits = text + n + 1;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(digits, &end, 10);
  if (errno != 0 || *end != '\0' || parsed > most) return false;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

namespace {

// Faults switched on by their name alone, and those that take a number up to `most`.
struct Switch {
  const char* name;
  bool CardFaults::*flag;
};
constexpr Switch Switches[] = {
    {"refuse-writes", &CardFaults::refuseWrites},  {"fail-reads", &CardFaults::failReads},
    {"reply-stuck", &CardFaults::replyStuck},      {"never-take-word", &CardFaults::neverTakeWord},
    {"never-answer", &CardFaults::neverAnswer},    {"line-stuck-high", &CardFaults::lineStuckHigh},
    {"line-stuck-low", &CardFaults::lineStuckLow},
};
struct Setting {
  const char* name;
  int CardFaults::*value;
  long most;
};
constexpr Setting Settings[] = {
    {"fail-write-after", &CardFaults::failWriteAfter, 1000000},
    {"corrupt-address", &CardFaults::corruptAddress, CardMemorySize - 1},
};

}  // namespace

bool ParseCardFault(const char* text, CardFaults* faults) {
  if (text == nullptr) return false;
  for (const Switch& s : Switches) {
    if (std::strcmp(text, s.name) == 0) {
      faults->*s.flag = true;
      return true;
    }
  }
  for (const Setting& s : Settings) {
    int value = 0;
    if (Number(text, s.name, s.most, &value)) {
      faults->*s.value = value;
      return true;
    }
  }
  return false;
}

std::string CardFaultNames(size_t indent, size_t width) {
  std::string text;
  size_t column = indent;
  auto add = [&](const std::string& name, bool last) {
    const std::string item = name + (last ? "" : ",");
    if (!text.empty()) {
      if (column + 1 + item.size() > width) {
        text += "\n" + std::string(indent, ' ');
        column = indent;
      } else {
        text += ' ';
        ++column;
      }
    }
    text += item;
    column += item.size();
  };
  for (const Switch& s : Switches) add(s.name, false);
  for (size_t i = 0; i < sizeof Settings / sizeof Settings[0]; ++i) {
    add(std::string(Settings[i].name) + "=N", i + 1 == sizeof Settings / sizeof Settings[0]);
  }
  return text;
}

bool ParseCardFaults(const char* list, CardFaults* faults) {
  if (list == nullptr) return false;
  CardFaults parsed = *faults;
  const std::string text = list;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    const std::string name = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (!ParseCardFault(name.c_str(), &parsed)) return false;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  *faults = parsed;
  return true;
}
