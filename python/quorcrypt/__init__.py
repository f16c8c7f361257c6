# SPDX-License-Identifier: MIT
# Copyright (c) The quorcrypt authors
"""Seal and open messages with the encryption card from Python.

The module calls the card library ``libquorcryptapiv21.so.2`` through :mod:`ctypes`; nothing is
compiled. It loads the library by its SONAME, as a program linked against it would, so the
runtime package (``libquorcryptapiv21-2``) is enough::

    import quorcrypt

    with quorcrypt.Card(key_set=1) as card:
        text = card.seal(b"Meet at the north gate at seven.")
        plain, sender = card.open(text)
        print(plain.decode(), sender.hex())

Every failure raises :class:`QuorcryptError`, which carries the library's return code and its
meaning in words. The library's rules hold unchanged, since the module only calls its eight
functions: sealing is deterministic, the sender's identity token is not authenticated (judging
it is the caller's business), and the card is reached through the driver service that
``KVTDEV_SOCKET`` names (default ``/run/KvtDev``).

The library prints a diagnostic line (``Error in File:...,Line:...``) on standard output for
each failure. Around every call the module collects those lines instead: they never reach the
program's standard output, they are logged at DEBUG level on the logger ``"quorcrypt"``, and a
:class:`QuorcryptError` keeps those of its call in ``diagnostics``.

The streamed format (files of any size, in pieces) is made by the card layer's internal
interface, which the shared library does not export. :meth:`Card.seal_stream` and
:meth:`Card.open_stream` therefore run the ``quorcrypt`` tool (package ``quorcrypt-tools``)
over the file objects they are given.
"""

from __future__ import annotations

import ctypes
import errno
import logging
import mmap
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from typing import IO, Iterator, List, NamedTuple, Optional, Sequence, Union

__all__ = [
    "Card",
    "Opened",
    "QuorcryptError",
    "CODE_TEXTS",
    "SONAME",
    "TOKEN_SIZE",
]

#: The library's file name as programs linked against it record it.
SONAME = "libquorcryptapiv21.so.2"
#: Bytes of a card handle's buffer: eight hexadecimal digits and a zero byte.
HANDLE_SIZE = 9
#: Bytes of a sender's identity token.
TOKEN_SIZE = 16

OK = 0
ERR_DEVICE = 1
ERR_SIGNED_TOKEN = 5
ERR_KEY_ITEM = 6
ERR_SEALED_TEXT = 11
ERR_HANDLE = 14
ERR_NOT_OPENED = 15
ERR_ALLOC = 16
ERR_TOKEN = 17

#: What each return code of the library means, in the words the command-line tools use.
CODE_TEXTS = {
    OK: "success",
    ERR_DEVICE: "the port-access device cannot be opened (is the card or its driver there?)",
    ERR_SIGNED_TOKEN: "the signed token of the key set cannot be loaded",
    ERR_KEY_ITEM: "the message key or token key of the key set cannot be loaded",
    ERR_SEALED_TEXT: "the sealed text cannot be opened (malformed, or sealed with another key set)",
    ERR_HANDLE: "the card handle names no card",
    ERR_NOT_OPENED: "the card was not opened",
    ERR_ALLOC: "a work buffer cannot be allocated",
    ERR_TOKEN: "the card's identity token cannot be obtained",
}

# The largest count the library takes (a signed 32-bit length).
_MAX_COUNT = 0x7FFFFFFF
# Smallest sealed message: the token, the zlib stream of nothing, the end marker, the zero fill.
_SMALLEST_SEALED_BLOCK = 32
_WHITESPACE = b" \t\n\v\f\r"
_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_SOCKET_VARIABLE = "KVTDEV_SOCKET"
_DEFAULT_SOCKET = "/run/KvtDev"

_log = logging.getLogger("quorcrypt")

Bytes = Union[bytes, bytearray, memoryview]


