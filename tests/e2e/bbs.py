"""End-to-end harness: a real `minibbs serve` on a free loopback port with a
fresh data directory, and callers using Debian's telnet in a pty, their
screens kept by a pyte terminal emulator.

Every wait has an upper bound and fails with the caller's screen in the
message; nothing is timed.
"""

import os
import re
import sys
import shutil
import subprocess
import tempfile
import time
import unittest

import pexpect
import pyte

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from minibbs_process import ServeProcess, run  # noqa: E402

WAIT = 15.0  # seconds any one expected event may take


class Screen(pyte.Screen):
    """pyte screen that also knows CSI s / CSI u (save and restore the cursor),
    which the module's colour previews use."""

    def save_cursor_csi(self, *args, **kwargs):
        self.save_cursor()

    def restore_cursor_csi(self, *args, **kwargs):
        self.restore_cursor()


class AnsiBbsScreen(Screen):
    """An ANSI-BBS terminal: ESC [ u brings the cursor back but keeps the colour."""

    def restore_cursor_csi(self, *args, **kwargs):
        attrs = self.cursor.attrs
        self.restore_cursor()
        self.cursor.attrs = attrs


class Stream(pyte.ByteStream):
    csi = dict(pyte.ByteStream.csi, s="save_cursor_csi", u="restore_cursor_csi")


class Server(ServeProcess):
    """`minibbs serve` on a fresh data directory; `users` are made with
    `minibbs adduser` first: (name, password, keys, ansi). With `ssh`, it
    listens for ssh too (self.ssh_port), and `ssh_keys` maps user names to
    public key files given to adduser --ssh-key; with `own_rsa_key` the
    server makes its RSA host key itself (minibbs_process.py)."""

    def __init__(self, users=(), channels=4, args=(), ssh=False, ssh_keys=None, own_rsa_key=False):
        super().__init__(WAIT)
        self.dir = tempfile.mkdtemp(prefix="minibbs-e2e-")
        self.data = os.path.join(self.dir, "var")
        for name, password, keys, ansi in users:
            key = (ssh_keys or {}).get(name)
            status, _, err = run(["adduser", "--create", "--data", self.data, name, "--keys", keys,
                                  "--ansi", "yes" if ansi else "no", "--password-stdin"]
                                 + (["--ssh-key", key] if key else []),
                                 input_text=password + "\n")
            if status != 0:
                raise AssertionError("adduser %s failed: %s" % (name, err))
        self.start_serving(["--data", self.data, "--channels", str(channels)] + list(args), ssh=ssh,
                           own_rsa_key=own_rsa_key)
        if ssh:
            # The host key, pinned for the clients as a first connection's check would.
            fingerprint = re.search(r"ssh host key \S+: (SHA256:\S+)", self.log_text()).group(1)
            key_file = os.path.join(self.data, "ssh_host_ed25519_key")
            public = subprocess.run(["ssh-keygen", "-y", "-f", key_file], capture_output=True,
                                    text=True, check=True).stdout.strip()
            self.known_hosts = os.path.join(self.dir, "known_hosts")
            with open(self.known_hosts, "w") as f:
                f.write("[127.0.0.1]:%d %s\n" % (self.ssh_port, public))
            self.fingerprint = fingerprint

    def stop(self):
        """SIGTERM; the server must end cleanly. Returns its exit status."""
        status = self.terminate()
        shutil.rmtree(self.dir, ignore_errors=True)
        return status


def environment(term):
    """The environment with TERM set to `term`, or without TERM for None."""
    env = {k: v for k, v in os.environ.items() if k != "TERM"}
    if term is not None:
        env["TERM"] = term
    return env


