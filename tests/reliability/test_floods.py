"""Floods that cost the operator without any account: a churn of short
connections (memory that must come back, a log that must stay small), floods
of refused connections and bad requests (a handful of log lines each),
refused callers blasting data into sockets the server is closing (the loop
must not spin), and IPv6 peers in the log. Attackers are other processes on
raw sockets from other 127.0.0.N addresses; a logged-on witness's echo is
timed throughout. The server runs with the limits a sysop gets without
configuring anything."""

import multiprocessing
import os
import socket
import sys
import threading
import time
import unittest

from rbbs import WAIT, Caller, DataDir, Server, add_user

SANITIZED = os.environ.get("ZAPMOD_SANITIZED") == "1"
ECHO_BOUND = 0.1  # seconds for the witness's own echo, the probe alone
CHURN_SECONDS = 20
PER_ADDRESS = 4
IAC_WILL_ECHO = bytes([255, 251, 1])


def report(text):
    print("[figures] " + text, file=sys.stderr)


def churn(port, source, hello, until, counter):
    """Connects from `source`, sends `hello` and closes, until `until`."""
    n = 0
    while time.monotonic() < until:
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(hello)
            n += 1
        except OSError:
            time.sleep(0.001)  # refused or reset: try again
        finally:
            s.close()
    with counter.get_lock():
        counter.value += n


def blast(port, source, until, counter):
    """Five times a second a connection from `source` that sends as fast as it
    can and never reads, until the server closes it."""
    chunk = b"x" * 65536
    sent = 0
    while time.monotonic() < until:
        s = socket.socket()
        try:
            s.bind((source, 0))
            s.settimeout(1.0)
            s.connect(("127.0.0.1", port))
            while time.monotonic() < until:
                sent += s.send(chunk)
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.2)
    with counter.get_lock():
        counter.value += sent