class QuorcryptError(Exception):
    """A library call, or the tool behind a stream, failed.

    Attributes:
        code: the library's return code (see :data:`CODE_TEXTS`), or ``None`` where no code
            applies (a stream whose tool failed, a text refused before the library saw it).
        text: what went wrong, in words.
        kind: ``"code"`` for a library code as it stands; for an open that failed,
            ``"not-sealed-text"`` (the text's shape is wrong before any key is tried),
            ``"no-message"`` (it deciphers to no valid message: the other key set, a card of
            another group, or damage) or ``"too-large"`` (the plaintext is larger than the limit
            asked for, or than one message can hold); ``"device"`` when the card cannot be
            reached; ``"library"`` when the library cannot be loaded; ``"tool"`` for a stream.
        diagnostics: the library's diagnostic lines printed during the failed call.
        status: for ``"tool"``, the tool's exit status (1 failure, 2 usage error).
    """

    def __init__(
        self,
        code: Optional[int],
        text: str,
        *,
        kind: str = "code",
        diagnostics: Sequence[str] = (),
        status: Optional[int] = None,
    ) -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text
        self.kind = kind
        self.diagnostics = list(diagnostics)
        self.status = status

    def __str__(self) -> str:
        return self.text if self.code is None else f"{self.text} (code {self.code})"


class Opened(NamedTuple):
    """An opened message: the plaintext and the sender's 16-byte identity token."""

    plain: bytes
    sender: bytes


# --- The library


class _Library:
    """The loaded library with its eight functions declared."""

    def __init__(self) -> None:
        try:
            lib = ctypes.CDLL(SONAME)
        except OSError as e:
            raise QuorcryptError(
                None,
                f"cannot load the card library {SONAME}: {e} (Debian: install "
                "libquorcryptapiv21-2; a library of a build tree: LD_LIBRARY_PATH=its directory)",
                kind="library",
            ) from None
        i32, p32, ptr = ctypes.c_int32, ctypes.POINTER(ctypes.c_int32), ctypes.c_void_p
        self.open = {1: lib.QuorOpenCardV21, 2: lib.N_QuorOpenCardV21}
        self.close = {1: lib.QuorCloseCardV21, 2: lib.N_QuorCloseCardV21}
        self.seal = {1: lib.QuorEncryptMessageV21, 2: lib.N_QuorEncryptMessageV21}
        self.unseal = {1: lib.QuorDecryptMessageV21, 2: lib.N_QuorDecryptMessageV21}
        for table, args in (
            (self.open, [ptr]),
            (self.close, [ptr]),
            (self.seal, [ptr, ptr, i32, ptr, p32]),
            (self.unseal, [ptr, ptr, i32, ptr, p32, ptr, p32]),
        ):
            for function in table.values():
                function.argtypes = args
                function.restype = i32


_library_lock = threading.Lock()
_library: Optional[_Library] = None


def _lib() -> _Library:
    global _library
    with _library_lock:
        if _library is None:
            _library = _Library()
        return _library


# --- The library's standard output
#
# The library prints its lines with the C runtime's stdout, which is file descriptor 1 of the
# process. While any call runs, descriptor 1 is an unnamed file that collects them; the first
# call to start redirects it and the last to end puts it back, so calls on several cards in
# several threads nest correctly. (Whatever else the process writes to descriptor 1 meanwhile,
# from another thread, is collected too; Python's own sys.stdout is flushed before.)

_capture_lock = threading.Lock()
_capture_users = 0
_capture_fd = -1
_saved_fd = -1
_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]


def _flush_c_stdout() -> None:
    _libc.fflush(None)


