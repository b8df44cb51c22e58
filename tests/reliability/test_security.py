"""The security review's points, each checked against a running server:
password storage and logging, logon limits, privacy of personal shortcuts,
operator forms, escape sequences between callers, file names."""

import os
import random
import re
import sqlite3
import sys
import threading
import time
import unittest

from rbbs import (ESC_SEQUENCE, WAIT, Caller, DataDir, Server, add_user, personal_shortcuts)


def report(text):
    print("[figures] " + text, file=sys.stderr)


def accounts(data):
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(data, "accounts.db"), uri=True)
    try:
        return {u: h for u, h in db.execute("SELECT userid, password_hash FROM accounts")}
    finally:
        db.close()


class Security(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.callers = []
        self.server = None

    def tearDown(self):
        for c in self.callers:
            c.close()
        if self.server and self.server.alive():
            self.server.stop()
        self.dir.cleanup()

    def start(self, users, channels=6, extra=()):
        for name, password, keys in users:
            add_user(self.dir.data, name, password, keys)
        self.server = Server(self.dir.data, channels=channels, extra=extra).start()
        return self.server

    def caller(self, name=None, password=None, **kw):
        c = Caller(self.server, **kw)
        self.callers.append(c)
        if name:
            c.logon(name, password)
        return c

    def new_account(self, userid_typed, password):
        """Makes an account with NEW; returns the caller, logged on."""
        c = self.caller()
        c.expect("User-ID: ")
        c.line("NEW")
        c.expect("New user-id: ")
        c.line(userid_typed)
        c.expect("ANSI colour")
        c.line("y")
        c.expect("Choose a password")
        c.line(password)
        c.expect("Type it again: ")
        c.line(password)
        c.expect("Your choice")
        return c

    # ---- passwords ----

    def test_passwords_are_stored_only_as_argon2id_and_never_shown_or_logged(self):
        secrets = {"made by adduser": "Adm1n-Secret", "made with NEW": "N3w-Secret",
                   "a wrong guess": "Wr0ng-Guess", "a guess for nobody": "N0body-Guess"}
        self.start([("Sysop", secrets["made by adduser"], "SYSOP,NORMAL")])
        newcomer = self.new_account("Newcomer", secrets["made with NEW"])
        guesser = self.caller()
        guesser.expect("User-ID: ")
        for userid, guess in (("Sysop", secrets["a wrong guess"]),
                              ("Nobody", secrets["a guess for nobody"])):
            guesser.line(userid)
            guesser.expect("Password: ")
            guesser.line(guess)
            guesser.expect("User-ID: ", timeout=WAIT)
        self.server.wait_log("failed logon 2")
        stored = accounts(self.dir.data)
        self.assertEqual(sorted(stored), ["Newcomer", "Sysop"])
        for userid, h in stored.items():
            self.assertRegex(h, r"^\$argon2id\$v=19\$m=\d+,t=\d+,p=\d+\$", userid)
        self.assertEqual(self.server.stop(), 0)
        files = {f: open(os.path.join(self.dir.data, f), "rb").read()
                 for f in os.listdir(self.dir.data)}
        for what, secret in secrets.items():
            with self.subTest(what):
                for f, content in files.items():
                    self.assertNotIn(secret.encode(), content, f)
                self.assertNotIn(secret, self.server.log_text())
                for c in (newcomer, guesser):  # masked, never echoed
                    self.assertNotIn(secret, c.text())
        report("passwords: %d secrets (stored, typed with NEW, guessed) found in none of %d "
               "data files, the log or the echo; both stored as argon2id"
               % (len(secrets), len(files)))

    # ---- logon limits ----

    def test_parallel_guessing_from_one_address_is_capped(self):
        self.start([("Target", "the-right-one", "NORMAL"), ("Ann", "ann-pass-1", "NORMAL")])
        guessers = [self.caller(source="127.0.0.3") for _ in range(4)]
        tried = [0] * len(guessers)

        def guess(i, c):
            try:
                c.expect("User-ID: ")
                for n in range(5):
                    c.line("Target")
                    c.expect("Password: ")
                    c.line("guess-%d-%d" % (i, n))
                    tried[i] += 1
                    if c.expect_any(["User-ID: ", "Goodbye", "Too many"], timeout=30) != "User-ID: ":
                        return
            except AssertionError:
                return  # the line was closed

        threads = [threading.Thread(target=guess, args=(i, c)) for i, c in enumerate(guessers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for c in guessers:
            c.expect_closed()
        self.assertLessEqual(max(tried), 3, "more than three attempts in one call")
        failures = len(re.findall(r"failed logon \d", self.server.log_text()))
        # Each attempt counts when it starts: parallel calls never pass the limit.
        self.assertEqual(failures, 10)
        # The address is closed now, even for the right password ...
        late = self.caller(source="127.0.0.3")
        late.expect("Too many failed logons")
        late.expect_closed()
        # ... and nobody else is shut out.
        self.caller("Ann", "ann-pass-1")
        report("logon limits: 4 parallel calls from one address made %d guesses (at most 3 per "
               "call), then the address was refused; another address logged on at once"
               % sum(tried))

    # ---- personal shortcuts stay their owner's ----

    def test_a_caller_can_neither_read_nor_change_another_callers_shortcuts(self):
        long_a = "L" * 28 + "a"
        long_b = "L" * 28 + "b"
        users = [("Bob", "bob-pass-1"), ("Bo", "bo-pass-12"), ("Bobby", "bobby-pass"),
                 (long_a, "long-pass-a"), (long_b, "long-pass-b")]
        self.start([(n, p, "NORMAL") for n, p in users])
        for name, password in users:
            c = self.caller(name, password)
            self.assertTrue(c.save_first_shortcut("secret-of-" + name).startswith("Your"))
            c.close()
        for name, password in users:
            with self.subTest(name):
                c = self.caller(name, password)
                c.line("/ZAPLIST")
                c.expect("secret-of-" + name)
                c.settle()
                c.line("/GO ZAPMOD")
                c.expect("your choice")
                c.line("P")
                c.expect("Your personal shortcuts")
                c.settle()
                c.send("\x18")  # leave without saving
                c.expect("Nothing was changed.")
                seen = re.findall(r"secret-of-([^\s_\x1b]+)", c.text())
                self.assertEqual(set(seen), {name})
                c.close()
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(personal_shortcuts(self.dir.data),
                         {n: "secret-of-" + n for n, _ in users})
        report("shortcut privacy: %d callers with user-ids that are prefixes or near twins of "
               "each other each saw only their own, and each record kept its owner's text"
               % len(users))

    # ---- operator forms and entries ----

    def test_operator_forms_only_for_holders_of_the_operator_key(self):
        self.start([("Op", "op-pass-12", "SYSOP,NORMAL"), ("Bob", "bob-pass-1", "NORMAL")])
        bob = self.caller("Bob", "bob-pass-1")
        bob.line("/GO ZAPMOD")
        bob.expect("your choice")
        for choice in ("S", "config", "s", "CONFIG", "S P"):
            with self.subTest(choice):
                bob.skip()
                bob.line(choice)
                bob.expect("That choice is not offered here.")
                bob.settle()
                self.assertNotIn("control keys", bob.text()[bob.pos:])
                self.assertNotIn("settings", bob.text()[bob.pos:])
        op = self.caller("Op", "op-pass-12")
        op.line("/GO ZAPMOD")
        op.expect("your choice")
        for choice, title in (("S", "Zapcodes control keys"), ("config", "Zapcodes settings")):
            op.line(choice)
            op.expect(title)
            op.settle()
            op.send("\x18")
            op.expect("Nothing was changed.")
        report("operator forms: 5 ways of asking refused to a caller without the key; both "
               "forms open for the operator")

    # ---- escape sequences between callers ----

    def test_nothing_typed_sends_another_caller_an_escape_sequence(self):
        self.start([("Op", "op-pass-12", "SYSOP,NORMAL"), ("Bob", "bob-pass-1", "NORMAL")])
        op = self.caller("Op", "op-pass-12")
        bob = self.caller("Bob", "bob-pass-1")
        for c in (op, bob):
            c.line("/ZAPON")
            c.expect("Zapcodes are on")
            c.line("T")
            c.expect("Teleconference")
        bob.skip()
        op.skip()
        # What the shell itself sends with a plain line.
        bob.line("plain")
        op.expect("From Bob: plain")
        op.settle()
        allowed = set(m.group(0) for m in ESC_SEQUENCE.finditer(op.data()))
        colour = re.compile(rb"\x1b\[(?:[01];3[0-7]|4[0-7]|0)m$")
        rng = random.Random(1222)
        hostile = [
            b"\x1b[2J\x1b[H wiped", b"\x1b]0;owned\x07 title", b"\x1b[6n report", b"\x9b2J c1",
            b"\x1bP+q544e\x1b\\ dcs", b"\x07\x07 bells \x08\x08\x0c", b"\xff\xff iac data",
            b"\x1b[?1049h alt", b"\x1bc reset", b"\x1b[1;31m not typed \x1b[0m",
            b"\t\x02colour\x06 keys\x02", b"\x00nul\x0bvt\x0eso",
        ]
        # Random lines, without the keys that end a line or take Bob elsewhere
        # (Enter, Ctrl-T: the top menu, Ctrl-X: log off).
        keep = bytes(b for b in range(256) if b not in (10, 13, 0x14, 0x18))
        noise = [bytes(rng.choice(keep) for _ in range(rng.randrange(1, 120))) for _ in range(150)]
        # Once with the module's keys on Bob's line (ESC and Ctrl-A abort a
        # line there), once with them off (the library drops sequences).
        start = len(op.data())
        lines = hostile + noise
        for mode in ("on", "off"):
            bob.line("/ZAP" + mode.upper())
            for i, line in enumerate(lines):
                bob.send(b"L%s%03d " % (mode.encode(), i) + line + b"\r")
                bob.send(b"\x01\x7f" * 3)  # whatever is left half-typed goes
            bob.line("the end " + mode)
            op.expect("From Bob: the end " + mode, timeout=60)
        op.settle()
        got = op.data()[start:]
        foreign = sorted(set(m.group(0) for m in ESC_SEQUENCE.finditer(got)
                             if m.group(0) not in allowed and not colour.match(m.group(0))))
        self.assertEqual(foreign, [])
        without = ESC_SEQUENCE.sub(b"", got)
        controls = sorted(set(b for b in without if (b < 32 and b not in (10, 13)) or b >= 127))
        self.assertEqual(controls, [])
        arrived = {m: got.count(b"From Bob: L" + m) for m in (b"on", b"off")}
        for m, n in arrived.items():  # enough of them got through to mean something
            self.assertGreater(n, len(lines) // 3, m)
        report("escape sequences: %d hostile and random lines typed in the teleconference with "
               "the keys on and off; %d and %d reached the other caller, with no sequence but "
               "colour and the shell's own and no control byte"
               % (len(lines), arrived[b"on"], arrived[b"off"]))

    # ---- file names ----

    def test_user_ids_do_not_steer_file_names(self):
        self.start([], extra=["--signups-per-hour", "0"])  # eight sign-ups from one address
        names = ["../../escape", "/tmp/minibbs-steer", "ZAPMOD.DAT", "accounts.db", "..",
                 "GENERIC.DAT-wal", "%s%n%x", "C:\\x"]
        made = []
        for i, name in enumerate(names):
            c = self.new_account(name, "pass-%d-word" % i)
            self.assertTrue(c.save_first_shortcut("owned-%d" % i).startswith("Your"))
            made.append(name)
            c.close()
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(sorted(os.listdir(self.dir.root)), ["var"])
        self.assertEqual(sorted(os.listdir(self.dir.data)),
                         ["GENERIC.DAT", "ZAPMOD.DAT", "accounts.db", "minibbs.lock"])
        self.assertFalse(os.path.exists("/tmp/minibbs-steer"))
        stored = personal_shortcuts(self.dir.data)
        self.assertEqual(stored, {n: "owned-%d" % i for i, n in enumerate(names)})
        report("file names: %d user-ids shaped like paths and file names saved shortcuts; the "
               "data directory still holds just its three files and the server's lock" % len(made))


if __name__ == "__main__":
    unittest.main()
