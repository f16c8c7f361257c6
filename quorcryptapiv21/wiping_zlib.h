// zlib's one-shot compression and decompression with allocation functions that wipe every block
// they release: deflate's and inflate's windows hold plaintext. Results, streams and output are
// those of compress() at the default level and of uncompress().
#pragma once
#include <zlib.h>

#include <cstddef>

// As compress(): `*destLen` is the room in, the stream's length out.
int WipingCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);

// As uncompress(): Z_OK only when a whole stream decodes into the `*destLen` bytes of `dest`
// (`*destLen` then receives its length; anything after the stream is ignored). On every other
// result nothing is handed out: the bytes already written to `dest` are wiped and `*destLen` is
// left alone.
int WipingUncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);