class Caller:
    """Debian's telnet in a pty (80x24 unless told), its output kept raw and on
    a pyte screen, which answers the terminal reports a real one would
    (the cursor position). telnet names the terminal type TERM gives it
    (`term`; with None, telnet has no TERM and sends UNKNOWN)."""

    def __init__(self, server, cols=80, rows=24, term="xterm", screen=None):
        self.server = server
        self.child = pexpect.spawn("telnet", ["127.0.0.1", str(server.port)],
                                   dimensions=(rows, cols), env=environment(term))
        self.screen = (screen or Screen)(cols, rows)
        self.screen.write_process_input = lambda data: self.child.send(data)
        self.stream = Stream(self.screen)
        self.raw = bytearray()
        self.pos = 0  # where the next expect starts looking
        self.closed = False

    def _pump(self, timeout):
        try:
            data = self.child.read_nonblocking(65536, timeout=timeout)
        except pexpect.TIMEOUT:
            return
        except pexpect.EOF:
            self.closed = True
            return
        self.raw += data
        self.stream.feed(data)

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)

    def _fail(self, what):
        tail = bytes(self.raw[self.pos:][-1500:]).decode("latin-1")
        raise AssertionError("%s\n--- screen:\n%s\n--- output since the last match:\n%r\n"
                             "--- server log:\n%s" % (what, self.text(), tail,
                                                      self.server.log_text()[-3000:]))

    def expect(self, text, timeout=WAIT):
        """Waits until `text` appears in the output after the last match;
        moves past it."""
        needle = text.encode("latin-1") if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            at = self.raw.find(needle, self.pos)
            if at >= 0:
                self.pos = at + len(needle)
                return
            if self.closed or time.monotonic() >= deadline:
                self._fail("never saw %r" % (text,))
            self._pump(0.1)

    def settle(self, quiet=0.3, timeout=WAIT):
        """Reads until the connection has been quiet for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            before = len(self.raw)
            self._pump(quiet)
            if len(self.raw) == before:
                return
        return

    def skip(self):
        """Forgets what has arrived so far for the next expect."""
        self.settle(0.2)
        self.pos = len(self.raw)

    def since(self):
        return bytes(self.raw[self.pos:]).decode("latin-1")

    def expect_closed(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.closed:
            if time.monotonic() >= deadline:
                self._fail("the connection stayed open")
            self._pump(0.1)
        # telnet says so once the server has closed its end
        if b"Connection closed by foreign host" not in self.raw:
            self._fail("telnet did not see the server close the connection")

    def send(self, data):
        self.child.send(data)

    def resize(self, cols, rows):
        """The window changes size: telnet tells the server (NAWS)."""
        self.screen.resize(rows, cols)
        self.child.setwinsize(rows, cols)

    def line(self, text):
        self.child.send(text + "\r")

    def logon(self, name, password, shown=None):
        """Logs on; `shown` is the user-id as stored, when `name` is typed otherwise."""
        self.expect("User-ID: ")
        self.line(name)
        self.expect("Password: ")
        self.line(password)
        self.expect("Welcome, %s!" % (shown or name))
        self.expect("Your choice")

    def zap_on(self):
        """Switches the module's keys on at once (the sweep would within seconds)."""
        self.line("/ZAPON")
        self.expect("Zapcodes are on for this call.")
        self.skip()

    def row_with(self, text):
        for y, line in enumerate(self.screen.display):
            x = line.find(text)
            if x >= 0:
                return y, x
        self._fail("no screen row holds %r" % text)

    def colours(self, y, x, n):
        """(foreground, bold) of n cells from (y, x)."""
        row = self.screen.buffer[y]
        return [(row[x + i].fg, row[x + i].bold) for i in range(n)]

    def hang_up(self):
        self.child.close(force=True)

    def close(self):
        if self.child.isalive():
            self.child.close(force=True)


def make_user_key(directory, name="id_ed25519"):
    """A passphrase-less Ed25519 key pair made with ssh-keygen; returns the
    private key file (the public one is beside it, with .pub)."""
    path = os.path.join(directory, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path],
                   check=True)
    return path


class SshCaller(Caller):
    """Debian's OpenSSH client (`ssh -tt`) in a pty, the server's host key
    pinned in a known_hosts file; with `key`, that key and no password,
    else the password only. The pty's TERM is `term`; with pty=False the
    client asks for no pty at all (ssh -T), so names no terminal."""

    def __init__(self, server, user, key=None, rows=24, cols=80, term="xterm", pty=True):
        self.server = server
        args = ["-tt" if pty else "-T", "-p", str(server.ssh_port),
                "-F", "/dev/null",
                "-o", "UserKnownHostsFile=" + server.known_hosts,
                "-o", "StrictHostKeyChecking=yes",
                "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-o", "ConnectTimeout=10"]
        if key:
            args += ["-i", key, "-o", "PasswordAuthentication=no",
                     "-o", "KbdInteractiveAuthentication=no"]
        else:
            args += ["-o", "PubkeyAuthentication=no", "-o", "KbdInteractiveAuthentication=no"]
        self.child = pexpect.spawn("ssh", args + [user + "@127.0.0.1"], dimensions=(rows, cols),
                                   env=environment(term))
        self.screen = Screen(cols, rows)
        self.stream = Stream(self.screen)
        self.raw = bytearray()
        self.pos = 0
        self.closed = False

    def password(self, password):
        self.expect("password: ")
        self.child.send(password + "\r")

    def resize(self, rows, cols):
        self.child.setwinsize(rows, cols)  # the client sends a window change
        self.screen.resize(rows, cols)

    def expect_closed(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.closed:
            if time.monotonic() >= deadline:
                self._fail("the connection stayed open")
            self._pump(0.1)


class ServerTest(unittest.TestCase):
    """A test with one server and its callers, all closed at the end; the
    server must then stop cleanly."""

    def serve(self, server):
        self.server = server
        self.callers = []
        self.addCleanup(self._stop)
        return server

    def _stop(self):
        for c in self.callers:
            c.close()
        status = self.server.stop()
        self.assertEqual(status, 0, "the server did not stop cleanly:\n" + self.server.log_text())
