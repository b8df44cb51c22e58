"""What a sysop is told when something is wrong: an old account's records
are never handed to a new account of the same name; permission denied is
said as such by every command; a full disk is logged with the line and user
it hit, while the caller gets a plain sentence."""

import errno
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import WAIT, Caller, DataDir, Server, add_user, free_port, personal_shortcuts, run  # noqa: E402

MODULE = os.environ.get("ZAPMOD_MODULE", "")


def sign_up(caller, name, until="Choose a password"):
    """NEW as far as `until` (or the password, then the welcome)."""
    caller.expect("User-ID: ")
    caller.line("NEW")
    caller.expect("New user-id: ")
    caller.line(name)
    if until == "New user-id":
        return caller.expect_any(["That user-id is taken", "ANSI colour"])
    caller.expect("ANSI colour")
    caller.line("n")
    caller.expect("Choose a password")
    caller.line("fresh-pass-1")
    caller.expect("Type it again: ")
    caller.line("fresh-pass-1")
    return caller.expect_any(["Welcome, %s!" % name, "could not make your account just now"])


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.assertTrue(MODULE, "ZAPMOD_MODULE is not set")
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
        s = Server(self.data, module=MODULE)
        self.servers.append(s)
        return s.start()

    def caller(self, server):
        c = Caller(server)
        self.callers.append(c)
        return c

    def test_new_and_adduser_refuse_a_name_an_old_account_left_records_under(self):
        add_user(self.data, "Bob", "bob-pass-1")
        server = self.serve()
        bob = self.caller(server)
        bob.logon("Bob", "bob-pass-1")
        self.assertTrue(bob.save_first_shortcut("bobs-secret").startswith("Your"))
        bob.close()
        self.assertEqual(server.stop(), 0)
        # The account goes without the module (as a hand-made deletion would), the record stays.
        db = sqlite3.connect(os.path.join(self.data, "accounts.db"))
        db.execute("DELETE FROM accounts WHERE userid = 'Bob'")
        db.commit()
        db.close()

        status, _, err = run(["adduser", "--data", self.data, "bob", "--password-stdin"], input_text="new-pass-1\n")
        self.assertEqual(status, 1)
        self.assertIn('an old account "bob" still has records in ZAPMOD.DAT (1)', err)
        server = self.serve()
        self.assertEqual(sign_up(self.caller(server), "BOB", until="New user-id"), "That user-id is taken")
        server.wait_log("NEW refused the user-id BOB: an old account's records are still in ZAPMOD.DAT (1)")
        self.assertEqual(personal_shortcuts(self.data), {"Bob": "bobs-secret"})

        # deluser clears them through the running server; the name is free again.
        status, _, err = run(["deluser", "--yes", "--data", self.data, "Bob"])
        self.assertEqual(status, 0, err)
        self.assertIn("no account, its old records in ZAPMOD.DAT (1) cleared", err)
        self.assertEqual(personal_shortcuts(self.data), {})
        fresh = self.caller(server)
        self.assertEqual(sign_up(fresh, "Bob"), "Welcome, Bob!")
        fresh.line("/ZAPLIST")
        fresh.settle()
        self.assertNotIn("bobs-secret", fresh.text())

    def test_a_host_key_without_accounts_is_an_old_directory_too(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "ssh_host_ed25519_key"), "w") as f:
            f.write("an old server's key\n")
        for args in (["serve", "--port", str(free_port()), "--ssh-port", "0", "--web-port", "0"],
                     ["adduser", "--create", "Al", "--password-stdin"], ["users", "list"]):
            with self.subTest(args=args):
                status, _, err = run(args + ["--data", self.data], input_text="al-pass-12\n", timeout=WAIT)
                self.assertEqual(status, 1, err)
                self.assertIn("accounts.db is missing, but ssh_host_ed25519_key of an earlier one is still in", err)
                self.assertIn("restore accounts.db from a backup", err)
                self.assertEqual(os.listdir(self.data), ["ssh_host_ed25519_key"])

    def test_deluser_without_a_server_clears_an_old_accounts_records(self):
        add_user(self.data, "Ann", "ann-pass-1")
        server = self.serve()
        ann = self.caller(server)
        ann.logon("Ann", "ann-pass-1")
        self.assertTrue(ann.save_first_shortcut("anns-own").startswith("Your"))
        ann.close()
        self.assertEqual(server.stop(), 0)
        db = sqlite3.connect(os.path.join(self.data, "accounts.db"))
        db.execute("DELETE FROM accounts WHERE userid = 'Ann'")
        db.commit()
        db.close()
        status, _, err = run(["deluser", "--yes", "--data", self.data, "--module", MODULE, "Ann"])
        self.assertEqual(status, 0, err)
        self.assertIn("the records an old one left are cleared", err)
        self.assertEqual(personal_shortcuts(self.data), {})
        add_user(self.data, "Ann", "ann-pass-2")
        status, _, err = run(["deluser", "--yes", "--data", self.data, "--module", MODULE, "Nobody"])
        self.assertEqual((status, 'no account "Nobody"' in err), (1, True), err)


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the commands as another user")
class PermissionDenied(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        os.chmod(self.dir.root, 0o755)  # the data directory itself is what nobody may not use
        self.data = self.dir.data
        add_user(self.data, "Bob", "bob-pass-1")

    def tearDown(self):
        self.dir.cleanup()

    def test_every_command_says_permission_denied_with_the_path_and_the_user(self):
        before = sorted(os.listdir(self.data))
        dest = tempfile.mkdtemp(prefix="minibbs-dest-")
        os.chmod(dest, 0o777)
        self.addCleanup(shutil.rmtree, dest, True)
        words = (self.data + ": Permission denied: user nobody (uid 65534) may not read and write the data "
                 "directory; it belongs to root")
        commands = [["users", "list"], ["users", "info", "Bob"], ["users", "passwd", "Bob", "--password-stdin"],
                    ["users", "lock", "Bob"], ["adduser", "Al", "--password-stdin"],
                    ["adduser", "--create", "Al", "--password-stdin"], ["deluser", "Bob"],
                    ["backup", os.path.join(dest, "copy")], ["who"], ["serve", "--port", str(free_port()), "--ssh-port", "0", "--web-port", "0"]]
        for args in commands:
            with self.subTest(args=args):
                p = subprocess.run(["runuser", "-u", "nobody", "--", os.environ["MINIBBS_BIN"]] + args +
                                   ["--data", self.data], input="new-pass-1\n", capture_output=True, text=True,
                                   timeout=WAIT)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(words, p.stderr)
                for wrong in ("holds no", "not a data directory", "cannot create", "no such"):
                    self.assertNotIn(wrong, p.stderr)
        self.assertEqual(sorted(os.listdir(self.data)), before)
        self.assertEqual(os.listdir(dest), [])


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a small tmpfs")
class FullDisk(unittest.TestCase):
    def setUp(self):
        self.assertTrue(MODULE, "ZAPMOD_MODULE is not set")
        self.root = tempfile.mkdtemp(prefix="minibbs-full-")
        self.disk = os.path.join(self.root, "disk")
        os.makedirs(self.disk)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", self.disk], capture_output=True,
                           text=True)
        if p.returncode != 0:
            shutil.rmtree(self.root)
            self.skipTest("no tmpfs here: " + p.stderr.strip())
        self.servers, self.callers = [], []

    def tearDown(self):
        for c in self.callers:
            c.close()
        for s in self.servers:
            if s.alive():
                s.stop()
        subprocess.run(["umount", "-l", self.disk])
        shutil.rmtree(self.root, ignore_errors=True)

    def fill(self):
        """Fills the tmpfs to the last byte; returns the filler's path."""
        path = os.path.join(self.disk, "filler")
        with open(path, "wb", buffering=0) as f:
            for size in (65536, 4096, 512, 1):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError as e:
                    self.assertEqual(e.errno, errno.ENOSPC)
        return path

    def caller(self, server):
        c = Caller(server)
        self.callers.append(c)
        return c

    def test_each_failed_write_is_logged_with_line_and_user_and_the_caller_told_plainly(self):
        data = os.path.join(self.disk, "var")
        add_user(data, "Sysop", "sysop-pass", "SYSOP,NORMAL")
        add_user(data, "Bob", "bob-pass-1")
        server = Server(data, module=MODULE)
        self.servers.append(server)
        server.start()
        bob = self.caller(server)
        bob.logon("Bob", "bob-pass-1")
        filler = self.fill()

        fresh = self.caller(server)
        self.assertEqual(sign_up(fresh, "Fresh"), "could not make your account just now")
        self.assertNotIn(data, fresh.text())  # no server path for the caller
        server.wait_log("ERROR line 2 Fresh: NEW could not make the account")
        self.assertRegex(server.log_text(), r"ERROR line 2 Fresh: NEW could not make the account: .*full")

        self.assertFalse(bob.save_first_shortcut("too-late").startswith("Your"))
        server.wait_log("ERROR line 1 Bob: the form was not saved: ")
        self.assertRegex(server.log_text(), r"ERROR line 1 Bob: the form was not saved: \w+_record: .*ZAPMOD\.DAT.*full")

        op = self.caller(server)
        op.logon("Sysop", "sysop-pass")
        server.wait_log("Sysop: the logon's time was not stored in accounts.db (database or disk is full)")

        for args, words in ((["passwd", "Bob", "--password-stdin"], "cannot store the password"),
                            (["lock", "Bob"], "cannot store the change")):
            with self.subTest(args=args):
                status, _, err = run(["users", args[0], "--data", data] + args[1:], input_text="bob-pass-2\n")
                self.assertEqual(status, 1, err)
                self.assertIn(os.path.join(data, "accounts.db") + ": " + words + " (database or disk is full)", err)

        # Space again: the server carried on.
        os.remove(filler)
        self.assertEqual(sign_up(self.caller(server), "Later"), "Welcome, Later!")
        self.assertEqual(server.stop(), 0)

    def test_backup_to_a_full_disk_names_the_destination(self):
        data = os.path.join(self.root, "var")
        add_user(data, "Bob", "bob-pass-1", "NORMAL")
        db = sqlite3.connect(os.path.join(data, "GENERIC.DAT"))  # room for a copy to run out of space
        db.execute("CREATE TABLE ballast(b BLOB)")
        db.execute("INSERT INTO ballast VALUES (zeroblob(3000000))")
        db.commit()
        db.close()
        dest = os.path.join(self.disk, "copy")
        status, _, err = run(["backup", "--data", data, dest])
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"minibbs backup: %s/\.GENERIC\.DAT\.part: cannot write the copy \(.*full"
                         % re.escape(dest))
        self.assertNotIn("backup: " + data, err)
        self.assertNotIn(".GENERIC.DAT.part", os.listdir(dest))


if __name__ == "__main__":
    unittest.main()
