// The keeper of the key cache on Windows: the console's control events (Ctrl-C, Ctrl-Break,
// closing the console, logoff, shutdown) are turned into one event that the keeper waits for, and
// the background form starts the same command again as a detached process, which reports through
// an inherited pipe once the marker is stored. A detached keeper has no console: it ends when the
// cache is cleared ('quorcrypt cache clear') or the session ends.
#include "tools/cache_keeper.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/exit_codes.h"

namespace {

// Names the pipe handle a background keeper inherits from the command that started it.
constexpr char ReadyPipeVariable[] = "QUORCRYPT_KEEPER_READY";

HANDLE g_stop = nullptr;        // set by the control handler
volatile LONG g_stopKind = -1;  // the control event that set it
HANDLE g_readyWrite = nullptr;  // in a background keeper: the pipe to the waiting command

// Held by the keeper from the moment the cache is kept until it ends, however it ends (the
// system hands an abandoned mutex on): what `cache clear` waits for.
constexpr char KeeperMutexName[] = "Local\\quorcrypt.cache-keeper";
HANDLE g_keeperMutex = nullptr;

BOOL WINAPI OnControl(DWORD kind) {
  InterlockedExchange(&g_stopKind, static_cast<LONG>(kind));
  ::SetEvent(g_stop);
  // Closing the console, logoff and shutdown end the process once the handler returns: wait for
  // the keeper to finish its wipe (it exits the process itself).
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(5000);
  }
  return TRUE;
}

// The command line of this process with the word "--background" left out: the keeper's own.
std::string CommandLineWithoutBackground(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    if (i > 0 && word == "--background") continue;
    if (!line.empty()) line += ' ';
    // Quoted as the runtime's parser reads it back; the words here carry no quotes of their own
    // but file names with spaces.
    bool quote = word.empty() || word.find_first_of(" \t") != std::string::npos;
    line += quote ? "\"" + word + "\"" : word;
  }
  return line;
}

}  // namespace

void KeeperHoldStops() {
  if (g_stop != nullptr) return;
  g_stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnControl, TRUE);
  // A keeper started by the background form finds its pipe here.
  if (const char* pipe = std::getenv(ReadyPipeVariable)) {
    g_readyWrite =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(pipe, nullptr, 10)));
    ::SetEnvironmentVariableA(ReadyPipeVariable, nullptr);  // not for the keeper's children
  }
}

int KeeperStartInBackground(int argc, char** argv) {
  if (std::getenv(ReadyPipeVariable) != nullptr) return -1;  // this is the keeper
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    std::fprintf(stderr, "quorcrypt: cannot make a pipe (error %lu)\n", ::GetLastError());
    return ExitFailure;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const std::string handleText = std::to_string(reinterpret_cast<uintptr_t>(writeEnd));
  ::SetEnvironmentVariableA(ReadyPipeVariable, handleText.c_str());
  std::string command = CommandLineWithoutBackground(argc, argv);
  char self[MAX_PATH];
  DWORD selfLen = ::GetModuleFileNameA(nullptr, self, sizeof self);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  BOOL started = selfLen > 0 && selfLen < sizeof self &&
                 ::CreateProcessA(self, &command[0], nullptr, nullptr, TRUE,
                                  DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                                  &startup, &process);
  DWORD error = ::GetLastError();
  ::SetEnvironmentVariableA(ReadyPipeVariable, nullptr);
  ::CloseHandle(writeEnd);
  if (!started) {
    ::CloseHandle(readEnd);
    std::fprintf(stderr, "quorcrypt: cannot start in the background (error %lu)\n", error);
    return ExitFailure;
  }
  std::string line;
  char chunk[256];
  DWORD got = 0;
  while (::ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    line.append(chunk, got);
  }
  ::CloseHandle(readEnd);
  int status = ExitOk;
  if (line.empty()) {
    // The keeper ended before the cache was kept.
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = ExitFailure;
    ::GetExitCodeProcess(process.hProcess, &code);
    status = code != 0 ? static_cast<int>(code) : ExitFailure;
    std::fprintf(stderr,
                 "quorcrypt: the key cache is not kept (run 'quorcrypt cache keep' in "
                 "the foreground to see why)\n");
  } else {
    std::fputs(line.c_str(), stdout);
  }
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
  return status;
}

bool KeeperReady(const std::string& readyLine, const char* pidFile) {
  g_keeperMutex = ::CreateMutexA(nullptr, TRUE, KeeperMutexName);
  if (pidFile != nullptr) {
    FILE* file = std::fopen(pidFile, "w");
    bool ok = file != nullptr && std::fprintf(file, "%lu\n", ::GetCurrentProcessId()) > 0;
    if (file != nullptr && std::fclose(file) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "quorcrypt: cannot write the pid file %s\n", pidFile);
      return false;
    }
  }
  if (g_readyWrite == nullptr) {
    std::fputs(readyLine.c_str(), stdout);
    std::fflush(stdout);
    return true;
  }
  DWORD written = 0;
  ::WriteFile(g_readyWrite, readyLine.data(), static_cast<DWORD>(readyLine.size()), &written,
              nullptr);
  ::CloseHandle(g_readyWrite);
  g_readyWrite = nullptr;
  return true;
}

std::string KeeperWaitForStop(unsigned timeoutMs) {
  if (::WaitForSingleObject(g_stop, timeoutMs) != WAIT_OBJECT_0) return "";
  switch (g_stopKind) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console's closing";
    default:
      return "the session's end";
  }
}

void KeeperRemovePidFile(const char* pidFile) {
  if (pidFile != nullptr) ::DeleteFileA(pidFile);
}

bool KeeperAwaitEnd(unsigned timeoutMs) {
  HANDLE keeper = ::OpenMutexA(SYNCHRONIZE, FALSE, KeeperMutexName);
  if (keeper == nullptr) return true;  // no keeper runs
  const DWORD waited = ::WaitForSingleObject(keeper, timeoutMs);
  const bool ended = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (ended) ::ReleaseMutex(keeper);
  ::CloseHandle(keeper);
  return ended;
}
