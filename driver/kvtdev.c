/* kvtdev.sys: the port-access driver of the encryption card, a WDM driver for 32-bit x86 and for
 * x86-64, from the same sources.
 *
 * It creates \Device\KvtDev and \DosDevices\KvtDev (so Win32 programs open "\\.\KvtDev") and
 * answers the METHOD_BUFFERED control codes of its device type (KVT_DEVICE_TYPE: the rows of
 * the request table in platform/port_requests.h that the driver answers). The service's
 * Parameters key chooses the backend:
 *
 *   Backend     REG_SZ     "emulated" or "hardware"
 *   MemoryFile  REG_SZ     emulated: the card's 4096-byte memory, "C:\..." or an NT path
 *   PortBase    REG_DWORD  emulated, optional: the card's direct port (0x240, 0x260, 0x340 or
 *                          0x360), reached with the byte-wide requests; without it, none
 *   IoBase      REG_DWORD  hardware: first processor port of the card's window
 *   IoLength    REG_DWORD  hardware: ports in the window; base + length at most 0x10000
 *
 * Invariants:
 * - Every request is checked here before a backend sees it: a known code, exactly the input and
 *   output sizes of that code, and a buffer. Anything else completes with an error status and
 *   changes nothing. The access right each code names (read codes FILE_READ_ACCESS, write codes
 *   FILE_WRITE_ACCESS) is the I/O manager's to check against the caller's handle.
 * - Requests of all clients are carried out one at a time under one mutex, like register
 *   accesses on the one card.
 * - Emulated: the memory file and the card's memory agree after every completed request; a byte
 *   the card stores is written to the file and flushed before the request completes, and a
 *   store that cannot be written is refused, so the request fails and the card keeps the old
 *   byte. The card's memory is wiped when the driver unloads.
 * - Hardware: no port outside the window is ever touched.
 *
 * No C runtime: only ntoskrnl.exe is imported. */
#include <ntddk.h>

#include "driver/backend.h"
#include "platform/port_requests.h"

/* In the kit's file-system header, which the rest of this driver does not need. The key is a
 * pointer (to an optional ULONG): declared as a ULONG, an x86-64 call would fill only the low half
 * of its stack slot and pass whatever the upper half held as a key. */
NTSYSAPI NTSTATUS NTAPI ZwLockFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                                   PVOID apcContext, PIO_STATUS_BLOCK io, PLARGE_INTEGER offset,
                                   PLARGE_INTEGER length, PULONG key, BOOLEAN failImmediately,
                                   BOOLEAN exclusive);

#define KVT_POOL_TAG 0x7644744Bu /* "KtDv" in pool dumps */

typedef enum { KvtBackendEmulated, KvtBackendHardware } KvtBackend;

typedef struct {
  KvtBackend backend;
  FAST_MUTEX lock;
  BOOLEAN serving; /* from a successful start to the unload, under `lock` */
  LONG clients;    /* open handles, under `lock` */
  /* emulated */
  void* card;
  HANDLE memoryFile;
  NTSTATUS storeStatus; /* why the last store was refused */
  /* hardware */
  KvtPortWindow window;
} KvtDevice;

static const WCHAR DeviceName[] = L"\\Device\\KvtDev";
static const WCHAR LinkName[] = L"\\DosDevices\\KvtDev";

DRIVER_INITIALIZE DriverEntry;

/* Exported by ntoskrnl.exe, missing from the DDK headers at hand. */
NTSYSAPI NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK io);

/* ---- registry ------------------------------------------------------------------------- */

/* Reads one value of the Parameters key into a pool buffer the caller frees; NULL when the
 * value is missing or not of `type`. */
static KEY_VALUE_PARTIAL_INFORMATION* QueryValue(HANDLE key, const WCHAR* name, ULONG type) {
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, name);
  ULONG size = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &size);
  if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return NULL;
  if (size == 0 || size > 4096) return NULL;
  KEY_VALUE_PARTIAL_INFORMATION* info = ExAllocatePoolWithTag(PagedPool, size, KVT_POOL_TAG);
  if (info == NULL) return NULL;
  status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, size, &size);
  if (!NT_SUCCESS(status) || info->Type != type) {
    ExFreePoolWithTag(info, KVT_POOL_TAG);
    return NULL;
  }
  return info;
}

/* A REG_SZ value as a counted string without its terminating zeros (it points into `info`). */
static UNICODE_STRING StringOf(const KEY_VALUE_PARTIAL_INFORMATION* info) {
  UNICODE_STRING text;
  USHORT length = (USHORT)(info->DataLength & ~1u);
  const WCHAR* chars = (const WCHAR*)info->Data;
  while (length >= sizeof(WCHAR) && chars[length / sizeof(WCHAR) - 1] == L'\0') {
    length -= sizeof(WCHAR);
  }
  text.Buffer = (PWSTR)chars;
  text.Length = text.MaximumLength = length;
  return text;
}

