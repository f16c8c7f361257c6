// The command line of the tools: options per command, usage errors that name the bad argument,
// per-command --help.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "platform/exit_codes.h"

struct OptionSpec {
  const char* name;       // long name without dashes
  char shortName;         // 0 for none
  const char* valueName;  // null for a flag
};

struct CommandSpec {
  const char* name;
  const char* synopsis;
  const char* help;  // the rest of --help after the synopsis
  std::vector<OptionSpec> options;
  size_t maxOperands;
};

struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> values;  // in the order given
  std::vector<const char*> operands;
  bool help = false;

  bool Has(const std::string& name) const;
  // The last value given for `name`, or null.
  const char* Value(const std::string& name) const;
};

// Prints "quorcrypt: MESSAGE" on standard error; returns ExitFailure.
int Fail(const std::string& message);

// Prints one line naming what is wrong, then the short usage; returns ExitUsage.
int UsageError(const CommandSpec& spec, const std::string& problem);

// Parses argv[first..]. Returns -1 to go on, or the exit status when it has shown the help
// (ExitOk) or a usage error (ExitUsage). "--" ends the options; "-" is a file.
int ParseArgs(const CommandSpec& spec, int argc, char** argv, int first, ParsedArgs* parsed);

// A whole number from `low` to `high`, or false.
bool ParseCount(const char* text, long low, long high, long* value);

// -o FILE, --output FILE: OUT given as an option, as age, gpg and openssl take it.
extern const OptionSpec kOutputOption;
// --force-tty: write output that is not text to a terminal all the same.
extern const OptionSpec kForceTtyOption;

// OUT of a command that writes: -o/--output or the second operand (null: standard output).
// Giving both is a usage error: returns ExitUsage after saying so, else -1.
int OutputPath(const CommandSpec& spec, const ParsedArgs& args, const char** out);

// --set 1|2 (default 1); -1 after a usage error.
int KeySet(const CommandSpec& spec, const ParsedArgs& args);