class _Collected:
    """Collects descriptor 1 while alive; ``lines`` holds what was printed."""

    def __init__(self) -> None:
        self.lines: List[str] = []
        self._start = 0
        self._active = False

    def __enter__(self) -> "_Collected":
        global _capture_users, _capture_fd, _saved_fd
        with _capture_lock:
            if _capture_users == 0:
                for stream in (sys.stdout, sys.__stdout__):
                    try:
                        if stream is not None:
                            stream.flush()
                    except (OSError, ValueError):
                        pass
                _flush_c_stdout()
                try:
                    if _capture_fd < 0:
                        with tempfile.TemporaryFile() as f:
                            _capture_fd = os.dup(f.fileno())
                    os.ftruncate(_capture_fd, 0)
                    os.lseek(_capture_fd, 0, os.SEEK_SET)
                    _saved_fd = os.dup(1)
                except OSError:
                    return self  # no descriptor 1, or nowhere to put it: leave it
                os.dup2(_capture_fd, 1)
            _capture_users += 1
            self._active = True
            self._start = os.lseek(_capture_fd, 0, os.SEEK_CUR)
        return self

    def __exit__(self, *exc: object) -> None:
        global _capture_users, _saved_fd
        if not self._active:
            return
        _flush_c_stdout()
        with _capture_lock:
            end = os.lseek(_capture_fd, 0, os.SEEK_CUR)
            text = os.pread(_capture_fd, max(0, end - self._start), self._start)
            _capture_users -= 1
            if _capture_users == 0:
                os.dup2(_saved_fd, 1)
                os.close(_saved_fd)
                _saved_fd = -1
        self.lines = [line for line in text.decode("latin-1").split("\n") if line]
        for line in self.lines:
            _log.debug("library: %s", line)


# --- Sealed texts as people handle them


