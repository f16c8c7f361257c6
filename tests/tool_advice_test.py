# What quorcrypt advises when the card cannot be reached, by cause: no socket (start the
# service), a socket left by a stopped service (it is not running), and a socket the user may
# not use (join its group, or log in again after joining), tried as another user of the machine.
#   python3 tool_advice_test.py  (environment: see served_card.py)
import grp
import os
import pwd
import socket
import subprocess
import unittest

from served_card import TOOL, Served

USER = "quorcrypt-advice"


def run_tool(env, **kwargs):
    run = subprocess.run([TOOL, "info"], capture_output=True, text=True, env=env, **kwargs)
    return run.returncode, run.stdout, run.stderr


class Advice(Served):
    def environment(self, socket_path):
        return dict(os.environ, KVTDEV_SOCKET=socket_path, KVTDEV_TIMEOUT_MS="1000")

    def test_no_socket_and_a_stopped_service(self):
        w = self.work.name
        stale = os.path.join(w, "stale.sock")
        s = socket.socket(socket.AF_UNIX)
        s.bind(stale)
        s.close()  # the file stays, nothing listens: a service that stopped
        cases = [
            (os.path.join(w, "none.sock"), "No driver service listens there: start it "
             "(systemctl start kvtdevd.socket for the card of this machine, kvtcard serve for "
             "the simulator), or set KVTDEV_SOCKET to the socket it listens on"),
            (stale, "The driver service is not running: its socket is left from one that "
             "stopped. Start it again (systemctl restart kvtdevd.socket, or kvtcard serve)"),
        ]
        for path, advice in cases:
            with self.subTest(socket=path):
                status, out, err = run_tool(self.environment(path))
                self.assertEqual(status, 1)
                self.assertIn(path, err)
                self.assertTrue(err.endswith(" (KVTDEV_SOCKET names it). " + advice + "\n"), err)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to become another user")
    def test_a_user_outside_the_sockets_group(self):
        try:
            user = pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                            "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", USER],
                           capture_output=True)
            user = pwd.getpwnam(USER)
        # A group of this run alone, so that parallel runs do not change each other's members.
        group = "quoradv%d" % os.getpid()
        subprocess.run(["groupadd", "--system", group], check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["groupdel", group], capture_output=True)
        gid = grp.getgrnam(group).gr_gid
        path = self.sockets["a"]
        os.chmod(self.work.name, 0o755)
        os.chown(path, 0, gid)
        os.chmod(path, 0o660)
        env = self.environment(path)
        as_user = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])

        status, out, err = run_tool(env, **as_user)
        self.assertEqual(status, 1)
        self.assertIn("permission denied on the driver service's socket " + path, err)
        self.assertIn("Only members of the group '%s' may use the card: join it (sudo adduser "
                      "%s %s) and log in again" % (group, USER, group), err)

        # Joined, but in a session that started before.
        subprocess.run(["usermod", "-a", "-G", group, USER], check=True, capture_output=True)
        status, out, err = run_tool(env, **as_user)
        self.assertEqual(status, 1)
        self.assertIn("You are a member of the group '%s', but this login session started "
                      "before you joined it: log in again (or run 'newgrp %s')" % (group, group),
                      err)

        # A session with the group: the card answers.
        status, out, err = run_tool(env, user=user.pw_uid, group=user.pw_gid, extra_groups=[gid])
        self.assertEqual(status, 0, err)
        self.assertIn("key set 1: the card answers", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
