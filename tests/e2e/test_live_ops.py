"""The operator's tools on a running server: the control socket (who,
deluser of a caller who is on), the operator's host commands, a caller's own
password change, and the log file.

Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest test_live_ops.LiveOps.test_NAME
"""

import os
import re
import signal
import socket
import stat
import time
import unittest

from bbs import WAIT, Caller, Server, ServerTest, run

SYSOP = ("Sysop", "sysop-pass", "SYSOP,NORMAL", True)
ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)


class LoggedServer(Server):
    """The server with --log FILE: the log is read from the file."""

    def __init__(self, users, log_file):
        self.log_file = log_file
        super().__init__(users, args=["--log", log_file])

    def _wait_listening(self):
        deadline = time.monotonic() + self.wait
        while time.monotonic() < deadline:
            if "listening on" in self.log_text():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def log_text(self):
        text = ""
        for name in (self.log_file + ".1", self.log_file):
            if os.path.exists(name):
                with open(name, encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text


def ask(data, request):
    """One raw request on the control socket; the whole reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect(os.path.join(data, "minibbs.sock"))
        s.sendall(request)
        reply = b""
        while True:
            got = s.recv(4096)
            if not got:
                return reply.decode("latin-1")
            reply += got


class LiveOps(ServerTest):
    def start(self, users=(SYSOP, ALICE, BOB), server=None):
        return self.serve(server or Server(users))

    def caller(self, user=None):
        c = Caller(self.server)
        self.callers.append(c)
        if user:
            c.logon(user[0], user[1])
        return c

    def who(self):
        status, out, err = run(["who", "--data", self.server.data])
        self.assertEqual(status, 0, err)
        return out

    def test_deluser_hangs_up_the_caller_before_the_account_goes(self):
        server = self.start()
        bob = self.caller(BOB)
        self.caller(ALICE)
        self.assertRegex(self.who(), r"(?m)^1 +Bob ")
        status, _, err = run(["deluser", "--yes", "--data", server.data, "bob"])
        self.assertEqual(status, 0, err)
        self.assertIn("hung up on line 1, deleted", err)
        bob.expect("Your account has been deleted.")
        bob.expect_closed()
        listed = self.who()
        self.assertNotIn("Bob", listed)
        self.assertRegex(listed, r"(?m)^2 +Alice ")
        log = server.log_text()
        self.assertLess(log.index("line 1 Bob: hung up by the operator"),
                        log.index("Bob: account deleted"), log)
        # Gone for good: no logon, and a second deluser names it.
        c = self.caller()
        c.expect("User-ID: ")
        c.line("Bob")
        c.expect("Password: ")
        c.line(BOB[1])
        c.expect("Wrong user-id or password.")
        status, _, err = run(["deluser", "--yes", "--data", server.data, "Bob"])
        self.assertEqual(status, 1)
        self.assertIn('no account "Bob"', err)

    def test_who_shows_lines_users_places_idle_time_and_how_they_came_in(self):
        self.start()
        sysop = self.caller(SYSOP)
        alice = self.caller(ALICE)
        alice.line("/GO TELE")
        alice.expect("Teleconference")
        sysop.line("Z")
        sysop.expect("Brenlow Zapcodes")
        self.caller().expect("User-ID: ")
        rows = self.who().splitlines()
        # The callers' table, and where each came from: the operator's column.
        self.assertEqual(rows[0].split(), ["Line", "User-ID", "Where", "Idle", "How", "From"])
        self.assertRegex(rows[1], r"^1 +Sysop +Brenlow Zapcodes +0:0\d +telnet\b.* 127\.0\.0\.1$")
        self.assertRegex(rows[2], r"^2 +Alice +Teleconference +0:0\d +telnet\b.* 127\.0\.0\.1$")
        self.assertRegex(rows[3], r"^3 +- +Logging on +0:0\d +telnet\b.* 127\.0\.0\.1$")
        self.assertEqual(len(rows), 4)
        # The same table the callers see with /#.
        sysop.line("/#")
        sysop.expect("Teleconference")
        sysop.settle()
        self.assertIn(rows[2].split("0:0")[0].rstrip(), sysop.text())

    def test_who_and_deluser_without_a_server(self):
        server = self.start(users=(SYSOP, BOB))
        other = os.path.join(server.dir, "other")
        status, _, err = run(["adduser", "--create", "--data", other, "Carl", "--password-stdin"],
                             input_text="carl-pass\n")
        self.assertEqual(status, 0, err)
        status, _, err = run(["who", "--data", other])
        self.assertEqual(status, 1)
        self.assertIn("no server is running on " + other, err)
        status, _, err = run(["deluser", "--yes", "--data", other, "Carl"])  # done without a server
        self.assertEqual((status, 'account "Carl" deleted' in err), (0, True), err)

    def test_control_socket_is_private_and_takes_bad_requests_in_its_stride(self):
        server = self.start(users=(SYSOP,))
        path = os.path.join(server.data, "minibbs.sock")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))
        for request, answer in [
            (b"frobnicate\n", 'ERROR unknown request "FROBNICATE"'),
            (b"hangup 99\n", "ERROR hangup takes a line number from 1 to 4"),
            (b"hangup 2\n", "ERROR nobody is on line 2"),
            (b"keys Sysop bad,,list\n", "ERROR keys takes a user-id and key names"),
            (b"deluser\n", "ERROR deluser takes one user-id"),
            (b"x" * 5000, "ERROR the request is longer than 1024 bytes"),
            (b"\x00\xff\x1b[2J garbage\r\n", "ERROR unknown request"),
        ]:
            self.assertTrue(ask(server.data, request).startswith(answer), request[:40])
        # A client that connects and says nothing holds nobody up.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(path)
        self.addCleanup(silent.close)
        sysop = self.caller(SYSOP)
        self.assertEqual(ask(server.data, b"who\n").splitlines()[0], "OK")
        sysop.line("W")
        sysop.expect("Sysop")
        self.assertTrue(server.alive())
        server.terminate()
        self.assertFalse(os.path.exists(path), "the socket file stayed behind")

    def test_keys_through_the_server_reach_the_live_session(self):
        server = self.start()
        alice = self.caller(ALICE)
        alice.line("/HANGUP 1")
        alice.expect("There is no such choice.")
        self.assertEqual(ask(server.data, b"keys alice NORMAL,SYSOP\n"), "OK keys set\n")
        alice.line("/?")
        alice.expect("/HANGUP n")

    def test_users_lock_keys_and_rename_reach_the_callers_who_are_on(self):
        server = self.start()
        bob = self.caller(BOB)
        alice = self.caller(ALICE)
        status, _, err = run(["users", "lock", "--data", server.data, "Bob"])
        self.assertEqual(status, 0, err)
        self.assertIn("the running server hung up on line 1", err)
        bob.expect("Your account has been locked.")
        bob.expect_closed()
        status, _, err = run(["users", "keys", "--data", server.data, "alice", "NORMAL,SYSOP"])
        self.assertEqual(status, 0, err)
        alice.line("/?")
        alice.expect("/HANGUP n")  # the operator's commands, in this very session
        status, _, err = run(["users", "rename", "--data", server.data, "Alice", "Alicia"])
        self.assertEqual(status, 0, err)
        alice.expect("Your user-id is being changed to Alicia. Please log on again with it.")
        alice.expect_closed()
        self.caller(("Alicia", ALICE[1]))
        self.assertRegex(self.who(), r"(?m)^1 +Alicia ")
        log = server.log_text()
        for line in ("line 1 Bob: account locked by the operator's command",
                     "Alice: keys set to NORMAL,SYSOP by the operator's command",
                     "line 2 Alice: hung up by the operator",
                     "Alicia: account renamed from Alice by the operator's command"):
            self.assertIn(line, log)

    def test_operator_sends_a_notice_and_hangs_up_a_line(self):
        self.start()
        sysop = self.caller(SYSOP)
        alice = self.caller(ALICE)
        bob = self.caller(BOB)
        bob.line("/HANGUP 2")  # no operator: not a host command
        bob.expect("There is no such choice.")
        sysop.line("/NOTICE   The system goes down at 22:00  ")
        sysop.expect("The notice went to 3 callers.")
        for c in (alice, bob):
            c.expect("*** Notice from Sysop: The system goes down at 22:00")
        sysop.line("/HANGUP 2")
        sysop.expect("Line 2 has been hung up.")
        alice.expect("The operator has hung up your line.")
        alice.expect_closed()
        sysop.line("/HANGUP 2")
        sysop.expect("Nobody is on line 2.")
        sysop.line("/HANGUP 1")
        sysop.expect("That is your own line")
        sysop.line("Z")
        sysop.expect("Brenlow Zapcodes")
        sysop.skip()
        sysop.line("/HANGUP 3")  # inside the module: not the host's top level
        sysop.settle()
        self.assertNotIn("has been hung up", sysop.since())
        self.assertFalse(bob.closed)

    def test_a_caller_changes_their_own_password(self):
        server = self.start()
        alice = self.caller(ALICE)
        alice.zap_on()  # the module's keys are on: the password must not reach them
        alice.line("/PASSWORD")
        alice.expect("Current password: ")
        asked_at = len(alice.raw)
        alice.line("wrong-one")  # refused before a new password is asked for
        alice.expect("That is not your current password")
        self.assertNotIn(b"New password", bytes(alice.raw[asked_at:alice.pos]))
        alice.line("/PASSWORD")
        alice.expect("Current password: ")
        alice.line(ALICE[1])
        alice.expect("New password")
        alice.line("short")
        alice.expect("The password needs 6 to 64 characters.")
        alice.line("!new-alice-pass")  # a shortcut trigger first: still only a password
        alice.expect("Type it again: ")
        alice.line("!new-alice-pass")
        alice.expect("Your password has been changed.")
        self.assertNotIn("new-alice-pass", bytes(alice.raw).decode("latin-1"))
        alice.line("X")
        alice.expect_closed()
        c = self.caller()
        c.expect("User-ID: ")
        c.line("Alice")
        c.expect("Password: ")
        c.line(ALICE[1])
        c.expect("Wrong user-id or password.")
        c.logon("Alice", "!new-alice-pass")
        self.assertIn("Alice: changed their password", server.log_text())
        # Guessing the current password inside a session: the third wrong one ends it.
        for attempt in range(3):
            c.line("/PASSWORD")
            c.expect("Current password: ")
            c.line("guess-%d" % attempt)
            c.expect("That is not your current password")
        c.expect("That was the last attempt: goodbye.")
        c.expect_closed()
        self.assertIn("wrong current password (3 this session)", server.log_text())

    def test_an_idle_cut_is_logged_as_a_time_out_on_its_line(self):
        self.start(server=Server((SYSOP,), args=["--idle-logon", "1"]))
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=WAIT)
        self.addCleanup(s.close)
        self.server.wait_log("INFO line 1: hung up (time-out: typed nothing for 1 second, cut off)")

    def test_log_file_names_events_and_no_secret_and_is_opened_again_on_sighup(self):
        import tempfile
        log_dir = tempfile.mkdtemp(prefix="minibbs-log-")
        log_file = os.path.join(log_dir, "minibbs.log")
        server = self.start(server=LoggedServer((SYSOP, ALICE, BOB), log_file))
        sysop = self.caller(SYSOP)
        alice = self.caller(ALICE)
        # The control-key form: Ctrl-D gets a command.
        sysop.line("Z")
        sysop.expect("Brenlow Zapcodes")
        sysop.line("S")
        sysop.expect("Zapcodes control keys")
        sysop.send("\t\t" + "Mail" + "\t" + "/GO MAIL" + "\t" * 27 + "\r")
        sysop.expect("Your changes have been saved")
        # The settings form, saved as it opened.
        sysop.line("config")
        sysop.expect("Zapcodes settings")
        sysop.send("\x1b[Z\r")
        sysop.expect("Your changes have been saved")
        wrong = self.caller()
        wrong.expect("User-ID: ")
        wrong.line("Bob")
        wrong.expect("Password: ")
        wrong.line("not-bobs-password")
        wrong.expect("Wrong user-id or password.")
        alice.line("/PASSWORD")
        alice.expect("Current password: ")
        alice.line(ALICE[1])
        alice.expect("New password")
        alice.line("alice-second")
        alice.expect("again")
        alice.line("alice-second")
        alice.expect("Your password has been changed.")
        # logrotate: the file is moved away, then SIGHUP.
        os.rename(log_file, log_file + ".1")
        server.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(log_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(log_file), "no new log file after SIGHUP")
        # The group may read the new log (adm, in the package's log
        # directory), whatever the umask; nobody else may.
        self.assertEqual(os.stat(log_file).st_mode & 0o777, 0o640)
        alice.line("X")
        alice.expect_closed()
        status, _, err = run(["deluser", "--yes", "--data", server.data, "Bob"])
        self.assertEqual(status, 0, err)
        wrong.hang_up()
        server.wait_log("closed (hung up)")
        server.terminate()
        with open(log_file, encoding="utf-8") as f:
            after = f.read()
        log = server.log_text()
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"
        for pattern in [
            stamp + r" INFO line 1 Sysop: logged on from 127\.0\.0\.1",
            stamp + r' INFO line 1 Sysop: saved the form "Zapcodes control keys" \(template 26\): '
                    r"GENERIC\.DAT record SYSOP/ZAPMOD written",
            stamp + r' INFO line 1 Sysop: saved the form "Zapcodes settings" \(template 25\)',
            stamp + r" WARNING line 3 Bob: failed logon 1 from 127\.0\.0\.1",
            stamp + r" INFO line 2 Alice: changed their password",
            stamp + r" INFO line 2 Alice: logged off",
            stamp + r" INFO Bob: account deleted by the operator's command",
            stamp + r" INFO line 1 Sysop: hung up \(shutdown\)",
        ]:
            self.assertRegex(log, pattern)
        self.assertIn("log file opened again (SIGHUP)", after)
        self.assertIn("Alice: logged off", after)  # written after the rotation, to the new file
        for secret in (SYSOP[1], ALICE[1], BOB[1], "alice-second", "not-bobs-password", "$argon2"):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
