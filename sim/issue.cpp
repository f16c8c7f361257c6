// Placeholder until the RSA toolkit is in the tree: issuing and showing need its block
// operations.
#include <cstdio>

#include "sim/kvtcard.h"

int RunIssue(int, char**) {
  std::fputs("kvtcard issue: not available in this build yet\n", stderr);
  return 1;
}

int RunShow(int, char**) {
  std::fputs("kvtcard show: not available in this build yet\n", stderr);
  return 1;
}
