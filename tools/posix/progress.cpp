// Whether standard error is a terminal, on POSIX systems: progress is shown only there.
#include "tools/progress.h"

#include <unistd.h>

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }
