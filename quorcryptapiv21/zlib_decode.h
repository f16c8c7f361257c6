// The decoder of the zlib streams inside sealed messages (a zlib header, deflate blocks and the
// Adler-32 of the output), written for speed: a 64-bit bit buffer refilled eight bytes at a time,
// two-level code tables, and matches copied a word at a time (where the processor has AVX-512BW
// and AVX-512VL, the short ones by one byte-masked load and store).
//
// It accepts exactly the streams that zlib's uncompress() accepts, with the same output, and
// refuses the rest: the header's check, method and window rules, no preset dictionary, stored
// block lengths, at most 286 length and 30 distance codes in a dynamic header, complete codes
// (an incomplete one only where zlib takes it: a code of one codeword of one bit, for
// lengths or distances, or no distance codes at all), a length code for the end of a block,
// no symbol that has no meaning (length symbols 286 and 287 and distance symbols 30 and 31 of
// the fixed codes, the unused codeword of a one-codeword code), no distance beyond the output,
// the check value. Bytes after the check value are ignored, as uncompress() ignores them.
//
// The output is written only inside out[0, room) and never beyond the decoded length; on a
// refusal the bytes already written are wiped. No allocation; the tables live on the stack and
// are wiped before returning, as the compressed bytes they were read from are plaintext in
// another form.
#pragma once
#include <cstddef>
#include <cstdint>

enum class ZlibDecodeResult {
  Ok,       // a whole stream, its check value right; *produced is the output's length
  BadData,  // not a stream uncompress() accepts (including a stream cut short)
  NoRoom,   // a valid beginning whose output does not fit: all `room` bytes were written first
            // (then wiped), as zlib fills the room before it gives up
};

// Decodes the zlib stream at the start of in[0, inLen) into out[0, room). `out` may be null
// when `room` is 0.
ZlibDecodeResult ZlibDecode(uint8_t* out, size_t room, size_t* produced, const uint8_t* in,
                            size_t inLen);

// ZlibDecode with only the extensions in `features` (CpuFeature bits) allowed, for tests and
// benchmarks that run every path.
ZlibDecodeResult ZlibDecodeUsing(unsigned features, uint8_t* out, size_t room, size_t* produced,
                                 const uint8_t* in, size_t inLen);

// The tables of the fixed codes: those the decoder keeps, made by the compiler, and the same made
// now by the builder of dynamic blocks' tables (into lit[ZlibBuildRoom] and dist[ZlibBuildRoom]),
// so that a test can hold one to the other. Entries are the decoder's own.
struct ZlibFixedTables {
  const uint32_t* lit;
  size_t litUsed;
  unsigned litBits;  // the primary table's width
  const uint32_t* dist;
  size_t distUsed;
  unsigned distBits;
};
constexpr size_t ZlibBuildRoom = 1024;
ZlibFixedTables ZlibFixedTablesKept();
ZlibFixedTables ZlibFixedTablesBuilt(uint32_t* lit, uint32_t* dist);