static BOOLEAN QueryDword(HANDLE key, const WCHAR* name, ULONG* value) {
  KEY_VALUE_PARTIAL_INFORMATION* info = QueryValue(key, name, REG_DWORD);
  if (info == NULL) return FALSE;
  BOOLEAN ok = info->DataLength == sizeof(ULONG);
  if (ok) RtlCopyMemory(value, info->Data, sizeof(ULONG));
  ExFreePoolWithTag(info, KVT_POOL_TAG);
  return ok;
}

static NTSTATUS OpenParameters(PUNICODE_STRING registryPath, HANDLE* key) {
  static const WCHAR Suffix[] = L"\\Parameters";
  UNICODE_STRING path;
  path.Length = 0;
  path.MaximumLength = (USHORT)(registryPath->Length + sizeof Suffix);
  path.Buffer = ExAllocatePoolWithTag(PagedPool, path.MaximumLength, KVT_POOL_TAG);
  if (path.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyUnicodeString(&path, registryPath);
  RtlAppendUnicodeToString(&path, Suffix);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL,
                             NULL);
  NTSTATUS status = ZwOpenKey(key, KEY_READ, &attributes);
  ExFreePoolWithTag(path.Buffer, KVT_POOL_TAG);
  return status;
}

/* ---- emulated backend: the memory file ------------------------------------------------ */

static int StoreByte(void* context, uint16_t address, uint8_t value) {
  KvtDevice* device = context;
  IO_STATUS_BLOCK io;
  LARGE_INTEGER offset;
  offset.QuadPart = address;
  NTSTATUS status =
      ZwWriteFile(device->memoryFile, NULL, NULL, NULL, &io, &value, 1, &offset, NULL);
  if (NT_SUCCESS(status) && io.Information != 1) status = STATUS_DISK_FULL;
  if (NT_SUCCESS(status)) status = ZwFlushBuffersFile(device->memoryFile, &io);
  device->storeStatus = status;
  return NT_SUCCESS(status) ? 1 : 0;
}

/* Opens the memory file named by MemoryFile, which must hold exactly the card's memory, and
 * loads it into the card. A DOS path ("C:\...") is taken in the \??\ namespace. */
