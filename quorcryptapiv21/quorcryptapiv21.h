/* quorcryptapiv21.h: the card library's application interface.
 *
 * An application opens its card and receives a card handle as text, seals messages with it,
 * opens sealed messages it receives, and closes the card. Every function returns one of the
 * QUOR_ codes below, QUOR_OK for success; each function's comment names those it can return.
 * Failures also print a line "Error in File:...,Line:..." to standard output.
 *
 * A handle is used by one thread at a time; different handles may be used in parallel. */
#ifndef QUORCRYPTAPIV21_H
#define QUORCRYPTAPIV21_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QUORAPI __stdcall
#else
#define QUORAPI
#endif

/* Return codes. The numbers are part of the interface and never change. */
#define QUOR_OK 0
/* The port-access device cannot be opened. */
#define QUOR_ERR_DEVICE 1
/* The signed token of the key set cannot be loaded (card or key cache). */
#define QUOR_ERR_SIGNED_TOKEN 5
/* The message key or token key of the key set cannot be loaded. */
#define QUOR_ERR_KEY_ITEM 6
/* The sealed text cannot be opened: malformed, sealed with another key set, too small a
 * capacity, or a negative length. */
#define QUOR_ERR_SEALED_TEXT 11
/* The handle names no card. */
#define QUOR_ERR_HANDLE 14
/* The card's open did not complete. */
#define QUOR_ERR_NOT_OPENED 15
/* A work buffer cannot be allocated, a negative plaintext length when sealing, or a null handle
 * buffer given to an open. */
#define QUOR_ERR_ALLOC 16
/* The card's identity token cannot be obtained. */
#define QUOR_ERR_TOKEN 17

/* Size of the buffer that receives a card handle: eight hex digits and a zero byte. */
#define QUOR_HANDLE_SIZE 9
/* Size of the sender's identity token handed out by the decrypt functions. */
#define QUOR_TOKEN_SIZE 16

/* Characters that always suffice for the sealed text of `len` plaintext bytes: the Base64 length
 * of the largest block, which holds zlib's worst-case stream for `len` bytes, the 16-byte token,
 * the end marker and up to 7 zero bytes. For len up to 2^31 - 1 it stays below 2^32. */
#define QUOR_SEALED_CAPACITY(len)                                               \
  (4u * (((uint32_t)(len) + ((uint32_t)(len) >> 12) + ((uint32_t)(len) >> 14) + \
          ((uint32_t)(len) >> 25) + 13u + 24u + 2u) /                           \
         3u))

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the card with its first key set and writes the card handle into `handle` (at least 9
 * bytes). The handle is written whatever the result; close it in every case. Returns QUOR_OK,
 * QUOR_ERR_DEVICE, QUOR_ERR_SIGNED_TOKEN, QUOR_ERR_KEY_ITEM or QUOR_ERR_ALLOC (also, with
 * nothing opened, when `handle` is null). The card's key sets are read under a lock shared by
 * every process of the machine. On Linux the driver service grants it in turn, and an open gives
 * up on it (QUOR_ERR_SIGNED_TOKEN) once it has not changed hands for 30 s: of N opens waiting
 * at once, the last waits for the N - 1 holds ahead of it (about 0.2 s each through the
 * simulator), at worst just under (N - 1) x 30 s. On Windows an open waits at most 30 s for it
 * in all. */
int32_t QUORAPI QuorOpenCardV21(char* handle);

/* Closes the card named by `handle` and frees its context. Always returns QUOR_OK; a handle
 * that names no open card is ignored. */
int32_t QUORAPI QuorCloseCardV21(const char* handle);

/* Seals `plainLen` bytes of `plain` into `sealed`, which receives the Base64 characters without
 * a terminating zero; `*sealedLen` receives their number. `sealed` must hold
 * QUOR_SEALED_CAPACITY(plainLen) characters. A negative `plainLen`, or one whose
 * QUOR_SEALED_CAPACITY exceeds INT32_MAX (about 1.6e9 bytes and more), is refused with
 * QUOR_ERR_ALLOC before `plain` is read. Returns QUOR_OK, QUOR_ERR_HANDLE, QUOR_ERR_NOT_OPENED,
 * QUOR_ERR_ALLOC or QUOR_ERR_TOKEN. */
int32_t QUORAPI QuorEncryptMessageV21(const char* handle, const uint8_t* plain, int32_t plainLen,
                                      char* sealed, int32_t* sealedLen);

/* Opens the `sealedLen` characters of `sealed` (no terminator needed). On entry `*plainLen` is
 * the capacity of `plain`; on success it receives the plaintext length, `token` the sender's
 * 16-byte identity token and `*tokenLen` 16. On failure `*plainLen` is unchanged. A negative
 * `sealedLen` or capacity is refused with QUOR_ERR_SEALED_TEXT. Returns QUOR_OK,
 * QUOR_ERR_SEALED_TEXT, QUOR_ERR_HANDLE, QUOR_ERR_NOT_OPENED or QUOR_ERR_ALLOC. */
int32_t QUORAPI QuorDecryptMessageV21(const char* handle, const char* sealed, int32_t sealedLen,
                                      uint8_t* plain, int32_t* plainLen, uint8_t* token,
                                      int32_t* tokenLen);

/* The same four operations with the card's second key set: a handle opened with
 * N_QuorOpenCardV21 seals and opens with key set 2 whichever form of the message functions is
 * called, and the closes are one and the same operation. */
int32_t QUORAPI N_QuorOpenCardV21(char* handle);
int32_t QUORAPI N_QuorCloseCardV21(const char* handle);
int32_t QUORAPI N_QuorEncryptMessageV21(const char* handle, const uint8_t* plain, int32_t plainLen,
                                        char* sealed, int32_t* sealedLen);
int32_t QUORAPI N_QuorDecryptMessageV21(const char* handle, const char* sealed, int32_t sealedLen,
                                        uint8_t* plain, int32_t* plainLen, uint8_t* token,
                                        int32_t* tokenLen);

#ifdef __cplusplus
}
#endif

#endif /* QUORCRYPTAPIV21_H */
