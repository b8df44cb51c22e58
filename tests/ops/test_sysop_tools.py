"""The sysop's tools against a real server: who with each caller's address,
notice and hangup without a socket client, the failed-logon block listed and
lifted, the last callers, deluser's question, and restore (refused while a
server runs; never replaying the old -wal over the restored files)."""

import os
import shutil
import sqlite3
import sys
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import WAIT, Caller, DataDir, Server, add_user, integrity, run  # noqa: E402
import minibbs_process  # noqa: E402

MODULE = os.environ.get("ZAPMOD_MODULE", "")


class SysopTools(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.data = self.dir.data
        self.servers, self.callers = [], []
        add_user(self.data, "Sysop", "sysop-pass-1", "SYSOP,NORMAL")
        add_user(self.data, "Ann", "ann-pass-1")

    def tearDown(self):
        for c in self.callers:
            c.close()
        for s in self.servers:
            if s.alive():
                s.stop()
        self.dir.cleanup()

    def serve(self, *extra):
        s = Server(self.data, channels=16, module=MODULE or None, extra=extra)
        self.servers.append(s)
        return s.start()

    def caller(self, server, source=None):
        c = Caller(server, source=source)
        self.callers.append(c)
        return c

    def tool(self, *args, input_text=""):
        """A command on the data directory (`users` with its action first)."""
        lead = 2 if args[0] == "users" else 1
        return run(list(args[:lead]) + ["--data", self.data] + list(args[lead:]), input_text=input_text)

    def test_who_notice_and_hangup_on_a_dual_stack_server(self):
        # "::" takes IPv4 callers too; they are shown as the IPv4 address they are.
        with mock.patch.object(minibbs_process, "free_port", minibbs_process.dual_stack_port):
            server = self.serve("--bind", "::")
        ann = self.caller(server, source="127.0.0.5")
        ann.logon("Ann", "ann-pass-1")
        sysop = self.caller(server, source="127.0.0.6")
        sysop.logon("Sysop", "sysop-pass-1")
        status, out, err = self.tool("who")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"(?m)^Line +User-ID +Where +Idle +How +From$")
        self.assertRegex(out, r"(?m)^1 +Ann +Top menu +\d+:\d\d +telnet xterm +127\.0\.0\.5$")
        self.assertRegex(out, r"(?m)^2 +Sysop +.* telnet xterm +127\.0\.0\.6$")

        status, _, err = self.tool("notice", "The", "board", "goes", "down", "at", "22:00")
        self.assertEqual(status, 0, err)
        ann.expect("The board goes down at 22:00")
        sysop.expect("The board goes down at 22:00")
        # One request line: a line break would be a second request.
        status, _, err = self.tool("notice", "two\nlines")
        self.assertEqual(status, 2)
        self.assertIn("control character", err)

        cases = [  # (target, status, in the message)
            ("Nobody", 1, '"Nobody" is not logged on'),
            ("19", 1, "hangup takes a line number from 1 to 16"),
            ("bad name", 2, "neither a line number nor a user-id"),
            ("Ann", 0, "hung up on line 1"),
            ("2", 0, "line 2 hung up"),
        ]
        for target, want, said in cases:
            with self.subTest(target=target):
                status, _, err = self.tool("hangup", target)
                self.assertEqual(status, want, err)
                self.assertIn(said, err)
        ann.expect_closed()
        sysop.expect_closed()
        server.stop()
        for args in (["who"], ["notice", "hello"], ["hangup", "1"]):
            with self.subTest(without_server=args):
                status, _, err = self.tool(*args)
                self.assertEqual(status, 1)
                self.assertIn("no server is running on " + self.data, err)

    def test_a_blocked_address_is_listed_and_the_operator_lifts_the_block(self):
        server = self.serve()
        source = "127.0.0.7"

        def guess(n):
            c = self.caller(server, source=source)
            c.expect("User-ID: ")
            c.line("Ann")
            c.expect("Password: ")
            c.line("wrong-%d" % n)
            c.expect_any(["Wrong user-id", "Too many failed logons"], timeout=WAIT)

        threads = [threading.Thread(target=guess, args=(n,), daemon=True) for n in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(WAIT * 2)
        server.wait_log("failed logon 1 from 127.0.0.7")
        late = self.caller(server, source=source)
        late.expect("Too many failed logons")
        status, out, err = self.tool("users", "blocked")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^127\.0\.0\.7  blocked for 1[45] more minutes\n$")

        status, _, err = self.tool("users", "unblock", "127.0.0.8")
        self.assertEqual(status, 1)
        self.assertIn("no failed logons from 127.0.0.8", err)
        status, _, err = self.tool("users", "unblock", source)
        self.assertEqual(status, 0, err)
        self.assertIn("127.0.0.7: unblocked", err)
        server.wait_log("failed logons from 127.0.0.7 forgotten by the operator's command: unblocked")
        self.assertEqual(self.tool("users", "blocked")[1], "(no address is blocked)\n")
        self.caller(server, source=source).logon("Ann", "ann-pass-1")
        server.stop()
        status, _, err = self.tool("users", "unblock", source)
        self.assertEqual(status, 1)
        self.assertIn("a block lasts only while the server runs", err)

    def test_the_last_callers_newest_first_with_how_and_from_where(self):
        server = self.serve()
        self.caller(server, source="127.0.0.11").logon("Ann", "ann-pass-1")
        self.caller(server, source="127.0.0.12").logon("Sysop", "sysop-pass-1")
        again = self.caller(server, source="127.0.0.13")
        again.expect("User-ID: ")
        again.line("Ann")
        again.expect("Password: ")
        again.line("ann-pass-1")
        again.expect("is already on line 1")  # not a logon until she says so
        server.wait_log("Sysop: logged on")
        status, out, err = self.tool("users", "last")
        self.assertEqual(status, 0, err)
        rows = out.splitlines()
        self.assertRegex(rows[0], r"^User-ID +When +How +From$")
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"
        self.assertRegex(rows[1], r"^Sysop +" + stamp + r" +telnet +127\.0\.0\.12$")
        self.assertRegex(rows[2], r"^Ann +" + stamp + r" +telnet +127\.0\.0\.11$")
        self.assertEqual(len(rows), 3, out)  # the refused second logon is no logon
        self.assertEqual(len(self.tool("users", "last", "1")[1].splitlines()), 2)
        for bad in (["0"], ["x"], ["1", "2"]):
            with self.subTest(count=bad):
                status, _, err = self.tool("users", "last", *bad)
                self.assertEqual(status, 2)
                self.assertIn("takes a count from 1 to 1000", err)
        # A deleted account's calls go with it: a newcomer of the name inherits none.
        status, _, err = self.tool("deluser", "--yes", "Ann")
        self.assertEqual(status, 0, err)
        self.assertNotIn("Ann", self.tool("users", "last")[1])

    def test_deluser_asks_first_and_scripts_say_yes(self):
        status, _, err = self.tool("deluser", "Ann", input_text="y\n")  # a pipe, not a terminal
        self.assertEqual(status, 2)
        self.assertIn("give --yes", err)
        self.assertEqual(self.tool("users", "info", "Ann")[0], 0, "deleted without --yes")
        try:
            import pexpect
        except ImportError:
            pexpect = None
        if pexpect:
            for answer, gone in (("n", False), ("", False), ("y", True)):
                with self.subTest(answer=answer):
                    child = pexpect.spawn(os.environ["MINIBBS_BIN"], ["deluser", "--data", self.data, "Ann"],
                                          timeout=WAIT, encoding="utf-8")
                    child.expect(r'Delete the account "Ann" and its records in .*\? This cannot be undone\. \[y/N\] ')
                    child.sendline(answer)
                    child.expect(pexpect.EOF)
                    child.close()
                    self.assertEqual(child.exitstatus, 0 if gone else 1, child.before)
                    self.assertEqual(self.tool("users", "info", "Ann")[0], 1 if gone else 0)
        status, _, err = self.tool("deluser", "--yes", "Sysop")
        self.assertEqual(status, 0, err)

    def test_restore_refuses_a_running_server_and_never_replays_the_old_wal(self):
        server = self.serve()
        backup = os.path.join(self.dir.root, "backup")
        status, _, err = self.tool("backup", backup)
        self.assertEqual(status, 0, err)
        status, _, err = self.tool("restore", backup)
        self.assertEqual(status, 1)
        self.assertIn("is in use by another minibbs server", err)
        self.assertIn("stop the server first", err)
        # An account made after the backup lives in accounts.db-wal when the
        # server dies: copying the backup's file over it would replay it.
        status, _, err = run(["adduser", "--data", self.data, "Late", "--password-stdin"], input_text="late-pass-1\n")
        self.assertEqual(status, 0, err)
        server.kill9()
        self.assertGreater(os.path.getsize(os.path.join(self.data, "accounts.db-wal")), 0)
        before = set(os.listdir(self.data))

        status, _, err = self.tool("restore", backup)
        self.assertEqual(status, 0, err)
        self.assertIn("files restored from " + backup, err)
        accounts = os.path.join(self.data, "accounts.db")
        self.assertEqual(integrity(accounts), "ok")
        db = sqlite3.connect("file:%s?mode=ro" % accounts, uri=True)
        names = sorted(r[0] for r in db.execute("SELECT userid FROM accounts"))
        db.close()
        self.assertEqual(names, ["Ann", "Sysop"])
        self.assertEqual(os.stat(accounts).st_mode & 0o777, 0o600)
        # Nothing lost: the replaced files, logs and all, are kept aside.
        aside = [d for d in os.listdir(self.data) if d.startswith("before-restore-")]
        self.assertEqual(len(aside), 1, os.listdir(self.data))
        kept = set(os.listdir(os.path.join(self.data, aside[0])))
        self.assertIn("accounts.db", kept)
        self.assertIn("accounts.db-wal", kept)
        self.assertLessEqual(kept, before)
        server = self.serve()
        self.caller(server).logon("Ann", "ann-pass-1")
        late = self.caller(server)
        late.expect("User-ID: ")
        late.line("Late")
        late.expect("Password: ")
        late.line("late-pass-1")
        late.expect("Wrong user-id or password")
        server.stop()

        # Onto a new machine: a directory that does not exist yet.
        fresh = os.path.join(self.dir.root, "fresh")
        status, _, err = run(["restore", "--data", fresh, backup])
        self.assertEqual(status, 0, err)
        self.assertEqual(os.stat(fresh).st_mode & 0o777, 0o700)
        self.assertEqual(self.tool("users", "list")[0], 0)
        # Root restoring onto a service's directory: the files are the service
        # user's (the lock file too, which the server must open).
        if os.geteuid() == 0:
            owned = os.path.join(self.dir.root, "owned")
            os.mkdir(owned, 0o700)
            os.chown(owned, 65534, 65534)
            status, _, err = run(["restore", "--data", owned, backup])
            self.assertEqual(status, 0, err)
            self.assertEqual({os.stat(os.path.join(owned, f)).st_uid for f in os.listdir(owned)}, {65534},
                             os.listdir(owned))
        # A backup that is not one, or a damaged copy: nothing changes.
        status, _, err = run(["restore", "--data", fresh, self.dir.root])
        self.assertEqual(status, 1)
        self.assertIn("not a backup made by minibbs backup", err)
        damaged = os.path.join(self.dir.root, "damaged")
        shutil.copytree(backup, damaged)
        with open(os.path.join(damaged, "accounts.db"), "r+b") as f:
            f.seek(100)
            f.write(b"\xff" * 4000)
        status, _, err = run(["restore", "--data", fresh, damaged])
        self.assertEqual(status, 1)
        self.assertIn("nothing was changed", err)
        self.assertEqual([d for d in os.listdir(fresh) if d.startswith((".", "before-restore"))], [])


if __name__ == "__main__":
    unittest.main()
