// The port-access driver service: one card, behind a backend, served on a UNIX stream socket to
// the library's device client (platform/posix/device.cpp).
//
// Invariants:
// - Requests of all clients are carried out one at a time, in a single thread (the card
//   thread, the one that calls Run); clients' register accesses interleave on the one card as
//   they would on the hardware.
// - A few door threads take the connections in (accept, the peer's credentials, the user's
//   share) and hold each until its first request arrives, then hand it to the card thread; a
//   connection that closes before sending anything (the device connection of an open that loads
//   its keys from the cache) is closed by its door and never reaches the card thread. Doors
//   touch no card, lock or cache; what they share with the card thread is the connection book
//   and the queue of handed-over connections, each under a mutex of its own.
// - No input from a client can make the service use more than a fixed amount of memory per
//   client or stop serving others: a request beyond the wire bounds, or a connection that ends
//   inside a request, closes that client only.
// - The card lock is the card's: one queue of the service's connections, whatever path they
//   came through. A connection that closes gives back its hold or its place, so a client that
//   dies never keeps the lock.
// - Each user of the socket has a key cache of its own here (service/key_cache_regions.h),
//   reached only by that user's connections: the region lives while the user has a cache
//   connection, and is wiped when the last one closes, however its process ended.
// - Connections are shared out by user (ConnectionShare), so no user can take the last free
//   ones from the others.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/backend.h"
#include "service/card_lock_queue.h"
#include "service/key_cache_regions.h"

struct ServiceClient;
struct ServiceDoor;

// How many connections the service takes, and how it shares them out among the users of its
// socket: at most `total`; the last `reserve` of them only to a user that holds fewer than
// `fewPerUser`. So one user holds at most total - reserve, and while it does, users that hold
// few still get in.
struct ConnectionShare {
  uint32_t total;
  uint32_t reserve;
  uint32_t fewPerUser;
  // True when `user`, holding `held` connections, may have one more while `open` are open.
  bool Allows(uint32_t held, uint32_t open) const {
    if (open >= total) return false;
    return open + reserve < total || held < fewPerUser;
  }
};
// The share for a descriptor limit of `descriptors`: all it leaves after the service's own
// descriptors, at most MaxConnections.
ConnectionShare ShareForLimit(uint64_t descriptors);
constexpr uint32_t MaxConnections = 16384;
// Descriptors the service keeps for itself besides its connections: its socket, the wake pipe,
// epoll, the doors' epolls and events, the card, the image and its lock, the key caches' regions.
constexpr uint64_t ServiceOwnDescriptors = 64;
constexpr uint32_t FewConnectionsPerUser = 16;
// Door threads of a running service, at most: enough that taking connections in and closing the
// ones that send nothing keeps up with many processes opening at once (each open connects
// once), and no more than half the processors. The first takes connections in all the time,
// each further one only while the one before it finds whole rounds of them waiting, until it
// has found no whole round for DoorIdle.
constexpr int DoorThreads = 8;
constexpr std::chrono::milliseconds DoorIdle{2};
// How long after taking a connection in on which nothing has come yet a door looks at it again.
constexpr std::chrono::microseconds DoorLookAgain{50};

// The connections the service holds, by user, against its share; used by the door threads and
// the card thread at once.
class ConnectionBook {
 public:
  explicit ConnectionBook(ConnectionShare share) : share_(share) {}
  // Counts one more connection of `user` when its share allows it; false (nothing counted)
  // otherwise.
  bool Admit(uid_t user);
  // The end of a connection that Admit counted.
  void Release(uid_t user);

 private:
  std::mutex lock_;
  const ConnectionShare share_;
  uint32_t open_ = 0;
  std::map<uid_t, uint32_t> perUser_;  // users with open connections only
};

// Raises the soft descriptor limit to the hard one (for the connections) and the locked-memory
// limit likewise (for the key caches' regions); returns the descriptor limit in force.
uint64_t RaiseLimits();

class Service {
 public:
  // `name` starts the service's messages ("kvtcard serve"); `backend` outlives the service.
  // `share` bounds the connections (ShareForLimit(RaiseLimits()) for a running service).
  Service(const char* name, ServiceBackend* backend, ConnectionShare share);
  ~Service();

