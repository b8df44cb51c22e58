"""The operator's account tools against a real server on the same data
directory: users list/info/lock/unlock/passwd/keys/rename, adduser's order
of checks, the migration of an older accounts.db, and the lock that keeps a
second server off a data directory."""

import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import WAIT, Caller, DataDir, Server, add_user, file_size_limit, free_port, integrity, \
    personal_shortcuts, run  # noqa: E402

MODULE = os.environ.get("ZAPMOD_MODULE", "")


def users(data, *args, password=None):
    return run(["users", args[0], "--data", data] + list(args[1:]),
               input_text=None if password is None else password + "\n")


class Accounts(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.data = self.dir.data
        self.servers, self.callers = [], []

    def tearDown(self):
        for c in self.callers:
            c.close()
        for s in self.servers:
            if s.alive():
                s.stop()
        self.dir.cleanup()

    def serve(self):
        s = Server(self.data, module=MODULE or None)
        self.servers.append(s)
        return s.start()

    def caller(self, server):
        c = Caller(server)
        self.callers.append(c)
        return c

    def attempt(self, server, name, password):
        """One logon attempt; returns what the server answered."""
        c = self.caller(server)
        c.expect("User-ID: ")
        c.line(name)
        c.expect("Password: ")
        c.line(password)
        return c, c.expect_any(["Welcome, ", "Wrong user-id or password", "is locked"])

    def ok(self, result):
        status, out, err = result
        self.assertEqual(status, 0, err)
        return out, err

    def test_each_users_action_with_the_server_running(self):
        add_user(self.data, "Sysop", "sysop-pass", "SYSOP,NORMAL")
        add_user(self.data, "Bob", "bob-pass-1")
        server = self.serve()
        bob = self.caller(server)
        bob.logon("Bob", "bob-pass-1")
        self.assertTrue(bob.save_first_shortcut("bobs-own").startswith("Your"))
        bob.line("/GO EXIT")
        bob.expect("Log off now?")
        bob.line("y")
        bob.expect_closed()

        out, _ = self.ok(users(self.data, "list"))
        self.assertRegex(out, r"(?m)^Bob +NORMAL$")
        self.assertRegex(out, r"(?m)^Sysop +SYSOP,NORMAL$")
        out, _ = self.ok(users(self.data, "list", "--key", "sysop"))
        self.assertEqual(out.split(), ["Sysop", "SYSOP,NORMAL"])

        self.ok(users(self.data, "keys", "bob", "NORMAL,EXTRA"))
        out, _ = self.ok(users(self.data, "info", "BOB"))
        self.assertIn("Keys:      NORMAL,EXTRA", out)
        self.assertIn("Records:   ZAPMOD.DAT (1)", out)

        # Locked: the right password is told of the lock and let go; a wrong
        # one hears only the usual answer, so the lock gives nothing away.
        self.ok(users(self.data, "lock", "Bob"))
        self.assertRegex(self.ok(users(self.data, "list"))[0], r"(?m)^Bob +NORMAL,EXTRA  locked$")
        c, answer = self.attempt(server, "bob", "bob-pass-1")
        self.assertEqual(answer, "is locked")
        c.expect_closed()
        server.wait_log('logon of "Bob" from 127.0.0.1 refused: the account is locked')
        _, answer = self.attempt(server, "Bob", "not-the-pass")
        self.assertEqual(answer, "Wrong user-id or password")
        self.ok(users(self.data, "unlock", "Bob"))

        self.ok(users(self.data, "passwd", "Bob", "--password-stdin", password="bob-pass-2"))
        _, answer = self.attempt(server, "Bob", "bob-pass-1")
        self.assertEqual(answer, "Wrong user-id or password")
        c, answer = self.attempt(server, "Bob", "bob-pass-2")
        self.assertEqual(answer, "Welcome, ")
        c.close()

        # Rename: the personal record moves with the account.
        for new, words in (("Sysop", "is taken"), ("new", "NEW is not a user-id"),
                           ("two words", "no blanks")):
            status, _, err = users(self.data, "rename", "Bob", new)
            self.assertNotEqual(status, 0, new)
            self.assertIn(words, err)
        self.ok(users(self.data, "rename", "Bob", "Robert"))
        stored = personal_shortcuts(self.data)
        self.assertEqual(stored.get("Robert"), "bobs-own")
        self.assertNotIn("Bob", stored)
        self.assertEqual(users(self.data, "info", "Bob")[0], 1)
        robert = self.caller(server)
        robert.logon("Robert", "bob-pass-2")
        robert.line("/ZAPLIST")
        robert.expect("bobs-own")
        self.assertEqual(server.stop(), 0)
        for f in ("accounts.db", "ZAPMOD.DAT", "GENERIC.DAT"):
            self.assertEqual(integrity(os.path.join(self.data, f)), "ok", f)

    def test_rename_changes_nothing_when_a_data_file_holds_the_new_name(self):
        add_user(self.data, "Ann", "ann-pass-1")
        add_user(self.data, "Ben", "ben-pass-1")
        server = self.serve()
        for name, password in (("Ann", "ann-pass-1"), ("Ben", "ben-pass-1")):
            c = self.caller(server)
            c.logon(name, password)
            self.assertTrue(c.save_first_shortcut(name + "-keys").startswith("Your"))
            c.close()
        self.assertEqual(server.stop(), 0)
        # Ben's account goes, his record stays (as a deletion without the module would leave it).
        db = sqlite3.connect(os.path.join(self.data, "accounts.db"))
        db.execute("DELETE FROM accounts WHERE userid = 'Ben'")
        db.commit()
        db.close()
        status, _, err = users(self.data, "rename", "Ann", "ben")
        self.assertEqual(status, 1)
        self.assertIn("ZAPMOD.DAT holds a record for \"ben\" already", err)
        self.assertEqual(personal_shortcuts(self.data), {"Ann": "Ann-keys", "Ben": "Ben-keys"})
        self.assertIn("Ann", self.ok(users(self.data, "list"))[0])

    def test_adduser_checks_the_user_id_first_and_says_what_it_needs(self):
        add_user(self.data, "Taken", "taken-pass")
        no_input = dict(input_text="")
        cases = [  # (arguments, exit status, words): none of them reads a password
            (["NEW"], 2, "NEW is not a user-id"),
            (["has blank"], 2, "no blanks"),
            (["taken"], 1, 'the user-id "Taken" is taken'),
            (["Fresh"], 2, "standard input is not a terminal: give --password-stdin"),
        ]
        for args, want, words in cases:
            with self.subTest(args=args):
                status, _, err = run(["adduser", "--data", self.data] + args, **no_input)
                self.assertEqual(status, want, err)
                self.assertIn(words, err)
                self.assertNotIn("Password:", err)
        status, _, err = run(["adduser", "--data", self.data, "Short", "--password-stdin"], input_text="abc\n")
        self.assertEqual(status, 2)
        self.assertIn("6 to 64 characters", err)

    def test_adduser_on_a_terminal_checks_the_password_before_asking_again(self):
        try:
            import pexpect
        except ImportError:
            self.skipTest("python3-pexpect is missing (scripts/install-deps.sh)")
        binary = os.environ["MINIBBS_BIN"]
        # A short password is said at once and asked for again, as are two
        # that differ; the third wrong one ends the command.
        p = pexpect.spawn(binary, ["adduser", "--create", "--data", self.data, "Tty"], timeout=WAIT, encoding="utf-8")
        p.expect("Password: ")
        p.sendline("abc")
        self.assertEqual(p.expect(["6 to 64 characters; once more", "Again: "]), 0, "asked again for a short password")
        p.expect("Password: ")
        p.sendline("tty-pass-1")
        p.expect("Again: ")
        p.sendline("tty-pass-2")
        p.expect("the two passwords differ; once more")
        p.expect("Password: ")
        p.sendline("abc")
        p.expect("6 to 64 characters\r\n")
        p.expect(pexpect.EOF)
        p.close()
        self.assertEqual(p.exitstatus, 2)
        p = pexpect.spawn(binary, ["adduser", "--create", "--data", self.data, "Tty"], timeout=WAIT, encoding="utf-8")
        p.expect("Password: ")
        p.sendline("abc")
        p.expect("Password: ")
        p.sendline("tty-pass-1")
        p.expect("Again: ")
        p.sendline("tty-pass-1")
        p.expect('account "Tty" created')
        p.expect(pexpect.EOF)
        self.assertNotIn("tty-pass-1", p.before or "")  # no echo
        server = self.serve()
        self.caller(server).logon("Tty", "tty-pass-1")

    def test_the_command_line_speaks_in_one_voice(self):
        add_user(self.data, "Eve", "eve-pass-1")
        status, out, _ = run(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^minibbs \d+\.\d+\S*\n$")
        self.assertEqual(run(["-V"])[1], out)
        # Faults found while parsing and while running alike: "minibbs COMMAND: ...".
        cases = [  # (arguments, the start of the message)
            (["users", "keys", "--data", self.data, "Eve", "A,,B"], "minibbs users keys: takes key names"),
            (["users", "keys", "--data", self.data, "Eve", "A B"], "minibbs users keys: "),
            (["users", "rename", "--data", self.data, "Nobody", "Other"], 'minibbs users rename: no account "Nobody"'),
            (["users", "frob"], 'minibbs users: unknown action "frob"'),
            (["adduser", "--data", self.data], "minibbs adduser: the user-id is missing"),
            (["serve", "--port", "0"], "minibbs serve: --port takes"),
            (["frob"], 'minibbs: unknown command "frob"'),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                status, _, err = run(args)
                self.assertNotEqual(status, 0)
                self.assertTrue(err.startswith(start), err)

        # With the server running, adduser leaves a line in its log as the others do,
        # and the server's answer is told once, in the command's own words.
        server = self.serve()
        status, _, err = run(["adduser", "--data", self.data, "Fay", "--password-stdin"], input_text="fay-pass-1\n")
        self.assertEqual(status, 0, err)
        server.wait_log("Fay: account created by the operator's command")
        _, err = self.ok(users(self.data, "keys", "Fay", "NORMAL,EXTRA"))
        self.assertEqual(err, 'minibbs users keys: "Fay" now holds NORMAL,EXTRA\n')

    def test_an_accounts_file_of_the_old_schema_is_brought_up_to_date(self):
        add_user(self.data, "Old", "old-pass-1", "SYSOP,NORMAL")
        path = os.path.join(self.data, "accounts.db")
        # The schema before the lock column, as earlier builds made it.
        db = sqlite3.connect(path)
        # ... and its last logon as it was kept before addresses were.
        db.executescript(
            "CREATE TABLE old(userid TEXT PRIMARY KEY COLLATE NOCASE, keys TEXT NOT NULL,"
            " ansi INTEGER NOT NULL, password_hash TEXT NOT NULL, record BLOB NOT NULL);"
            "INSERT INTO old SELECT userid, keys, ansi, password_hash, record FROM accounts;"
            "DROP TABLE accounts; ALTER TABLE old RENAME TO accounts;"
            "DROP TABLE IF EXISTS last_logons; DROP TABLE IF EXISTS logons;"
            "CREATE TABLE last_logons(userid TEXT PRIMARY KEY COLLATE NOCASE, at INTEGER NOT NULL,"
            " transport TEXT NOT NULL);"
            "INSERT INTO last_logons VALUES ('Old', 1700000000, 'ssh'); PRAGMA user_version = 0;")
        db.close()
        self.assertRegex(self.ok(users(self.data, "list"))[0], r"(?m)^Old +SYSOP,NORMAL$")
        db = sqlite3.connect(path)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
        columns = [r[1] for r in db.execute("PRAGMA table_info(accounts)")]
        self.assertIn("locked", columns)
        self.assertIn("terminal", columns)
        # Nothing lost: the last logon is as it was; what was never kept says so.
        info = self.ok(users(self.data, "info", "Old"))[0]
        self.assertIn("Created:   not known (made before it was kept)\n", info)
        self.assertIn("Last on:   2023-11-14 22:13:20 UTC over ssh\n", info)
        db.execute("PRAGMA user_version = 7")  # from a newer build
        db.commit()
        db.close()
        status, _, err = users(self.data, "list")
        self.assertEqual(status, 1)
        self.assertIn(path + ": made by a newer minibbs (schema 7", err)
        db = sqlite3.connect(path)
        db.execute("PRAGMA user_version = 1")
        db.commit()
        db.close()
        server = self.serve()
        self.caller(server).logon("Old", "old-pass-1")
        server.wait_log("Old: logged on")
        self.assertRegex(self.ok(users(self.data, "info", "Old"))[0],
                         r"Last on:   \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC over telnet from 127\.0\.0\.1\n")

    def test_one_server_per_data_directory(self):
        add_user(self.data, "Solo", "solo-pass")
        first = self.serve()
        for _ in range(2):
            status, _, err = run(["serve", "--data", self.data, "--port", str(free_port())], timeout=WAIT)
            self.assertEqual(status, 1, err)
            self.assertIn("the data directory %s is in use by another minibbs server (pid %d)"
                          % (self.data, first.proc.pid), err)
        self.assertTrue(first.alive())
        self.assertIn("Solo", self.ok(users(self.data, "list"))[0])  # readers run beside it
        self.caller(first).logon("Solo", "solo-pass")
        first.kill9()  # the kernel lets go of the lock with the process
        second = self.serve()
        self.caller(second).logon("Solo", "solo-pass")

    def test_new_data_files_appear_whole_or_not_at_all(self):
        # A first start that fails part-way (no room for the file) leaves nothing behind ...
        for limit in (2048, 6000, 12000):
            with self.subTest(limit=limit):
                status, _, err = run(["adduser", "--create", "--data", self.data, "First", "--password-stdin"],
                                     input_text="first-pass\n", preexec=file_size_limit(limit))
                self.assertEqual(status, 1, err)
                self.assertIn("accounts.db: cannot create", err)
                self.assertEqual(os.listdir(self.data), [])
        # ... and the next start goes ahead without anyone clearing up.
        add_user(self.data, "First", "first-pass")
        # Two processes making the same new files at once: both succeed, one file each.
        other = os.path.join(self.dir.root, "other")
        import subprocess
        binary = os.environ["MINIBBS_BIN"]
        procs = [subprocess.Popen([binary, "adduser", "--create", "--data", other, name, "--password-stdin"],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for name in ("Left", "Right")]
        for p in procs:
            _, err = p.communicate("same-pass-1\n", timeout=WAIT)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(sorted(os.listdir(other)), ["GENERIC.DAT", "accounts.db"])
        self.assertEqual(self.ok(users(other, "list"))[0].split(), ["Left", "NORMAL", "Right", "NORMAL"])
        for f in ("accounts.db", "GENERIC.DAT"):
            db = sqlite3.connect(os.path.join(other, f))
            self.assertEqual(db.execute("PRAGMA journal_mode").fetchone()[0], "wal", f)
            db.close()


if __name__ == "__main__":
    unittest.main()
