#include "tools/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool ParsedArgs::Has(const std::string& name) const {
  for (const auto& v : values)
    if (v.first == name) return true;
  return false;
}

// The last occurrence wins: --set 1 --set 2 yields "2". The pointer leads into values, so it is
// good only while that entry stays in place; null means not given.
const char* ParsedArgs::Value(const std::string& name) const {
  const char* found = nullptr;
  for (const auto& v : values)
    if (v.first == name) found = v.second.c_str();
  return found;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "quorcrypt: %s\n", message.c_str());
  return ExitFailure;
}

int UsageError(const CommandSpec& spec, const std::string& problem) {
  std::fprintf(stderr, "quorcrypt %s: %s\nusage: %s\nTry 'quorcrypt %s --help'.\n", spec.name,
               problem.c_str(), spec.synopsis, spec.name);
  return ExitUsage;
}

int ParseArgs(const CommandSpec& spec, int argc, char** argv, int first, ParsedArgs* parsed) {
  bool optionsEnd = false;
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-", an empty word and everything after "--" count as operands.
    if (optionsEnd || word == "-" || word.empty() || word[0] != '-') {
      parsed->operands.push_back(argv[i]);
      if (parsed->operands.size() > spec.maxOperands) {
        if (spec.maxOperands == 0) return UsageError(spec, "takes no file, but got '" + word + "'");
        return UsageError(spec, "too many files: '" + word + "' (at most IN and OUT)");
      }
      continue;
    }
    if (word == "--") {
      optionsEnd = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      parsed->help = true;
      continue;
    }
    const OptionSpec* match = nullptr;
    std::string inlineValue;
    bool hasInline = false;
    if (word.compare(0, 2, "--") == 0) {
      std::string name = word.substr(2);
      // Only the first '=' splits, so --pid-file=a=b gives the value "a=b".
      size_t equals = name.find('=');
      if (equals != std::string::npos) {
        inlineValue = name.substr(equals + 1);
        name = name.substr(0, equals);
        hasInline = true;
      }
      for (const OptionSpec& option : spec.options)
        if (name == option.name) match = &option;
    } else if (word.size() == 2) {
      for (const OptionSpec& option : spec.options)
        if (option.shortName != 0 && word[1] == option.shortName) match = &option;
    }
    if (match == nullptr) return UsageError(spec, "unknown option '" + word + "'");
    if (match->valueName == nullptr) {
      if (hasInline) return UsageError(spec, "--" + std::string(match->name) + " takes no value");
      parsed->values.emplace_back(match->name, "");
      continue;
    }
    if (!hasInline) {
      if (i + 1 >= argc)
        return UsageError(spec, "'" + word + "' needs a value (" + match->valueName + ")");
      // The next word is taken even if it starts with '-'; ++i keeps it from being parsed again.
      inlineValue = argv[++i];
    }
    parsed->values.emplace_back(match->name, inlineValue);
  }
  // Checked after the loop, so a bad word beside --help is still a usage error.
  if (parsed->help) {
    std::printf("usage: %s\n\n%s", spec.synopsis, spec.help);
    return ExitOk;
  }
  return -1;
}

const OptionSpec kOutputOption = {"output", 'o', "FILE"};
const OptionSpec kForceTtyOption = {"force-tty", 0, nullptr};

int OutputPath(const CommandSpec& spec, const ParsedArgs& args, const char** out) {
  const char* option = args.Value("output");
  const char* operand = args.operands.size() > 1 ? args.operands[1] : nullptr;
  if (option != nullptr && operand != nullptr) {
    return UsageError(spec, std::string("OUT given twice: -o/--output '") + option +
                                "' and the file '" + operand + "'; give one of them");
  }
  *out = option != nullptr ? option : operand;
  return -1;
}

bool ParseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Refuses text without digits and trailing characters such as "12x", leaving *value untouched.
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

int KeySet(const CommandSpec& spec, const ParsedArgs& args) {
  const char* text = args.Value("set");
  if (text == nullptr) return 1;
  if (std::strcmp(text, "1") == 0) return 1;
  if (std::strcmp(text, "2") == 0) return 2;
  // The message is printed here, so on -1 the caller only has to end.
  UsageError(spec, std::string("--set wants 1 or 2, not '") + text + "'");
  return -1;
}
