// Subcommands of quorcrypt that live beside the whole-message ones.
#pragma once
#include <cstdint>

// `quorcrypt seal|open --stream [--text] [--set 1|2] [-v] [IN [OUT]]`: argv[1] is "seal" or
// "open". Returns the exit status.
int RunStream(bool sealing, int argc, char** argv);

// `quorcrypt personalize ...`: argv[1] is "personalize". `output` is the descriptor of the
// tool's standard output (the library's diagnostic lines go to standard error). Returns the exit
// status.
int RunPersonalize(int argc, char** argv, int output);

// Usage lines of personalize, for the tool's usage text.
extern const char* const kPersonalizeUsage;

// `quorcrypt cache keep|status|clear ...`: argv[1] is "cache". Returns the exit status.
int RunCache(int argc, char** argv);

// True while the key cache is kept (its marker present): opens load the card's key sets from it.
bool KeyCacheIsKept();
