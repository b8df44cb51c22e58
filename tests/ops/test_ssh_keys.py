"""`minibbs users ssh-key add|list|remove` with the server stopped and
running: a key added logs the account on over ssh at the next connection, a
removed one lets nobody in; `users info` shows the keys and the last logon."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
from rbbs import WAIT, DataDir, Server, add_user, run  # noqa: E402

try:
    import paramiko
except ImportError:  # Debian's python3-paramiko (scripts/install-deps.sh)
    paramiko = None


def users(data, *args):
    return run(["users", args[0], "--data", data] + list(args[1:]))


class SshKeys(unittest.TestCase):
    def setUp(self):
        self.dir = DataDir()
        self.data = self.dir.data
        self.server = None
        add_user(self.data, "Bob", "bob-pass-1")

    def tearDown(self):
        if self.server and self.server.alive():
            self.server.stop()
        self.dir.cleanup()

    def ok(self, result):
        status, out, err = result
        self.assertEqual(status, 0, err)
        return out, err

    def make_key(self, name, kind="ed25519"):
        path = os.path.join(self.dir.root, name)
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name + "@test", "-f", path],
                       check=True)
        return path

    def fingerprint(self, path):
        out = subprocess.run(["ssh-keygen", "-lf", path + ".pub"], check=True, capture_output=True,
                             text=True).stdout
        return out.split()[1]

    def listed(self):
        out, _ = self.ok(users(self.data, "ssh-key", "list", "bob"))
        return out

    def test_add_list_remove_without_a_server(self):
        one, two = self.make_key("one"), self.make_key("two", "ecdsa")
        self.assertIn('"Bob" has no ssh keys', self.listed())
        _, err = self.ok(users(self.data, "ssh-key", "add", "bob", one + ".pub"))
        self.assertIn('minibbs users ssh-key: "Bob" may log on over ssh with ssh-ed25519 ' +
                      self.fingerprint(one) + " one@test", err)
        self.ok(users(self.data, "ssh-key", "add", "Bob", two + ".pub"))
        _, err = self.ok(users(self.data, "ssh-key", "add", "Bob", two + ".pub"))
        self.assertIn("holds that key already", err)
        self.assertEqual(self.listed(),
                         "1  ssh-ed25519 %s one@test\n2  ecdsa-sha2-nistp256 %s two@test\n"
                         % (self.fingerprint(one), self.fingerprint(two)))
        out, _ = self.ok(users(self.data, "info", "bob"))
        self.assertIn("SSH keys:  ssh-ed25519 " + self.fingerprint(one), out)
        self.assertIn("           ecdsa-sha2-nistp256 " + self.fingerprint(two), out)
        self.assertIn("Last on:   never", out)

        # Faults: each names what is wrong and changes nothing.
        stranger = self.make_key("stranger")
        with open(os.path.join(self.dir.root, "junk.pub"), "w") as f:
            f.write("not a key\n")
        cases = [  # (arguments, exit status, words)
            (["add", "bob", os.path.join(self.dir.root, "junk.pub")], 2, "not an OpenSSH public key line"),
            (["add", "bob", os.path.join(self.dir.root, "missing.pub")], 2, "cannot read the public key"),
            (["add", "nobody", one + ".pub"], 1, 'no account "nobody"'),
            (["remove", "bob", "3"], 2, "there is no key 3 (2 listed)"),
            (["remove", "bob", stranger + ".pub"], 2, "is not one of the account's"),
            (["remove", "bob"], 2, "takes add NAME FILE, list NAME or remove NAME FILE|N"),
            (["drop", "bob", "1"], 2, "takes add NAME FILE"),
        ]
        for args, status, words in cases:
            with self.subTest(args=args):
                got, _, err = users(self.data, "ssh-key", *args)
                self.assertEqual(got, status, err)
                self.assertIn(words, err)
        self.assertEqual(len(self.listed().splitlines()), 2)

        # By number, then by file (the comment need not match).
        self.ok(users(self.data, "ssh-key", "remove", "bob", "1"))
        self.assertNotIn("one@test", self.listed())
        with open(two + ".pub") as f:
            type_, blob = f.read().split()[:2]
        renamed = os.path.join(self.dir.root, "two-other.pub")
        with open(renamed, "w") as f:
            f.write("%s %s another comment\n" % (type_, blob))
        self.ok(users(self.data, "ssh-key", "remove", "bob", renamed))
        self.assertIn("no ssh keys", self.listed())

    def test_key_files_are_bounded_every_key_is_taken_and_comments_are_caller_text(self):
        one, two, three = (self.make_key(n) for n in ("one", "two", "three"))
        with open(one + ".pub") as f:
            one_line = f.read().strip()
        with open(two + ".pub") as f:
            type_, blob = f.read().split()[:2]

        def write(name, text):
            path = os.path.join(self.dir.root, name)
            with open(path, "w", newline="") as f:
                f.write(text)
            return path

        # Past a bound, a bad line anywhere, or nothing but comments: refused
        # at once, naming the file (and line); nothing is added.
        cases = [  # (file, words)
            ("/dev/zero", "/dev/zero: more than 64 KiB"),
            (write("huge.pub", "ssh-ed25519 " + "A" * (2 << 20) + "\n"), "huge.pub: more than 64 KiB"),
            (write("long.pub", "ssh-ed25519 " + "A" * 9000 + "\n"), "long.pub line 1: longer than 8192 bytes"),
            (write("third.pub", "# mine\n%s\n\nssh-ed25519 AAAA\x00junk x\n" % one_line),
             "third.pub line 4: not an OpenSSH public key line"),
            (write("empty.pub", "# nothing here\n\n"), "empty.pub: holds no public key"),
        ]
        for path, words in cases:
            with self.subTest(path=path):
                started = time.monotonic()
                status, _, err = users(self.data, "ssh-key", "add", "bob", path)
                self.assertLess(time.monotonic() - started, 10)
                self.assertEqual(status, 2, err)
                self.assertIn(words, err)
        self.assertIn("no ssh keys", self.listed())

        # An authorized_keys file: every key, comment and blank lines skipped,
        # CR LF, tabs, a key twice; a comment's escape and bell shown as '?'.
        keys = write("authorized_keys", "# Bob's keys\r\n\r\n  %s\r\n%s\t%s evil\x1b[2J\x07here\n%s again\n"
                     % (one_line, type_, blob, one_line.rsplit(" ", 1)[0]))
        _, err = self.ok(users(self.data, "ssh-key", "add", "bob", keys))
        self.assertEqual(err.count("may log on over ssh"), 2, err)
        self.assertEqual(self.listed(),
                         "1  ssh-ed25519 %s one@test\n2  ssh-ed25519 %s evil?[2J?here\n"
                         % (self.fingerprint(one), self.fingerprint(two)))
        out, _ = self.ok(users(self.data, "info", "bob"))
        self.assertNotIn("\x1b", out + err)

        # Standard input, bounded the same way.
        with open(three + ".pub") as f:
            status, _, err = run(["users", "ssh-key", "add", "--data", self.data, "bob", "-"], input_text=f.read())
        self.assertEqual(status, 0, err)
        self.assertIn("three@test", self.listed())
        status, _, err = run(["users", "ssh-key", "add", "--data", self.data, "bob", "-"],
                             input_text="A" * (100 << 10))
        self.assertEqual(status, 2, err)
        self.assertIn("standard input: more than 64 KiB", err)

    @unittest.skipIf(paramiko is None, "python3-paramiko is missing (scripts/install-deps.sh)")
    def test_keys_take_effect_on_a_running_server_and_are_logged(self):
        self.server = Server(self.data, ssh=True).start()
        path = self.make_key("live")
        key = paramiko.Ed25519Key.from_private_key_file(path)

        def logon(source):
            sock = socket.create_connection(("127.0.0.1", self.server.ssh_port), timeout=WAIT,
                                            source_address=(source, 0))
            t = paramiko.Transport(sock)
            try:
                t.start_client(timeout=WAIT)
                t.auth_publickey("Bob", key)
                ch = t.open_session(timeout=WAIT)
                ch.get_pty("xterm", 80, 24)
                ch.invoke_shell()
                ch.settimeout(WAIT)
                seen = b""
                while b"Your choice" not in seen:
                    chunk = ch.recv(65536)
                    self.assertTrue(chunk, "closed before the top menu: %r" % seen[-300:])
                    seen += chunk
                return True
            except paramiko.AuthenticationException:
                return False
            finally:
                t.close()

        self.assertFalse(logon("127.0.0.2"))
        self.ok(users(self.data, "ssh-key", "add", "bob", path + ".pub"))
        self.assertTrue(logon("127.0.0.3"))
        self.server.wait_log("Bob: ssh key %s added by the operator's command" % self.fingerprint(path))
        self.server.wait_log(" Bob: logged on")
        out, _ = self.ok(users(self.data, "info", "bob"))
        self.assertRegex(out, r"(?m)^Last on:   \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC over ssh from 127\.0\.0\.\d+$")

        self.ok(users(self.data, "ssh-key", "remove", "bob", path + ".pub"))
        self.server.wait_log("Bob: ssh key %s removed by the operator's command" % self.fingerprint(path))
        self.assertFalse(logon("127.0.0.4"))

        # The last logon goes along with a rename.
        self.ok(users(self.data, "rename", "Bob", "Robert"))
        out, _ = self.ok(users(self.data, "info", "robert"))
        self.assertRegex(out, r"(?m)^Last on:   .* UTC over ssh from 127\.0\.0\.\d+$")
        self.assertEqual(self.server.stop(), 0)


class HostKeys(unittest.TestCase):
    def test_host_keys_shows_each_key_as_the_server_logs_it_and_what_it_cannot_read(self):
        d = DataDir()
        self.addCleanup(d.cleanup)
        add_user(d.data, "Bob", "bob-pass-1")
        status, out, err = run(["host-keys", "--data", d.data])
        self.assertEqual((status, out.count("none yet")), (0, 3), err)
        server = Server(d.data, ssh=True).start()
        logged = dict(re.findall(r"ssh host key (\S+): (SHA256:\S+)", server.log_text()))
        # With the server running and after it stopped: the same three lines.
        for moment in ("running", "stopped"):
            status, out, err = run(["host-keys", "--data", d.data])
            self.assertEqual(status, 0, err)
            shown = dict(re.findall(r"^(\S+)  .*  (SHA256:\S+)$", out, re.M))
            self.assertEqual(shown, logged, moment)
            self.assertEqual(len(shown), 3)
            if moment == "running":
                self.assertEqual(server.stop(), 0)
        # A key file it cannot make sense of is named, the others still shown.
        with open(os.path.join(d.data, "ssh_host_ecdsa_key"), "w") as f:
            f.write("not a key\n")
        status, out, err = run(["host-keys", "--data", d.data])
        self.assertEqual(status, 1)
        self.assertIn(os.path.join(d.data, "ssh_host_ecdsa_key") + ": cannot read the ssh host key", err)
        self.assertEqual(out.count("SHA256:"), 2)


if __name__ == "__main__":
    unittest.main()
