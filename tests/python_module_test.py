# The Python module against a card served by the simulator: what it seals opens with the tool
# and the other way, its failures say what the tool says, and the library's lines stay off
# standard output.
#   python3 python_module_test.py  (environment: see served_card.py; PYTHONPATH holding the
#   module)
import io
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

import quorcrypt

from served_card import SOURCE, TOOL, Served, tool, tool_sender

class RoundTrips(Served):
    def test_plaintexts_of_every_shape_come_back(self):
        rng = random.Random(31)
        cases = [
            ("empty", b""),
            ("short", b"hello"),
            ("every byte", bytes(range(256)) * 3),
            ("random", bytes(rng.getrandbits(8) for _ in range(300000))),
            # The first room is 64 KiB: exactly filled, with its last byte the first sentinel or
            # the second, and one byte over.
            ("fills the room, 0x00 last", bytes(65536)),
            ("fills the room, 0xff last", b"\xff" * 65536),
            ("one byte over the room", bytes(65537)),
            ("over the room, the first sentinel where it ends", b"\xff" * 65537),
        ]
        for key_set in (1, 2):
            for name, plain in cases:
                with self.subTest(key_set=key_set, case=name):
                    card = self.card(key_set)
                    text = card.seal(plain)
                    self.assertIsInstance(text, str)
                    self.assertRegex(text, r"^[A-Za-z0-9+/]+=*$")
                    opened = card.open(text)
                    self.assertEqual(opened.plain, plain)
                    self.assertEqual(opened.sender, self.tokens[key_set])
                    got, sender = opened
                    self.assertEqual(sender, opened.sender)

    def test_64_mib_of_zeros_opens(self):
        plain = bytes(64 << 20)
        text = self.card1.seal(plain)
        self.assertLess(len(text), 1 << 20)  # it compresses: the room must grow from the text's
        self.assertEqual(self.card1.open(text).plain, plain)

    def test_white_space_and_bytes_are_accepted(self):
        text = self.card1.seal(b"wrapped")
        wrapped = "\r\n".join(text[i:i + 10] for i in range(0, len(text), 10)) + "\n"
        for given in (wrapped, wrapped.encode(), bytearray(wrapped.encode()),
                      memoryview(wrapped.encode())):
            with self.subTest(type=type(given).__name__):
                self.assertEqual(self.card1.open(given).plain, b"wrapped")
        self.assertEqual(self.card1.seal(bytearray(b"wrapped")), text)
        self.assertEqual(self.card1.seal(memoryview(b"wrapped")), text)


