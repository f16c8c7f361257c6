// quorcrypt: seals and opens files with the card, as an application does, through the public
// header and the shared library alone. The commands are tools/seal_open_cmd.cpp,
// tools/info_cmd.cpp, tools/stream_cmd.cpp, tools/personalize_cmd.cpp and tools/cache_cmd.cpp;
// this file holds the tool's help and hands each command its arguments.
//
// Exit status 0 success, 1 failure, 2 usage error.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/device_wire.h"
#include "tools/command_line.h"
#include "tools/commands.h"

#ifndef QUOR_VERSION
#define QUOR_VERSION "unknown"
#endif

namespace {

// A printf format: the %s are the variable that names the driver service's socket and the
// default socket (the Windows text prints neither). Each system's tool lists the commands it
// has: the Windows tool uses the DLL, which exports the whole-message functions only, so
// streams and personalization are not there.
const char* const kMainHelp =
    "usage: quorcrypt COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Seals and opens messages with the encryption card.\n"
    "\n"
    "  seal [--set 1|2] [--wrap N] [-o FILE] [IN [OUT]]\n"
    "                                           seal the bytes of IN into a sealed text\n"
    "  open [--set 1|2] [--from TOKEN]... [--from-file FILE] [-o FILE] [--force-tty]\n"
    "       [IN [OUT]]                          open a sealed text and recover its plaintext\n"
    "  info                                     does the card answer, and who is it\n"
#ifndef _WIN32
    "  seal|open --stream [--text] [--set 1|2] [-o FILE] [--force-tty] [IN [OUT]]\n"
    "                                           the same in pieces, for files of any size\n"
    "                                           (open also takes --from and --from-file)\n"
    "  personalize (--identity TEXT | --key-file FILE) [--yes] [--port-base BASE]\n"
    "                                           write an identity text or a derived message\n"
    "                                           key into the card (a dry run without --yes)\n"
#endif
    "  cache keep|status|clear                  keep the key cache, so opens need no card read\n"
    "\n"
    "Every command takes -v, --verbose (the library's diagnostic lines on standard error) and\n"
    "-h, --help. 'quorcrypt COMMAND --help' describes a command; 'quorcrypt --version' prints\n"
    "the version. IN and OUT default to standard input and output, also when given as '-';\n"
    "-o FILE (--output FILE) names OUT as well. Output that is not text is not written to a\n"
    "terminal unless --force-tty is given.\n"
    "\n"
#ifdef _WIN32
    "The card is reached through its driver's device \\\\.\\KvtDev. Streams (--stream) and\n"
    "personalize are not in this build: they need the card layer's internal interface, which\n"
    "the DLL does not export.\n"
    "%.0s%.0s"  // the socket's variable and default, which Windows has not
#else
    "The card is reached through the port-access driver service, whose socket %s\n"
    "names (default %s).\n"
#endif
    "\n"
    "Exit status: 0 success; 1 failure (card, key set, input or output); 2 usage error.\n";

const char* const kCommands = "the commands are seal, open, info, personalize and cache";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, kMainHelp, KvtDevSocketVariable, KvtDevDefaultSocket);
    return ExitUsage;
  }
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    if (command == "help" && argc > 2) {
      const std::string topic = argv[2];
      char helpWord[] = "--help";
      char* helpArgv[] = {argv[0], argv[2], helpWord, nullptr};
      if (topic == "seal" || topic == "open") return RunSealOrOpen(topic == "seal", 3, helpArgv);
      if (topic == "info") return RunInfo(3, helpArgv);
      if (topic == "personalize") return RunPersonalize(3, helpArgv);
      if (topic == "cache") return RunCache(3, helpArgv);
      std::fprintf(stderr, "quorcrypt: no help on '%s': %s\n", topic.c_str(), kCommands);
      return ExitUsage;
    }
    std::printf(kMainHelp, KvtDevSocketVariable, KvtDevDefaultSocket);
    return ExitOk;
  }
  if (command == "--version") {
    std::printf("quorcrypt %s\n", QUOR_VERSION);
    return ExitOk;
  }
  bool streamed = false;
  for (int i = 2; i < argc; ++i) streamed = streamed || std::strcmp(argv[i], "--stream") == 0;
  if (streamed && (command == "seal" || command == "open")) {
    return RunStream(command == "seal", argc, argv);
  }
  if (command == "personalize") return RunPersonalize(argc, argv);
  if (command == "seal" || command == "open") return RunSealOrOpen(command == "seal", argc, argv);
  if (command == "info") return RunInfo(argc, argv);
  if (command == "cache") return RunCache(argc, argv);
  std::fprintf(stderr, "quorcrypt: unknown command '%s': %s\nTry 'quorcrypt --help'.\n", argv[1],
               kCommands);
  return ExitUsage;
}
