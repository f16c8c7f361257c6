// The operating-system services the card library needs, behind one small interface: the
// port-access device, the key cache's region and write lock, the card lock, sleeping, byte-wide
// port I/O and large pages for large working buffers. posix/ maps them onto a UNIX-socket driver
// service, which keeps the card lock and each user's key cache as well; win32/ onto the Windows
// calls. The simulator's test bus (sim/testbus/) replaces the device and the port in-process
// through the backend hook below.
// Everything here is in namespace platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// ---- Port-access device -------------------------------------------------------------------

// An open device; InvalidDevice when the device could not be opened.
using Device = intptr_t;
constexpr Device InvalidDevice = -1;

// Opens the port-access device "\\.\KvtDev" (posix: the driver service's socket, KVTDEV_SOCKET
// or /run/KvtDev). Returns InvalidDevice when it cannot be reached.
Device DeviceOpen();

// One synchronous control request. Returns 1 when the driver carried it out, 0 otherwise;
// `*returned` receives the number of output bytes the driver reported (0 on failure), never
// more than `outCap`.
int DeviceControl(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                  uint32_t outCap, uint32_t* returned);

// Closes the device; closing InvalidDevice has no effect.
void DeviceClose(Device device);

// Why this thread's first device open or request to fail since ClearDeviceFailureReason failed,
// in the system's terms, for the tools' messages ("the driver service at /run/KvtDev did not
// answer within 5000 ms"); empty when none failed. Only the system's own device records reasons,
// not a backend. The text stays valid until this thread's next device call.
const char* DeviceFailureReason();
void ClearDeviceFailureReason();

// Byte-wide processor port I/O (the direct-port protocol).
uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

// A replacement for the device and the port, for in-process tests. Installed for the whole
// process; nullptr restores the real one.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual Device Open() = 0;
  virtual int Control(Device device, uint32_t code, const void* in, uint32_t inLen, void* out,
                      uint32_t outCap, uint32_t* returned) = 0;
  virtual void Close(Device device) = 0;
  virtual uint8_t PortIn(uint16_t port) = 0;
  virtual void PortOut(uint16_t port, uint8_t value) = 0;
};
void SetDeviceBackend(DeviceBackend* backend);

// ---- The key cache's region and its write lock ---------------------------------------------

// One access to this user's key cache region (KeyCacheSize bytes, cardapi/keycache.h): calls
// `copy(view, context)` with the region's view, holding the write lock between processes when
// `write`; posix: reads take no lock between processes, win32: they hold it too. posix: the driver
// service keeps the region of each user (a memfd it hands out), reached through a cache connection
// of this process's own, opened at the first access (never at load), kept until the process ends
// (close-on-exec, and a forked child opens its own); at each access a connection that has closed
// (the service restarted) or a socket that changed drops the mapping and fetches the current
// region; with a device backend installed (the in-process test bus) the region is this process's
// own, fresh and zero-filled with each backend installed. win32: the paging-file mapping
// "systemshm.001" and the semaphore "systemsen.001", both kept open until the process ends. Threads
// of one process take turns at the region, for at most `timeoutMs`; a writer waits as long for the
// lock between processes.
constexpr int CacheAccessOk = 0;
constexpr int CacheAccessBusy = 1;      // no turn, or no lock, within timeoutMs; nothing copied
constexpr int CacheAccessUnusable = 2;  // no region to be had; nothing copied
constexpr int CacheAccessLockLost = 3;  // copied, but the lock could not be given back
using CacheCopy = void (*)(uint8_t* view, void* context);
int CacheAccess(bool write, uint32_t timeoutMs, CacheCopy copy, void* context);

// For `quorcrypt cache keep`: marks this process as its user's keeper where the system keeps
// count (posix: at the service, until the cache connection closes); 1 when marked or nothing is
// counted, 0 on failure.
int CacheMarkKeeper();
// 1 while the region that this process's accesses reach is the one of its last access (posix:
// its cache connection is open to the service of the same socket); 0 once it is not, or there
// is none: the next access fetches the current one.
int CacheRegionUnchanged();

#ifdef _WIN32
// ---- Named shared region (Windows; the key cache's system layer) ------------------------------

struct Region;

// The system's name of the named object `name` ("systemshm.001", "systemsen.001") for the
// calling process, with `suffix` appended (QUOR_IPC_SUFFIX, or nothing, when null):
// "<name><suffix>" in the session's namespace.
std::string ObjectName(const char* name, const char* suffix = nullptr);

// Creates the named region of `size` bytes, zero-filled, or opens the existing one. The region
// lives while any process that has opened it runs; the handle is never closed by the caller.
// Returns nullptr when it cannot be created or opened, when the object under the name is not
// this user's own, or when it is shorter than `size`; such an object is left as it is.
Region* RegionOpen(const char* name, uint32_t size);

// Maps a view of the whole region; nullptr on failure. The key cache maps it once per process
// and keeps the view.
void* RegionMap(Region* region);
void RegionUnmap(Region* region, void* view);

// ---- Named semaphore (initial count 1, maximum 1) -----------------------------------------

struct Semaphore;

// Creates or opens the named semaphore ("systemsen.001"). The handle stays open until the
// process ends. nullptr on failure, and when the object under the name is not this user's own.
Semaphore* SemaphoreOpen(const char* name);

// Takes the semaphore, waiting at most `timeoutMs`. Returns 1 when obtained, 0 on time-out or
// failure.
int SemaphoreWait(Semaphore* semaphore, uint32_t timeoutMs);

// Gives the semaphore back. Returns 1 on success, 0 on failure.
int SemaphoreRelease(Semaphore* semaphore);
#endif

// ---- Machine-wide card lock ----------------------------------------------------------------

// One lock shared by every process and thread of the machine that uses the card: every card
// transfer runs under it, so the mailbox words of two clients never interleave. It is recursive
// within a thread, like a Windows mutex: a thread that holds it may take it again and releases it
// as often as it took it. A holder that dies releases it (posix: the lock is the driver service's,
// one per served card, granted in turn and given back when its holder's connection closes;
// win32: a named mutex, an abandoned one is taken over).
// Takes it; 1 when obtained, 0 on time-out or failure. posix: gives up once the lock has not
// changed hands for `timeoutMs`, so a waiter behind many holders that each pass it on waits its
// turn; win32: waits at most `timeoutMs`.
int CardLockAcquire(uint32_t timeoutMs);

// Gives back one hold taken by this thread.
void CardLockRelease();

// ---- Large pages ---------------------------------------------------------------------------

// The size of the large pages that this process's own heap memory may be backed by without any
// privilege, or 0 where there are none to be had. posix: Linux's transparent huge pages on
// x86-64, 2 MiB; 0 on other systems and processors. win32: 0, since large pages there need the
// lock-memory privilege and memory allocated for them alone, never heap memory.
size_t LargePageSize();

// A hint that [start, start + len), writable memory of this process's own, will be written
// through soon and is best backed by large pages when first touched: a fresh mapping then faults
// in one large page where it would fault in hundreds of small ones. start and len are multiples
// of LargePageSize(), len may be 0. A hint only: the contents stay as they are, the memory stays
// where and whose it was, and it is freed as before. posix: madvise(MADV_HUGEPAGE), which on
// Linux takes effect when the system's transparent huge pages are "madvise" or "always" and
// changes nothing when they are "never" or when no large page is free at the fault (small pages
// are used then), and a kernel without them refuses it harmlessly. win32: nothing.
void HintLargePages(void* start, size_t len);

// ---- Time ---------------------------------------------------------------------------------

void Sleep(uint32_t milliseconds);

}  // namespace platform