class WithTheTool(Served):
    def test_the_module_and_the_tool_open_each_others_texts(self):
        plain = b"from Python to the tool and back\n" * 100
        for key_set in ("1", "2"):
            with self.subTest(key_set=key_set):
                card = self.card(int(key_set))
                status, out, err = tool("open", "--set", key_set, data=card.seal(plain).encode())
                self.assertEqual((status, out), (0, plain), err)
                self.assertEqual(tool_sender(err), self.tokens[int(key_set)])
                # The tool's text ends with a line feed; wrapped, it has many.
                for extra in ([], ["--wrap", "64"]):
                    status, sealed, err = tool("seal", "--set", key_set, *extra, data=plain)
                    self.assertEqual(status, 0, err)
                    self.assertEqual(card.open(sealed).plain, plain)
                    # Sealing is deterministic: the module makes the tool's text.
                    self.assertEqual(card.seal(plain), sealed.decode().replace("\n", ""))

    def test_failures_say_what_the_tool_says(self):
        good = self.card1.seal(b"a message")
        middle = len(good) // 2
        damaged = good[:middle] + ("A" if good[middle] != "A" else "B") + good[middle + 1:]
        cases = [
            ("empty", "", "not-sealed-text"),
            ("white space only", " \n\t", "not-sealed-text"),
            ("a foreign character", good[:5] + "*" + good[6:], "not-sealed-text"),
            ("a control byte", good[:5] + "\x01" + good[6:], "not-sealed-text"),
            ("not a multiple of 4", good[:-1], "not-sealed-text"),
            ("padding in the middle", "AAAA=AAA" + good[8:], "not-sealed-text"),
            ("not whole blocks", good[:-4], "not-sealed-text"),
            ("too short", "A" * 32, "not-sealed-text"),
            ("damaged", damaged, "no-message"),
            ("the other key set", self.card2.seal(b"a message"), "no-message"),
        ]
        for name, text, kind in cases:
            with self.subTest(case=name):
                with self.assertRaises(quorcrypt.QuorcryptError) as caught:
                    self.card1.open(text)
                e = caught.exception
                self.assertEqual((e.code, e.kind), (quorcrypt.ERR_SEALED_TEXT, kind))
                status, out, err = tool("open", data=text.encode())
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(err, "quorcrypt: standard input does not open: " + e.text + "\n")

    def test_a_plaintext_over_the_limit_is_too_large_not_damaged(self):
        text = self.card1.seal(bytes(1 << 20))
        for limit, opens in ((1 << 20, True), ((1 << 20) - 1, False), (70000, False)):
            with self.subTest(limit=limit):
                if opens:
                    self.assertEqual(len(self.card1.open(text, max_size=limit).plain), 1 << 20)
                    continue
                with self.assertRaises(quorcrypt.QuorcryptError) as caught:
                    self.card1.open(text, max_size=limit)
                self.assertEqual(caught.exception.kind, "too-large")
                self.assertIn(str(limit), caught.exception.text)

    def test_streams_are_the_tools_streams(self):
        rng = random.Random(7)
        plain = bytes(rng.getrandbits(8) for _ in range(200000))
        for text in (False, True):
            with self.subTest(text=text):
                sealed = io.BytesIO()
                self.card2.seal_stream(io.BytesIO(plain), sealed, text=text, tool=TOOL)
                form = ["--text"] if text else []
                status, expected, err = tool("seal", "--stream", "--set", "2", *form, data=plain)
                self.assertEqual(status, 0, err)
                self.assertEqual(sealed.getvalue(), expected)
                opened = io.BytesIO()
                sender = self.card2.open_stream(io.BytesIO(expected), opened, text=text, tool=TOOL)
                self.assertEqual(opened.getvalue(), plain)
                self.assertEqual(sender, self.tokens[2])
                # The other key set's card cannot open it: the tool's words, its status.
                with self.assertRaises(quorcrypt.QuorcryptError) as caught:
                    self.card1.open_stream(io.BytesIO(expected), io.BytesIO(), text=text,
                                           tool=TOOL)
                self.assertEqual((caught.exception.kind, caught.exception.status), ("tool", 1))
                self.assertNotIn("quorcrypt: ", caught.exception.text)
                self.assertTrue(caught.exception.text)


