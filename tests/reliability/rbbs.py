"""Harness of the reliability tests: `minibbs serve` on a free loopback port
over a data directory the test owns (so a test can kill the server and start
it again on the same files), and raw-socket callers that speak just enough
telnet to read what the server sends.

Every wait is bounded and fails with what was seen; nothing is timed.
"""

import os
import re
import resource
import select
import shutil
import signal
import socket
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from minibbs_process import ServeProcess, free_port, run  # noqa: E402,F401 (free_port: for the tests)
WAIT = 20.0  # seconds any one expected event may take

IAC, SB, SE = 255, 250, 240
TTYPE = 24  # the TERMINAL-TYPE option


def add_user(data, name, password, keys="NORMAL", ansi=True):
    status, _, err = run(["adduser", "--create", "--data", data, name, "--keys", keys,
                          "--ansi", "yes" if ansi else "no", "--password-stdin"],
                         input_text=password + "\n")
    if status != 0:
        raise AssertionError("adduser %s failed: %s" % (name, err))


def file_size_limit(limit):
    """A preexec function: files may not grow past `limit` bytes, and a write
    past it fails with EFBIG instead of killing the process (SIGXFSZ ignored;
    an ignored signal stays ignored across exec)."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def integrity(path):
    """SQLite's integrity check of one file ("ok" when sound)."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def personal_shortcuts(data):
    """{user-id: first shortcut} from ZAPMOD.DAT's records (1000 bytes each:
    the user-id in 30 bytes, then ten shortcuts of 61)."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "ZAPMOD.DAT"), uri=True)
    try:
        out = {}
        for (blob,) in db.execute("SELECT data FROM records"):
            userid = blob[:30].split(b"\0")[0].decode("latin-1")
            out[userid] = blob[30:91].split(b"\0")[0].decode("latin-1")
        return out
    finally:
        db.close()


class Server(ServeProcess):
    """`minibbs serve` over `data` (created by the caller or by the server)."""

    def __init__(self, data, channels=4, preexec=None, module=None, extra=(), ssh=False):
        super().__init__(WAIT)
        self.ssh = ssh
        self.data = data
        self.channels = channels
        self.preexec = preexec
        self.module = module
        self.extra = list(extra)

    def start(self):
        args = ["--data", self.data, "--channels", str(self.channels)] + self.extra
        if self.module:
            args += ["--module", self.module]
        self.start_serving(args, self.preexec, ssh=self.ssh)
        return self

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def cpu_seconds(self):
        """User and system CPU time the server has used."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=WAIT)

    def stop(self):
        """SIGTERM; returns the exit status (the server must end within WAIT)."""
        return self.terminate()


