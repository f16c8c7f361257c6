// What the card simulator needs of the system for its files of key material (key groups, card
// images): files that only their owner can use, created anew and never over an existing one,
// written through to the disk, and random bytes for keys. sim/posix/ and sim/win32/ implement it.
#pragma once
#include <cstddef>

// Creates `path` for writing, failing when anything exists there, usable by its owner only
// (posix: mode 0600; Windows: a protected access list that names the owner alone). A descriptor
// of the C runtime in binary mode, or -1 with errno set.
int CreatePrivateFile(const char* path);

// Opens an existing `path` for reading in binary mode; on posix a final symbolic link is
// followed only when `followLink`. A descriptor, or -1 with errno set.
int OpenForReading(const char* path, bool followLink);

// Why the open file `fd` (opened from `path`) must not hold private keys: nullptr when only its
// owner (on Windows also the system and the administrators) can reach it, else a reason for the
// user.
const char* PrivateFileProblem(int fd, const char* path);

// Writes the file's data through to the disk; false on failure.
bool SyncFile(int fd);

// Gives the complete file `from` the name `to` as well, failing with EEXIST when `to` exists:
// a file that appears under `to` is always whole. 0, or -1 with errno set.
int LinkNewName(const char* from, const char* to);

// True when something exists at `path` (a dangling symbolic link included).
bool PathExists(const char* path);

// Fills `out` with `len` bytes from the system's random source; false when it cannot.
bool SystemRandom(unsigned char* out, size_t len);

// The system's device that discards what is written to it.
extern const char* const NullDevice;
