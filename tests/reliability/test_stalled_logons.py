"""Many addresses holding every line and spare slot with connections that
never log on (stalled ssh key exchanges, telnet logons typed a key every few
seconds, half-open web requests), each reconnecting as soon as the server
drops one, as an attacker keeps a hold. Callers who would log on must still
get a line within a few seconds and log on, and a logged-on witness keeps
its echo. The server runs with the limits a sysop gets without configuring
anything (16 lines, 4 per address)."""

import logging
import os
import select
import socket
import sys
import threading
import time
import unittest

import paramiko

from rbbs import WAIT, Caller, DataDir, Server, add_user

SANITIZED = os.environ.get("ZAPMOD_SANITIZED") == "1"
ECHO_BOUND = 3.0 if SANITIZED else 1.0
# From connecting to the top menu, for a caller who answers at once.
LOGON_BOUND = 10.0 if SANITIZED else 5.0
LINES = 16
ATTACKERS = ["127.0.3.%d" % i for i in range(1, 11)]
GIVEN_UP = "this line goes to a caller from another address"


def report(text):
    print("[figures] " + text, file=sys.stderr)


class Hold(threading.Thread):
    """Keeps `per_address` connections open to `port` from each address,
    opening a new one whenever the server closes one. `opening` is sent on
    connecting, `tick` every `every` seconds after (None: nothing more).
    What each closed connection received is kept in `ended`."""

    def __init__(self, port, addresses, per_address, opening, tick=None, every=3.0):
        super().__init__(daemon=True)
        self.port, self.addresses, self.per_address = port, addresses, per_address
        self.opening, self.tick, self.every = opening, tick, every
        self.stop = threading.Event()
        self.ended = []      # bytes received by each connection the server closed
        self.opened = 0
        self.error = None
        self.socks = {}      # socket -> [address, received, next tick]

    def connect(self, address):
        s = socket.socket()
        s.setblocking(False)
        s.bind((address, 0))
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.socks[s] = [address, bytearray(), time.monotonic() + self.every, False]
        self.opened += 1

    def run(self):
        try:
            for a in self.addresses:
                for _ in range(self.per_address):
                    self.connect(a)
            while not self.stop.is_set():
                connecting = [s for s, v in self.socks.items() if not v[3]]
                readable, writable, _ = select.select(list(self.socks), connecting, [], 0.05)
                now = time.monotonic()
                for s in writable:
                    entry = self.socks[s]
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        entry[3] = True
                        s.send(self.opening)
                for s in readable:
                    entry = self.socks[s]
                    try:
                        chunk = s.recv(65536)
                    except (ConnectionResetError, BlockingIOError):
                        chunk = b""
                    if chunk:
                        entry[1] += chunk
                        continue
                    del self.socks[s]
                    s.close()
                    self.ended.append(bytes(entry[1]))
                    time.sleep(0.01)  # a quick attacker, not a busy loop on the test machine
                    self.connect(entry[0])
                for s, entry in list(self.socks.items()):
                    if self.tick and entry[3] and now >= entry[2]:
                        entry[2] = now + self.every
                        try:
                            s.send(self.tick)
                        except OSError:
                            pass
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            for s in self.socks:
                s.close()

    def finish(self):
        self.stop.set()
        self.join(10)