class DataDir:
    """A temporary directory with the data directory `var` in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="minibbs-rel-")
        self.data = os.path.join(self.root, "var")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def strip_telnet(raw):
    """The data bytes of a server's telnet stream: commands and
    subnegotiations taken out, IAC IAC made one 255, CR NUL one CR."""
    out = bytearray()
    i, n = 0, len(raw)
    while i < n:
        b = raw[i]
        if b != IAC:
            if b == 0 and out[-1:] == b"\r":
                i += 1
                continue
            out.append(b)
            i += 1
            continue
        if i + 1 >= n:
            break
        c = raw[i + 1]
        if c == IAC:
            out.append(IAC)
            i += 2
        elif c in (251, 252, 253, 254):
            i += 3
        elif c == SB:
            end = raw.find(bytes([IAC, SE]), i + 2)
            i = n if end < 0 else end + 2
        else:
            i += 2
    return bytes(out)


class Caller:
    """A raw telnet connection: what it sends goes out as is; what arrives is
    kept raw and as data (telnet commands taken out). Like a telnet client it
    names its terminal type (`term`) when asked, as it reads; with term=None
    it leaves every negotiation unanswered."""

    def __init__(self, server, rcvbuf=None, source=None, term="xterm"):
        self.server = server
        self.term = term
        self.ttype_state = 0  # 1 after WILL TERMINAL-TYPE, 2 after the name
        self.sock = socket.socket()
        if source:  # another loopback address, as a caller from elsewhere
            self.sock.bind((source, 0))
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", server.port))
        self.raw = bytearray()
        self.pos = 0  # in data(): where the next expect starts looking
        self.closed = False

    def pump(self, timeout):
        if self.closed:
            return
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            self.closed = True
        self.raw += chunk
        if self.term and self.ttype_state < 2:
            self.answer_ttype()

    def answer_ttype(self):
        """IAC DO TERMINAL-TYPE gets WILL, its SEND gets IS and the name."""
        try:
            if self.ttype_state == 0 and bytes([IAC, 253, TTYPE]) in self.raw:
                self.sock.sendall(bytes([IAC, 251, TTYPE]))
                self.ttype_state = 1
            if self.ttype_state == 1 and bytes([IAC, SB, TTYPE, 1, IAC, SE]) in self.raw:
                self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.term.encode() + bytes([IAC, SE]))
                self.ttype_state = 2
        except OSError:
            self.ttype_state = 2  # the connection is going: nothing more to name

    def data(self):
        return strip_telnet(bytes(self.raw))

    def text(self):
        return self.data().decode("latin-1")

    def _fail(self, what):
        tail = self.data()[self.pos:][-1500:]
        raise AssertionError("%s\n--- data since the last match:\n%r\n--- server log:\n%s"
                             % (what, tail, self.server.log_text()[-3000:]))

    def expect(self, text, timeout=WAIT):
        """Waits for `text` after the last match; moves past it."""
        needle = text.encode("latin-1") if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while True:
            d = self.data()
            at = d.find(needle, self.pos)
            if at >= 0:
                self.pos = at + len(needle)
                return
            if self.closed or time.monotonic() >= deadline:
                self._fail("never saw %r" % (text,))
            self.pump(0.1)

    def expect_any(self, texts, timeout=WAIT):
        """Waits for the first of `texts`; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            d = self.data()
            found = [(d.find(t.encode("latin-1"), self.pos), t) for t in texts]
            found = [(at, t) for at, t in found if at >= 0]
            if found:
                at, t = min(found)
                self.pos = at + len(t)
                return t
            if self.closed or time.monotonic() >= deadline:
                self._fail("never saw any of %r" % (texts,))
            self.pump(0.1)

    def settle(self, quiet=0.3, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            before = len(self.raw)
            self.pump(quiet)
            if len(self.raw) == before:
                return

    def skip(self):
        self.settle(0.2)
        self.pos = len(self.data())

    def expect_closed(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.closed:
            if time.monotonic() >= deadline:
                self._fail("the connection stayed open")
            self.pump(0.2)

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def line(self, text):
        self.send(text + "\r\n")

    def logon(self, name, password):
        self.expect("User-ID: ")
        self.line(name)
        self.expect("Password: ")
        self.line(password)
        self.expect("Welcome, %s!" % name)
        self.expect("Your choice")

    def echo_works(self, probe="q"):
        """Types one character and waits for its echo, then takes it out again."""
        self.skip()
        self.send(probe)
        self.expect(probe)
        self.send("\x7f")
        self.settle(0.1)

    def save_first_shortcut(self, text, menu=True):
        """In the module's menu (entered first when `menu`): opens the personal
        form, replaces shortcut 1 with `text` and saves. Returns the message
        the module answered: saved or could not be stored."""
        if menu:
            self.line("/GO ZAPMOD")
            self.expect("your choice")
        self.line("P")
        self.expect("Your personal shortcuts")
        self.send("\x08" * 60 + text + "\t" * 10)
        self.expect("When done")
        self.settle(0.05)
        self.send("\r")
        return self.expect_any(["Your changes have been saved.",
                                "The changes could not be stored"])

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


ESC_SEQUENCE = re.compile(rb"\x1b(\[[0-?]*[ -/]*[@-~]|.)", re.S)
