"""Hostile callers against the accounts, as an attacker runs each attack:
escape sequences in the names a client chooses, pipelined and repeated ssh
authentication, parallel guessing and sign-ups from one address, and the data
files' modes under the usual umask. Each checks the outcome, and that a
witness caller's echo stays prompt while the attack runs."""

import os
import re
import socket
import stat
import struct
import sys
import threading
import time
import unittest

import paramiko

from rbbs import WAIT, Caller, DataDir, Server, add_user, run

SANITIZED = os.environ.get("ZAPMOD_SANITIZED") == "1"
# The witness's echo may take this long while an attack runs (the loop holds
# it in milliseconds; the bound leaves room for a loaded machine).
ECHO_BOUND = 3.0 if SANITIZED else 1.0
PAINT = "\x1b]52;c;aGVsbG8=\x07\x1b[2J"  # a clipboard write and a screen wipe


def report(text):
    print("[figures] " + text, file=sys.stderr)


def ssh_transport(server, source="127.0.0.1"):
    sock = socket.create_connection(("127.0.0.1", server.ssh_port), timeout=WAIT,
                                    source_address=(source, 0))
    t = paramiko.Transport(sock)
    t.start_client(timeout=WAIT)
    return t


def send_service_request(t):
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_SERVICE_REQUEST)
    m.add_string("ssh-userauth")
    t._send_message(m)


def send_password_request(t, user, password):
    m = paramiko.Message()
    m.add_byte(paramiko.common.cMSG_USERAUTH_REQUEST)
    m.add_string(user)
    m.add_string("ssh-connection")
    m.add_string("password")
    m.add_boolean(False)
    m.add_string(password)
    t._send_message(m)


class Witness:
    """A logged-on telnet caller whose echo is timed while an attack runs."""

    def __init__(self, server, name, password):
        self.caller = Caller(server, source="127.0.0.2")
        self.caller.logon(name, password)
        self.worst = 0.0

    def echo_once(self):
        c = self.caller
        c.skip()
        start = time.monotonic()
        c.send("q")
        c.expect("q")
        self.worst = max(self.worst, time.monotonic() - start)
        c.send("\x7f")
        c.settle(0.05)

    def watch(self, attack_threads):
        """Times the echo until every attack thread has ended (bounded)."""
        deadline = time.monotonic() + 90
        while any(t.is_alive() for t in attack_threads) and time.monotonic() < deadline:
            self.echo_once()
            time.sleep(0.05)
        for t in attack_threads:
            t.join(5)
        self.echo_once()
        return self.worst


