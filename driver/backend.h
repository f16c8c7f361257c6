/* The two backends of the port-access driver, as the dispatch routine sees them. The dispatch
 * routine has already checked the control code, the exact input and output sizes and the
 * buffer, and holds the device's lock: a backend only carries the request
 * out. Plain C, so the kernel glue (C, against the DDK headers) and the emulated card (C++, from
 * the simulator's model sources) share it. Nothing here allocates; callers own all storage. */
#ifndef KVTDEV_BACKEND_H
#define KVTDEV_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exact input and output sizes of a control code (platform/port_requests.h): returns 1 and
 * sets both, or 0 for any other code. */
int KvtRequestSizes(uint32_t code, uint32_t* inLen, uint32_t* outLen);

/* 1 when an open names the device itself, 0 when it names something below it
 * ("\\.\KvtDev\anything"): `nameBytes` is the length of the name that follows the device's.
 * The device has no namespace below it. */
int KvtOpenNameAccepted(uint32_t nameBytes);

/* ---- hardware: processor port I/O inside one window ----------------------------------- */

/* The window of processor ports the driver may touch: a request names an offset into it, and
 * the access is made at base + offset. Set from the registry at start. */
typedef struct KvtPortWindow {
  uint32_t base;
  uint32_t length;
} KvtPortWindow;

/* Carries out one request of `code` (a control code) on the window. Returns 1 when done, with
 * `*returned` output bytes; 0 when the request names ports outside the window, touching none. */
int KvtHardwareControl(const KvtPortWindow* window, uint32_t code, const uint8_t* in, uint8_t* out,
                       uint32_t* returned);

/* ---- emulated: the simulator's card model --------------------------------------------- */

/* Called before the card counts a byte as stored, so the memory file is written through;
 * returns 0 to refuse the store (the request then fails). */
typedef int (*KvtStoreFunction)(void* context, uint16_t address, uint8_t value);

/* Bytes of storage an emulated card needs (aligned for any object). */
size_t KvtEmulatedSize(void);

/* Builds a blank card in `storage` (KvtEmulatedSize bytes); `store` is called for every stored
 * byte with `context`. Returns the card. */
void* KvtEmulatedCreate(void* storage, KvtStoreFunction store, void* context);

/* The card's memory, KvtEmulatedMemorySize bytes, to load from the memory file at start. */
uint8_t* KvtEmulatedMemory(void* card);
uint32_t KvtEmulatedMemorySize(void);

/* 1 when `base` is one of the port bases a card can sit at. */
int KvtEmulatedIsKnownPortBase(uint32_t base);

/* Puts the card's direct port at `base` (one of the known bases); until then it has none. */
void KvtEmulatedSetPortBase(void* card, uint16_t base);

/* One request, with the contract of the simulator's driver model: 1 when carried out with
 * `*returned` output bytes, 0 when refused. Word requests go to the mailbox registers through
 * the driver model; byte requests naming the card's port base go to its direct port. */
int KvtEmulatedControl(void* card, uint32_t code, const uint8_t* in, uint32_t inLen, uint8_t* out,
                       uint32_t outCap, uint32_t* returned);

/* Forgets mailbox words and direct-port bytes in flight; the memory stays. Called when the last
 * client closes, so a client that died in the middle of a transfer does not skew the next. */
void KvtEmulatedReset(void* card);

/* Wipes the card's memory and ends it; the storage is the caller's to release. */
void KvtEmulatedDestroy(void* card);

#ifdef __cplusplus
}
#endif

#endif