static NTSTATUS OpenMemoryFile(KvtDevice* device, HANDLE key) {
  KEY_VALUE_PARTIAL_INFORMATION* info = QueryValue(key, L"MemoryFile", REG_SZ);
  if (info == NULL) {
    DbgPrint("KvtDev: the Parameters key names no MemoryFile\n");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  UNICODE_STRING name = StringOf(info);
  static const WCHAR DosPrefix[] = L"\\??\\";
  BOOLEAN dos =
      name.Length >= 3 * sizeof(WCHAR) && name.Buffer[1] == L':' && name.Buffer[2] == L'\\';
  UNICODE_STRING path;
  path.Length = 0;
  path.MaximumLength = (USHORT)(name.Length + sizeof DosPrefix);
  path.Buffer = ExAllocatePoolWithTag(PagedPool, path.MaximumLength, KVT_POOL_TAG);
  if (path.Buffer == NULL) {
    ExFreePoolWithTag(info, KVT_POOL_TAG);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (dos) RtlAppendUnicodeToString(&path, DosPrefix);
  RtlAppendUnicodeStringToString(&path, &name);
  ExFreePoolWithTag(info, KVT_POOL_TAG);

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL,
                             NULL);
  IO_STATUS_BLOCK io;
  /* Others may read the file (to show the card) but not write it while the card is served. */
  NTSTATUS status = ZwCreateFile(
      &device->memoryFile, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH, NULL, 0);
  if (!NT_SUCCESS(status)) {
    DbgPrint("KvtDev: cannot open the memory file %wZ: 0x%08lx\n", &path, (ULONG)status);
    device->memoryFile = NULL;
    ExFreePoolWithTag(path.Buffer, KVT_POOL_TAG);
    return status;
  }
  ULONG size = KvtEmulatedMemorySize();
  /* The share mode keeps Windows writers out; the lock keeps out a program of the host system
   * too (under Wine it becomes a record lock on the file, which kvtcard serve takes as well),
   * so two services never write one card. */
  LARGE_INTEGER lockStart, lockLength;
  lockStart.QuadPart = 0;
  lockLength.QuadPart = size;
  status = ZwLockFile(device->memoryFile, NULL, NULL, NULL, &io, &lockStart, &lockLength, NULL,
                      TRUE, TRUE);
  /* Wine's implementation takes no status block (and says so before it does anything). */
  if (status == STATUS_NOT_IMPLEMENTED) {
    status = ZwLockFile(device->memoryFile, NULL, NULL, NULL, NULL, &lockStart, &lockLength, NULL,
                        TRUE, TRUE);
  }
  if (!NT_SUCCESS(status)) {
    DbgPrint("KvtDev: another program serves the memory file %wZ (it is locked): 0x%08lx\n", &path,
             (ULONG)status);
    ZwClose(device->memoryFile);
    device->memoryFile = NULL;
    ExFreePoolWithTag(path.Buffer, KVT_POOL_TAG);
    return status;
  }
  FILE_STANDARD_INFORMATION standard;
  status = ZwQueryInformationFile(device->memoryFile, &io, &standard, sizeof standard,
                                  FileStandardInformation);
  if (NT_SUCCESS(status) && standard.EndOfFile.QuadPart != size) {
    DbgPrint("KvtDev: %wZ is not a card memory of %lu bytes\n", &path, size);
    status = STATUS_INVALID_IMAGE_FORMAT;
  }
  if (NT_SUCCESS(status)) {
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    status = ZwReadFile(device->memoryFile, NULL, NULL, NULL, &io, KvtEmulatedMemory(device->card),
                        size, &offset, NULL);
    if (NT_SUCCESS(status) && io.Information != size) {
      status = STATUS_INVALID_IMAGE_FORMAT;
    }
  }
  ExFreePoolWithTag(path.Buffer, KVT_POOL_TAG);
  return status;
}

static NTSTATUS StartEmulated(KvtDevice* device, HANDLE key) {
  void* storage = ExAllocatePoolWithTag(NonPagedPool, KvtEmulatedSize(), KVT_POOL_TAG);
  if (storage == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  device->card = KvtEmulatedCreate(storage, StoreByte, device);
  ULONG base = 0;
  if (QueryDword(key, L"PortBase", &base)) {
    if (!KvtEmulatedIsKnownPortBase(base)) {
      DbgPrint("KvtDev: PortBase 0x%lx is none of the card's port bases\n", base);
      return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    KvtEmulatedSetPortBase(device->card, (uint16_t)base);
  }
  return OpenMemoryFile(device, key);
}

static NTSTATUS StartHardware(KvtDevice* device, HANDLE key) {
  ULONG base = 0, length = 0;
  if (!QueryDword(key, L"IoBase", &base) || !QueryDword(key, L"IoLength", &length) || length == 0 ||
      base > 0x10000 || length > 0x10000 - base) {
    DbgPrint("KvtDev: IoBase and IoLength must name a window of ports below 0x10000\n");
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  device->window.base = base;
  device->window.length = length;
  return STATUS_SUCCESS;
}

/* Ends what a start made; safe on a partly started device. */
static void StopBackend(KvtDevice* device) {
  if (device->card != NULL) {
    KvtEmulatedDestroy(device->card);
    ExFreePoolWithTag(device->card, KVT_POOL_TAG);
    device->card = NULL;
  }
  if (device->memoryFile != NULL) {
    ZwClose(device->memoryFile);
    device->memoryFile = NULL;
  }
}

static NTSTATUS StartBackend(KvtDevice* device, PUNICODE_STRING registryPath) {
  HANDLE key;
  NTSTATUS status = OpenParameters(registryPath, &key);
  if (!NT_SUCCESS(status)) {
    DbgPrint("KvtDev: no Parameters key: 0x%08lx\n", (ULONG)status);
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  KEY_VALUE_PARTIAL_INFORMATION* info = QueryValue(key, L"Backend", REG_SZ);
  UNICODE_STRING emulated, hardware, chosen;
  RtlInitUnicodeString(&emulated, L"emulated");
  RtlInitUnicodeString(&hardware, L"hardware");
  status = STATUS_DEVICE_CONFIGURATION_ERROR;
  if (info != NULL) {
    chosen = StringOf(info);
    if (RtlEqualUnicodeString(&chosen, &emulated, TRUE)) {
      device->backend = KvtBackendEmulated;
      status = StartEmulated(device, key);
    } else if (RtlEqualUnicodeString(&chosen, &hardware, TRUE)) {
      device->backend = KvtBackendHardware;
      status = StartHardware(device, key);
    }
    ExFreePoolWithTag(info, KVT_POOL_TAG);
  }
  if (status == STATUS_DEVICE_CONFIGURATION_ERROR && info == NULL) {
    DbgPrint("KvtDev: Backend must be \"emulated\" or \"hardware\"\n");
  }
  ZwClose(key);
  if (!NT_SUCCESS(status)) StopBackend(device);
  return status;
}

/* ---- dispatch ------------------------------------------------------------------------- */

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* A fast mutex: no system call when nobody else holds it (a dispatcher mutex costs two under
 * Wine, about 100 us a request). The holder stays at PASSIVE_LEVEL, so the memory file can be
 * written under it; kernel APCs are held off meanwhile, as the unsafe forms require. */
static void Lock(KvtDevice* device) {
  KeEnterCriticalRegion();
  ExAcquireFastMutexUnsafe(&device->lock);
}

static void Unlock(KvtDevice* device) {
  ExReleaseFastMutexUnsafe(&device->lock);
  KeLeaveCriticalRegion();
}

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KvtDevice* device = deviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->FileObject != NULL && !KvtOpenNameAccepted(stack->FileObject->FileName.Length)) {
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
  }
  Lock(device);
  ++device->clients;
  Unlock(device);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KvtDevice* device = deviceObject->DeviceExtension;
  Lock(device);
  /* The last client gone: mailbox words in flight belong to no one, so a client that died
   * between a command and its address word does not skew the next client's transfer. */
  if (--device->clients == 0 && device->card != NULL) KvtEmulatedReset(device->card);
  Unlock(device);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) {
  (void)deviceObject;
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchUnsupported(PDEVICE_OBJECT deviceObject, PIRP irp) {
  (void)deviceObject;
  return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  KvtDevice* device = deviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
  uint8_t* buffer = irp->AssociatedIrp.SystemBuffer;

  uint32_t wantIn = 0, wantOut = 0;
  if (!KvtRequestSizes(code, &wantIn, &wantOut)) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (inLen != wantIn || outLen != wantOut) return Complete(irp, STATUS_INVALID_BUFFER_SIZE, 0);
  if (buffer == NULL) return Complete(irp, STATUS_INVALID_PARAMETER, 0);

  /* METHOD_BUFFERED: input and output share the system buffer, so the input is copied first. */
  /* Sized by the request table: every code's input and output fit. */
  uint8_t in[sizeof(KvtRequestInput)];
  uint8_t out[sizeof(KvtRequestOutput)] = {0};
  RtlCopyMemory(in, buffer, inLen);
  uint32_t returned = 0;
  int ok;
  NTSTATUS failure = STATUS_INVALID_PARAMETER;
  Lock(device);
  if (!device->serving) {
    /* Unloaded while this client still held its handle: nothing is left to serve it. */
    ok = 0;
    failure = STATUS_DEVICE_REMOVED;
  } else if (device->backend == KvtBackendEmulated) {
    device->storeStatus = STATUS_SUCCESS;
    ok = KvtEmulatedControl(device->card, code, in, inLen, out, outLen, &returned);
    if (!ok && !NT_SUCCESS(device->storeStatus)) failure = device->storeStatus;
  } else {
    ok = KvtHardwareControl(&device->window, code, in, out, &returned);
    if (!ok) failure = STATUS_ACCESS_DENIED;
  }
  Unlock(device);
  if (!ok) return Complete(irp, failure, 0);
  if (returned > outLen) returned = outLen;
  RtlCopyMemory(buffer, out, returned);
  return Complete(irp, STATUS_SUCCESS, returned);
}

/* ---- load and unload ------------------------------------------------------------------ */

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, LinkName);
  IoDeleteSymbolicLink(&link);
  PDEVICE_OBJECT deviceObject = driver->DeviceObject;
  if (deviceObject != NULL) {
    KvtDevice* device = deviceObject->DeviceExtension;
    Lock(device);
    device->serving = FALSE;
    StopBackend(device);
    Unlock(device);
    IoDeleteDevice(deviceObject);
  }
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, DeviceName);
  RtlInitUnicodeString(&link, LinkName);
  PDEVICE_OBJECT deviceObject = NULL;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(KvtDevice), &name, KVT_DEVICE_TYPE, 0, FALSE, &deviceObject);
  if (!NT_SUCCESS(status)) return status;
  KvtDevice* device = deviceObject->DeviceExtension;
  RtlZeroMemory(device, sizeof *device);
  ExInitializeFastMutex(&device->lock);

  status = StartBackend(device, registryPath);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    StopBackend(device);
    IoDeleteDevice(deviceObject);
    return status;
  }
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchUnsupported;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  device->serving = TRUE;
  deviceObject->Flags |= DO_BUFFERED_IO;
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}