class HostileAccounts(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        add_user(self.dir.data, "Ann", "ann-pass-1")
        add_user(self.dir.data, "Witness", "witness-pass-1")
        self.server = None
        self.closers = []

    def tearDown(self):
        for close in self.closers:
            try:
                close()
            except Exception:
                pass
        if self.server and self.server.alive():
            self.assertEqual(self.server.stop(), 0)
        self.dir.cleanup()

    def start(self, ssh=True, extra=()):
        self.server = Server(self.dir.data, channels=32, ssh=ssh, extra=extra).start()
        self.witness = Witness(self.server, "Witness", "witness-pass-1")
        self.closers.append(self.witness.caller.close)
        return self.server

    def ssh(self, source="127.0.0.1"):
        t = ssh_transport(self.server, source)
        self.closers.append(t.close)
        return t

    def assert_witness_prompt(self, worst):
        self.assertLess(worst, ECHO_BOUND, "the witness's echo took %.2f s" % worst)

    # ---- names a client chooses are data, never control ----

    def test_terminal_names_with_escapes_or_of_any_length_reach_nobody_raw(self):
        self.start()
        names = {"paint": PAINT, "long": "x" * 4000, "c1": "vt\u009b2J"}
        sessions = []
        for label, term in names.items():
            t = self.ssh()
            # One session per account: the painter logs on as Ann, the others as NEW.
            t.auth_password("Ann" if label == "paint" else "new", "ann-pass-1")
            ch = t.open_session(timeout=WAIT)
            ch.get_pty(term=term, width=80, height=24)
            ch.invoke_shell()
            sessions.append(ch)
        self.closers.extend(ch.close for ch in sessions)
        deadline = time.monotonic() + WAIT
        while self.server.log_text().count("terminal type") < len(names):
            self.assertLess(time.monotonic(), deadline, self.server.log_text()[-3000:])
            time.sleep(0.05)
        w = self.witness.caller
        w.skip()
        w.line("W")
        w.expect("Where")
        w.settle(0.5)
        shown = w.data()[w.pos - 200:]
        for bad in (b"\x1b]", b"\x07", b"\xc2\x9b", b"\x9b", b"x" * 100):
            self.assertNotIn(bad, shown)
        self.assertIn(b"?]52;c;aGVsbG8=??[2J", shown)  # shown, as data
        status, out, err = run(["who", "--data", self.dir.data])
        self.assertEqual(status, 0, err)
        self.assertIn("?]52;c;", out)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("x" * 100, out)
        log = self.server.log_text()
        self.assertNotIn("\x1b", log)
        self.assertNotIn("x" * 100, log)
        self.assertNotIn("\u009b", log)
        self.assert_witness_prompt(self.witness.watch([]))
        report("caller text: a painting, a C1 and a 4,000-byte ssh terminal name reached who's "
               "online, `minibbs who` and the log as printable text of at most 64 bytes")

    # ---- bounded work before logon ----

    def test_pipelined_password_requests_neither_queue_nor_stall_the_witness(self):
        self.start()
        before = self.server.rss_kb()
        attackers = []
        for i in range(4):
            t = self.ssh("127.0.0.%d" % (20 + i))
            send_service_request(t)
            attackers.append(t)
        sent = [0] * len(attackers)

        def flood(i, t):
            # As many requests as the connection takes, each with a 1 KB
            # password: before the fix every one was queued in the server.
            try:
                for n in range(3000):
                    send_password_request(t, "Ann", "guess-%d-" % n + "p" * 1000)
                    sent[i] += 1
            except Exception:
                return  # the server ended the connection

        threads = [threading.Thread(target=flood, args=(i, t), daemon=True)
                   for i, t in enumerate(attackers)]
        for th in threads:
            th.start()
        peak = [before]

        def sample():
            while any(th.is_alive() for th in threads):
                peak[0] = max(peak[0], self.server.rss_kb())
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        worst = self.witness.watch(threads)
        sampler.join(5)
        for th in threads:
            self.assertFalse(th.is_alive(), "an attacker's connection was never ended")
        growth_mb = (peak[0] - before) / 1024
        if not SANITIZED:
            self.assertLess(growth_mb, 40, "the server grew by %.0f MB" % growth_mb)
        # Three passwords were checked per connection, each after the last
        # answer; then the call ended. Nothing else was read.
        log = self.server.log_text()
        for i in range(4):
            self.assertIn("127.0.0.%d" % (20 + i), log)
        self.assertEqual(len(re.findall(r"failed logon \d from 127\.0\.0\.2[0-3]", log)), 12)
        self.assertNotIn("ssh password attempt 4 of", log)
        self.assert_witness_prompt(worst)
        report("pipelined ssh passwords: 4 connections sent %d requests of 1 KB; the server grew by "
               "%.1f MB, checked 3 per connection and ended each; witness echo at worst %.0f ms"
               % (sum(sent), growth_mb, worst * 1000))

    def test_a_reset_while_the_password_is_checked_ends_the_connection_at_once(self):
        self.start()
        t = self.ssh("127.0.0.35")
        send_service_request(t)
        send_password_request(t, "Ann", "wrong-one")
        self.server.wait_log("127.0.0.35")
        self.server.wait_log("failed logon 1 from 127.0.0.35")  # its refusal waits out the delay
        # A reset: the socket reports an error every turn, though it is not read.
        t.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        t.close()
        busy_before = self.server.cpu_seconds()
        deadline = time.monotonic() + WAIT
        while not re.search(r"127\.0\.0\.35:\d+ closed \(hung up\)", self.server.log_text()):
            self.assertLess(time.monotonic(), deadline, self.server.log_text()[-2000:])
            time.sleep(0.05)
        time.sleep(1.5)  # the refusal's delay: a spinning loop would burn all of it
        busy = self.server.cpu_seconds() - busy_before
        self.assertLess(busy, 0.5, "the server used %.2f s of CPU after the reset" % busy)
        self.assert_witness_prompt(self.witness.watch([]))
        report("a reset during the password check: the line closed at once; %.0f ms of server CPU "
               "in the 1.5 s after" % (busy * 1000))

    def test_key_and_password_attempts_are_counted_logged_and_limited(self):
        self.start()
        t = self.ssh("127.0.0.30")
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_password("Ann", "not-her-password")
        refused = 0
        ended = False
        for _ in range(150):
            try:
                t.auth_publickey("Ann", paramiko.ECDSAKey.generate())
            except paramiko.AuthenticationException:
                refused += 1
            except (paramiko.SSHException, EOFError, OSError):
                ended = True
                break
            if not t.is_active():
                ended = True
                break
        self.assertTrue(ended, "150 keys offered, the connection still open")
        self.assertLessEqual(refused, 5)  # one password and five keys make six attempts
        self.server.wait_log("too many authentication attempts (6)")
        log = self.server.log_text()
        self.assertIn("127.0.0.30", log)
        self.assertIn("ssh password attempt 1 of 6 refused", log)
        self.assertEqual(len(re.findall(r"ssh key attempt \d of 6 refused \(ecdsa-sha2-nistp256 SHA256:", log)), 5)
        # The attacker's address is counted; Ann herself logs on from another at once.
        good = self.ssh("127.0.0.31")
        good.auth_password("Ann", "ann-pass-1")
        self.assertTrue(good.is_authenticated())
        # The password that logged on is not logged as an attempt.
        self.assertNotRegex(self.server.log_text(), r"127\.0\.0\.31:\d+: ssh password attempt")
        self.assert_witness_prompt(self.witness.watch([]))
        report("ssh attempts: one password and %d keys refused, then the connection was ended with "
               "a reason; each attempt logged" % refused)

    # ---- the throttle and sign-ups ----

    def test_parallel_guessing_over_telnet_and_ssh_stops_at_the_address_limit(self):
        self.start()
        source = "127.0.0.40"
        results = []

        def telnet_guess(n):
            try:
                c = Caller(self.server, source=source)
                self.closers.append(c.close)
                c.expect("User-ID: ")
                c.line("Ann")
                c.expect("Password: ")
                c.line("telnet-guess-%d" % n)
                results.append(c.expect_any(["Wrong user-id", "Too many failed logons"], timeout=30))
            except AssertionError:
                results.append("closed")

        def ssh_guess(n):
            try:
                t = self.ssh(source)
                t.auth_password("Ann", "ssh-guess-%d" % n)
                results.append("in")
            except paramiko.AuthenticationException:
                results.append("refused")
            except (paramiko.SSHException, EOFError, OSError):
                results.append("closed")

        threads = [threading.Thread(target=telnet_guess, args=(n,), daemon=True) for n in range(8)]
        threads += [threading.Thread(target=ssh_guess, args=(n,), daemon=True) for n in range(8)]
        for th in threads:
            th.start()
        worst = self.witness.watch(threads)
        self.assertNotIn("in", results)
        failures = len(re.findall(r"failed logon \d from 127\.0\.0\.40", self.server.log_text()))
        self.assertEqual(failures, 10)  # sixteen at once, the limit holds
        self.server.wait_log("refused a logon attempt from 127.0.0.40 (too many failed logons)")
        late = Caller(self.server, source=source)
        self.closers.append(late.close)
        late.expect("Too many failed logons")
        self.assert_witness_prompt(worst)
        report("parallel guessing: 16 guesses at once over telnet and ssh from one address, %d "
               "checked; witness echo at worst %.0f ms" % (failures, worst * 1000))

    def test_guessing_ones_own_password_from_six_sessions_stops_at_the_address_limit(self):
        names = ["Guess%d" % n for n in range(6)]
        for n, name in enumerate(names):
            add_user(self.dir.data, name, "guess-pass-%d" % n)
        self.start(ssh=False)
        source = "127.0.0.60"
        checked = [0] * len(names)
        sessions = []
        for n, name in enumerate(names):
            c = Caller(self.server, source=source)
            self.closers.append(c.close)
            c.logon(name, "guess-pass-%d" % n)
            sessions.append(c)

        def guess(n, c):
            try:
                for attempt in range(10):
                    c.line("/PASSWORD")
                    c.expect("Current password: ")
                    c.line("not-it-%d" % attempt)
                    said = c.expect_any(["That is not your current password", "Too many wrong passwords"])
                    if said != "That is not your current password":
                        return
                    checked[n] += 1
                    if b"goodbye" in c.data()[-200:]:
                        return
            except AssertionError:
                return  # the session was ended

        threads = [threading.Thread(target=guess, args=(n, c), daemon=True) for n, c in enumerate(sessions)]
        for th in threads:
            th.start()
        worst = self.witness.watch(threads)
        log = self.server.log_text()
        self.assertEqual(len(re.findall(r"wrong current password \(\d this session\)", log)), 10)
        self.assertLessEqual(max(checked), 3)
        self.assertIn("password change refused: too many wrong passwords from 127.0.0.60", log)
        self.assert_witness_prompt(worst)
        report("/PASSWORD guessing: 6 sessions from one address had %d wrong current passwords "
               "checked (at most 3 each), then the address was refused" % sum(checked))

    def test_sign_ups_from_one_address_stop_at_the_hourly_limit(self):
        self.start(ssh=False)
        source = "127.0.0.50"
        outcomes = []

        def sign_up(n):
            try:
                c = Caller(self.server, source=source)
                self.closers.append(c.close)
                c.expect("User-ID: ")
                c.line("NEW")
                if c.expect_any(["New user-id: ", "No more new accounts"]) != "New user-id: ":
                    outcomes.append("told")
                    return
                c.line("Mass%d" % n)
                c.expect("ANSI colour")
                c.line("n")
                c.expect("Choose a password")
                c.line("mass-pass-%d" % n)
                c.expect("Type it again: ")
                c.line("mass-pass-%d" % n)
                outcomes.append("made" if c.expect_any(["Your choice", "No more new accounts"])
                                == "Your choice" else "told")
            except AssertionError:
                outcomes.append("closed")

        threads = [threading.Thread(target=sign_up, args=(n,), daemon=True) for n in range(6)]
        for th in threads:
            th.start()
        worst = self.witness.watch(threads)
        self.assertEqual(sorted(outcomes), ["made"] * 3 + ["told"] * 3)
        self.assertEqual(self.server.log_text().count("new account made from 127.0.0.50"), 3)
        self.assertIn("(3 an hour made already)", self.server.log_text())
        other = Caller(self.server, source="127.0.0.51")
        self.closers.append(other.close)
        other.expect("User-ID: ")
        other.line("NEW")
        other.expect("New user-id: ")
        self.assert_witness_prompt(worst)
        report("sign-ups: 6 parallel NEW calls from one address made 3 accounts, the others were told "
               "why; another address may still sign up")

    # ---- private files whatever the umask ----

    def test_data_files_and_backups_are_private_under_umask_022(self):
        loose_dir = self.dir.data
        os.chmod(loose_dir, 0o755)
        os.chmod(os.path.join(loose_dir, "accounts.db"), 0o644)  # as a copy under umask 022 leaves it
        group_only = os.path.join(loose_dir, "group-readable")
        with open(group_only, "w"):
            pass
        os.chmod(group_only, 0o640)
        old = os.umask(0o022)
        try:
            self.start()
            t = self.ssh()  # the host key is made at the start; a call writes the data files
            t.auth_password("Ann", "ann-pass-1")
            ch = t.open_session(timeout=WAIT)
            ch.get_pty("xterm", 80, 24)
            ch.invoke_shell()
            self.closers.append(ch.close)
            self.server.wait_log("Ann: logged on")
            backup = os.path.join(self.dir.root, "backup")
            status, _, err = run(["backup", "--data", self.dir.data, backup])
            self.assertEqual(status, 0, err)
        finally:
            os.umask(old)
        log = self.server.log_text()
        # Each warning says who the loose mode let in.
        self.assertIn("the data directory %s was mode 0755, other users could reach it" % loose_dir, log)
        self.assertIn("accounts.db was mode 0644, other users could reach it", log)
        self.assertIn("group-readable was mode 0640, its group could reach it", log)

        def loose(root):
            found = []
            for dirpath, _, files in os.walk(root):
                if stat.S_IMODE(os.stat(dirpath).st_mode) & 0o077:
                    found.append(dirpath)
                found += [os.path.join(dirpath, f) for f in files
                          if stat.S_IMODE(os.lstat(os.path.join(dirpath, f)).st_mode) & 0o077]
            return found

        made = sorted(os.listdir(self.dir.data))
        for name in ("accounts.db", "accounts.db-wal", "GENERIC.DAT", "ZAPMOD.DAT", "minibbs.sock",
                     "ssh_host_ed25519_key"):
            self.assertIn(name, made)
        self.assertEqual(loose(self.dir.data), [])
        self.assertEqual(loose(backup), [])
        self.assertGreaterEqual(len(os.listdir(backup)), 3)
        report("file modes under umask 022: %d files in the data directory and %d in the backup, "
               "all private; the loose directory and accounts.db were tightened and logged"
               % (len(made), len(os.listdir(backup))))


if __name__ == "__main__":
    unittest.main()
