// The cost of reaching the simulated card: one control request through the simulator service
// beside a bare UNIX-socket round trip with the same message sizes and beside the in-process test
// bus, card memory reads, and an open that takes its key set from the key cache.
// Every figure is wall-clock time: the simulator and the echo peer are other processes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cardapi/cardapi.h"
#include "cardapi/context.h"
#include "cardapi/keycache.h"
#include "platform/platform.h"
#include "platform/posix/device_wire.h"
#include "quorcryptapiv21/quorcryptapiv21.h"
#include "sim/testbus/testbus.h"
#include "tests/ipc_names.h"
#include "tests/mailbox_helpers.h"
#include "tests/sim_daemon.h"

using namespace cardapi;  // the card layer's internal interface

namespace {

// A word read request is 16 bytes on the wire and its answer 10 bytes.
constexpr size_t RequestBytes = 16;
constexpr size_t AnswerBytes = 10;

struct Setup {
  TempDir dir;
  std::string echoSocket;
  Daemon* daemon = nullptr;
  pid_t echoPid = -1;
};
Setup* g_setup = nullptr;
IsolatedIpcNames g_names("card-bench");

bool ExactIo(int fd, uint8_t* data, size_t len, bool sending) {
  while (len > 0) {
    ssize_t n = sending ? ::send(fd, data, len, MSG_NOSIGNAL) : ::recv(fd, data, len, 0);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  for (int tries = 0; tries < 500; ++tries) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::usleep(10000);
  }
  ::close(fd);
  return -1;
}

// The echo peer: answers every 16-byte message with 10 bytes, doing nothing else.
pid_t StartEcho(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0) {
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) ::_exit(0);
      uint8_t buffer[RequestBytes];
      while (ExactIo(fd, buffer, RequestBytes, false) && ExactIo(fd, buffer, AnswerBytes, true)) {
      }
      ::close(fd);
    }
  }
  ::close(listener);
  return pid;
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  int fd = ConnectTo(g_setup->echoSocket);
  if (fd < 0) {
    state.SkipWithError("echo peer not reachable");
    return;
  }
  uint8_t request[RequestBytes] = {};
  uint8_t answer[AnswerBytes];
  for (auto _ : state) {
    if (!ExactIo(fd, request, RequestBytes, true) || !ExactIo(fd, answer, AnswerBytes, false)) {
      state.SkipWithError("echo failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  ::close(fd);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

// One 16-bit status read per iteration, through whatever device platform::DeviceOpen reaches.
void StatusReads(benchmark::State& state) {
  platform::Device device = platform::DeviceOpen();
  if (device == platform::InvalidDevice) {
    state.SkipWithError("device not reachable");
    return;
  }
  for (auto _ : state) {
    int32_t status = ReadWord(device, REG_STATUS_OUT);
    if (status < 0) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
  platform::DeviceClose(device);
}

void BM_DriverRequest(benchmark::State& state) { StatusReads(state); }
BENCHMARK(BM_DriverRequest)->UseRealTime();

// The same request to the card model in this process, through the test bus: what the card
// costs without any transport.
void BM_TestBusRequest(benchmark::State& state) {
  TestBus bus;
  StatusReads(state);
}
BENCHMARK(BM_TestBusRequest)->UseRealTime();

// Card memory read with the mailbox protocol in raw control requests: three waits, two
// writes and one read per byte, without the card layer's spin delays.
void BM_MailboxReadBytes(benchmark::State& state) {
  platform::Device device = platform::DeviceOpen();
  if (device == platform::InvalidDevice) {
    state.SkipWithError("simulator not reachable");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      if (CardRead(device, static_cast<uint16_t>(i)) < 0) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * count);
  platform::DeviceClose(device);
}
BENCHMARK(BM_MailboxReadBytes)->Arg(404)->UseRealTime();

// The card layer's transfer, as an open reads a key set: its spin delays after every wait bound
// the rate as much as the requests do.
void BM_ReadCardMemory(benchmark::State& state) {
  char handle[QUOR_HANDLE_SIZE];
  CardContext* context = CreateCardContext(handle);
  if (context == nullptr) {
    state.SkipWithError("no context");
    return;
  }
  context->device = platform::DeviceOpen();
  const int32_t count = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> buffer(count);
  for (auto _ : state) {
    if (ReadCardMemory(handle, buffer.data(), 0, count) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * count);
  ReleaseCardContext(handle);
  platform::DeviceClose(context->device);
  DestroyCardContext(context);
}
BENCHMARK(BM_ReadCardMemory)->Arg(404)->UseRealTime();

// An open that finds the key cache marked: it connects to the driver and reads its key set from
// the cache, with no card transfer. Compare with the bare round trip.
void BM_OpenFromCache(benchmark::State& state) {
  if (MarkKeyCacheFilled() != 0) {
    state.SkipWithError("cannot mark the cache");
    return;
  }
  for (auto _ : state) {
    char h[QUOR_HANDLE_SIZE];
    if (QuorOpenCardV21(h) != 0) state.SkipWithError("open failed");
    QuorCloseCardV21(h);
  }
}
BENCHMARK(BM_OpenFromCache)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  g_setup = &setup;
  std::string socket = setup.dir.path() + "/KvtDev";
  std::string image = setup.dir.path() + "/card.img";
  setup.echoSocket = setup.dir.path() + "/echo";
  setenv(KvtDevSocketVariable, socket.c_str(), 1);
  Daemon daemon(image, socket);
  if (!daemon.Start(0)) {
    std::fprintf(stderr, "card_bench: the simulator did not start (is kvtcard built?)\n");
    return 1;
  }
  setup.daemon = &daemon;
  setup.echoPid = StartEcho(setup.echoSocket);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (setup.echoPid > 0) {
    ::kill(setup.echoPid, SIGKILL);
    ::waitpid(setup.echoPid, nullptr, 0);
  }
  daemon.Stop(SIGTERM);
  return 0;
}
