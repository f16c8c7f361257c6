// Option parsing shared by the subcommands: "--name VALUE" pairs, "--name" flags and --help.
#pragma once
#include <cstdio>
#include <cstring>
#include <initializer_list>

struct CommandOption {
  const char* name;      // without the leading dashes
  const char** value;    // receives the argument; left alone when the option is absent
  bool* flag = nullptr;  // instead of `value`: an option without argument, set when given
};

enum class ParseResult { Ok, Help, Error };

// argv[0] is the subcommand's name. Every error names the offending word on stderr.
inline ParseResult ParseOptions(int argc, char** argv,
                                std::initializer_list<CommandOption> options) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) return ParseResult::Help;
    const CommandOption* match = nullptr;
    if (std::strncmp(word, "--", 2) == 0) {
      for (const CommandOption& option : options) {
        if (std::strcmp(word + 2, option.name) == 0) match = &option;
      }
    }
    if (match == nullptr) {
      std::fprintf(stderr, "kvtcard %s: unknown argument '%s' (try --help)\n", argv[0], word);
      return ParseResult::Error;
    }
    if (match->flag != nullptr) {
      *match->flag = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kvtcard %s: %s needs a value\n", argv[0], word);
      return ParseResult::Error;
    }
    *match->value = argv[++i];
  }
  return ParseResult::Ok;
}
