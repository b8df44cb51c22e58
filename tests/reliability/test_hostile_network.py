"""Hostile callers at the network's edge, each attack run as an attacker
would run it: raw sockets from other loopback addresses (127.0.0.N is another
address to the server), silent connections, half-open HTTP requests and
WebSocket upgrades with forged Host and Origin headers. Each checks the
outcome and that a logged-on witness caller's echo stays under a bound
while the attack runs. The server runs with the limits a sysop gets without
configuring anything."""

import os
import socket
import subprocess
import sys
import time
import unittest

from rbbs import WAIT, Caller, DataDir, Server, add_user

KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ECHO_BOUND = 1.0  # seconds for the witness's echo, generous for a loaded test machine
PER_ADDRESS = 4   # the default limit of lines per address
SILENT_CUT = 10   # seconds a connection may stay without sending a byte


def report(text):
    print("[figures] " + text, file=sys.stderr)


def raw(port, source, timeout=WAIT):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_until_closed(s, timeout=WAIT):
    """What arrives until the server closes (bounded by `timeout`); None when
    it did not close in time."""
    got = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return got
        if not chunk:
            return got
        got += chunk
    return None


def upgrade(host, origin=None, extra=""):
    head = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (host, KEY))
    if origin is not None:
        head += "Origin: %s\r\n" % origin
    return (head + extra + "\r\n").encode("latin-1")


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


