// Sealing and opening a long message in pieces, one call per piece, so that neither side holds
// the whole message. Internal interface of the card layer; no exported function calls it.
//
// The stream is the sealing card's 16-byte identity token, the message bytes unchanged (no
// compression), and an end pad of 1 to 8 bytes (0x01, then zeros, up to the next multiple of 8;
// a whole block 01 00 00 00 00 00 00 00 when token and message already end on one), enciphered
// as a single IDEA-CBC chain from a zero chaining value under the key set's message key. Each
// sealing call hands out the whole 8-byte blocks it can; up to 7 bytes wait in the context for
// the next call. So the concatenated ciphertext of a message does not depend on how it was cut.
//
// Calling order: SealFirstPiece, any number of SealNextPiece, SealLastPiece, all on one handle;
// OpenFirstPiece, OpenNextPiece for each following piece, OpenLastPiece for the last. Opening
// pieces must be whole blocks: in raw form any cut into multiples of 8 bytes serves (the first
// at least 16 bytes, the last holding the final block); in text form each piece is decoded by
// itself, so texts are passed as the sealing calls produced them (an empty text may be passed).
// Nothing enforces the order, and the whole-message functions reset the same context state, so
// one context carries one stream at a time and its calls must not overlap.
//
// Codes: 0; 7 piece over its limit, a negative length or a missing buffer (printed, recorded);
// 11 text piece not Base64 (printed, recorded); 12 ciphertext not whole blocks, or a first piece
// shorter than 16 bytes (printed, recorded); 13 no end pad in the last piece (printed,
// recorded, after the chain has advanced); 14 handle names no context; 15 context not opened;
// 16 a working buffer cannot be allocated; 17 the identity token cannot be recovered (first
// sealing piece). 14, 15, 16 and 17 print but do not record. A next or last call refused with
// 7, 11, 12, 14, 15 or 16 leaves the context as it was, so the caller may retry; a first call
// resets the context before it checks the piece.
#pragma once
#include <cstdint>

// The limits of a piece and the sizes of what a call hands out: StreamSealPieceMax,
// StreamOpenTextMax, StreamOpenRawMax, StreamSealOutputMax and StreamSealTextMax.
#include "cardapi/message_format.h"

namespace cardapi {

// Text form. Sealing writes the Base64 text of the enciphered blocks to `text` (not terminated,
// room for StreamSealTextMax characters) and its length to `*textLen`. Opening decodes
// `textLen` characters and writes the deciphered bytes (the first piece: minus the 16 token
// bytes, which go to `token`, `*tokenLen` = 16; the last piece: minus the end pad) to `plain`,
// which has room for the deciphered length, and their count to `*plainLen`.
int32_t SealFirstPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                       int32_t* textLen);
int32_t SealNextPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                      int32_t* textLen);
int32_t SealLastPiece(const char* handle, const uint8_t* piece, int32_t pieceLen, char* text,
                      int32_t* textLen);
int32_t OpenFirstPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                       int32_t* plainLen, uint8_t* token, int32_t* tokenLen);
int32_t OpenNextPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                      int32_t* plainLen);
int32_t OpenLastPiece(const char* handle, const char* text, int32_t textLen, uint8_t* plain,
                      int32_t* plainLen);

// Raw form: the same, with the enciphered bytes themselves in place of their Base64 text
// (sealing output room: StreamSealOutputMax bytes; opening input at most StreamOpenRawMax).
int32_t SealFirstPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                          uint8_t* cipher, int32_t* cipherLen);
int32_t SealNextPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                         uint8_t* cipher, int32_t* cipherLen);
int32_t SealLastPieceRaw(const char* handle, const uint8_t* piece, int32_t pieceLen,
                         uint8_t* cipher, int32_t* cipherLen);
int32_t OpenFirstPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                          uint8_t* plain, int32_t* plainLen, uint8_t* token, int32_t* tokenLen);
int32_t OpenNextPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                         uint8_t* plain, int32_t* plainLen);
int32_t OpenLastPieceRaw(const char* handle, const uint8_t* cipher, int32_t cipherLen,
                         uint8_t* plain, int32_t* plainLen);

}  // namespace cardapi
