"""minibbs backup against a server whose callers keep saving: each copy is
sound, holds every save confirmed before the backup began, and a data
directory restored from it serves again."""

import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import Caller, DataDir, Server, add_user, integrity, personal_shortcuts, run  # noqa: E402

MODULE = os.environ.get("ZAPMOD_MODULE", "")


class Backup(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.callers, self.servers = [], []

    def tearDown(self):
        for c in self.callers:
            c.close()
        for s in self.servers:
            if s.alive():
                s.stop()
        self.dir.cleanup()

    def serve(self, data):
        s = Server(data, module=MODULE or None)
        self.servers.append(s)
        return s.start()

    def test_backups_while_callers_save_hold_every_confirmed_save(self):
        people = [("Saver%d" % i, "saver-pass-%d" % i) for i in range(3)]
        for name, password in people:
            add_user(self.dir.data, name, password)
        server = self.serve(self.dir.data)
        confirmed = {name: [] for name, _ in people}  # (monotonic time of the answer, n)
        stop = threading.Event()
        lock = threading.Lock()

        def keep_saving(name, password):
            c = Caller(server)
            self.callers.append(c)
            c.logon(name, password)
            c.line("/GO ZAPMOD")
            c.expect("your choice")
            n = 0
            while not stop.is_set():
                n += 1
                if c.save_first_shortcut("%s-%d" % (name, n), menu=False).startswith("Your"):
                    with lock:
                        confirmed[name].append((time.monotonic(), n))

        threads = [threading.Thread(target=keep_saving, args=p, daemon=True) for p in people]
        for t in threads:
            t.start()
        copies = []
        try:
            for round_no in range(4):
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:  # some saves between two backups
                    with lock:
                        if all(len(v) > 2 * (round_no + 1) for v in confirmed.values()):
                            break
                    time.sleep(0.02)
                dest = os.path.join(self.dir.root, "backup-%d" % round_no)
                began = time.monotonic()
                with lock:
                    before = {name: max((n for t, n in v if t < began), default=0)
                              for name, v in confirmed.items()}
                status, _, err = run(["backup", "--data", self.dir.data, dest])
                self.assertEqual(status, 0, err)
                copies.append((dest, before))
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertTrue(server.alive())
        total = sum(len(v) for v in confirmed.values())
        for dest, before in copies:
            self.assertEqual(sorted(os.listdir(dest)), ["GENERIC.DAT", "ZAPMOD.DAT", "accounts.db"])
            for f in os.listdir(dest):
                self.assertEqual(integrity(os.path.join(dest, f)), "ok", (dest, f))
            stored = personal_shortcuts(dest)
            for name, n in before.items():
                value = stored.get(name, "%s-0" % name)
                self.assertGreaterEqual(int(value.split("-")[1]), n,
                                        "%s: %s lacks save %d, confirmed before it began" % (dest, name, n))
        self.assertEqual(server.stop(), 0)

        # Restore: the copies as a data directory of their own.
        restored = os.path.join(self.dir.root, "restored")
        shutil.copytree(copies[-1][0], restored)
        kept = personal_shortcuts(restored)[people[0][0]]
        server = self.serve(restored)
        c = Caller(server)
        self.callers.append(c)
        c.logon(people[0][0], people[0][1])
        c.line("/ZAPLIST")
        c.expect(kept)
        print("[figures] %d backups under %d confirmed saves by %d callers: all sound, none "
              "missing a save confirmed before it began" % (len(copies), total, len(people)),
              file=sys.stderr)

    def test_the_ssh_host_keys_go_with_the_backup_and_stay_secret(self):
        add_user(self.dir.data, "Keyed", "keyed-pass")
        server = Server(self.dir.data, module=MODULE or None, ssh=True)
        self.servers.append(server)
        server.start()  # the first start with ssh makes the host keys
        keys = ["ssh_host_ecdsa_key", "ssh_host_ed25519_key", "ssh_host_rsa_key"]
        dest = os.path.join(self.dir.root, "with-key")
        status, _, err = run(["backup", "--data", self.dir.data, dest])
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(os.listdir(dest)), ["GENERIC.DAT", "ZAPMOD.DAT", "accounts.db"] + keys)
        for key in keys:
            copy = os.path.join(dest, key)
            with open(os.path.join(self.dir.data, key), "rb") as a, open(copy, "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)
        self.assertEqual(server.stop(), 0)
        # Restored onto a new machine, the keys are the same, as private.
        restored = os.path.join(self.dir.root, "restored")
        status, _, err = run(["restore", "--data", restored, dest])
        self.assertEqual(status, 0, err)
        for key in keys:
            with open(os.path.join(self.dir.data, key), "rb") as a, open(os.path.join(restored, key), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual(os.stat(os.path.join(restored, key)).st_mode & 0o777, 0o600)
        # A second backup where only a key is left is refused for the key too.
        for f in ("GENERIC.DAT", "ZAPMOD.DAT", "accounts.db", "ssh_host_ed25519_key", "ssh_host_ecdsa_key"):
            os.remove(os.path.join(dest, f))
        status, _, err = run(["backup", "--data", self.dir.data, dest])
        self.assertEqual(status, 1, err)
        self.assertIn("ssh_host_rsa_key exists", err)

    def test_backup_refuses_what_it_cannot_do_cleanly(self):
        add_user(self.dir.data, "Only", "only-pass")
        dest = os.path.join(self.dir.root, "dest")
        self.assertEqual(run(["backup", "--data", self.dir.data, dest])[0], 0)
        before = {f: os.path.getmtime(os.path.join(dest, f)) for f in os.listdir(dest)}
        cases = [([self.dir.data, dest], "dest/accounts.db exists: back up into a new or an empty directory"),
                 ([os.path.join(self.dir.root, "nothing"), dest + "2"], "nothing: no such directory")]
        for (data, target), words in cases:
            with self.subTest(words):
                status, _, err = run(["backup", "--data", data, target])
                self.assertEqual(status, 1, err)
                self.assertIn(words, err)
        self.assertEqual({f: os.path.getmtime(os.path.join(dest, f)) for f in os.listdir(dest)}, before)


if __name__ == "__main__":
    unittest.main()