class Floods(unittest.TestCase):
    CHANNELS = 16

    def setUp(self):
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1")
        add_user(self.dir.data, "Bob", "bob-pass-1")
        add_user(self.dir.data, "Cy", "cy-pass-1")
        self.callers = []
        self.procs = []
        self.server = None
        self.echo_worst = 0.0
        self.echoes = 0

    def tearDown(self):
        for p in self.procs:
            if p.is_alive():
                p.terminate()
            p.join(timeout=WAIT)
        for c in self.callers:
            c.close()
        if self.server and self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def start(self, extra=(), web=False, channels=CHANNELS):
        self.server = Server(self.dir.data, channels=channels)
        self.server.unlimited_addresses = False
        self.server.start_serving(["--data", self.dir.data, "--channels", str(channels)] + list(extra),
                                  ssh=True, web=web)
        self.witness = self.caller()
        self.witness.logon("Ann", "ann-pass-1")

    def caller(self, source=None):
        c = Caller(self.server, source=source)
        self.callers.append(c)
        return c

    def caller_through(self, source):
        """A caller from `source` who calls again, as a person would, while
        the churn holds the address's lines at the moment it calls."""
        for _ in range(100):
            c = self.caller(source)
            if c.expect_any(["User-ID: ", "Too many connections"]) == "User-ID: ":
                c.pos = 0  # logon() looks for the prompt again
                return c
            c.close()
            time.sleep(0.05)
        self.fail("%s never got a line through the churn" % source)

    def spawn(self, target, *args):
        p = multiprocessing.Process(target=target, args=args, daemon=True)
        p.start()
        self.procs.append(p)

    def witness_echo(self):
        """Times the witness's echo of one character (its erasure not counted)."""
        self.assertTrue(self.server.alive(), self.server.log_text()[-3000:])
        self.witness.skip()
        t = time.monotonic()
        self.witness.send("q")
        self.witness.expect("q")
        took = time.monotonic() - t
        self.witness.send("\x7f")
        self.witness.settle(0.05)
        self.echo_worst = max(self.echo_worst, took)
        self.echoes += 1
        self.assertLess(took, ECHO_BOUND, "the witness's echo took %.3f s" % took)

    def log_since(self, mark):
        return self.server.log[mark:]

    def hold_lines(self, source):
        held = []
        for _ in range(PER_ADDRESS):
            c = self.caller(source)
            c.expect("User-ID: ")
            held.append(c)
        return held

    # ---- a churn of short connections ----

    def test_a_churn_of_short_connections_gives_its_memory_back_and_writes_kilobytes(self):
        self.start()
        attacker, honest = "127.0.0.5", "127.0.0.6"
        # What a fresh server settles at once it has served a few callers.
        for source in (attacker, honest):
            c = self.caller(source)
            c.expect("User-ID: ")
            c.close()
        time.sleep(1.0)
        rss_start = self.server.rss_kb()
        log_mark = len(self.server.log)
        counter = multiprocessing.Value("q", 0)
        until = time.monotonic() + CHURN_SECONDS
        for _ in range(4):  # four at a time from one address, each IAC WILL ECHO and gone
            self.spawn(churn, self.server.port, attacker, IAC_WILL_ECHO, until, counter)
        self.spawn(churn, self.server.ssh_port, "127.0.0.7", b"SSH-2.0-churn\r\n", until, counter)
        rss_most = rss_start
        logged_on = False
        while time.monotonic() < until:
            self.witness_echo()
            rss_most = max(rss_most, self.server.rss_kb())
            if not logged_on and time.monotonic() > until - CHURN_SECONDS / 2:
                # Halfway, an honest caller from elsewhere and one from the
                # churning address itself log on and hang up.
                for source, name in ((honest, "Bob"), (attacker, "Cy")):
                    c = self.caller_through(source)
                    c.logon(name, name.lower() + "-pass-1")
                    c.line("X")
                    c.expect("Goodbye, %s." % name)
                    c.expect_closed()
                    port = c.sock.getsockname()[1]
                    c.close()
                    self.server.wait_log("%s:%d closed" % (source, port))
                    lines = [l for l in self.log_since(log_mark) if "%s:%d" % (source, port) in l
                             or "logged on from %s " % source in l]
                    self.assertTrue(any("connected (telnet)" in l for l in lines), lines)
                    self.assertTrue(any("%s: logged on from %s" % (name, source) in l for l in lines), lines)
                    self.assertTrue(any(" closed (" in l for l in lines), lines)
                logged_on = True
            time.sleep(0.2)
        for p in self.procs:
            p.join(timeout=WAIT)
        self.witness_echo()
        log_bytes = sum(len(l) + 1 for l in self.log_since(log_mark))
        time.sleep(3.0)  # the last closes and lingering sockets are over
        rss_end = self.server.rss_kb()
        report("churn: %d connections in %d s (4 telnet churners, 1 ssh); RSS %.1f -> %.1f at most -> %.1f MiB; "
               "log %d lines, %d bytes; witness echo at most %.0f ms over %d"
               % (counter.value, CHURN_SECONDS, rss_start / 1024, rss_most / 1024, rss_end / 1024,
                  len(self.log_since(log_mark)), log_bytes, self.echo_worst * 1000, self.echoes))
        self.assertGreater(counter.value, 1000, "the churn did not run")
        if not SANITIZED:
            self.assertLess(rss_end - rss_start, 4 * 1024, "RSS %d -> %d kB" % (rss_start, rss_end))
        self.assertLess(log_bytes, 64 * 1024, "\n".join(self.log_since(log_mark)[-40:]))

    # ---- floods of refusals ----

    def test_each_flood_of_refusals_writes_a_handful_of_lines(self):
        self.start(web=True)
        web = self.server.web_port

        def too_many(i):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT, source_address=("127.0.0.5", 0))
            return s, b""

        def bad_request(i):
            s = socket.create_connection(("127.0.0.1", web), timeout=WAIT, source_address=("127.0.0.10", 0))
            return s, b"NONSENSE\r\n\r\n"

        self.hold_lines("127.0.0.5")
        cases = [("too many from this address", "127.0.0.5", too_many),
                 ("a bad web request", "127.0.0.10", bad_request)]
        for name, source, connect in cases:
            with self.subTest(name):
                self.flood_writes_a_handful(name, source, connect)

    def test_a_flood_told_the_lines_are_busy_writes_a_handful_of_lines(self):
        self.start(channels=3)  # the witness and two more logged on: callers who logged on keep their lines
        for source, name in (("127.0.0.6", "Bob"), ("127.0.0.7", "Cy")):
            self.caller(source).logon(name, name.lower() + "-pass-1")

        def busy(i):
            return socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT,
                                            source_address=("127.0.0.9", 0)), b""

        lines = self.flood_writes_a_handful("all lines are busy", "127.0.0.9", busy)
        self.assertIn("all lines are busy, refused", lines[0])

    def flood_writes_a_handful(self, name, source, connect):
        """300 connections made by `connect`, each read until the server
        closes it: the lines naming `source` are a handful, the first there."""
        mark = len(self.server.log)
        for i in range(300):
            s, hello = connect(i)
            if hello:
                s.sendall(hello)
            s.settimeout(WAIT)
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            s.close()
            if i % 100 == 0:
                self.witness_echo()
        time.sleep(0.5)
        lines = [l for l in self.log_since(mark) if source in l]
        report("%s: 300 connections, %d log lines" % (name, len(lines)))
        self.assertLessEqual(len(lines), 3, "\n".join(lines[:20]))
        self.assertTrue(lines, "the first refusal is not in the log")
        return lines

    def test_an_address_shut_for_failed_logons_writes_a_handful_of_lines_however_often_it_calls(self):
        self.start()
        source = "127.0.0.11"
        guessers = [self.caller(source) for _ in range(PER_ADDRESS)]

        def guess(i, c):
            try:
                c.expect("User-ID: ")
                for n in range(3):
                    c.line("Bob")
                    c.expect("Password: ")
                    c.line("guess-%d-%d" % (i, n))
                    if c.expect_any(["User-ID: ", "Goodbye", "Too many"], timeout=30) != "User-ID: ":
                        return
            except AssertionError:
                return  # the line was closed

        threads = [threading.Thread(target=guess, args=(i, c)) for i, c in enumerate(guessers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for c in guessers:  # every guessing call over, its lines written, before the flood
            c.expect_closed()
            self.server.wait_log("%s:%d closed" % (source, c.sock.getsockname()[1]))

        def shut_out(i):
            return socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT,
                                            source_address=(source, 0)), b""

        lines = self.flood_writes_a_handful("an address shut for failed logons", source, shut_out)
        self.assertIn("too many failed logons, refused", lines[0])

    # ---- lingering sockets ----

    def test_refused_callers_blasting_into_closing_sockets_do_not_pin_the_loop(self):
        self.start()
        attacker = "127.0.0.5"
        self.hold_lines(attacker)  # from here on the address is refused
        cpu_start, started = self.server.cpu_seconds(), time.monotonic()
        counter = multiprocessing.Value("q", 0)
        until = started + 10
        for _ in range(4):
            self.spawn(blast, self.server.port, attacker, until, counter)
        while time.monotonic() < until:
            self.witness_echo()
            time.sleep(0.3)
        for p in self.procs:
            p.join(timeout=WAIT)
        cpu = self.server.cpu_seconds() - cpu_start
        wall = time.monotonic() - started
        report("blast into lingering sockets: %.0f MB sent in %.1f s; server CPU %.2f s; witness echo at most %.0f ms"
               % (counter.value / 1e6, wall, cpu, self.echo_worst * 1000))
        self.assertLess(cpu, 0.25 * wall, "the server spent %.1f s of CPU in %.1f s" % (cpu, wall))

    # ---- IPv6 ----

    def test_ipv6_peers_are_logged_in_brackets(self):
        self.server = Server(self.dir.data, channels=4)
        self.server.start_serving(["--data", self.dir.data, "--channels", "4", "--bind", "::1"])
        self.assertIn("listening on telnet [::1]:%d" % self.server.port, self.server.log_text())
        s = socket.socket(socket.AF_INET6)
        s.settimeout(WAIT)
        s.connect(("::1", self.server.port))
        port = s.getsockname()[1]
        got = b""
        while b"User-ID: " not in got:
            chunk = s.recv(65536)
            self.assertTrue(chunk, got)
            got += chunk
        s.close()
        self.server.wait_log("[::1]:%d closed" % port)
        self.assertIn("[::1]:%d connected (telnet)" % port, self.server.log_text())
        self.assertNotIn("::1:%d" % port, self.server.log_text().replace("[::1]:%d" % port, ""))


if __name__ == "__main__":
    unittest.main()
