// Whether standard error is a terminal, on Windows: progress is shown only there.
#include "tools/progress.h"

#include <io.h>

bool StandardErrorIsTerminal() { return _isatty(2) != 0; }
