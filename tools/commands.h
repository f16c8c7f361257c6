// The commands of quorcrypt, each in a file of its own; tools/quorcrypt.cpp hands them their
// arguments. Each returns the exit status.
#pragma once
#include <cstdint>

// The end of --help of the commands that read IN and write OUT, and of `info`.
inline constexpr char kExitStatus[] =
    "\n"
    "Exit status: 0 success; 1 failure (card, key set, input or output); 2 usage error.\n";

// `quorcrypt seal|open [--set 1|2] ... [IN [OUT]]` (tools/seal_open_cmd.cpp): argv[1] is "seal"
// or "open".
int RunSealOrOpen(bool sealing, int argc, char** argv);

// `quorcrypt info [-v]` (tools/info_cmd.cpp).
int RunInfo(int argc, char** argv);

// `quorcrypt seal|open --stream [--text] [--set 1|2] [-v] [IN [OUT]]`: argv[1] is "seal" or
// "open". Returns the exit status.
int RunStream(bool sealing, int argc, char** argv);

// `quorcrypt personalize ...`: argv[1] is "personalize". Returns the exit status.
int RunPersonalize(int argc, char** argv);

// `quorcrypt cache keep|status|clear ...`: argv[1] is "cache". Returns the exit status.
int RunCache(int argc, char** argv);

// True while the key cache is kept (its marker present): opens load the card's key sets from it.
bool KeyCacheIsKept();
