// The README names the library's time limits and counts by their constants, each with its value
// and the header that defines it. These tests hold the text to the code: a constant changed in
// its header, or moved to another, fails here until the README says so too.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cardapi/card_lock.h"
#include "cardapi/cardapi.h"
#include "cardapi/direct_port.h"
#include "cardapi/keycache.h"
#include "platform/posix/device_wire.h"
#include "service/service.h"

namespace {

std::string Read(const std::string& relative) {
  std::ifstream file(std::string(QUOR_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README with every run of white space made one space, so a name or value may be broken
// across lines.
std::string Readme() {
  const std::string raw = Read("README.md");
  std::string text;
  for (char c : raw) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space) {
      text += c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  return text;
}

struct NamedConstant {
  const char* name;
  uint64_t value;  // milliseconds for the time limits, which the README gives in seconds
  const char* header;
};

// Every constant the README names. A value right after the name, "(30 s" or ", 5000," or
// " reads (1,000,000)", is read as seconds when " s" follows it.
const NamedConstant kNamed[] = {
    {"KvtDevDefaultTimeoutMs", KvtDevDefaultTimeoutMs, "platform/posix/device_wire.h"},
    {"DirectHandshakeReads", cardapi::DirectHandshakeReads, "cardapi/direct_port.h"},
    {"DirectHandshakeTimeoutMs", cardapi::DirectHandshakeTimeoutMs, "cardapi/direct_port.h"},
    {"CardLockTimeoutMs", cardapi::CardLockTimeoutMs, "cardapi/card_lock.h"},
    {"MailboxWaitTimeoutMs", cardapi::MailboxWaitTimeoutMs, "cardapi/cardapi.h"},
    {"KeyCacheLockTimeoutMs", cardapi::KeyCacheLockTimeoutMs, "cardapi/keycache.h"},
    {"ServiceOwnDescriptors", ServiceOwnDescriptors, "service/service.h"},
    {"MaxConnections", MaxConnections, "service/service.h"},
    {"FewConnectionsPerUser", FewConnectionsPerUser, "service/service.h"},
    {"DoorThreads", DoorThreads, "service/service.h"},
};

TEST(ReadmeConstants, EachNamedConstantHasTheValueAndHeaderTheReadmeGives) {
  const std::string readme = Readme();
  const std::regex value("^`[^0-9`]{0,12}([0-9][0-9,]*)( s\\b)?");
  for (const NamedConstant& named : kNamed) {
    SCOPED_TRACE(named.name);
    const std::string quoted = std::string("`") + named.name + "`";
    size_t at = readme.find(quoted);
    ASSERT_NE(at, std::string::npos) << "the README does not name it";
    // The first mention says where the constant is defined, and the header defines it there.
    const std::string near = readme.substr(at, 160);
    EXPECT_NE(near.find(std::string("`") + named.header + "`"), std::string::npos)
        << "the README does not name " << named.header << " beside it: " << near;
    const std::regex definition(std::string("constexpr [a-z0-9_]+ ") + named.name + " = ");
    EXPECT_TRUE(std::regex_search(Read(named.header), definition))
        << named.header << " does not define it";
    // Every mention gives its value.
    for (; at != std::string::npos; at = readme.find(quoted, at + 1)) {
      const std::string after = readme.substr(at + quoted.size() - 1, 40);
      std::smatch match;
      ASSERT_TRUE(std::regex_search(after, match, value)) << "no value after it: " << after;
      std::string digits;
      for (char c : match[1].str()) {
        if (c != ',') digits += c;
      }
      uint64_t said = std::stoull(digits);
      if (match[2].matched) said *= 1000;
      EXPECT_EQ(said, named.value) << "the README says " << match[0];
    }
  }
}

}  // namespace
