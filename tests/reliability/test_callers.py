"""Bad callers on loopback: floods, garbage, callers that never read, more
callers than lines, rapid connects. Two well-behaved callers stay logged on
throughout; they must keep getting their echo, the server's memory and file
descriptors must stay bounded, and their state must be intact afterwards."""

import os
import random
import socket
import struct
import sys
import threading
import time
import unittest

from rbbs import WAIT, Caller, DataDir, Server, add_user, integrity, personal_shortcuts

MIB = 1024 * 1024
# Memory growth allowed over the settled server: each of the two password
# workers holds argon2id's 64 MiB while it checks a logon, and 32 MiB more.
RSS_BOUND_KB = (2 * 64 + 32) * 1024
# What may remain once nothing is being checked: no per-caller leak.
RSS_SETTLED_KB = 16 * 1024
# A sanitizer's allocator holds freed memory back: no memory figures then.
SANITIZED = os.environ.get("ZAPMOD_SANITIZED") == "1"


def report(text):
    print("[figures] " + text, file=sys.stderr)


class Drain(threading.Thread):
    """Reads a socket until it closes, counting the bytes."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.count = 0
        self.tail = b""  # the last 64 KiB read

    def run(self):
        try:
            while True:
                b = self.sock.recv(65536)
                if not b:
                    return
                self.count += len(b)
                self.tail = (self.tail + b)[-65536:]
        except OSError:
            return

    def wait_for(self, text, server):
        deadline = time.monotonic() + 60
        while text not in self.tail:
            if time.monotonic() > deadline:
                raise AssertionError("never saw %r; last bytes %r\n%s"
                                     % (text, self.tail[-300:], server.log_text()[-2000:]))
            time.sleep(0.05)


class BadCallers(unittest.TestCase):
    WATCHERS = [("Ann", "ann-pass-1", "NORMAL"), ("Op", "op-pass-1", "SYSOP,NORMAL")]

    def setUp(self):
        self.dir = DataDir()
        for name, password, keys in self.WATCHERS + [("Mallory", "mallory-pass", "NORMAL")]:
            add_user(self.dir.data, name, password, keys)
        self.server = Server(self.dir.data, channels=4).start()
        self.callers = []
        self.watchers = []
        for name, password, _ in self.WATCHERS:
            c = self.caller(name, password)
            self.assertTrue(c.save_first_shortcut("keep-" + name).startswith("Your"))
            c.line("x")
            c.expect("Your choice")
            c.line("/ZAPON")
            c.expect("Zapcodes are on")
            self.watchers.append(c)
        time.sleep(0.2)
        self.rss_start = self.server.rss_kb()
        self.rss_peak = self.rss_start
        self.fds_start = self.server.open_fds()
        self.echoes = 0

    def tearDown(self):
        for c in self.callers:
            c.close()
        if self.server.alive():
            self.server.stop()
        self.dir.cleanup()

    def caller(self, name=None, password=None, **kw):
        c = Caller(self.server, **kw)
        self.callers.append(c)
        if name:
            c.logon(name, password)
        return c

    def sample(self):
        self.assertTrue(self.server.alive(), "the server died:\n" + self.server.log_text()[-3000:])
        self.rss_peak = max(self.rss_peak, self.server.rss_kb())

    def watchers_echo(self):
        self.sample()
        for w in self.watchers:
            w.echo_works()
            self.echoes += 1

    def assert_intact(self):
        """The watchers are still logged on with their shortcuts, memory stayed
        bounded and settles back, no descriptor leaked once the bad callers are
        gone, lines come free, and the files are sound after the shutdown."""
        self.watchers_echo()
        who = self.watchers[0]
        who.skip()
        who.line("/#")
        for name, _, _ in self.WATCHERS:
            who.expect(name)
        for w, (name, _, _) in zip(self.watchers, self.WATCHERS):
            w.skip()
            w.line("/ZAPLIST")
            w.expect("keep-" + name)
        if not SANITIZED:
            self.assertLess(self.rss_peak - self.rss_start, RSS_BOUND_KB,
                            "memory grew from %d to %d KiB" % (self.rss_start, self.rss_peak))
            deadline = time.monotonic() + WAIT
            while self.server.rss_kb() - self.rss_start > RSS_SETTLED_KB:
                self.assertLess(time.monotonic(), deadline, "memory stayed at %d KiB (from %d)"
                                % (self.server.rss_kb(), self.rss_start))
                time.sleep(0.1)
        deadline = time.monotonic() + WAIT
        while self.server.open_fds() > self.fds_start and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.open_fds(), self.fds_start, "descriptors leaked")
        # Two free lines answer a new caller.
        fresh = [self.caller() for _ in range(2)]
        for f in fresh:
            f.expect("User-ID: ")
            f.close()
        self.assertEqual(self.server.stop(), 0)
        for f in ("accounts.db", "GENERIC.DAT", "ZAPMOD.DAT"):
            self.assertEqual(integrity(os.path.join(self.dir.data, f)), "ok", f)
        stored = personal_shortcuts(self.dir.data)
        for name, _, _ in self.WATCHERS:
            self.assertEqual(stored[name], "keep-" + name)

    # ---- 10 MB without Enter ----

    def test_ten_megabytes_without_enter(self):
        logged_on = self.caller("Mallory", "mallory-pass")
        logged_on.line("/ZAPON")
        logged_on.expect("Zapcodes are on")
        at_prompt = self.caller()
        at_prompt.expect("User-ID: ")
        floods = [(logged_on, b"a"), (at_prompt, b"b")]
        drains = [Drain(c.sock) for c, _ in floods]
        for d in drains:
            d.start()
        chunk = 64 * 1024
        total = 10 * MIB
        sent = 0
        while sent < total:
            for c, byte in floods:
                c.sock.sendall(byte * chunk)
            sent += chunk
            if sent % MIB == 0:
                self.watchers_echo()
        # Enter at last: both are still served once all of it has been read.
        logged_on.sock.sendall(b"\r\n/ZAPLIST\r\n")
        at_prompt.sock.sendall(b"\r\n")
        drains[0].wait_for(b"You have no personal shortcuts yet.", self.server)
        drains[1].wait_for(b"Password: ", self.server)
        self.watchers_echo()
        for c, _ in floods:
            c.close()
        report("10 MB without Enter: %d MiB sent by each of 2 callers (logged on and at the "
               "logon prompt); %d watcher echoes answered during it; RSS %d -> %d KiB"
               % (sent // MIB, self.echoes, self.rss_start, self.rss_peak))
        self.assert_intact()

    # ---- random bytes and broken IAC sequences ----

    def test_random_bytes_and_broken_iac_sequences(self):
        rng = random.Random(20261222)
        IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
        broken = [
            bytes([IAC]),                                   # IAC at the very end
            bytes([IAC, SB, 31]) + b"\x00" * 100000,        # a subnegotiation that never ends
            bytes([IAC, SB, 31, 0, 80, 0]) + bytes([IAC, SE]),  # NAWS one byte short
            bytes([IAC, SB, 31, 255, 255, 255, 255, 255, 255, 255, 255, IAC, SE]),  # 65535 x 65535
            bytes([IAC, SB, 24]) + bytes([IAC, SE]),        # a subnegotiation never asked for
            bytes([IAC, SB, IAC, IAC, IAC, WILL]),          # IAC inside cut short by a command
            bytes([IAC, IAC, IAC]),
            bytes([IAC, 7, IAC, 100, IAC, 239]),            # not telnet commands
            b"".join(bytes([IAC, v, o]) for v in (WILL, WONT, DO, DONT) for o in range(256)) * 20,
            bytes([IAC, SB]) * 5000,
            b"\r\x00\r\n\n\r" * 1000,
        ]
        rounds, total = 6, 0
        for r in range(rounds):
            # From addresses of their own, so that the logons the noise fails
            # count against them and not against the watchers' address.
            source = "127.0.0.%d" % (10 + r)
            bad = [self.caller(source=source), self.caller(source=source)]
            for b in bad:
                b.expect("User-ID: ")
            drains = [Drain(b.sock) for b in bad]
            for d in drains:
                d.start()
            sent = [0, 0]
            for i, b in enumerate(bad):
                for piece in broken:
                    b.sock.sendall(piece)
                    sent[i] += len(piece)
                noise = bytes(rng.randrange(256) for _ in range(256 * 1024))
                b.sock.sendall(noise)
                sent[i] += len(noise)
            total += sum(sent)
            self.watchers_echo()
            for b in bad:
                b.sock.shutdown(socket.SHUT_WR)
            for d in drains:
                d.join(WAIT)
            # No answer to negotiation outgrows what was received: a loop
            # between two telnet ends would show here.
            for d, s in zip(drains, sent):
                self.assertLess(d.count, s + 64 * 1024, "the server answered %d bytes to %d"
                                % (d.count, s))
            for b in bad:
                b.close()
        # The log names each faulty connection's faults, at most three each.
        faults = [l for l in self.server.log_text().splitlines() if ": telnet " in l]
        per_peer = {}
        for l in faults:
            peer = l.split(": ", 1)[1].split(": telnet ")[0]  # "<time> WARNING: <peer>: telnet ..."
            per_peer[peer] = per_peer.get(peer, 0) + 1
        self.assertEqual(len(per_peer), rounds * 2, "\n".join(faults[:20]))
        self.assertLessEqual(max(per_peer.values()), 3)
        report("random bytes and broken IAC: %d connections, %d KiB of noise and %d broken "
               "sequences each; %d watcher echoes; telnet faults logged %d times (at most 3 "
               "per connection); RSS %d -> %d KiB"
               % (rounds * 2, total // 1024 // (rounds * 2), len(broken), self.echoes,
                  len(faults), self.rss_start, self.rss_peak))
        self.assert_intact()

    # ---- callers that never read ----

    def test_callers_that_never_read_are_cut_off_alone(self):
        silent_on = self.caller("Mallory", "mallory-pass", rcvbuf=4096)
        silent_prompt = self.caller(rcvbuf=4096)
        silent_prompt.expect("User-ID: ")
        sent = 0
        live = {silent_on: b"/?\r" * 400, silent_prompt: b"\r" * 1200}
        for turn in range(400):
            for c, request in list(live.items()):
                try:
                    c.sock.sendall(request)
                    sent += len(request)
                except OSError:
                    del live[c]  # cut off
            if turn % 20 == 0:
                self.watchers_echo()
            if not live or self.server.log_text().count("output over the bound") >= 2:
                break
        deadline = time.monotonic() + WAIT
        while self.server.log_text().count("output over the bound") < 2:
            self.assertLess(time.monotonic(), deadline,
                            "not both cut off:\n" + self.server.log_text()[-3000:])
            time.sleep(0.05)
        self.watchers_echo()
        silent_on.close()
        silent_prompt.close()
        report("callers that never read: 2 (logged on, at the logon prompt) cut off at the "
               "256 KiB output bound after %d KiB of requests; %d watcher echoes; RSS %d -> %d KiB"
               % (sent // 1024, self.echoes, self.rss_start, self.rss_peak))
        self.assert_intact()

    # ---- twice as many callers as lines ----

    def test_twice_the_lines_at_once(self):
        lines = self.server.channels
        admitted_total, refused_total = 0, 0
        for _ in range(3):
            # Negotiating nothing: a close leaves no unread answer to reset the connection.
            socks = [Caller(self.server, term=None) for _ in range(2 * lines)]
            self.callers.extend(socks)
            admitted, refused = [], []
            for s in socks:
                got = s.expect_any(["User-ID: ", "All lines are busy"])
                (admitted if got == "User-ID: " else refused).append(s)
            for s in refused:
                s.expect_closed()
            self.assertEqual(len(admitted), lines - len(self.watchers))
            self.assertEqual(len(refused), 2 * lines - len(admitted))
            admitted_total += len(admitted)
            refused_total += len(refused)
            self.watchers_echo()
            for s in admitted + refused:
                s.close()
            # Each line comes free again once its caller is gone.
            self.server.wait_log("closed (hung up)")
            deadline = time.monotonic() + WAIT
            while self.server.open_fds() > self.fds_start and time.monotonic() < deadline:
                time.sleep(0.05)
        report("twice --channels at once: 3 rounds of %d connections on %d lines (2 held by "
               "watchers): %d admitted, %d told the lines are busy; %d watcher echoes"
               % (2 * lines, lines, admitted_total, refused_total, self.echoes))
        self.assert_intact()

    # ---- 200 rapid connect/disconnect cycles ----

    def test_two_hundred_rapid_connects_and_disconnects(self):
        kinds = ["close at once", "reset", "half an IAC", "user-id then close",
                 "NEW then close", "close while output waits"]
        for i in range(200):
            kind = kinds[i % len(kinds)]
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
            if kind == "reset":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif kind == "half an IAC":
                s.sendall(b"\xff\xfa\x1f\x00")
            elif kind == "user-id then close":
                s.sendall(b"Ann\r\n")
            elif kind == "NEW then close":
                s.sendall(b"NEW\r\nSomebody\r\ny\r\n")
            elif kind == "close while output waits":
                s.sendall(b"\r\n" * 200)
            s.close()
            if i % 50 == 49:
                self.watchers_echo()
        self.assertIsNone(self.server.proc.poll())
        report("rapid connects: 200 cycles (%s); %d watcher echoes; RSS %d -> %d KiB"
               % (", ".join(kinds), self.echoes, self.rss_start, self.rss_peak))
        self.assert_intact()


if __name__ == "__main__":
    unittest.main()