class HostileNetwork(unittest.TestCase):
    CHANNELS = 12

    def setUp(self):
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1")
        self.sockets = []
        self.callers = []
        self.server = None
        self.echo_worst = 0.0
        self.echoes = 0

    def tearDown(self):
        for s in self.sockets:
            s.close()
        for c in self.callers:
            c.close()
        if self.server and self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def start(self, extra=()):
        self.server = Server(self.dir.data, channels=self.CHANNELS)
        self.server.unlimited_addresses = False  # the sysop's default limit
        self.server.start_serving(["--data", self.dir.data, "--channels", str(self.CHANNELS)] + list(extra),
                                  ssh=True, web=True)
        self.witness = self.caller()
        self.witness.logon("Ann", "ann-pass-1")

    def caller(self, source=None):
        c = Caller(self.server, source=source)
        self.callers.append(c)
        return c

    def raw(self, port, source):
        s = raw(port, source)
        self.sockets.append(s)
        return s

    def witness_echo(self):
        self.assertTrue(self.server.alive(), self.server.log_text()[-3000:])
        t = time.monotonic()
        self.witness.echo_works()
        took = time.monotonic() - t - 0.1  # echo_works settles 0.1 s after the echo
        self.echo_worst = max(self.echo_worst, took)
        self.echoes += 1
        self.assertLess(took, ECHO_BOUND, "the witness's echo took %.3f s" % took)

    def log_lines(self, text):
        return [line for line in self.server.log_text().splitlines() if text in line]

    def openssh(self, source):
        """OpenSSH from `source` with no usable credentials: (status, stderr)."""
        p = subprocess.run(["ssh", "-F", "/dev/null", "-b", source, "-p", str(self.server.ssh_port), "-T",
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "BatchMode=yes", "-o", "ConnectTimeout=%d" % WAIT, "Ann@127.0.0.1", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3 * WAIT)
        return p.returncode, p.stderr

    # ---- lines per address ----

    def test_one_address_cannot_take_every_line(self):
        self.start()
        attacker = "127.0.0.5"
        held = []
        for _ in range(PER_ADDRESS):
            c = self.caller(attacker)
            c.expect("User-ID: ")
            held.append(c)
        self.witness_echo()
        # One more from the same address, by every way in: told why, no line.
        refused = self.caller(attacker)
        refused.expect("Too many connections from your address")
        refused.expect_closed()
        status, err = self.openssh(attacker)
        self.assertNotEqual(status, 0)
        self.assertIn("Too many connections from your address", err)
        ws = self.raw(self.server.web_port, attacker)
        ws.sendall(upgrade("127.0.0.1:%d" % self.server.web_port))
        answer = read_until_closed(ws)
        self.assertIsNotNone(answer)
        self.assertEqual(status_of(answer), 101)
        self.assertIn(b"Too many connections from your address", answer)
        self.witness_echo()
        # A flood of refused connections: the witness keeps its echo, other
        # addresses still get lines, and the log has one line for it.
        flood = 300
        before = len(self.server.log)
        for i in range(flood):
            s = raw(self.server.port, attacker)
            self.assertIsNotNone(read_until_closed(s))
            s.close()
            if i % 100 == 0:
                self.witness_echo()
        other = self.caller("127.0.0.6")
        other.expect("User-ID: ")
        self.witness_echo()
        self.assertEqual(len(self.log_lines("too many from this address, refused")), 1,
                         self.server.log_text()[-3000:])
        # Nor does the close that follows each refusal write a line of its own.
        flood_lines = [line for line in self.server.log[before:] if attacker + ":" in line]
        self.assertLessEqual(len(flood_lines), 2, "\n".join(flood_lines[:20]))
        # A line given back is the address's to take again.
        given_back = "%s:%d closed" % (attacker, held[0].sock.getsockname()[1])
        held[0].close()
        self.server.wait_log(given_back)
        again = self.caller(attacker)
        again.expect("User-ID: ")
        report("lines per address: %d held from %s, the next refused over telnet, ssh and web, then %d more "
               "refused with %d log line; witness echo at most %.0f ms over %d echoes"
               % (PER_ADDRESS, attacker, flood, len(self.log_lines("too many from this address")),
                  self.echo_worst * 1000, self.echoes))

    # ---- silent connections ----

    def test_silent_connections_are_cut_long_before_the_logon_limit(self):
        self.start()
        started = time.monotonic()
        silent = [self.raw(self.server.port, "127.0.0.7") for _ in range(2)] + \
                 [self.raw(self.server.ssh_port, "127.0.0.8") for _ in range(2)]
        talker = self.raw(self.server.port, "127.0.0.9")
        talker.sendall(b"\r")  # one byte: a caller, however slow after it
        cut_after = []
        for s in silent:
            self.witness_echo()
            self.assertIsNotNone(read_until_closed(s, timeout=SILENT_CUT + WAIT))
            cut_after.append(time.monotonic() - started)
        self.witness_echo()
        self.assertEqual(len(self.log_lines("time-out: nothing sent within %d s" % SILENT_CUT)), 4)
        # Well before the 60 s (ssh) and 180 s (telnet) limits, and not before their time.
        self.assertLess(max(cut_after), SILENT_CUT + WAIT)
        self.assertGreater(min(cut_after), SILENT_CUT - 2)
        talker.settimeout(0.5)
        try:
            self.assertNotEqual(talker.recv(65536), b"", "a caller who sent a byte was cut")
        except socket.timeout:
            pass
        report("silent connections: 2 telnet and 2 ssh cut after %.1f-%.1f s; witness echo at most %.0f ms"
               % (min(cut_after), max(cut_after), self.echo_worst * 1000))

    # ---- the web port ----

    def test_half_open_requests_from_one_address_do_not_fill_the_web_port(self):
        self.start()
        port = self.server.web_port
        attacker, visitor = "127.0.0.10", "127.0.0.11"
        half = []
        for _ in range(64):  # what used to fill every slot
            s = self.raw(port, attacker)
            s.sendall(b"GET / HTTP/1.1\r\n")
            half.append(s)
        self.witness_echo()
        # Beyond the per-address share, closed at once, unanswered.
        closed_at_once = 0
        for s in half[8:]:
            if read_until_closed(s, timeout=2) == b"":
                closed_at_once += 1
        self.assertEqual(closed_at_once, 56)
        # Another address is served meanwhile: the page and a line.
        page = self.raw(port, visitor)
        page.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        self.assertEqual(status_of(read_until_closed(page)), 200)
        ws = self.raw(port, visitor)
        ws.sendall(upgrade("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % port))
        ws.settimeout(WAIT)
        self.assertEqual(status_of(ws.recv(65536)), 101)
        self.witness_echo()
        # The ones held are answered 408 after the short header time-out.
        started = time.monotonic()
        for s in half[:8]:
            got = read_until_closed(s, timeout=WAIT)
            self.assertEqual(status_of(got), 408)
        waited = time.monotonic() - started
        self.witness_echo()
        self.assertEqual(len(self.log_lines("web requests at once from this address, refused")), 1)
        report("half-open web requests: 64 from one address, 8 held and answered 408 within %.1f s, 56 closed "
               "at once, another address served; witness echo at most %.0f ms" % (waited, self.echo_worst * 1000))

    def test_forged_host_and_origin_upgrades_are_refused_on_loopback(self):
        self.start()
        port = self.server.web_port
        cases = [
            ("DNS rebinding", "evil.example:%d" % port, "http://evil.example:%d" % port, 403),
            ("rebinding, no Origin", "evil.example:%d" % port, None, 403),
            ("foreign page, loopback Host", "127.0.0.1:%d" % port, "http://evil.example", 403),
            ("localhost", "localhost:%d" % port, "http://localhost:%d" % port, 101),
            ("127.0.0.0/8", "127.9.9.9:%d" % port, "http://127.9.9.9:%d" % port, 101),
            ("[::1]", "[::1]:%d" % port, "http://[::1]:%d" % port, 101),
        ]
        for i, (name, host, origin, status) in enumerate(cases):
            with self.subTest(name):
                s = self.raw(port, "127.0.1.%d" % (i + 1))
                s.sendall(upgrade(host, origin))
                s.settimeout(WAIT)
                self.assertEqual(status_of(s.recv(65536)), status)
                s.close()
                self.witness_echo()
        # What a page sends lands in the log as data: bounded, escaped.
        # (C0 controls in a header are refused by the HTTP reader; C1 and
        # other non-ASCII bytes are legal there, and 6,000 of them fit.)
        hostile_origin = "http://evil.example/" + "\x9b2J\xc2\x9b]52;c;\xff" * 500
        s = self.raw(port, "127.0.2.1")
        s.sendall(upgrade("127.0.0.1:%d" % port, hostile_origin))
        s.settimeout(WAIT)
        self.assertEqual(status_of(s.recv(65536)), 403)
        self.server.wait_log("127.0.2.1")
        line = self.log_lines("127.0.2.1")[-1]
        # The Origin is bounded caller text before the log sees it (the log's
        # own cap and escapes stand behind that, tested in the logger's tests).
        self.assertLessEqual(len(line), 1024)
        self.assertTrue(all(0x20 <= ord(ch) < 0x7f for ch in line), line[:200])
        self.assertIn("http://evil.example/?2J??]52;c;?", line)
        self.assertNotIn("\x9b", line)
        report("forged upgrades on loopback: %d cases; a 6 KB hostile Origin logged in %d bytes; "
               "witness echo at most %.0f ms" % (len(cases), len(line), self.echo_worst * 1000))


class ThroughAProxy(unittest.TestCase):
    """The manual's reverse proxy: minibbs on loopback, the proxy forwarding
    the public name as Host and the caller's address in X-Forwarded-For."""

    def setUp(self):
        self.dir = DataDir()
        self.server = Server(self.dir.data)
        self.server.unlimited_addresses = False
        self.server.start_serving(["--data", self.dir.data, "--channels", "8", "--web-proxy", "127.0.0.1"],
                                  web=True)

    def tearDown(self):
        if self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def test_the_public_name_forwarded_by_the_proxy_opens_a_line(self):
        cases = [
            ("forwarded by the proxy", "127.0.0.1", "X-Forwarded-For: 198.51.100.7\r\n", 101),
            ("the proxy's peer without forwarding", "127.0.0.1", "", 403),
            ("forwarded, but not from the proxy", "127.0.0.3", "X-Forwarded-For: 198.51.100.7\r\n", 403),
        ]
        for name, source, forwarded, status in cases:
            with self.subTest(name):
                s = raw(self.server.web_port, source)
                try:
                    s.sendall(upgrade("bbs.example", "https://bbs.example", forwarded))
                    self.assertEqual(status_of(s.recv(65536)), status)
                finally:
                    s.close()
        # Lines per address count the forwarded callers, not the proxy.
        lines = []
        try:
            for i in range(PER_ADDRESS + 2):
                s = raw(self.server.web_port, "127.0.0.1")
                lines.append(s)
                s.sendall(upgrade("bbs.example", "https://bbs.example", "X-Forwarded-For: 198.51.100.%d\r\n" % i))
                got = s.recv(65536)
                self.assertEqual(status_of(got), 101)
            time.sleep(0.3)
            self.assertNotIn("too many from this address", self.server.log_text())
        finally:
            for s in lines:
                s.close()


if __name__ == "__main__":
    unittest.main()
