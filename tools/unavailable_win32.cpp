// The Windows tool uses N_QUORCRYPTAPIV21.DLL, which exports the whole-message functions only;
// the streamed forms and personalization need the card layer's internal interface.
#include <cstdio>

#include "tools/command_line.h"
#include "tools/commands.h"

const char* const kPersonalizeUsage = "";

int RunStream(bool, int, char**) {
  std::fputs("quorcrypt: --stream is not available in the Windows build\n", stderr);
  return ExitUsage;
}

int RunPersonalize(int, char**, int) {
  std::fputs("quorcrypt: personalize is not available in the Windows build\n", stderr);
  return ExitUsage;
}
