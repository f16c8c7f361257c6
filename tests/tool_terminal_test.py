# quorcrypt with a terminal for standard output, through a pseudo-terminal: a plaintext that is
# not text and a raw stream are refused before a byte is written, text and Base64 go through,
# and -o/--output or --force-tty take them elsewhere or insist.
#   python3 tool_terminal_test.py  (environment: see served_card.py)
import os
import pty
import select
import subprocess
import tempfile
import unittest

from served_card import TOOL, Served, tool


def on_terminal(args, data):
    """Runs quorcrypt with standard output a pseudo-terminal: status, what reached the
    terminal, standard error."""
    master, slave = pty.openpty()
    try:
        # Raw mode: the terminal passes bytes as the tool wrote them (no CR added to LF).
        import tty
        tty.setraw(slave)
        proc = subprocess.Popen([TOOL, *args], stdin=subprocess.PIPE, stdout=slave,
                                stderr=subprocess.PIPE)
        os.close(slave)
        slave = -1
        out, err = proc.communicate(data)
        shown = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                piece = os.read(master, 65536)
            except OSError:  # the terminal is gone with the last writer
                break
            if not piece:
                break
            shown += piece
        return proc.returncode, shown, err.decode()
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)


class OnATerminal(Served):
    def test_what_reaches_a_terminal(self):
        binary = bytes(range(256))
        texts = {
            "text": "plain text, tabs\tand lines\r\n".encode() * 3,
            "utf-8": "gr\u00fc\u00dfe \u2713 \U0001f511\n".encode(),
            "binary": binary,
            "an escape sequence": b"look \x1b]0;owned\x07 here\n",
            "a C1 control": "x\u009by".encode(),
            "invalid UTF-8": b"caf\xe9\n",
        }
        sealed = {k: tool("seal", data=v)[1] for k, v in texts.items()}
        streams = {k: tool("seal", "--stream", data=v)[1] for k, v in texts.items()}
        refused = {"binary", "an escape sequence", "a C1 control", "invalid UTF-8"}
        for name, plain in texts.items():
            for form, args, given in (("whole", ["open"], sealed[name]),
                                      ("stream", ["open", "--stream"], streams[name])):
                with self.subTest(plaintext=name, form=form):
                    status, shown, err = on_terminal(args, given)
                    if name in refused:
                        self.assertEqual((status, shown), (2, b""), err)
                        self.assertIn("the plaintext is not text", err)
                        self.assertIn("--force-tty", err)
                        status, shown, err = on_terminal(args + ["--force-tty"], given)
                    self.assertEqual((status, shown), (0, plain), err)

    def test_sealing_to_a_terminal(self):
        plain = bytes(range(256)) * 10
        cases = [
            # The sealed text and the text stream are Base64: they go to a terminal.
            (["seal"], 0),
            (["seal", "--stream", "--text"], 0),
            (["seal", "--stream"], 2),
            (["seal", "--stream", "--force-tty"], 0),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                status, shown, err = on_terminal(args, plain)
                self.assertEqual(status, want, err)
                if want == 2:
                    self.assertEqual(shown, b"")
                    self.assertIn("the raw stream is not text", err)
                    continue
                # What reached the terminal is what a pipe gets.
                self.assertEqual(shown, tool(*args, data=plain)[1])

    def test_output_option(self):
        with tempfile.TemporaryDirectory() as w:
            plain = bytes(range(256)) * 100
            for args, opener in ((["seal"], ["open"]), (["seal", "--stream"], ["open", "--stream"])):
                for flag in ("-o", "--output"):
                    with self.subTest(args=args, flag=flag):
                        sealed, opened = os.path.join(w, "s"), os.path.join(w, "p")
                        # On a terminal too: -o takes the output away from it.
                        status, shown, err = on_terminal(args + [flag, sealed], plain)
                        self.assertEqual((status, shown), (0, b""), err)
                        with open(sealed, "rb") as f:
                            self.assertEqual(f.read(), tool(*args, data=plain)[1])
                        status, shown, err = on_terminal(opener + [flag, opened, sealed], b"")
                        self.assertEqual((status, shown), (0, b""), err)
                        with open(opened, "rb") as f:
                            self.assertEqual(f.read(), plain)
                        os.remove(opened)
                        # -o beside OUT is a usage error, and neither is written.
                        status, out, err = tool(*opener, flag, opened, sealed,
                                                os.path.join(w, "other"))
                        self.assertEqual((status, out), (2, b""))
                        self.assertIn("OUT given twice", err)
                        self.assertFalse(os.path.exists(opened))
                        self.assertFalse(os.path.exists(os.path.join(w, "other")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