class Behaviour(Served):
    def test_one_card_shared_by_threads(self):
        # A context is one thread's at a time: its schedules and chaining block are working
        # storage of every call. While one thread's open is inside the library, another
        # thread's seal on the same Card waits; on another Card it does not.
        lib = quorcrypt._lib()
        real_unseal, real_seal = lib.unseal[1], lib.seal[1]
        release = threading.Event()
        inside, entered = threading.Event(), []

        def held_unseal(*args):
            inside.set()
            release.wait(10)
            return real_unseal(*args)

        def seal(*args):
            entered.append(args[0].value)
            return real_seal(*args)

        text = self.card1.seal(b"held")
        lib.unseal[1], lib.seal[1] = held_unseal, seal
        try:
            other = quorcrypt.Card()
            opener = threading.Thread(target=lambda: self.assertEqual(
                self.card1.open(text).plain, b"held"))
            opener.start()
            self.assertTrue(inside.wait(10))
            sealer = threading.Thread(target=self.card1.seal, args=(b"waits",))
            sealer.start()
            other.seal(b"does not wait")  # returns while the open is held
            sealer.join(0.3)
            self.assertEqual(entered, [other._handle.value])
            release.set()
            opener.join()
            sealer.join()
            self.assertEqual(entered, [other._handle.value, self.card1._handle.value])
            other.close()
        finally:
            release.set()
            lib.unseal[1], lib.seal[1] = real_unseal, real_seal

    def test_a_closed_card_is_refused(self):
        card = quorcrypt.Card()
        text = card.seal(b"x")
        card.close()
        card.close()
        for call in (lambda: card.seal(b"x"), lambda: card.open(text)):
            with self.assertRaises(quorcrypt.QuorcryptError) as caught:
                call()
            self.assertEqual(caught.exception.code, quorcrypt.ERR_HANDLE)
        with quorcrypt.Card() as again:
            self.assertEqual(again.open(text).plain, b"x")
        with self.assertRaises(quorcrypt.QuorcryptError):
            again.seal(b"x")
        for wrong in (0, 3, "1"):
            with self.assertRaises(ValueError):
                quorcrypt.Card(key_set=wrong)

    def test_library_lines_stay_off_standard_output(self):
        script = (
            "import os, sys, quorcrypt\n"
            "print('before', flush=True)\n"
            "c1 = quorcrypt.Card(1); c2 = quorcrypt.Card(2)\n"
            "try:\n"
            "    c2.open(c1.seal(b'x'))\n"
            "except quorcrypt.QuorcryptError as e:\n"
            "    sys.stderr.write('\\n'.join(e.diagnostics) + '\\n')\n"
            "os.write(1, b'after\\n')\n"
            "print(c1.open(c1.seal(b'plain')).plain.decode())\n"
        )
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "before\nafter\nplain\n")
        self.assertIn("Error in File:quorcryptapiv21/quorcryptapi.cpp,Line:", run.stderr)

    def test_device_failures_say_what_to_do(self):
        w = self.work.name
        refusing = os.path.join(w, "stale.sock")
        s = socket.socket(socket.AF_UNIX)
        s.bind(refusing)
        s.close()  # a socket file that no one listens on: a service that stopped
        cases = [
            (os.path.join(w, "missing.sock"), "does not exist: start the driver service"),
            (refusing, "refuses connections: the driver service is not running"),
        ]
        for path, advice in cases:
            with self.subTest(socket=path):
                os.environ["KVTDEV_SOCKET"] = path
                try:
                    with self.assertRaises(quorcrypt.QuorcryptError) as caught:
                        quorcrypt.Card()
                finally:
                    os.environ["KVTDEV_SOCKET"] = self.sockets["a"]
                e = caught.exception
                self.assertEqual((e.code, e.kind), (quorcrypt.ERR_DEVICE, "device"))
                self.assertIn(path + " (KVTDEV_SOCKET names it)", e.text)
                self.assertIn(advice, e.text)

    def test_another_groups_text_is_no_message(self):
        os.environ["KVTDEV_SOCKET"] = self.sockets["x"]
        try:
            with quorcrypt.Card() as other:
                text = other.seal(b"other group")
        finally:
            os.environ["KVTDEV_SOCKET"] = self.sockets["a"]
        with self.assertRaises(quorcrypt.QuorcryptError) as caught:
            self.card1.open(text)
        self.assertEqual(caught.exception.kind, "no-message")

    def test_the_readmes_example_runs_as_written(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        program = re.search(r"python3 -c '\n(.*?)'\n```", readme, re.S).group(1)
        run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "hello from Python %s\n" % self.tokens[1].hex())

    def test_code_texts_are_the_tools(self):
        with open(os.path.join(SOURCE, "quorcryptapiv21/quorcryptapiv21.h")) as f:
            header = f.read()
        numbers = {m[0]: int(m[1]) for m in re.findall(r"#define (QUOR_\w+) (\d+)\n", header)}
        with open(os.path.join(SOURCE, "tools/code_texts.h")) as f:
            texts = f.read()
        start = texts.index("QuorCodeTexts[] = {")
        table = texts[start:texts.index("};", start)]
        entries = re.findall(r'\{(QUOR_\w+),\s*"((?:[^"]|"\s*")*)"\}', table)
        self.assertTrue(entries)
        tool_texts = {numbers[name]: re.sub(r'"\s*"', "", text) for name, text in entries}
        self.assertEqual(quorcrypt.CODE_TEXTS, tool_texts)


if __name__ == "__main__":
    unittest.main(verbosity=2)
