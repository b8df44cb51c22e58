"""Faults underneath the BBS: the server killed in the middle of saves, a data
directory that cannot be written or has no room left, damaged or foreign
files at start-up. Each test says in its output what it survived."""

import hashlib
import os
import random
import re
import resource
import shutil
import sqlite3
import sys
import threading
import time
import unittest

from rbbs import (WAIT, Caller, DataDir, Server, add_user, file_size_limit, free_port, integrity,
                  personal_shortcuts, run)

MODULE = os.environ.get("ZAPMOD_MODULE", "")


def report(text):
    print("[figures] " + text, file=sys.stderr)


def data_files(data):
    return sorted(f for f in os.listdir(data) if not f.endswith(("-wal", "-shm")))


def digest(data):
    """{file: sha256} of everything in the data directory."""
    out = {}
    for f in sorted(os.listdir(data)):
        with open(os.path.join(data, f), "rb") as fh:
            out[f] = hashlib.sha256(fh.read()).hexdigest()
    return out


class Faults(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.servers = []
        self.callers = []

    def tearDown(self):
        for c in self.callers:
            c.close()
        for s in self.servers:
            if s.alive():
                s.stop()
        self.dir.cleanup()

    def serve(self, **kw):
        s = Server(self.dir.data, **kw)
        self.servers.append(s)
        return s.start()

    def caller(self, server, name=None, password=None):
        c = Caller(server)
        self.callers.append(c)
        if name:
            c.logon(name, password)
        return c

    # ---- kill -9 in the middle of a burst of saves ----

    def test_kill9_mid_save_burst_loses_no_confirmed_save(self):
        users = [("Saver%d" % i, "saver-pass-%d" % i) for i in range(4)]
        for name, password in users:
            add_user(self.dir.data, name, password)
        rounds, kills, confirmed_total = 5, 0, 0
        confirmed = {name: 0 for name, _ in users}  # the last save the caller was told of
        sent = {name: {0} for name, _ in users}     # every value a save was asked for
        for round_no in range(rounds):
            server = self.serve(channels=4)
            callers = [self.caller(server, n, p) for n, p in users]
            for c in callers:
                c.line("/GO ZAPMOD")
                c.expect("your choice")
            stop = threading.Event()
            counts = [0]
            lock = threading.Lock()

            def burst(c, name):
                n = max(sent[name]) + 1
                try:
                    while not stop.is_set():
                        sent[name].add(n)
                        if c.save_first_shortcut("%s-%d" % (name, n), menu=False).startswith("Your"):
                            confirmed[name] = n
                            with lock:
                                counts[0] += 1
                        n += 1
                except (AssertionError, OSError):
                    pass  # the server is gone

            threads = [threading.Thread(target=burst, args=(c, n)) for c, (n, _) in zip(callers, users)]
            for t in threads:
                t.start()
            # Kill at a moment the burst chooses: after a varying number of saves.
            target = 6 + round_no * 5
            deadline = time.monotonic() + 60
            while counts[0] < target and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(counts[0], target, "the saves did not get going:\n" +
                                    server.log_text()[-2000:])
            server.kill9()
            kills += 1
            stop.set()
            for t in threads:
                t.join(WAIT)
            confirmed_total += counts[0]
            for c in callers:
                c.close()

            # Start again on the same files: every confirmed save is there.
            server = self.serve(channels=4)
            c = self.caller(server, users[0][0], users[0][1])
            c.line("/ZAPLIST")
            c.expect("%s-" % users[0][0])
            c.close()
            self.assertEqual(server.stop(), 0)
            for f in data_files(self.dir.data):
                self.assertEqual(integrity(os.path.join(self.dir.data, f)), "ok", f)
            stored = personal_shortcuts(self.dir.data)
            for name, _ in users:
                if confirmed[name] == 0:
                    continue
                value = stored.get(name, "")
                self.assertTrue(value.startswith(name + "-"), (name, value))
                n = int(value.split("-")[1])
                self.assertIn(n, sent[name], (name, value))
                self.assertGreaterEqual(n, confirmed[name],
                                        "%s: confirmed save %d lost, file holds %d" %
                                        (name, confirmed[name], n))
        report("kill -9 mid-burst: %d kills survived, %d confirmed saves by %d callers, "
               "none lost, integrity ok" % (kills, confirmed_total, len(users)))

    def test_kill9_at_once_after_an_account_and_a_settings_save_keeps_both(self):
        add_user(self.dir.data, "Op", "op-pass-12", "SYSOP,NORMAL")
        # A new account: killed as soon as the caller is welcomed.
        server = self.serve()
        c = self.caller(server)
        c.expect("User-ID: ")
        for answer, prompt in (("NEW", "New user-id: "), ("Fresh", "ANSI colour"),
                               ("y", "Choose a password"), ("fresh-pass", "Type it again: ")):
            c.line(answer)
            c.expect(prompt)
        c.line("fresh-pass")
        c.expect("Welcome, Fresh!")
        server.kill9()
        # The operator's control key: killed as soon as the save is confirmed.
        server = self.serve()
        self.caller(server, "Fresh", "fresh-pass")  # the account survived
        op = self.caller(server, "Op", "op-pass-12")
        op.line("/GO ZAPMOD")
        op.expect("your choice")
        op.line("S")
        op.expect("Zapcodes control keys")
        op.send("\t\t" + "Survivor\t/#" + "\t" * 27)
        op.settle(0.1)
        op.send("\r")
        op.expect("Your changes have been saved.")
        server.kill9()
        server = self.serve()
        op = self.caller(server, "Op", "op-pass-12")
        op.line("/ZAPCODES")
        op.expect("Survivor")
        self.assertEqual(server.stop(), 0)
        for f in data_files(self.dir.data):
            self.assertEqual(integrity(os.path.join(self.dir.data, f)), "ok", f)
        report("kill -9 right after a confirmation: a new account and an operator's control "
               "key both survived 2 kills")

    # ---- no room left ----

    def test_full_disk_gives_clear_errors_and_keeps_what_was_stored(self):
        add_user(self.dir.data, "Filler", "filler-pass")
        server = self.serve()
        c = self.caller(server, "Filler", "filler-pass")
        self.assertTrue(c.save_first_shortcut("kept-0").startswith("Your"))
        c.close()
        self.assertEqual(server.stop(), 0)

        # Files may grow only a little past their present size (the shared
        # memory index of a write-ahead log needs 32 KiB).
        biggest = max(os.path.getsize(os.path.join(self.dir.data, f))
                      for f in os.listdir(self.dir.data))
        server = self.serve(preexec=file_size_limit(max(biggest, 32768) + 8192))
        c = self.caller(server, "Filler", "filler-pass")
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        last_saved, attempts, answer = 0, 0, ""
        for n in range(1, 200):
            attempts += 1
            answer = c.save_first_shortcut("kept-%d" % n, menu=False)
            if not answer.startswith("Your"):
                break
            last_saved = n
        self.assertEqual(answer, "The changes could not be stored", "the file never filled up")
        # Saves that worked are logged naming ZAPMOD.DAT too: wait for the fault itself.
        deadline = time.monotonic() + server.wait
        while (not re.search(r"ZAPMOD\.DAT.*(full|large|disk|I/O)", server.log_text())
               and time.monotonic() < deadline):
            time.sleep(0.05)
        self.assertRegex(server.log_text(), r"ZAPMOD\.DAT.*(full|large|disk|I/O)")
        c.echo_works()  # the caller is still served
        c.line("x")
        c.expect("Your choice")
        self.assertEqual(server.stop(), 0)

        server = self.serve()
        c = self.caller(server, "Filler", "filler-pass")
        c.line("/ZAPLIST")
        c.expect("kept-%d" % last_saved)
        c.close()
        self.assertEqual(server.stop(), 0)
        for f in data_files(self.dir.data):
            self.assertEqual(integrity(os.path.join(self.dir.data, f)), "ok", f)
        self.assertEqual(personal_shortcuts(self.dir.data)["Filler"], "kept-%d" % last_saved)
        report("full disk: %d saves, the first refused at attempt %d with a message to caller "
               "and operator; everything stored before kept" % (last_saved, attempts))

    # ---- read-only data directory ----

    def test_read_only_data_directory_stops_startup_and_changes_nothing(self):
        if os.geteuid() != 0 and not hasattr(os, "setuid"):
            self.skipTest("needs a way to make files read-only")
        add_user(self.dir.data, "Reader", "reader-pass")
        server = self.serve()
        c = self.caller(server, "Reader", "reader-pass")
        self.assertTrue(c.save_first_shortcut("stays").startswith("Your"))
        c.close()
        self.assertEqual(server.stop(), 0)
        os.chmod(self.dir.root, 0o755)
        before = digest(self.dir.data)

        def as_nobody():  # root writes anywhere; a plain user does not
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)

        # Said as what it is, with the user (not as a missing or damaged file).
        denied = self.dir.data + ": Permission denied: user nobody (uid 65534) may not read and write"
        cases = [("read-only files and directory", 0o444, 0o555, denied),
                 ("read-only directory, writable files", 0o666, 0o555, denied),
                 ("read-only files", 0o444, 0o777, os.path.join(self.dir.data, "accounts.db") +
                  ": Permission denied: user nobody (uid 65534) may not read and write the accounts")]
        for description, file_mode, dir_mode, words in cases:
            with self.subTest(description):
                for f in os.listdir(self.dir.data):
                    os.chmod(os.path.join(self.dir.data, f), file_mode)
                os.chmod(self.dir.data, dir_mode)
                try:
                    status, _, err = run(["serve", "--data", self.dir.data, "--port", str(free_port())],
                                         timeout=WAIT, preexec=as_nobody)
                finally:
                    os.chmod(self.dir.data, 0o755)
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)
                self.assertEqual(digest(self.dir.data), before)
        for f in os.listdir(self.dir.data):
            os.chmod(os.path.join(self.dir.data, f), 0o644)
        self.assertEqual(personal_shortcuts(self.dir.data)["Reader"], "stays")
        report("read-only data: %d cases refused at start-up with the file named, "
               "no byte changed" % len(cases))

    # ---- too few file descriptors ----

    def test_descriptor_limit_is_raised_or_start_up_says_why(self):
        def limit(soft, hard):
            return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        # A hard limit too low for the lines: a clear refusal, not a spinning loop.
        status, _, err = run(["serve", "--data", self.dir.data, "--port", str(free_port()),
                              "--channels", "4"], timeout=WAIT, preexec=limit(20, 20))
        self.assertEqual(status, 1, err)
        self.assertIn("4 lines need 80 file descriptors, but the limit is 20", err)
        # A low soft limit under a higher hard one is raised: every line works
        # and callers beyond them are told the lines are busy.
        server = self.serve(channels=4, preexec=limit(20, 4096))
        callers = [self.caller(server) for _ in range(8)]
        answers = [c.expect_any(["User-ID: ", "All lines are busy"]) for c in callers]
        self.assertEqual(answers.count("User-ID: "), 4)
        self.assertEqual(answers.count("All lines are busy"), 4)
        report("descriptor limit: a hard limit below the lines' need refused at start-up; a "
               "low soft limit raised, 4 lines served and 4 callers told they are busy")

    # ---- damaged, foreign or missing files at start-up ----

    def test_damaged_or_missing_files_stop_startup_naming_the_file(self):
        self.assertTrue(MODULE, "ZAPMOD_MODULE is not set")
        add_user(self.dir.data, "Keeper", "keeper-pass")
        server = self.serve()
        c = self.caller(server, "Keeper", "keeper-pass")
        self.assertTrue(c.save_first_shortcut("precious").startswith("Your"))
        c.close()
        self.assertEqual(server.stop(), 0)
        pristine = os.path.join(self.dir.root, "pristine")
        shutil.copytree(self.dir.data, pristine)
        module_dir = os.path.join(self.dir.root, "module")
        shipped = os.path.dirname(MODULE)
        rng = random.Random(7)

        def garbage(path):
            with open(path, "wb") as f:
                f.write(bytes(rng.randrange(256) for _ in range(8192)))

        def foreign_sqlite(path):
            os.remove(path)
            db = sqlite3.connect(path)
            db.execute("CREATE TABLE notes(t TEXT)")
            db.commit()
            db.close()

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(3000)

        def bad_page(path):  # a b-tree page after the first overwritten
            with open(path, "r+b") as f:
                f.seek(4096 * 2)
                f.write(b"\xff" * 4096)

        def write_text(text):
            def w(path):
                with open(path, "w") as f:
                    f.write(text)
            return w

        # (description, file, where (data or module), damage, words in the message)
        cases = [
            ("ZAPMOD.DAT random bytes", "ZAPMOD.DAT", "data", garbage, "ZAPMOD.DAT"),
            ("ZAPMOD.DAT another program's database", "ZAPMOD.DAT", "data", foreign_sqlite,
             "ZAPMOD.DAT"),
            ("ZAPMOD.DAT holds the generic database", "ZAPMOD.DAT", "data",
             lambda p: shutil.copy(os.path.join(pristine, "GENERIC.DAT"), p), "ZAPMOD.DAT"),
            ("ZAPMOD.DAT cut short", "ZAPMOD.DAT", "data", truncate, "ZAPMOD.DAT"),
            ("ZAPMOD.DAT damaged page", "ZAPMOD.DAT", "data", bad_page, "ZAPMOD.DAT"),
            ("GENERIC.DAT random bytes", "GENERIC.DAT", "data", garbage, "GENERIC.DAT"),
            ("accounts.db random bytes", "accounts.db", "data", garbage, "accounts.db"),
            # The module's records stay: a NEW caller under an old name would get them.
            ("accounts.db missing", "accounts.db", "data", os.remove,
             "accounts.db is missing, but GENERIC.DAT and ZAPMOD.DAT of an earlier one are still in"),
            ("ZAPMOD.MCV bad escape", "ZAPMOD.MCV", "module", write_text("@1 x\n\\q\n"), "ZAPMOD.MCV"),
            ("ZAPMOD.MCV bad conversion", "ZAPMOD.MCV", "module",
             write_text("@4 x\n%q\n"), "ZAPMOD.MCV"),
            ("ZAPMOD.MCV missing", "ZAPMOD.MCV", "module", os.remove, "ZAPMOD.MCV"),
            ("ZapMod.MDF missing", "ZapMod.MDF", "module", os.remove, "ZapMod.MDF"),
            ("ZapMod.MDF random bytes", "ZapMod.MDF", "module", garbage, "ZapMod.MDF"),
        ]
        for description, name, where, damage, words in cases:
            with self.subTest(description):
                shutil.rmtree(self.dir.data)
                shutil.copytree(pristine, self.dir.data)
                shutil.rmtree(module_dir, ignore_errors=True)
                os.makedirs(module_dir)
                for f in ("ZAPMOD.MCV", "ZapMod.MDF", os.path.basename(MODULE)):
                    shutil.copy(os.path.join(shipped, f), module_dir)
                damage(os.path.join(self.dir.data if where == "data" else module_dir, name))
                before = digest(self.dir.data)
                status, _, err = run(["serve", "--data", self.dir.data, "--port", str(free_port()),
                                      "--module", os.path.join(module_dir, os.path.basename(MODULE))],
                                     timeout=WAIT)
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)
                self.assertNotIn("listening on", err)
                # The damaged file is left for the operator as it was.
                self.assertEqual(digest(self.dir.data), before)
        report("damaged start-up files: %d cases, each stopped start-up with exit status 1 "
               "naming the file, and left the data as it was" % len(cases))


if __name__ == "__main__":
    unittest.main()
