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
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "service/backend.h"
#include "service/card_lock_queue.h"

struct ServiceClient;

class Service {
 public:
  // `name` starts the service's messages ("kvtcard serve"); `backend` outlives the service.
  Service(const char* name, ServiceBackend* backend);
  ~Service();

  // Serves the listening socket `listenFd` until `wakeRead` becomes readable (a stop signal,
  // see InstallStopSignals); returns the exit status.
  int Run(int listenFd, int wakeRead);

 private:
  void Accept(int listenFd);
  // False when the client's connection is to be closed.
  bool Receive(ServiceClient* client);
  bool Flush(ServiceClient* client);
  // Carries out a request the request table says the service answers itself (the card lock);
  // false when its answer waits (a queued take).
  bool AnswerOwnRequest(ServiceClient* client, const DeviceRequest& request);
  // Sends the answers of waiting take requests that are due; a client that cannot take its
  // answer is closed, which may hand the lock on again.
  void SendDueLockAnswers();
  // Closes a client's connection; what it held of the card lock goes to the next in turn.
  void Close(ServiceClient* client);

  const char* name_;
  ServiceBackend* backend_;
  std::vector<std::unique_ptr<ServiceClient>> clients_;
  CardLockQueue lock_;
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
