// Opens per second from 1, 4, 8 and 16 processes at once against one simulated card: with the key
// cache kept (marker stored, as `quorcrypt cache keep` does), every open loads its key set from
// the cache; without it, every open reads both key sets from the card through the simulator
// service, a byte at a time under the card lock. Each run lets the processes open for a fixed
// time and counts the opens that completed, over the wall-clock time until the last one ended.
// Where the time goes: the processor time per open of the opening processes together
// (client_us_per_open) and of the service, all its threads (service_us_per_open).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cardapi/keycache.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "tests/ipc_names.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

IsolatedIpcNames g_names("open-rate-bench");

struct Card {
  TempDir dir;
  std::unique_ptr<Daemon> daemon;
  bool ok = false;
  Card() {
    const std::string image = dir.path() + "/card.img";
    if (RunKvtcard({"issue", "--group", dir.path() + "/g.keys", "--out", image}).status != 0) {
      return;
    }
    daemon.reset(new Daemon(image, dir.path() + "/card.sock"));
    ok = daemon->Start();
    setenv("KVTDEV_SOCKET", (dir.path() + "/card.sock").c_str(), 1);
  }
};

Card& TheCard() {
  static Card card;  // the service ends with the program
  return card;
}

// Processor time the process `pid` has had, all its threads, in seconds (the scheduler's
// nanosecond count); 0 when it cannot be read.
double ProcessSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) * 1e-9;
    std::fclose(f);
  }
  closedir(dir);
  return total;
}

// Processor time of this process's children that have been waited for, in seconds.
double ChildrenSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Each of `processes` children opens and closes key set 1 until `seconds` have passed, and
// reports its count through a pipe; the total, and in `*elapsed` the time until the last
// child was done.
long OpensFrom(int processes, double seconds, double* elapsed) {
  int counts[2];
  if (pipe(counts) != 0) return -1;
  const double start = Now();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      long opens = 0;
      while (Now() - start < seconds) {
        char handle[QUOR_HANDLE_SIZE];
        int32_t rc = QuorOpenCardV21(handle);
        QuorCloseCardV21(handle);
        if (rc != 0) _exit(1);
        ++opens;
      }
      (void)!write(counts[1], &opens, sizeof opens);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(counts[1]);
  long total = 0, one = 0;
  bool failed = false;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  *elapsed = Now() - start;
  while (read(counts[0], &one, sizeof one) == sizeof one) total += one;
  close(counts[0]);
  return failed ? -1 : total;
}

void BM_Opens(benchmark::State& state, bool kept) {
  Card& card = TheCard();
  if (!card.ok) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  // This process stays a user of the cache, so what it fills outlives the children.
  if (kept) {
    char handle[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(handle) != 0 || MarkKeyCacheFilled() != 0) {
      state.SkipWithError("the cache could not be kept");
    }
    QuorCloseCardV21(handle);
  } else if (ClearKeyCache() != 0) {
    state.SkipWithError("the cache could not be cleared");
  }
  const int processes = static_cast<int>(state.range(0));
  long opens = 0;
  double seconds = 0;
  const double clientBefore = ChildrenSeconds();
  const double serviceBefore = ProcessSeconds(card.daemon->pid());
  for (auto _ : state) {
    double elapsed = 0;
    long n = OpensFrom(processes, kept ? 0.5 : 2.0, &elapsed);
    if (n < 0) {
      state.SkipWithError("an open failed");
      break;
    }
    opens += n;
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["opens"] = static_cast<double>(opens);
  state.counters["opens_per_s"] = seconds > 0 ? opens / seconds : 0;
  if (opens > 0) {
    const double perOpen = 1e6 / static_cast<double>(opens);
    state.counters["client_us_per_open"] = (ChildrenSeconds() - clientBefore) * perOpen;
    state.counters["service_us_per_open"] =
        (ProcessSeconds(card.daemon->pid()) - serviceBefore) * perOpen;
  }
}

void BM_OpensFromKeptCache(benchmark::State& state) { BM_Opens(state, true); }
void BM_OpensFromCard(benchmark::State& state) { BM_Opens(state, false); }

BENCHMARK(BM_OpensFromKeptCache)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Iterations(3)->UseManualTime();
BENCHMARK(BM_OpensFromCard)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
