# A card of the simulator served for the Python tests (the module's and the tool's on a
# terminal): cards A and X of two groups, each on its own socket, and the tool beside them.
#   environment: QUOR_BINARY_DIR, the build with the library, kvtcard and quorcrypt;
#   QUOR_SOURCE_DIR, the source tree
import os
import re
import subprocess
import tempfile
import unittest

import quorcrypt

BUILD = os.environ["QUOR_BINARY_DIR"]
SOURCE = os.environ["QUOR_SOURCE_DIR"]
KVTCARD = os.path.join(BUILD, "kvtcard")
TOOL = os.path.join(BUILD, "quorcrypt")


def tool(*args, data=b""):
    """Runs quorcrypt; its status, standard output and standard error."""
    argv = [TOOL, *args]
    run = subprocess.run(argv, input=data, capture_output=True)
    return run.returncode, run.stdout, run.stderr.decode()


def tool_sender(stderr):
    return bytes.fromhex(re.search(r"sender identity token: ([0-9a-f]{32})", stderr).group(1))


class Served(unittest.TestCase):
    """Cards A and X served; KVTDEV_SOCKET names A's socket; card1 and card2 are A's key sets
    opened through the module."""
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="quor-python.")
        w = cls.work.name
        for name, identity in (("a", "python A"), ("b", "python B")):
            subprocess.run([KVTCARD, "issue", "--group", os.path.join(w, "group.keys"), "--out",
                            os.path.join(w, name + ".img"), "--identity", identity],
                           check=True, capture_output=True)
        # A card of another group, served on its own socket.
        subprocess.run([KVTCARD, "issue", "--group", os.path.join(w, "other.keys"), "--out",
                        os.path.join(w, "x.img"), "--identity", "other"], check=True,
                       capture_output=True)
        cls.sockets = {}
        for name in ("a", "x"):
            sock = os.path.join(w, name + ".sock")
            subprocess.run([KVTCARD, "serve", "--background", "--image",
                            os.path.join(w, name + ".img"), "--socket", sock, "--pid-file",
                            os.path.join(w, name + ".pid")], check=True, capture_output=True)
            cls.sockets[name] = sock
        os.environ["KVTDEV_SOCKET"] = cls.sockets["a"]
        os.environ["QUOR_IPC_SUFFIX"] = ".python-test.%d" % os.getpid()
        shown = subprocess.run([KVTCARD, "show", "--image", os.path.join(w, "a.img")],
                               check=True, capture_output=True, text=True).stdout
        cls.tokens = {int(n): bytes.fromhex(t)
                      for n, t in re.findall(r"key set (\d): identity token ([0-9a-f]{32})", shown)}
        cls.card1 = quorcrypt.Card(key_set=1)
        cls.card2 = quorcrypt.Card(key_set=2)

    @classmethod
    def tearDownClass(cls):
        cls.card1.close()
        cls.card2.close()
        for name in ("a", "x"):
            with open(os.path.join(cls.work.name, name + ".pid")) as f:
                os.kill(int(f.read()), 15)
        cls.work.cleanup()

    def card(self, key_set):
        return self.card1 if key_set == 1 else self.card2
