/*
 * Builds the list of sender tokens that an open accepts and tests the token of an opened message
 * against it. ReadSenders fills a Senders from the parsed options before any message is opened;
 * Accepts then decides, and Refusal words the error for a token it turned down. Tokens from both
 * options join one list, and the first option read switches off the default of accepting everyone.
 */
#include "tools/senders.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "crypto/hex.h"

const OptionSpec kFromOption = {"from", 0, "TOKEN"};
const OptionSpec kFromFileOption = {"from-file", 0, "FILE"};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, either case, and nothing else.
bool ParseToken(const std::string& text, SenderToken* token) {
  // The length is settled first, so the loop can index both digits of each pair; "3F" gives 3 and
  // 15, stored as 0x3f.
  if (text.size() != 2 * token->size()) return false;
  for (size_t i = 0; i < token->size(); ++i) {
    int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*token)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

bool Senders::Accepts(const uint8_t token[QUOR_TOKEN_SIZE]) const {
  if (any) return true;
  for (const auto& known : tokens) {
    if (std::memcmp(known.data(), token, known.size()) == 0) return true;
  }
  return false;
}

std::string Senders::Refusal(const uint8_t token[QUOR_TOKEN_SIZE]) const {
  return "unexpected sender: it opens, but its sender identity token " +
         HexString(token, QUOR_TOKEN_SIZE) +
         " is none of those --from and --from-file name; nothing written";
}

int ReadSenders(const CommandSpec& spec, const ParsedArgs& args, Senders* senders) {
  for (const auto& [name, value] : args.values) {
    if (name == kFromOption.name) {
      SenderToken token;
      if (!ParseToken(value, &token)) {
        return UsageError(spec,
                          "--from wants an identity token of 32 hex digits, not '" + value + "'");
      }
      senders->tokens.push_back(token);
      senders->any = false;
    } else if (name == kFromFileOption.name) {
      std::ifstream file(value, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "quorcrypt: cannot read the senders' file %s\n", value.c_str());
        return ExitFailure;
      }
      std::string line;
      for (long number = 1; std::getline(file, line); ++number) {
        // Trailing blanks and the carriage return of a CR LF file go, but leading blanks stay and
        // make the line fail ParseToken. Blank lines are skipped yet still counted, so `number`
        // matches the line an editor shows.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
          line.pop_back();
        if (line.empty()) continue;
        SenderToken token;
        if (!ParseToken(line, &token)) {
          std::fprintf(stderr,
                       "quorcrypt: %s line %ld is not an identity token (32 hex digits, one a "
                       "line)\n",
                       value.c_str(), number);
          return ExitFailure;
        }
        senders->tokens.push_back(token);
      }
      senders->any = false;  // an empty file accepts no one
    }
  }
  return -1;
}