  // Serves the listening socket `listenFd` until `wakeRead` becomes readable (a stop signal,
  // see InstallStopSignals); returns the exit status. Starts DoorThreads door threads (when none
  // can be started, this thread takes the connections in itself) and ends them before it
  // returns.
  int Run(int listenFd, int wakeRead);

  // The pieces of Run, for a caller that brings connections of its own (the fuzz target):
  // takes `fd` (non-blocking) as a connection of `user`; false, with `fd` answered with the
  // refusal and closed, when the user's share is taken.
  bool AddConnection(int fd, uid_t user);
  // Waits up to `timeoutMs` (-1: without end) and carries out one round of what is ready: a
  // step for each ready connection, then due lock answers. False when the wait failed.
  bool Step(int timeoutMs);
  size_t Connections() const { return clients_.size(); }
  uint32_t CacheRegions() const { return caches_.Count(); }

 private:
  // Accepts what is waiting on the listening socket, a few at a time, and gives each admitted
  // connection to `take` (a door's triage, or the card thread's Adopt); refuses the rest.
  template <typename Take>
  void Accept(Take take);
  // The loop of door `index` of doors_, until doorStop_ becomes readable.
  void Door(size_t index);
  // Starts the doors; false when none could be started.
  bool StartDoors();
  void StopDoors();
  // From a door to the card thread: a connection with its first request waiting.
  void HandOver(int fd, uid_t user);
  // The card thread takes what the doors handed over.
  void TakeHandedOver();
  // Makes `fd` (admitted for `user`) a client of the card thread; false, with it closed and
  // released, when epoll refuses it.
  bool Adopt(int fd, uid_t user);
  // False when the client's connection is to be closed.
  bool Receive(ServiceClient* client);
  bool Flush(ServiceClient* client);
  // Carries out a request the request table says the service answers itself (the card lock,
  // the key cache); false when its answer waits (a queued take).
  bool AnswerOwnRequest(ServiceClient* client, const DeviceRequest& request);
  // A take or give of the card lock or a cache's write lock, on `queue` (nullptr refuses).
  bool LockRequest(ServiceClient* client, CardLockQueue* queue, bool give);
  // The key cache's requests other than its lock; the answer is always at once.
  void CacheRequest(ServiceClient* client);
  // Sends the answers of waiting take requests that are due; a client that cannot take its
  // answer is closed, which may hand the lock on again.
  void SendDueLockAnswers(CardLockQueue& queue);
  bool WaitsForLock(const ServiceClient* client);
  int MsToNextSliceEnd();
  // Watches the client for what it is to do next: its answer's sending, or its next request.
  void Watch(ServiceClient* client);
  // Closes a client's connection; what it held of the card lock and the cache goes on.
  void Close(ServiceClient* client);

  const char* name_;
  ServiceBackend* backend_;
  ConnectionBook book_;
  int epoll_ = -1;
  int wake_ = -1;  // Run's wake pipe and listening socket, watched by epoll as well
  int listen_ = -1;
  bool woken_ = false;
  std::map<int, std::unique_ptr<ServiceClient>> clients_;  // by descriptor
  CardLockQueue lock_;
  // The doors, their stop (an eventfd all of them watch), and what they hand over: the queue
  // and the eventfd (in the card thread's epoll) that says it is no longer empty.
  std::vector<std::unique_ptr<ServiceDoor>> doors_;
  std::atomic<bool> doorFailed_{false};  // a door's wait failed: the service stops
  int doorStop_ = -1;
  std::mutex handedLock_;
  std::vector<std::pair<int, uid_t>> handed_;
  int handedEvent_ = -1;
  KeyCacheRegions caches_;
};

// Makes SIGTERM and SIGINT wake the service's loop and ignores SIGPIPE. The pipe end to hand to
// Service::Run, or -1 after printing why not.
int InstallStopSignals(const char* name);
// The stop signal that arrived, or 0.
int StopSignal();

// Binds under a temporary name and renames into place once listening, so the socket exists
// only while connections are accepted; the socket is its owner's only. Returns the listening
// socket or -1 after printing why; `bound` receives the socket file's identity.
int Listen(const char* name, const std::string& path, struct stat* bound);

// Removes the socket unless another service has replaced it meanwhile: `listening` is what
// the socket file was as bound.
void RemoveSocket(const std::string& path, const struct stat& listening);
