// The simulator's card served from an image file, for every program that serves one (kvtcard
// serve, kvtdevd --backend emulated): the one place that opens, checks, locks and reads an
// image, and writes the card's stores through to it.
//
// Invariant: the image file and the card model's memory agree after every answered request: a
// byte the card stores is written to the file and flushed to the disk before the request that
// caused the store is answered, so a killed service loses nothing it acknowledged.
#pragma once
#include <cstdint>
#include <memory>

#include "service/emulated.h"
#include "sim/model/card_model.h"
#include "sim/model/driver_model.h"
#include "sim/model/faults.h"

struct ImageCardOptions {
  bool create = false;  // a missing image becomes a blank card (4096 zero bytes, owner-only)
  // Completes "there is no card image FILE" when the image is missing and not created, e.g.
  // "; give --create to serve a new blank card there".
  const char* missingHint = "";
  int latency = 0;        // status polls before the card takes a word or posts a reply
  uint16_t portBase = 0;  // the card's direct port, or 0 for none
  CardFaults faults;      // the card's faults for tests (none by default)
};

class ImageCard {
 public:
  // Opens the image at `path` for reading and writing and locks it against any other service,
  // makes it owner-only when others could read it, and reads the card's memory from it. Null
  // after printing why it cannot be served; `name` starts every message ("kvtcard serve").
  static std::unique_ptr<ImageCard> Open(const char* name, const char* path,
                                         const ImageCardOptions& options);
  // Closes the image, which ends the lock, and wipes the card's memory.
  ~ImageCard();
  ImageCard(const ImageCard&) = delete;
  ImageCard& operator=(const ImageCard&) = delete;

  ServiceBackend* Backend() { return &backend_; }

 private:
  ImageCard(const char* name, int imageFd, const ImageCardOptions& options);
  bool Persist(uint16_t address, uint8_t value);

  const char* name_;
  int imageFd_;
  CardModel card_;
  DriverModel driver_;
  EmulatedBackend backend_;
  bool persistFailed_ = false;
};
