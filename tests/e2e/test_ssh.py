"""End-to-end tests over ssh: minibbs serve with the module, callers on
Debian's OpenSSH client with the host key pinned, screens on pyte.

Run one with MINIBBS_BIN=path/to/minibbs python3 -m unittest test_ssh.Ssh.test_NAME
(CTest does, one test per entry).
"""

import os
import subprocess
import unittest

from bbs import Caller, Server, ServerTest, SshCaller, make_user_key

SYSOP = ("Sysop", "sysop-pass", "SYSOP,NORMAL", True)
ALICE = ("Alice", "alice-pass", "NORMAL", True)
BOB = ("Bob", "bob-pass-1", "NORMAL", True)


class Ssh(ServerTest):
    def start(self, users=(SYSOP,), channels=4, ssh_keys=None, own_rsa_key=False):
        return self.serve(Server(users, channels, ssh=True, ssh_keys=ssh_keys, own_rsa_key=own_rsa_key))

    def ssh(self, user, password=None, key=None, **size):
        """An ssh caller; with a password or key the logon is expected to
        reach the top menu without any User-ID or Password prompt."""
        c = SshCaller(self.server, user[0] if isinstance(user, tuple) else user, key=key, **size)
        self.callers.append(c)
        if password is not None:
            c.password(password)
        if password is not None or key:
            c.expect("Welcome, %s!" % user[0])
            c.expect("Your choice")
            self.assertNotIn("User-ID:", c.raw.decode("latin-1"))
        return c

    def telnet(self, user):
        c = Caller(self.server)
        self.callers.append(c)
        c.logon(user[0], user[1])
        return c

    # ---- logon ----

    def test_password_and_key_logons_go_straight_to_the_top_menu(self):
        key = make_user_key(tempfile_dir(self))
        server = self.start(users=(SYSOP, BOB), ssh_keys={"Bob": key + ".pub"})
        self.assertIn("SHA256:", server.fingerprint)
        op = self.ssh(SYSOP, password=SYSOP[1])
        op.line("/#")
        op.expect("How")
        op.expect("ssh xterm")  # the transport, and the terminal type of the pty request
        bob = self.ssh(BOB, key=key)
        bob.line("X")
        bob.expect("Goodbye, Bob.")
        bob.expect_closed()
        server.wait_log("Bob: ssh key accepted from 127.0.0.1")
        server.wait_log("Bob: logged on from 127.0.0.1 (ssh, terminal xterm)")
        # The user name in another case, as at the telnet prompt.
        again = self.ssh("bOB", key=None)
        again.password(BOB[1])
        again.expect("Welcome, Bob!")
        # Bob's key opens no other account.
        other = SshCaller(server, "Sysop", key=key)
        self.callers.append(other)
        other.expect("Permission denied")
        other.expect_closed()

    def test_new_signs_up_inside_the_session_then_logs_on(self):
        self.start(users=())
        c = self.ssh("new")
        c.password("anything at all")
        c.expect("New user-id: ")
        c.line("Carol")
        c.expect("ANSI colour (")
        c.line("y")
        c.expect("Choose a password")
        c.line("carol-secret")
        c.expect("Type it again: ")
        c.line("carol-secret")
        c.expect("Welcome, Carol!")
        c.line("X")
        c.expect_closed()
        self.ssh(("Carol",), password="carol-secret")

    def test_three_wrong_passwords_end_the_call(self):
        server = self.start()
        c = self.ssh("Sysop")
        for attempt in range(3):
            c.password("not-it-%d" % attempt)
        c.expect_closed(timeout=30)
        server.wait_log("Sysop: failed logon 3 from 127.0.0.1")
        # An unknown user-id fails the same way, and its name is not logged.
        u = self.ssh("nobody-here")
        u.password("whatever")
        u.expect("password: ", timeout=30)
        server.wait_log("failed logon 1 from 127.0.0.1 (an unknown user-id)")
        log = server.log_text()
        self.assertNotIn("not-it-", log)
        self.assertNotIn("nobody-here", log)

    # ---- the module's keys, a window change, a hang-up in a form ----

    def test_the_modules_keys_work_over_ssh(self):
        self.start()
        c = self.ssh(SYSOP, password=SYSOP[1])
        c.zap_on()
        c.send("\x17")  # Ctrl-W: who's online
        c.expect("Where")
        # A personal shortcut, saved and played.
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("P")
        c.expect("Your personal shortcuts")
        c.settle()
        c.send("/#~")
        c.send("\t" * 10)
        c.settle()
        c.send("\r")
        c.expect("Your changes have been saved.")
        c.line("x")
        c.expect("Your choice")
        c.send("!")  # Shift-1
        c.expect("Where")

    def test_colour_typed_over_ssh_reaches_a_telnet_caller_and_back(self):
        self.start(users=(ALICE, BOB))
        alice = self.ssh(ALICE, password=ALICE[1])
        bob = self.telnet(BOB)
        for c in (bob, alice):
            c.line("/GO TELE")
            c.expect("Teleconference")
        bob.expect("Alice has joined")
        for speaker, listener, name in [(alice, bob, "Alice"), (bob, alice, "Bob")]:
            speaker.zap_on()
            speaker.send("\t" * 5)  # the fifth foreground colour: red
            speaker.send("hello\r")
            listener.expect("From %s: " % name)
            listener.expect("hello")
            listener.settle()
            y, x = listener.row_with("From %s: hello" % name)
            start = x + len("From %s: " % name)
            self.assertEqual(listener.colours(y, start, 5), [("red", False)] * 5, listener.text())

    def test_a_window_change_reaches_the_host(self):
        self.start()
        c = self.ssh(SYSOP, password=SYSOP[1], rows=24, cols=80)
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.resize(30, 100)
        c.line("config")  # the operator's settings form
        c.settle()
        # Empty the field that needs a character and leave it: the form's
        # message goes on the terminal's last row, which the host knows only
        # from the window change.
        c.send("\t" + "\x7f" * 40 + "\t")
        c.expect("needs at least")
        c.settle()
        row, _ = c.row_with("needs at least")
        self.assertEqual(row, 29, c.text())

    def test_hanging_up_in_a_form_saves_nothing_and_frees_the_line(self):
        server = self.start(channels=1)
        c = self.ssh(SYSOP, password=SYSOP[1])
        c.line("/GO ZAPMOD")
        c.expect("your choice")
        c.line("S")
        c.expect("Zapcodes control keys")
        c.settle()
        c.send("\x7f" * 20 + "Hung up")
        c.settle()
        c.hang_up()
        server.wait_log("closed (hung up)")
        again = self.ssh(SYSOP, password=SYSOP[1])
        again.line("/ZAPCODES")
        again.expect("Chat/Teleconference")
        self.assertNotIn("Hung up", again.since())

    # ---- lines busy; the host key ----

    def test_lines_busy_tells_the_ssh_caller(self):
        self.start(channels=1)
        first = self.ssh(SYSOP, password=SYSOP[1])
        second = SshCaller(self.server, "Sysop")
        self.callers.append(second)
        second.expect("All lines are busy")
        second.expect_closed()
        first.line("W")
        first.expect("Where")

    def test_host_keys_made_once_kept_and_their_fingerprints_logged(self):
        server = self.start(own_rsa_key=True)
        kinds = [("ed25519", "256", "(ED25519)"), ("ecdsa", "256", "(ECDSA)"), ("rsa", "3072", "(RSA)")]
        first = {}
        for kind, bits, name in kinds:
            key_file = os.path.join(server.data, "ssh_host_%s_key" % kind)
            self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
            shown = subprocess.run(["ssh-keygen", "-lf", key_file], capture_output=True, text=True,
                                   check=True).stdout.split()
            self.assertEqual((shown[0], shown[-1]), (bits, name))
            self.assertIn("made a new ssh host key in " + key_file, server.log_text())
            server.wait_log("ssh host key %s: %s" % (key_file, shown[1]))
            with open(key_file, "rb") as f:
                first[key_file] = (f.read(), shown[1])
        self.assertEqual(server.fingerprint, first[os.path.join(server.data, "ssh_host_ed25519_key")][1])
        server.terminate()
        server.start_serving(["--data", server.data], ssh=True)
        self.assertNotIn("made a new ssh host key", server.log_text().split("shutting down")[-1])
        for key_file, (data, shown) in first.items():
            with open(key_file, "rb") as f:
                self.assertEqual(f.read(), data)
            server.wait_log("ssh host key %s: %s" % (key_file, shown))

    def test_a_bad_host_key_file_stops_the_start_naming_it(self):
        from minibbs_process import free_port, run
        server = self.start()
        server.terminate()
        ed25519 = os.path.join(server.data, "ssh_host_ed25519_key")
        rsa = os.path.join(server.data, "ssh_host_rsa_key")
        small = os.path.join(server.dir, "small_rsa")
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", small], check=True)

        def copy(source, target):
            with open(source, "rb") as f, open(target, "wb") as out:
                out.write(f.read())

        cases = [("readable by others", ed25519, lambda: os.chmod(ed25519, 0o644), "readable by others"),
                 ("damaged", ed25519, lambda: open(ed25519, "wb").write(b"-----BEGIN OPENSSH"), "damaged"),
                 ("a directory", ed25519, lambda: (os.remove(ed25519), os.mkdir(ed25519)),
                  "not a regular file"),
                 ("an RSA key of 1024 bits", rsa, lambda: copy(small, rsa), "has 1024 bits"),
                 ("an Ed25519 key as the RSA key", rsa, lambda: copy(ed25519, rsa), "no RSA private key")]
        for what, key_file, spoil, words in cases:
            with open(key_file, "rb") as f:
                good = f.read()
            with self.subTest(what):
                spoil()
                status, _, err = run(["serve", "--data", server.data, "--port", str(free_port()),
                                      "--ssh-port", str(free_port())], timeout=15)
                self.assertEqual(status, 1, err)
                self.assertIn(key_file, err)
                self.assertIn(words, err)
                self.assertNotIn("listening on", err)
                if os.path.isdir(key_file):
                    os.rmdir(key_file)
                else:
                    os.remove(key_file)
                with open(key_file, "wb") as f:
                    f.write(good)
                os.chmod(key_file, 0o600)
        # Restored, it serves again (the cleanup stops it).
        server.start_serving(["--data", server.data], ssh=True)


def tempfile_dir(test):
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix="minibbs-keys-")
    test.addCleanup(shutil.rmtree, d, True)
    return d


if __name__ == "__main__":
    unittest.main()
