// kvtcard: the card simulator. Serves a card image as the port-access driver service, issues
// card images of a key group, and shows what a card image holds.
#include "sim/kvtcard.h"

#include <cstdio>
#include <cstring>

#include "platform/exit_codes.h"

namespace {

// Picks a subcommand by the first argument and returns its exit status; help and version are
// answered here, and a missing or unknown command yields usage status 2.
const char Usage[] =
    "usage: kvtcard COMMAND [OPTIONS]\n"
    "\n"
    "  serve  --image FILE [--create] [--socket PATH] [--latency N] [--port-base BASE]\n"
    "         [--fault LIST] [--background [--pid-file FILE] [--log FILE]]\n"
    "         serve one card whose memory is FILE as the port-access driver service\n"
    "  issue  --group FILE --out IMAGE [--identity TEXT]\n"
    "         make a card image with two key sets of the key group in FILE\n"
    "  show   --image FILE\n"
    "         print the identity tokens and key fingerprints of a card image\n"
    "\n"
    "'kvtcard COMMAND --help' describes each command; 'kvtcard --version' prints the version.\n"
    "\n"
    "Exit status: 0 success; 1 failure; 2 usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(Usage, stderr);
    return ExitUsage;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
      std::strcmp(command, "help") == 0) {
    std::fputs(Usage, stdout);
    return ExitOk;
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("kvtcard %s\n", QUOR_VERSION);
    return ExitOk;
  }
  if (std::strcmp(command, "serve") == 0) return RunServe(argc - 1, argv + 1);
  if (std::strcmp(command, "issue") == 0) return RunIssue(argc - 1, argv + 1);
  if (std::strcmp(command, "show") == 0) return RunShow(argc - 1, argv + 1);
  std::fprintf(stderr, "kvtcard: unknown command '%s'\n\n%s", command, Usage);
  return ExitUsage;
}
