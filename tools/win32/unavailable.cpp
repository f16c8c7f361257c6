// The subcommands of quorcrypt that the Windows tool does not have. quorcrypt.exe uses
// N_QUORCRYPTAPIV21.DLL, which exports the whole-message functions only; these commands need the
// card layer's internal interface. Each says so and exits with 2.
#include <cstdio>

#include "tools/commands.h"

namespace {

int Unavailable(const char* what) {
  std::fprintf(stderr,
               "quorcrypt: %s is not available in the Windows build, whose DLL exports the "
               "whole-message functions only\n",
               what);
  return 2;
}

}  // namespace

int RunStream(bool, int, char**) { return Unavailable("--stream"); }

int RunPersonalize(int, char**) { return Unavailable("personalize"); }
