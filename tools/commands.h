// Subcommands of quorcrypt that live beside the whole-message ones.
#pragma once
#include <cstdint>

// `quorcrypt seal|open --stream [--text] [--set 1|2] [-v] [IN [OUT]]`: argv[1] is "seal" or
// "open". Returns the exit status.
int RunStream(bool sealing, int argc, char** argv);

// `quorcrypt personalize ...`: argv[1] is "personalize". Returns the exit status.
int RunPersonalize(int argc, char** argv);

// `quorcrypt cache keep|status|clear ...`: argv[1] is "cache". Returns the exit status.
int RunCache(int argc, char** argv);

// True while the key cache is kept (its marker present): opens load the card's key sets from it.
bool KeyCacheIsKept();
