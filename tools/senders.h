// The senders an open accepts: identity tokens named with --from TOKEN (32 hex digits) and
// --from-file FILE (one token a line). Without either, every sender is accepted, as before; the
// check only compares the token found in the message with the list.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tools/command_line.h"

// The option specs of the two, for a command's option table.
extern const OptionSpec kFromOption;
extern const OptionSpec kFromFileOption;

// A sender's identity token.
using SenderToken = std::array<uint8_t, QUOR_TOKEN_SIZE>;

struct Senders {
  bool any = true;  // no --from and no --from-file
  std::vector<SenderToken> tokens;

  bool Accepts(const uint8_t token[QUOR_TOKEN_SIZE]) const;
  // The refusal for a message from `token`, after "IN: ".
  std::string Refusal(const uint8_t token[QUOR_TOKEN_SIZE]) const;
};

// Reads every --from and --from-file of `args`. -1 to go on; ExitUsage after a usage error (a
// --from value that is no token); ExitFailure after saying why a file cannot be read or holds a
// line that is no token.
int ReadSenders(const CommandSpec& spec, const ParsedArgs& args, Senders* senders);
