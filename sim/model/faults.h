// The faults the simulated card can be given, in one description: the in-process test bus and
// the driver service (`kvtcard serve --fault ...`) inject the same faults through it, so a test
// of either sees the same card. The card model owns one; its driver and direct port read it on
// every access. All are off by default.
#pragma once

struct CardFaults {
  // The device: it cannot be opened. In-process only (a client's connection to the service is
  // made before the service could refuse it).
  bool refuseOpen = false;
  // The driver: it refuses every write request; it fails every read request; it refuses write
  // requests once this many have succeeded (-1: never); the incoming mailbox's status shows a
  // reply waiting however often it is read.
  bool refuseWrites = false;
  bool failReads = false;
  int failWriteAfter = -1;
  bool replyStuck = false;
  // The card's mailbox: the outgoing word is never taken (REG_STATUS_OUT stays full after the
  // first write); CMD_READ never gets a reply (REG_STATUS_IN never fills).
  bool neverTakeWord = false;
  bool neverAnswer = false;
  // The card's direct port: its line is stuck high, or stuck low; every byte the card stores
  // through the port at `corruptAddress` is stored with its lowest bit flipped (-1: none).
  bool lineStuckHigh = false;
  bool lineStuckLow = false;
  int corruptAddress = -1;
};

#ifndef KVT_KERNEL  // the kernel driver has no command line
#include <cstddef>
#include <string>

// The names of the faults as a command line gives them: a name alone switches a fault on,
// "fail-write-after=N" and "corrupt-address=N" take a count or an address.
// The names in this form, separated by ", ", with "\n" and `indent` spaces in place of a space
// wherever a line would grow beyond `width` characters (the first line starts at `indent`).
std::string CardFaultNames(size_t indent = 0, size_t width = static_cast<size_t>(-1));

// Switches on the fault `text` names in `faults`; false (faults unchanged) for text that names
// none, or a number out of range (a count from 0 to 1000000, an address from 0 to 4095).
bool ParseCardFault(const char* text, CardFaults* faults);

// The same for a comma-separated list of names ("never-answer,fail-reads"); false (faults
// unchanged) when one of them names no fault.
bool ParseCardFaults(const char* list, CardFaults* faults);
#endif
