"""The last words before the server closes a connection (the busy notice,
the ssh disconnect reasons) reach the client even while the CPU is
contended: the server, the clients and a few bounded busy loops share two
cores, as on a small machine under load."""

import os
import pty
import signal
import socket
import stat
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import paramiko

from rbbs import WAIT, DataDir, Server, add_user, run
from test_ssh import read_until

# Two cores of this machine (or its only one): everything below runs on them.
CORES = sorted(os.sched_getaffinity(0))[:2]
BUSY_SECONDS = 60  # each busy loop ends by itself after this at the latest
# Busy ssh callers tried: the lost notice showed in about one in a hundred.
# Fewer under the sanitizers, where each key exchange costs several times more.
SSH_CALLERS = 40 if os.environ.get("ZAPMOD_SANITIZED") == "1" else 120


TASKSET = ["taskset", "-c", ",".join(map(str, CORES))]  # (preexec_fn is unsafe beside threads)


class Contention:
    """Twelve busy loops on CORES, ended when the block ends."""

    def __enter__(self):
        self.loops = [subprocess.Popen(TASKSET + ["timeout", str(BUSY_SECONDS), "sh", "-c", "while :; do :; done"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True) for _ in range(12)]
        return self

    def __exit__(self, *exc):
        for p in self.loops:
            os.killpg(p.pid, signal.SIGKILL)  # the loop with its timeout
            p.wait()


def openssh(server, user, askpass=None, *options):
    """Debian's OpenSSH client, once, with no terminal; (status, stderr)."""
    env = dict(os.environ)
    args = ["ssh", "-F", "/dev/null", "-p", str(server.ssh_port), "-tt",
            "-o", "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + server.known_hosts,
            "-o", "PubkeyAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
            "-o", "ConnectTimeout=%d" % WAIT] + list(options)
    if askpass:  # the password from a helper program, as ssh asks it without a terminal
        env.update(SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0")
    else:
        args += ["-o", "BatchMode=yes"]
    # On a terminal of its own, as a caller's client runs.
    primary, secondary = pty.openpty()
    try:
        p = subprocess.run(TASKSET + args + [user + "@127.0.0.1"], env=env, stdin=secondary,
                           capture_output=True, text=True, timeout=3 * WAIT)
    finally:
        os.close(primary)
        os.close(secondary)
    return p.returncode, p.stderr


def telnet_notice(server):
    """Everything a raw telnet caller gets until the server closes."""
    s = socket.create_connection(("127.0.0.1", server.port), timeout=WAIT)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        got += b"<reset>"
    finally:
        s.close()
    return got


class LastWordsUnderLoad(unittest.TestCase):
    def setUp(self):
        # The test itself on the two cores too, as the whole run would be on a
        # two-core machine: its clients and the server then compete with it.
        self.affinity = os.sched_getaffinity(0)
        os.sched_setaffinity(0, CORES)
        self.addCleanup(os.sched_setaffinity, 0, self.affinity)
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1")
        add_user(self.dir.data, "Locky", "locky-pass")
        status, _, err = run(["users", "lock", "--data", self.dir.data, "Locky"])
        self.assertEqual(status, 0, err)
        self.server = Server(self.dir.data, channels=1, ssh=True).start()
        os.sched_setaffinity(self.server.proc.pid, CORES)
        # The host key pinned, as a caller who has called before has it: the
        # client then sends its service request right after the key exchange.
        public = subprocess.run(["ssh-keygen", "-y", "-f", os.path.join(self.dir.data, "ssh_host_ed25519_key")],
                                capture_output=True, text=True, check=True).stdout.strip()
        self.server.known_hosts = os.path.join(self.dir.root, "known_hosts")
        with open(self.server.known_hosts, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.server.ssh_port, public))

    def tearDown(self):
        if self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def askpass(self, password):
        path = os.path.join(self.dir.root, "askpass-" + password)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho '%s'\n" % password)
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_every_caller_told_the_lines_are_busy_under_contention(self):
        # The only line taken by an ssh caller at the top menu.
        holder = paramiko.Transport(socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT))
        self.addCleanup(holder.close)
        holder.start_client(timeout=WAIT)
        holder.auth_password("Ann", "ann-pass-1")
        shell = holder.open_session(timeout=WAIT)
        shell.get_pty("xterm", 80, 24)
        shell.invoke_shell()
        read_until(shell, b"Your choice")
        with Contention(), ThreadPoolExecutor(2) as pool:
            ssh = list(pool.map(lambda _: openssh(self.server, "Ann"), range(SSH_CALLERS)))
            telnet = list(pool.map(lambda _: telnet_notice(self.server), range(20)))
        for status, err in ssh:
            self.assertIn("All lines are busy", err)
        for got in telnet:
            self.assertIn(b"All lines are busy", got)
            self.assertNotIn(b"<reset>", got)
        shell.send(b"W\r")  # the line's caller was served throughout
        read_until(shell, b"Where")

    def test_the_reason_of_a_refused_ssh_logon_arrives_under_contention(self):
        cases = [("locked account", "Locky", self.askpass("locky-pass"), "The account is locked"),
                 ("the last wrong password", "Ann", self.askpass("wrong-pass"), "That was the last attempt")]
        with Contention():
            for n, (name, user, askpass, words) in enumerate(cases * 2):
                with self.subTest(name):
                    # Each from an address of its own: the logon throttle's delays do not add up.
                    status, err = openssh(self.server, user, askpass, "-o", "NumberOfPasswordPrompts=5",
                                          "-b", "127.0.0.%d" % (20 + n))
                    self.assertNotEqual(status, 0)
                    self.assertIn(words, err)


if __name__ == "__main__":
    unittest.main()