class StalledLogons(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        for name in ("Ann", "Bob", "Cy"):
            add_user(self.dir.data, name, name.lower() + "-pass-1")
        self.server = None
        self.closers = []
        self.echo_worst = 0.0

    def tearDown(self):
        for close in self.closers:
            try:
                close()
            except Exception:
                pass
        if self.server and self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def start(self, lines=LINES):
        self.server = Server(self.dir.data, channels=lines)
        self.server.unlimited_addresses = False  # the sysop's default limit of lines per address
        self.server.start_serving(["--data", self.dir.data, "--channels", str(lines)], ssh=True, web=True)
        self.witness = Caller(self.server, source="127.0.0.2")
        self.closers.append(self.witness.close)
        self.witness.logon("Ann", "ann-pass-1")

    def hold(self, port, per_address, opening, tick=None, addresses=ATTACKERS):
        h = Hold(port, addresses, per_address, opening, tick)
        self.closers.append(h.finish)
        h.start()
        # Every line but the witness's and every spare slot taken, and refusals under way.
        self.server.wait_log("all lines are busy, refused")
        time.sleep(1.0)
        self.assertIsNone(h.error)
        return h

    def witness_echo(self):
        self.assertTrue(self.server.alive(), self.server.log_text()[-3000:])
        w = self.witness
        w.skip()
        t = time.monotonic()
        w.send("q")
        w.expect("q")
        took = time.monotonic() - t
        w.send("\x7f")
        w.settle(0.05)
        self.echo_worst = max(self.echo_worst, took)
        self.assertLess(took, ECHO_BOUND, "the witness's echo took %.3f s" % took)

    def telnet_logon(self, source):
        t = time.monotonic()
        c = Caller(self.server, source=source)
        self.closers.append(c.close)
        c.logon("Bob", "bob-pass-1")
        took = time.monotonic() - t
        self.assertLess(took, LOGON_BOUND, "the telnet logon took %.1f s" % took)
        return c, took

    def ssh_logon(self, source):
        t = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT,
                                        source_address=(source, 0))
        transport = paramiko.Transport(sock)
        self.closers.append(transport.close)
        transport.start_client(timeout=WAIT)
        transport.auth_password("Cy", "cy-pass-1")
        ch = transport.open_session()
        ch.get_pty()
        ch.invoke_shell()
        ch.settimeout(WAIT)
        seen = b""
        while b"Your choice" not in seen:
            chunk = ch.recv(65536)
            self.assertTrue(chunk, "the ssh session ended: %r" % seen[-500:])
            seen += chunk
        took = time.monotonic() - t
        self.assertIn(b"Welcome, Cy!", seen)
        self.assertLess(took, LOGON_BOUND, "the ssh logon took %.1f s" % took)
        return took

    def honest_callers_log_on(self, hold):
        self.witness_echo()
        bob, telnet_took = self.telnet_logon("127.0.0.60")
        self.witness_echo()
        ssh_took = self.ssh_logon("127.0.0.61")
        self.witness_echo()
        # A caller who has logged on keeps the line while the hold goes on.
        time.sleep(1.0)
        bob.echo_works()
        self.witness_echo()
        hold.finish()
        self.assertIsNone(hold.error)
        return telnet_took, ssh_took

    def test_stalled_ssh_key_exchanges_on_every_line_leave_room_for_those_who_log_on(self):
        self.start()
        # The version line and then nothing: the key exchange never goes on.
        hold = self.hold(self.server.ssh_port, 4, b"SSH-2.0-stall\r\n")
        telnet_took, ssh_took = self.honest_callers_log_on(hold)
        log = self.server.log_text()
        given = log.count("closed (told: line given to a caller from another address)")
        self.assertGreaterEqual(given, 2)
        report("stalled ssh key exchanges from %d addresses (%d connections made): telnet logon %.1f s, ssh logon "
               "%.1f s, %d lines given up (%d refusal log lines); witness echo at most %.1f ms"
               % (len(ATTACKERS), hold.opened, telnet_took, ssh_took, given,
                  log.count("line given to a caller from another address, refused"), self.echo_worst * 1000))

    def test_slow_telnet_logons_on_every_line_leave_room_for_those_who_log_on(self):
        self.start()
        # A key at the User-ID prompt every 3 s: never silent, never idle, never logged on.
        hold = self.hold(self.server.port, 4, b"x", tick=b"x")
        telnet_took, ssh_took = self.honest_callers_log_on(hold)
        # Those who gave a line up were told why.
        told = [got for got in hold.ended if GIVEN_UP.encode() in got]
        self.assertGreaterEqual(len(told), 2)
        report("slow telnet logons from %d addresses (%d connections made): telnet logon %.1f s, ssh logon %.1f s, "
               "%d told their line went to another caller; witness echo at most %.1f ms"
               % (len(ATTACKERS), hold.opened, telnet_took, ssh_took, len(told), self.echo_worst * 1000))

    def test_an_ssh_caller_past_the_key_exchange_whose_line_is_given_away_is_told_why(self):
        self.start(lines=4)
        disconnects = []

        class Heard(logging.Handler):
            def emit(self, record):
                disconnects.append(record.getMessage())
        log = logging.getLogger("paramiko.transport")
        heard = Heard(logging.INFO)
        log.addHandler(heard)
        log.setLevel(logging.INFO)
        self.closers.append(lambda: log.removeHandler(heard))
        # Three lines from one address, each through the key exchange and then
        # silent: with the witness's, every line is taken.
        held = []
        for _ in range(3):
            sock = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT,
                                            source_address=("127.0.4.1", 0))
            t = paramiko.Transport(sock)
            self.closers.append(t.close)
            t.start_client(timeout=WAIT)
            held.append(t)
            time.sleep(0.05)  # in order of arrival
        self.telnet_logon("127.0.0.60")
        deadline = time.monotonic() + WAIT
        while held[0].is_active() and time.monotonic() < deadline:
            time.sleep(0.05)
        # The oldest gave its line up and was told why in the disconnect; the others stay.
        self.assertFalse(held[0].is_active())
        self.assertTrue(held[1].is_active() and held[2].is_active())
        self.assertTrue(any(GIVEN_UP in d for d in disconnects), disconnects)
        self.witness_echo()

    def test_half_open_web_requests_from_eight_addresses_leave_room_for_a_visitor(self):
        self.start()
        port = self.server.web_port
        # 8 addresses x 8 requests without their end: every one of the 64 slots.
        hold = Hold(port, ATTACKERS[:8], 8, b"GET / HTTP/1.1\r\n")
        self.closers.append(hold.finish)
        hold.start()
        deadline = time.monotonic() + WAIT
        while hold.opened < 64 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        self.witness_echo()
        visitor = "127.0.0.62"
        for i in range(3):  # each a fresh request while the hold goes on
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(visitor, 0))
            self.closers.append(s.close)
            if i < 2:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                want = b"HTTP/1.1 200"
            else:
                s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          b"Origin: http://127.0.0.1:%d\r\n\r\n" % (port, port))
                want = b"HTTP/1.1 101"
            got = s.recv(65536)
            self.assertTrue(got.startswith(want), "%r\n%s" % (got[:200], self.server.log_text()[-2000:]))
            s.close()
            self.witness_echo()
        hold.finish()
        self.assertIsNone(hold.error)
        told = [got for got in hold.ended if got.startswith(b"HTTP/1.1 503")]
        self.assertGreaterEqual(len(told), 3, [got[:80] for got in hold.ended][:10])
        report("half-open web requests from 8 addresses x 8: the visitor served twice and given a line; %d "
               "requests given up with 503; witness echo at most %.1f ms" % (len(told), self.echo_worst * 1000))


if __name__ == "__main__":
    unittest.main()
