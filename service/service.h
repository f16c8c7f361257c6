// The port-access driver service: one card, behind a backend, served on a UNIX stream socket to
// the library's device client (platform/posix/device.cpp).
//
// Invariants:
// - Requests of all clients are carried out one at a time, in a single thread; clients'
//   register accesses interleave on the one card as they would on the hardware.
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

#include <map>
#include <memory>
#include <string>

#include "service/backend.h"
#include "service/card_lock_queue.h"
#include "service/key_cache_regions.h"

struct ServiceClient;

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
// epoll, the card, the image and its lock, the key caches' regions.
constexpr uint64_t ServiceOwnDescriptors = 64;
constexpr uint32_t FewConnectionsPerUser = 16;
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
  // see InstallStopSignals); returns the exit status.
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
  void Accept(int listenFd);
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
  ConnectionShare share_;
  int epoll_ = -1;
  int wake_ = -1;  // Run's wake pipe and listening socket, watched by epoll as well
  int listen_ = -1;
  bool woken_ = false;
  std::map<int, std::unique_ptr<ServiceClient>> clients_;  // by descriptor
  std::map<uid_t, uint32_t> perUser_;                      // open connections of each user
  CardLockQueue lock_;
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
