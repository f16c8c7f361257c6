// The console's stop handler and the file it removes, on Windows.
#include "tools/win32/stop_signals.h"

#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace {

// The temporary file that Ctrl-C or closing the console removes. A file made with
// FILE_FLAG_DELETE_ON_CLOSE goes with its handle, also when the process is killed; the name is
// deleted as well for a file made without it.
char g_temporary[StopRemovableNameRoom];
volatile LONG g_temporaryFd = -1;

BOOL WINAPI OnConsoleStop(DWORD) {
  LONG fd = InterlockedExchange(&g_temporaryFd, -1);
  if (fd >= 0) {
    _close(static_cast<int>(fd));
    DeleteFileA(g_temporary);
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

void InstallStopHandlers() { SetConsoleCtrlHandler(OnConsoleStop, TRUE); }

void NameStopRemovable(const std::string& name) {
  std::memcpy(g_temporary, name.c_str(), name.size() + 1);
}

void ArmStopRemoval(int fd) { InterlockedExchange(&g_temporaryFd, fd); }

int DisarmStopRemoval() { return static_cast<int>(InterlockedExchange(&g_temporaryFd, -1)); }
