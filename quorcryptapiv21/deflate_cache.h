// compress() at the default level without a fresh deflate state per call: one state is kept for
// the process and reset for every message. Setting up a state costs 256 KiB of allocation and as
// many page faults, which is most of the price of sealing a short message.
#pragma once
#include <zlib.h>

#include <cstddef>

// As compress() at the default level, byte for byte: `*destLen` is the room in, the stream's
// length out. Z_ERRNO when the kept state is in use by another thread (the caller then takes a
// state of its own) or cannot be set up; other codes as compress(). After every call the state's
// window, hash chains and pending output are wiped, so no plaintext waits in it between calls.
int CachedCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);

// For tests: the bytes of the kept state's buffers that are not zero (0 between calls), and the
// number of buffers (0 until the first call).
size_t CachedCompressDirtyBytes(size_t* buffers);