def _shape_problem(text: bytes) -> Optional[str]:
    """What makes `text` (white space allowed) no sealed text, or None when its shape is right.

    Every check is one the library makes too, or one no output of sealing fails, so a text
    refused here could never open; the words are the tool's, offsets count in `text`."""
    damaged = "it is cut short or has characters added"
    kept = text.translate(None, _WHITESPACE)
    foreign = kept.translate(None, _ALPHABET + b"=")
    if foreign:
        offset = min(text.find(bytes([c])) for c in set(foreign))
        c = text[offset]
        if 0x21 <= c < 0x7F:
            return f"the character '{chr(c)}' at offset {offset} is not Base64"
        return f"the byte 0x{c:02x} at offset {offset} is not Base64"
    count = len(kept)
    if count == 0:
        return "the input is empty"
    if count % 4 != 0:
        return (
            f"it has {count} characters (white space not counted), not a multiple of 4: "
            f"{damaged}"
        )
    # '=' only as the third or fourth character of the last group (after a '=' in third place
    # the fourth may be anything of the alphabet, as the decoder reads it).
    place = kept.find(b"=")
    if 0 <= place < count - 2:
        offset = -1
        for seen in range(place + 1):
            offset += 1
            while text[offset] in _WHITESPACE:
                offset += 1
        return f"'=' at offset {offset}: only the end of the text may hold '=' padding"
    last_bytes = 1 if kept[count - 2] == 0x3D else (2 if kept[count - 1] == 0x3D else 3)
    decoded = 3 * (count // 4 - 1) + last_bytes
    if decoded % 8 != 0:
        return f"it decodes to {decoded} bytes, not whole 8-byte blocks: {damaged}"
    if decoded < _SMALLEST_SEALED_BLOCK:
        return (
            f"it decodes to {decoded} bytes; the smallest sealed message has "
            f"{_SMALLEST_SEALED_BLOCK}"
        )
    return None


def _sealed_capacity(length: int) -> int:
    """Characters that always suffice for the sealed text of `length` bytes (the header's
    QUOR_SEALED_CAPACITY)."""
    return 4 * ((length + (length >> 12) + (length >> 14) + (length >> 25) + 13 + 24 + 2) // 3)


def _socket_advice() -> str:
    """Why the driver service's socket cannot be reached, and what to do about it."""
    named = os.environ.get(_SOCKET_VARIABLE) or ""
    path = named or _DEFAULT_SOCKET
    origin = f"{_SOCKET_VARIABLE} names it" if named else f"the default; {_SOCKET_VARIABLE} is not set"
    where = f"the driver service's socket {path} ({origin})"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM):
            try:
                import grp

                group = grp.getgrgid(os.stat(path).st_gid).gr_name
            except (OSError, KeyError):
                group = "quorcrypt"
            return (
                f"{where}: permission denied: only members of the group '{group}' may use the "
                f"card; join it (sudo adduser $USER {group}) and log in again"
            )
        if e.errno == errno.ENOENT:
            return (
                f"{where} does not exist: start the driver service (systemctl start "
                f"kvtdevd.socket, or kvtcard serve for the simulator), or set "
                f"{_SOCKET_VARIABLE} to the socket it listens on"
            )
        if e.errno == errno.ECONNREFUSED:
            return (
                f"{where} refuses connections: the driver service is not running; start it "
                f"again (systemctl restart kvtdevd.socket, or kvtcard serve)"
            )
        return f"{where}: {os.strerror(e.errno or 0)}"
    finally:
        s.close()
    return f"{where} answers now, but did not when the card was opened"


# --- The card


class Card:
    """The card opened with one of its two key sets; a context manager that closes it.

    A card is one library context, which one thread at a time may use: every call on it takes
    the card's lock, so a Card may be shared between threads, whose calls then run one after
    another. Different Cards work in parallel.
    """

    def __init__(self, key_set: int = 1) -> None:
        """Opens the card with `key_set` (1 or 2).

        Raises QuorcryptError: the card cannot be reached (kind ``"device"``, code 1) or the
        key set cannot be loaded (codes 5 and 6)."""
        if key_set not in (1, 2):
            raise ValueError(f"key_set is 1 or 2, not {key_set!r}")
        self.key_set = key_set
        self._lock = threading.Lock()
        self._handle: Optional[ctypes.Array] = None
        lib = _lib()
        handle = ctypes.create_string_buffer(HANDLE_SIZE)
        with _Collected() as collected:
            rc = lib.open[key_set](handle)
        # The handle is written whatever the result and must be closed in every case.
        self._handle = handle
        if rc != OK:
            self.close()
            text = f"cannot open key set {key_set} of the card: {CODE_TEXTS.get(rc, 'unknown code')}"
            kind = "code"
            if rc == ERR_DEVICE:
                text += ": " + _socket_advice()
                kind = "device"
            raise QuorcryptError(rc, text, kind=kind, diagnostics=collected.lines)

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone already
            pass

    def close(self) -> None:
        """Closes the card; later calls raise QuorcryptError. Closing twice does nothing."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                with _Collected():
                    _lib().close[self.key_set](handle)

    def _opened(self) -> ctypes.Array:
        if self._handle is None:
            raise QuorcryptError(ERR_HANDLE, "the card is closed: " + CODE_TEXTS[ERR_HANDLE])
        return self._handle

    def seal(self, plain: Bytes) -> str:
        """Seals `plain` into a sealed text: Base64 characters, no line end.

        The same bytes sealed with the same key set always give the same text. At most about
        1.6e9 bytes fit one message; larger inputs go through :meth:`seal_stream`.

        Raises QuorcryptError: code 16 for a plaintext too large or no memory, code 17 when the
        card's identity token cannot be obtained (a personalized key set 1)."""
        data = bytes(plain)
        capacity = _sealed_capacity(len(data))
        if len(data) > _MAX_COUNT or capacity > _MAX_COUNT:
            raise QuorcryptError(
                ERR_ALLOC,
                f"{len(data)} bytes are more than one sealed message holds; seal_stream takes "
                "any size",
            )
        sealed = ctypes.create_string_buffer(max(capacity, 1))
        sealed_len = ctypes.c_int32(0)
        with self._lock:
            handle = self._opened()
            with _Collected() as collected:
                rc = _lib().seal[self.key_set](
                    handle, data, len(data), sealed, ctypes.byref(sealed_len)
                )
        if rc != OK:
            raise QuorcryptError(
                rc,
                f"cannot seal: {CODE_TEXTS.get(rc, 'unknown code')}",
                diagnostics=collected.lines,
            )
        return sealed.raw[: sealed_len.value].decode("ascii")

    def open(self, text: Union[str, Bytes], *, max_size: int = _MAX_COUNT) -> Opened:
        """Opens a sealed text; returns the plaintext and the sender's identity token.

        White space in `text` (line breaks, CR LF, a final newline) is ignored. The plaintext's
        length is not in the text, so room for it starts at four times the text and grows
        eight-fold while the library fills it, up to `max_size` bytes (by default the most one
        message holds): a text that fails before filling the room fails for good.

        Raises QuorcryptError with code 11 and kind ``"not-sealed-text"``, ``"no-message"`` or
        ``"too-large"``; code 16 when memory runs out."""
        if isinstance(text, str):
            try:
                raw = text.encode("ascii")
            except UnicodeEncodeError as e:
                raise QuorcryptError(
                    ERR_SEALED_TEXT,
                    f"not a sealed text: the character {text[e.start]!r} at offset {e.start} is "
                    "not Base64",
                    kind="not-sealed-text",
                ) from None
        else:
            raw = bytes(text)
        problem = _shape_problem(raw)
        if problem is not None:
            raise QuorcryptError(
                ERR_SEALED_TEXT, "not a sealed text: " + problem, kind="not-sealed-text"
            )
        raw = raw.translate(None, _WHITESPACE)
        if len(raw) > _MAX_COUNT:
            raise QuorcryptError(
                ERR_SEALED_TEXT, "not a sealed text: longer than any sealed message",
                kind="not-sealed-text",
            )
        decoded = len(raw) // 4 * 3
        # Deflate expands at most 1032-fold; the zlib stream starts 16 bytes into the block.
        limit = min(decoded * 1032 + 1024, _MAX_COUNT, max(int(max_size), 1))
        capacity = min(max(decoded * 4, 65536), limit)
        token = ctypes.create_string_buffer(TOKEN_SIZE)
        while True:
            try:
                room = mmap.mmap(-1, capacity)
            except (OSError, OverflowError, ValueError):
                raise QuorcryptError(
                    ERR_ALLOC,
                    f"not enough memory to open the text (wanted room for {capacity >> 20} MiB "
                    "of plaintext)",
                ) from None
            try:
                rc, filled, plain_len, lines = self._open_into(raw, room, capacity, token)
                if rc == OK:
                    return Opened(room[:plain_len], token.raw)
            finally:
                room.close()
            if rc != ERR_SEALED_TEXT:
                raise QuorcryptError(
                    rc,
                    f"the library refused to open the text: {CODE_TEXTS.get(rc, 'unknown code')}",
                    diagnostics=lines,
                )
            if not filled:
                raise QuorcryptError(
                    rc,
                    f"the text deciphers to no valid message with key set {self.key_set} of "
                    "this card: it was sealed with the other key set or by a card of another "
                    "group, or it is damaged",
                    kind="no-message",
                    diagnostics=lines,
                )
            if capacity >= limit:
                bound = (
                    f"the limit of {limit} bytes asked for"
                    if limit < min(decoded * 1032 + 1024, _MAX_COUNT)
                    else f"{_MAX_COUNT >> 20} MiB, more than one message can hold"
                )
                raise QuorcryptError(
                    rc,
                    f"the plaintext would be larger than {bound}",
                    kind="too-large",
                    diagnostics=lines,
                )
            capacity = min(capacity * 8, limit)

    def _open_into(
        self, raw: bytes, room: mmap.mmap, capacity: int, token: ctypes.Array
    ) -> "tuple[int, bool, int, List[str]]":
        """One open into `capacity` bytes of `room`: the code, whether the library filled the
        room, the plaintext length and the library's lines.

        The room's last byte is written only when zlib fills the room (and wiped to zero by the
        library when its check then fails): a sentinel still in place means the room was not
        filled; a plaintext whose byte there is the sentinel itself is told apart by a second
        try with the other."""
        plain_len = ctypes.c_int32(0)
        token_len = ctypes.c_int32(0)
        lines: List[str] = []
        rc, filled = OK, False
        with self._lock:
            handle = self._opened()  # before the array exists: `room` closes after a failure
            plain = (ctypes.c_uint8 * capacity).from_buffer(room)
            try:
                for sentinel in (0xFF, 0x00):
                    plain[capacity - 1] = sentinel
                    plain_len.value = capacity
                    with _Collected() as collected:
                        rc = _lib().unseal[self.key_set](
                            handle, raw, len(raw), plain, ctypes.byref(plain_len), token,
                            ctypes.byref(token_len),
                        )
                    lines += collected.lines
                    if rc != ERR_SEALED_TEXT:
                        break
                    if plain[capacity - 1] != sentinel:
                        filled = True
                        break
            finally:
                del plain  # `room` may be closed only once no array refers to it
        return rc, filled, plain_len.value if rc == OK else 0, lines

    # --- Streams, through the quorcrypt tool

    def seal_stream(
        self, source: IO[bytes], target: IO[bytes], *, text: bool = False,
        tool: Optional[str] = None,
    ) -> None:
        """Seals everything `source` yields into the streamed format on `target`, in pieces,
        in constant memory, whatever the size.

        The raw form (the default) is the enciphered stream itself; ``text=True`` writes one
        Base64 line per piece. Runs ``quorcrypt seal --stream`` (`tool`, default the
        ``quorcrypt`` on the PATH) with this card's key set; the card itself stays unused.

        Raises QuorcryptError (kind ``"tool"``) with the tool's words; what `target` received
        until then is no whole stream."""
        self._run_stream("seal", source, target, text, tool)

    def open_stream(
        self, source: IO[bytes], target: IO[bytes], *, text: bool = False,
        tool: Optional[str] = None,
    ) -> bytes:
        """Opens the streamed message `source` yields onto `target`; returns the sender's
        identity token. Runs ``quorcrypt open --stream`` as :meth:`seal_stream` does.

        Raises QuorcryptError (kind ``"tool"``) with the tool's words; what `target` received
        until then is no whole plaintext."""
        err = self._run_stream("open", source, target, text, tool)
        for line in err.splitlines():
            if line.startswith("sender identity token: "):
                return bytes.fromhex(line.split(": ", 1)[1].strip())
        raise QuorcryptError(None, "the tool named no sender", kind="tool", status=0)

    def _run_stream(
        self, verb: str, source: IO[bytes], target: IO[bytes], text: bool,
        tool: Optional[str],
    ) -> str:
        self._opened()
        program = tool or shutil.which("quorcrypt")
        if program is None:
            raise QuorcryptError(
                None,
                "streams need the quorcrypt tool (package quorcrypt-tools), which is not on "
                "the PATH",
                kind="tool",
            )
        args = [program, verb, "--stream", "--set", str(self.key_set)]
        if text:
            args.append("--text")
        args += ["-", "-"]
        proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        assert proc.stdin is not None and proc.stdout is not None and proc.stderr is not None
        errors: List[bytes] = []
        failure: List[BaseException] = []

        def feed() -> None:
            try:
                for piece in _pieces(source):
                    proc.stdin.write(piece)  # type: ignore[union-attr]
            except BrokenPipeError:
                pass  # the tool stopped early; its status and words say why
            except BaseException as e:  # a source that fails: stop the tool
                failure.append(e)
                proc.kill()
            finally:
                try:
                    proc.stdin.close()  # type: ignore[union-attr]
                except BrokenPipeError:
                    pass

        def drain() -> None:
            errors.append(proc.stderr.read())  # type: ignore[union-attr]

        threads = [threading.Thread(target=feed), threading.Thread(target=drain)]
        for t in threads:
            t.start()
        try:
            while True:
                piece = proc.stdout.read(65536)
                if not piece:
                    break
                target.write(piece)
        except BaseException:
            proc.kill()
            raise
        finally:
            for t in threads:
                t.join()
            proc.stdout.close()
            proc.stderr.close()
            status = proc.wait()
        if failure:
            raise failure[0]
        err = b"".join(errors).decode("utf-8", "replace")
        if status != 0:
            said = [l[len("quorcrypt: "):] for l in err.splitlines() if l.startswith("quorcrypt: ")]
            raise QuorcryptError(
                None,
                "; ".join(said) or f"quorcrypt {verb} --stream exited with {status}",
                kind="tool",
                status=status,
            )
        return err


def _pieces(source: IO[bytes], size: int = 65536) -> Iterator[bytes]:
    while True:
        piece = source.read(size)
        if not piece:
            return
        yield piece
