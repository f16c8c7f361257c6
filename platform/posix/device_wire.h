// Wire format between the device client and the driver service on a UNIX stream socket. All
// numbers are 32-bit little-endian (LoadLe32, StoreLe32). Input and output are at most
// ControlRequestMaxBytes; the service closes a connection whose request exceeds that.
//   request:  code, inLen, inLen input bytes, outCap
//   response: ok (1 or 0), outCount (at most outCap), outCount output bytes
// One request is answered before the next is read, so a connection carries one at a time.
//
// The codes, their sizes and who answers them are rows of the request table
// (platform/port_requests.h): the driver's control codes, and codes of the service's own, whose
// upper half is not the device type, so neither kind can be taken for the other. A service that
// predates a code of its own refuses it like any unknown code. What the service's own carry:
//
// Byte-wide port accesses of the direct-port protocol, on one connection per client process:
//   KvtWirePortIn:  input the port (32 bits); output 1 byte, the value read
//   KvtWirePortOut: input the port (32 bits) and the value (1 byte); no output; ok is 0 when the
//                   card could not store a byte that this write completed
// A port above 0xFFFF is refused (ok 0).
//
// Which card answers:
//   KvtWireBackendReport: no input; output KvtBackendReportSize bytes (KvtBackendReport)
//
// The card lock, one per served card whatever path or link a client comes through:
//   KvtWireLockTake: input the grant count the client saw last (32 bits); output 5 bytes, the
//                    state (KvtLockHeld or KvtLockQueued) and the grant count, how often the
//                    service has handed the lock to a connection (32 bits, wrapping). The first
//                    take of a connection is answered at once: held when the lock was free,
//                    else queued, the connection joining the queue, first come, first served.
//                    Asked again, a queued connection keeps its place, and the answer waits
//                    until it holds the lock, until the grant count differs from the one sent,
//                    or KvtWireLockSliceMs, whichever is first. The client keeps its own
//                    time-out: it gives up once the count has not moved for that long.
//   KvtWireLockGive: no input, no output: gives back the connection's hold, or takes it out of
//                    the queue; answered once the lock has gone to the next in the queue.
// A connection that closes gives back what it holds and leaves the queue. The lock is advisory:
// the service carries out every request, whoever holds it.
//
// The key cache is the service's as well: one region of KeyCacheSize bytes for each user id that
// connects (the peer's credentials, SO_PEERCRED), in memory only (a sealed memfd, locked in
// memory). A connection that has fetched it is one of its user's cache connections; the region
// lives while its user has one, and is zero-filled and let go when the last one closes.
//   KvtWireCacheFetch:    no input, no output; a carried-out answer brings the region's
//                         descriptor with it (SCM_RIGHTS on the answer's first byte), sealed so
//                         that it can neither grow nor shrink. Refused when the region cannot be
//                         made or locked in memory.
//   KvtWireCacheLockTake: the cache's write lock, one per user, on a cache connection only;
//                         input and output as KvtWireLockTake.
//   KvtWireCacheLockGive: as KvtWireLockGive, for the cache's write lock.
//   KvtWireCacheKeep:     no input, no output: the cache connection is its user's keeper (the
//                         process of `quorcrypt cache keep`) until it closes.
//   KvtWireCacheStatus:   no input; output KvtCacheStatusSize bytes, three counts (32 bits each):
//                         the keepers of the caller's user, the caller's user's cache
//                         connections, and the regions the service keeps for all users.
//
// Connections are shared out by user: a user holds at most the service's per-user share, and
// the last free connections go only to users that hold few. A connection beyond that gets one
// answer, KvtWireRefusedTooMany with the user id, in place of its first request's answer, and is
// closed:
//   answer: ok = KvtWireRefusedTooMany, outCount 4, the user id (32 bits)
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/byte_order.h"
#include "platform/port_requests.h"

// The frame's layout: every number takes KvtWireNumberSize bytes; a request is its head (code,
// inLen), the input and outCap; an answer its head (ok, outCount) and the output.
constexpr uint32_t KvtWireNumberSize = 4;
constexpr uint32_t KvtWireRequestHeadSize = 2 * KvtWireNumberSize;
constexpr uint32_t KvtWireRequestMaxSize =
    KvtWireRequestHeadSize + ControlRequestMaxBytes + KvtWireNumberSize;
constexpr uint32_t KvtWireAnswerHeadSize = 2 * KvtWireNumberSize;
constexpr uint32_t KvtWireAnswerMaxSize = KvtWireAnswerHeadSize + ControlRequestMaxBytes;
// Bytes of a whole request with `inLen` input bytes.
constexpr uint32_t KvtWireRequestSize(uint32_t inLen) {
  return KvtWireRequestHeadSize + inLen + KvtWireNumberSize;
}

// The `ok` of a refused connection's only answer: neither 1 nor 0, so no client takes it for an
// answer to its request.
constexpr uint32_t KvtWireRefusedTooMany = 0x4B56FFFF;
constexpr uint32_t KvtCacheStatusSize = FindDeviceRequest(KvtWireCacheStatus)->outLen;
static_assert(KvtCacheStatusSize == 3 * KvtWireNumberSize, "three counts");
// Input sizes of the two port requests: the port, and for a write the byte.
constexpr uint32_t KvtWirePortInInputSize = FindDeviceRequest(KvtWirePortIn)->inLen;
constexpr uint32_t KvtWirePortOutInputSize = FindDeviceRequest(KvtWirePortOut)->inLen;
static_assert(KvtWirePortInInputSize == KvtWireNumberSize &&
                  KvtWirePortOutInputSize == KvtWireNumberSize + 1,
              "a port request carries the port as a wire number");

