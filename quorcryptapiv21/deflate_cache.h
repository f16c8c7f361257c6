// compress() at the default level without fresh memory per call: the memory of one deflate stream
// is kept for the process, and every message starts from the stream's fresh state. Getting
// 256 KiB from the system and faulting it in is most of the price of sealing a short message.
#pragma once
#include <zlib.h>

#include <cstddef>

// As compress() at the default level, byte for byte: `*destLen` is the room in, the stream's
// length out. Z_ERRNO when the kept state is in use by another thread (the caller then takes a
// state of its own) or cannot be set up; other codes as compress(). After every call all of the
// state's memory, its record included, is wiped, so nothing of a message waits in it.
int CachedCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);

// For tests: the bytes of the kept memory that are not zero (0 between calls), and the number
// of blocks kept (0 until the first call).
size_t CachedCompressDirtyBytes(size_t* buffers);

// For tests: whether short messages clear the hash head entry by entry, which a zlib of the
// known layout that hashes as expected earns on its first message of 64 bytes or more.
bool CachedCompressClearsHeadByBytes();
