// zlib's one-shot compression with allocation functions that wipe every block they release:
// deflate's window holds plaintext. Results and streams are those of compress() at the default
// level. (Opening decodes with the decoder of zlib_decode.h, which allocates nothing.)
#pragma once
#include <zlib.h>

#include <cstddef>

// As compress(): `*destLen` is the room in, the stream's length out.
int WipingCompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen);
