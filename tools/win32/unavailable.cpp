// The subcommands of quorcrypt that the Windows tool does not have. quorcrypt.exe uses
// N_QUORCRYPTAPIV21.DLL, which exports the whole-message functions only; these commands need the
// card layer's internal interface. Each says so and exits as a usage error.
#include <cstdio>

#include "platform/exit_codes.h"
#include "tools/commands.h"

namespace {

int Unavailable(const char* what) {
  std::fprintf(stderr,
               "quorcrypt: %s is not available in the Windows build, whose DLL exports the "
               "whole-message functions only\n",
               what);
  return ExitUsage;
}

}  // namespace

int RunStream(bool, int, char**) { return Unavailable("--stream"); }

int RunPersonalize(int, char**) { return Unavailable("personalize"); }