// States in the answer to KvtWireLockTake, its size, and the longest it waits unanswered.
constexpr uint8_t KvtLockQueued = 0;
constexpr uint8_t KvtLockHeld = 1;
constexpr uint32_t KvtLockAnswerBytes = FindDeviceRequest(KvtWireLockTake)->outLen;
static_assert(KvtLockAnswerBytes == 1 + KvtWireNumberSize, "the state, then the grant count");
constexpr uint32_t KvtWireLockSliceMs = 1000;

// The answer to KvtWireBackendReport, 16 bytes:
//   0      backend: KvtBackendEmulated or KvtBackendHardware
//   1      1 when the service carries byte-wide port accesses to a card's direct port, else 0
//   2..3   that direct port's base (0 when none)
//   4..5   PCI domain, 6 bus, 7 device << 3 | function of the card (hardware; else 0)
//   8..11  first processor port of the card's register window (hardware; else 0)
//   12..15 the window's length in ports (hardware; else 0)
constexpr uint8_t KvtBackendEmulated = 1;
constexpr uint8_t KvtBackendHardware = 2;
constexpr uint32_t KvtBackendReportSize = FindDeviceRequest(KvtWireBackendReport)->outLen;
static_assert(KvtBackendReportSize == 16, "the report's layout fills the answer");
struct KvtBackendReport {
  uint8_t backend = 0;
  bool directPort = false;
  uint16_t portBase = 0;
  uint16_t pciDomain = 0;
  uint8_t pciBus = 0;
  uint8_t pciDevFn = 0;
  uint32_t ioBase = 0;
  uint32_t ioLength = 0;
};
inline void StoreBackendReport(const KvtBackendReport& report, uint8_t out[KvtBackendReportSize]) {
  out[0] = report.backend;
  out[1] = report.directPort ? 1 : 0;
  StoreLe16(out + 2, report.portBase);
  StoreLe16(out + 4, report.pciDomain);
  out[6] = report.pciBus;
  out[7] = report.pciDevFn;
  StoreLe32(out + 8, report.ioBase);
  StoreLe32(out + 12, report.ioLength);
}
inline KvtBackendReport LoadBackendReport(const uint8_t in[KvtBackendReportSize]) {
  KvtBackendReport report;
  report.backend = in[0];
  report.directPort = in[1] == 1;
  report.portBase = LoadLe16(in + 2);
  report.pciDomain = LoadLe16(in + 4);
  report.pciBus = in[6];
  report.pciDevFn = in[7];
  report.ioBase = LoadLe32(in + 8);
  report.ioLength = LoadLe32(in + 12);
  return report;
}

// Asks the driver service which card answers (platform/posix/device.cpp): false when it cannot
// be reached or does not report.
bool KvtDevQueryBackend(KvtBackendReport* report);

// Asks the driver service for the counts of KvtWireCacheStatus, on a connection of its own
// (platform/posix/key_cache.cpp): false when it cannot be reached or does not answer.
struct KvtCacheStatus {
  uint32_t keepers = 0;  // the caller's user's keepers
  uint32_t members = 0;  // the caller's user's cache connections
  uint32_t regions = 0;  // the regions the service keeps, all users
};
bool KvtDevQueryCacheStatus(KvtCacheStatus* status);

// The environment as a program that may run set-user-id reads it: nothing when it does. (The
// Windows tools name the socket's variable in their help texts only.)
inline const char* KvtDevEnvironment(const char* name) {
#ifdef _WIN32
  return std::getenv(name);
#else
  return ::secure_getenv(name);
#endif
}

// Default socket of the driver service; KVTDEV_SOCKET overrides it.
constexpr const char* KvtDevDefaultSocket = "/run/KvtDev";
constexpr const char* KvtDevSocketVariable = "KVTDEV_SOCKET";

// The socket the device client connects to: KVTDEV_SOCKET when set and not empty, else the
// default. Read with secure_getenv, so a set-user-id or set-group-id program that links the
// library never takes the socket (or the time-out below) from whoever started it.
inline std::string KvtDevSocketPath() {
  const char* path = KvtDevEnvironment(KvtDevSocketVariable);
  return path != nullptr && *path != '\0' ? path : KvtDevDefaultSocket;
}

// Longest time one request may take, sending and answer together, before the client gives up
// on it and on its connection: KVTDEV_TIMEOUT_MS when it is a whole number of milliseconds from
// 1 to 3,600,000, else 5 s.
constexpr const char* KvtDevTimeoutVariable = "KVTDEV_TIMEOUT_MS";
constexpr uint32_t KvtDevDefaultTimeoutMs = 5000;
constexpr uint32_t KvtDevMaxTimeoutMs = 3600000;
inline uint32_t KvtDevRequestTimeoutMs() {
  const char* text = KvtDevEnvironment(KvtDevTimeoutVariable);
  if (text == nullptr || *text < '0' || *text > '9') return KvtDevDefaultTimeoutMs;
  char* end = nullptr;
  unsigned long value = ::strtoul(text, &end, 10);
  if (*end != '\0' || value == 0 || value > KvtDevMaxTimeoutMs) return KvtDevDefaultTimeoutMs;
  return static_cast<uint32_t>(value);
}
